// A TURN client (RFC 8656) over UDP with the long-term credentials of RFC 8489: one TURN server,
// one local UDP socket, at most one UDP allocation. Besides making an allocation it can take
// over a live one that an earlier run made on the same 5-tuple, leave one alive on the server
// for a later run, and refresh one on demand.
//
//   auto c = turn::NewClient({.turnServerAddr = "127.0.0.1:3478", .username = u,
//                             .password = pw, .conn = socket});
//   (*c)->Listen();
//   auto relayed = (*c)->Allocate();          // a relayed connection: WriteTo / ReadFrom
//   ...
//   (*c)->Close();                             // then close `relayed` to deallocate
//
// Requests are retransmitted on the client's clock; a receive task reads the socket and sorts
// each datagram: responses end their transactions, Data indications from the server feed the
// relayed connection, anything else is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "base/task_group.h"
#include "base/udp.h"
#include "stun/message.h"
#include "turn/allocation.h"
#include "turn/errors.h"
#include "turn/transaction.h"

namespace wd::turn {

class UDPConn;

struct ClientConfig {
  // The server as "host:port" (IPv4 or bracketed IPv6 literal).
  std::string turnServerAddr;
  std::string username;
  std::string password;
  // The realm known before the first challenge; the server's realm replaces it then.
  std::string realm;
  // First retransmission wait of every request; positive.
  Duration rto = std::chrono::milliseconds(200);
  // The local socket. The client reads and writes it but does not close it; it keeps the object
  // alive for as long as a timer of the client may still write to it.
  std::shared_ptr<UdpSocket> conn;
  // The clock of retransmissions and refreshes; the system clock when null.
  Clock* clock = nullptr;
  // Scope "turnc"; silent when null.
  std::shared_ptr<LoggerFactory> loggerFactory;
  Duration permissionRefreshInterval{};   // 0: 120 s
  Duration allocationRefreshInterval{};   // 0: 15 s; never more than half the granted lifetime
  Duration permissionIdleTimeout{};       // 0 or less: idle permissions are never dropped
  // No channel is ever bound (data always travels in Send and Data indications) and the number
  // of permissions has no limit, so neither has a setting.
};

// A lock taken by compare-and-set that never waits: a second taker fails at once.
class TryLock {
 public:
  Status Lock();
  void Unlock() { n_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> n_{0};
};

// What DetachAllocation leaves behind for a later run to adopt.
struct DetachedAllocation {
  AddrPort relayedAddr;
  AddrPort serverAddr;
  Duration lifetime;
};

class Client final : public TransactionService, public std::enable_shared_from_this<Client> {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the receive task. ErrClientClosed on a closed client; ErrAlreadyListening when it
  // runs already.
  Status Listen();

  // Sends a request to `to` and, unless `ignoreResult`, waits for the accepted response or the
  // failure that ends the transaction (retransmissions exhausted, a retransmission that could
  // not be written, the client closing). A closed client still sends a request nobody waits for.
  Result<TransactionResult> PerformTransaction(const stun::Message& msg, AddrPort to,
                                               bool ignoreResult) override;
  // Writes the bytes to the socket unchanged.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, AddrPort to) override;
  // Writes the datagrams to the socket unchanged, as one batch.
  Status WriteBatchTo(std::span<const std::span<const std::uint8_t>> data, AddrPort to,
                      std::size_t& written) override;
  // Forgets the relayed connection, which has ended the allocation.
  void OnDeallocated(AddrPort relayedAddr) override;

  // Sorts one received datagram: true when it was STUN or ChannelData (its error, when any,
  // says why it was dropped), false when it was neither and was ignored.
  Result<bool> HandleInbound(std::span<const std::uint8_t> data, AddrPort from);

  // A new UDP allocation with long-term credentials.
  Result<std::shared_ptr<UDPConn>> Allocate();
  // Takes over the live allocation with this relayed address on the client's 5-tuple.
  Result<std::shared_ptr<UDPConn>> AdoptAllocation(std::optional<AddrPort> relayedAddr);
  // Stops using the allocation without ending it on the server and closes the client.
  Result<DetachedAllocation> DetachAllocation();
  // Refreshes the allocation now; the outcome is recorded in its health.
  Status ProbeAllocation();
  // The allocation's health, or nothing without a relayed connection.
  std::optional<wd::turn::AllocationHealth> AllocationHealth();
  // Ends the client: waiting requests fail with ErrTransactionClosed, the relayed connection is
  // quiesced (closing it afterwards deallocates), the receive task is joined. Sends nothing.
  void Close();

  AddrPort ServerAddr() const { return serverAddr_; }
  std::string Realm() const;
  bool Closed() const { return closed_.load(); }
  // Live transactions, for tests.
  std::size_t PendingTransactions() const { return trMap_.Size(); }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg);
  Client(ClientConfig cfg, AddrPort serverAddr);

  void ReceiveLoop();
  void JoinListener();
  Status HandleStun(std::span<const std::uint8_t> data, AddrPort from);
  Status HandleChannelData(std::span<const std::uint8_t> data, AddrPort from);
  std::optional<Error> ValidateResponse(const Transaction& tr, const stun::Message& m,
                                        AddrPort from) const;
  void OnRtxTimeout(const std::shared_ptr<Transaction>& tr, int nRtx);
  void Deliver(Transaction& tr, TransactionOutcome outcome);

  // Challenge handling shared by Allocate and AdoptAllocation.
  Status TakeChallenge(const stun::Message& res, std::string& nonce);
  Result<stun::Message> AuthenticatedRequest(stun::Method method, bool allocate,
                                             std::string& nonce, bool adoption);
  std::shared_ptr<UDPConn> Commit(AddrPort relayed, const std::string& nonce, Duration lifetime);
  std::shared_ptr<UDPConn> RelayedConn() const;

  const std::shared_ptr<UdpSocket> conn_;
  Clock& clock_;
  const AddrPort serverAddr_;
  const std::string username_;
  const std::string password_;
  const Duration rto_;
  std::shared_ptr<LoggerFactory> loggerFactory_;
  std::shared_ptr<LeveledLogger> log_;
  const ClientConfig settings_;

  mutable std::shared_mutex credMu_;
  std::string realm_;
  std::vector<std::uint8_t> integrity_;

  std::mutex trMapMu_;  // outermost: makes find/validate/remove and the like atomic
  TransactionMap trMap_;

  mutable std::shared_mutex mu_;  // over relayedConn_
  std::shared_ptr<UDPConn> relayedConn_;

  TryLock allocTryLock_;
  TryLock listenTryLock_;
  std::atomic<bool> closed_{false};
  std::mutex listenerMu_;  // over listening_ and the listener's start and join
  bool listening_ = false;
  TaskGroup listener_;  // the receive task
};

// Resolves the server address and builds a client. ErrNilConn without a socket.
Result<std::shared_ptr<Client>> NewClient(ClientConfig cfg);

}  // namespace wd::turn
