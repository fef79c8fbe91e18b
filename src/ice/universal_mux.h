// The shared socket's one front: the UDP multiplexer, connections per STUN server for
// server-reflexive candidates, and the socket's public address as a STUN server sees it, with
// one Binding request in flight per server, retransmitted at doubling intervals.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/executor.h"
#include "ice/udp_mux.h"

namespace wd::ice {

inline const Error ErrWriteSTUNMessage = Error::New("failed to send STUN message");
inline const Error ErrXORMappedAddrTimeout = Error::New("timeout while waiting for XORMappedAddr");
inline const Error ErrNoXorAddrMapping = Error::New("no address mapping");
inline const Error ErrGetXorMappedAddrResponse =
    Error::New("failed to get XOR-MAPPED-ADDRESS response");

struct UniversalUdpMuxParams {
  UdpMuxParams mux;
  // How long an answer stays usable after its request was sent: 0 means 25 s; a negative
  // value makes every answer expire at once (each query after an answer asks again).
  Duration xorMappedAddrCacheTtl{};
  // First retransmission interval; 0 or negative means 500 ms.
  Duration xorMappedAddrRto{};
};

class UniversalUdpMux {
 public:
  // Already reading.
  static std::shared_ptr<UniversalUdpMux> New(UniversalUdpMuxParams params);
  ~UniversalUdpMux();

  const std::shared_ptr<UdpMux>& Mux() const { return mux_; }
  AddrPort LocalAddr() const { return mux_->LocalAddr(); }
  std::vector<AddrPort> GetListenAddresses() const { return mux_->GetListenAddresses(); }

  Result<std::shared_ptr<PacketConn>> GetConn(const std::string& ufrag, AddrPort local) {
    return mux_->GetConn(ufrag, local);
  }
  // A connection of the ufrag's group for one STUN server URL.
  Result<std::shared_ptr<PacketConn>> GetConnForURL(const std::string& ufrag,
                                                    const std::string& url, AddrPort local);
  // Removes the ufrag's plain connection and every URL connection made for it.
  void RemoveConnByUfrag(const std::string& ufrag);

  // The socket's address as `server` sees it. Waits at most `waitLimit` from the send (or join).
  Result<AddrPort> GetXORMappedAddr(const Context& ctx, AddrPort server, Duration waitLimit);

  // Callers waiting on the request in flight to `server` (0 when none is): for diagnostics.
  int PendingWaiters(AddrPort server);

  // Closes the multiplexer and waits for its worker and retransmitters.
  void Close();

 private:
  struct Entry;
  explicit UniversalUdpMux(UniversalUdpMuxParams params);
  void Inspect(std::span<const uint8_t> d, AddrPort from);
  Status WritePacket(const Context& ctx, std::span<const uint8_t> d, AddrPort server);
  // One request's retransmissions: six at most, at doubling intervals, each a timed task.
  struct Retransmission {
    std::shared_ptr<Entry> entry;
    stun::TransactionId txn{};
    std::vector<uint8_t> request;
    AddrPort server;
    Duration interval{};
    int sent = 0;
  };
  static constexpr int kRetransmissions = 6;
  void ScheduleRetransmission(std::shared_ptr<Retransmission> r);
  void Leave(const std::shared_ptr<Entry>& e, const stun::TransactionId& txn);

  UniversalUdpMuxParams params_;
  std::shared_ptr<UdpMux> mux_;
  std::shared_ptr<LeveledLogger> log_;
  Clock* clock_;
  // Runs the retransmissions; a write there may wait for a write abort on the shared socket.
  std::optional<ThreadExecutor> retransmitter_;

  std::mutex mu_;  // guards the query table
  std::unordered_map<AddrPort, std::shared_ptr<Entry>> xorMapped_;
  std::mutex urlMu_;  // taken before the multiplexer's locks
  std::map<std::string, std::set<std::string>> urlConnKeys_;
};

}  // namespace wd::ice
