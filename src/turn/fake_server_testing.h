// A scripted TURN server on loopback for tests: it hands every request it receives to a handler,
// which answers as the test wants (including wrongly), and keeps the requests for inspection.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/addr.h"
#include "base/queue.h"
#include "base/udp.h"
#include "stun/message.h"

namespace wd::turn::testing {

struct Received {
  stun::Message msg;
  AddrPort from;
};

class FakeTurnServer {
 public:
  // Called on the server's task for every STUN request or indication received.
  using Handler = std::function<void(FakeTurnServer& s, const stun::Message& m, AddrPort from)>;

  static std::unique_ptr<FakeTurnServer> Start(Handler handler,
                                               std::string username = "user",
                                               std::string password = "pass",
                                               std::string realm = "fake.invalid");
  ~FakeTurnServer();

  AddrPort Addr() const { return sock_->LocalAddr(); }
  std::string Username() const { return username_; }
  std::string Password() const { return password_; }
  std::string Realm() const { return realm_; }
  // The long-term key for a realm (the server's own by default).
  std::vector<std::uint8_t> Key(const std::string& realm = {}) const;

  void Send(std::span<const std::uint8_t> bytes, AddrPort to);
  // From another socket on loopback: a stranger to the client.
  void SendFromStranger(std::span<const std::uint8_t> bytes, AddrPort to);

  // Builders for answers to `req`. The error answers carry REALM and NONCE when given.
  stun::Message Error(const stun::Message& req, int code, const std::string& reason,
                      const std::string& realm = {}, const std::string& nonce = {}) const;
  // A success answer with LIFETIME when `lifetime` >= 0 and XOR-RELAYED-ADDRESS when given,
  // signed with `key` (the server's key when empty) and fingerprinted.
  stun::Message Success(const stun::Message& req, int lifetime = 600,
                        std::optional<AddrPort> relayed = std::nullopt,
                        std::vector<std::uint8_t> key = {}) const;
  void Reply(const stun::Message& m, AddrPort to) { Send(m.Bytes(), to); }

  // The next request received, waiting up to `limit` in real time.
  std::optional<Received> Next(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Every message received so far (those taken by Next included).
  std::vector<Received> All() const;
  std::size_t Count(stun::Method method) const;

 private:
  FakeTurnServer() = default;
  void Run();

  Handler handler_;
  std::string username_, password_, realm_;
  std::unique_ptr<UdpSocket> sock_;
  std::unique_ptr<UdpSocket> stranger_;
  Queue<Received> queue_{1 << 16};
  mutable std::mutex mu_;
  std::vector<Received> all_;
  std::jthread thread_;
};

}  // namespace wd::turn::testing
