// One UDP socket shared by every ICE agent of the process.
//
// A single worker reads every datagram and hands it to the virtual connection that claimed the
// sender's address. A connection claims an address by writing to it. A datagram from an
// unclaimed sender is delivered only when it is a STUN Binding request whose USERNAME begins
// with the ufrag a connection was registered under ("first contact"). Binding requests for a
// ufrag nobody serves are checked against the owner's password and passed, rate limited, to the
// owner's handler.
//
// Agents ask for connections by ufrag and get reference-counted handles (PacketConn); a
// connection lives until its last handle closes, it is removed, or the multiplexer closes.
//
// Writes on the shared socket are admitted without a lock. A write whose caller gives up is
// aborted by a write deadline in the past on the socket; the other writes caught by the same
// abort are told apart (shared abort) so the caller that did not give up can retry. Writes that
// arrive during an abort wait for its end on a condition.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/condition.h"
#include "base/context.h"
#include "base/error.h"
#include "base/interfaces.h"
#include "base/log_leveled.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "ice/packet_conn.h"
#include "stun/message.h"

namespace wd::ice {

inline const Error ErrRouteOwnedByLiveConn =
    Error::New("address route is owned by another live connection");

// An IPv4-mapped address unmapped; zones do not exist in AddrPort, so nothing else changes.
AddrPort CanonicalAddrPort(const AddrPort& a);

// What a datagram from a sender no connection has claimed asks for. Only a STUN Binding request
// with a USERNAME is routed, by the ufrag before the USERNAME's first colon (all of it when it
// has none).
struct FirstContact {
  enum class Kind { kNotStun, kUndecodable, kNotBindingRequest, kNoUsername, kRequest };
  Kind kind = Kind::kNotStun;
  std::optional<stun::Message> message;  // once decoded
  std::optional<Error> error;            // kUndecodable
  std::string ufrag;                     // kRequest
};
FirstContact ClassifyFirstContact(std::span<const uint8_t> datagram);

struct UdpMuxParams {
  std::shared_ptr<LeveledLogger> logger;  // default: the default factory's "ice" logger
  std::shared_ptr<PacketConn> conn;       // the shared socket; the multiplexer closes it
  Clock* clock = nullptr;                 // SystemClock() when null
  // Narrows GetListenAddresses on an unspecified socket; accepting none means no filter.
  std::function<bool(const IPAddr&)> listenAddressFilter;
  // The machine's interfaces, for GetListenAddresses (default: Interfaces()).
  std::function<Result<std::vector<NetInterface>>()> interfaces;
  // Verified Binding requests for a ufrag no connection serves. Runs on the worker: keep short.
  std::function<void(const std::string& ufrag, const stun::Message& m, AddrPort from)>
      unknownUfragHandler;
  std::string unknownUfragPrefix;  // when set, only ufrags that begin with it are signalled
  // The short-term password a signalled request must carry; nothing drops the request.
  std::function<std::optional<std::string>(const std::string& ufrag)> unknownUfragPasswordResolver;
  Duration unknownUfragMinInterval{};  // 0: 1 s
  // Bounds of each connection's receive queue; datagrams beyond them are dropped (the newest).
  size_t maxQueuedPackets = 512;
  size_t maxQueuedBytes = 1 << 20;
};

class MuxedConn;

class UdpMux : public std::enable_shared_from_this<UdpMux> {
 public:
  // Not yet reading: Start() begins.
  static std::shared_ptr<UdpMux> New(UdpMuxParams params);
  ~UdpMux();

  // Starts the worker. `inspect`, when given, sees every datagram read, before routing.
  void Start(std::function<void(std::span<const uint8_t>, AddrPort)> inspect = {});

  AddrPort LocalAddr() const { return local_; }
  std::vector<AddrPort> GetListenAddresses() const;

  // A new handle on the connection of `ufrag` (created when absent).
  Result<std::shared_ptr<PacketConn>> GetConn(const std::string& ufrag, AddrPort local);
  // A handle on the connection stored under `key`, belonging to the group of `groupUfrag`.
  Result<std::shared_ptr<PacketConn>> GetConnForGroup(const std::string& key,
                                                       const std::string& groupUfrag,
                                                       AddrPort local);
  // Removes and fences the connections under `key`; their handles read EOF from then on.
  void RemoveConnByUfrag(const std::string& key);

  bool IsClosed() const { return closed_.IsClosed(); }
  // Closed when the multiplexer closes.
  Signal& ClosedSignal() { return closed_; }
  // Closes the socket and every connection, and waits for the worker.
  void Close();

  // ---- The shared socket's guarded writes.
  struct WriteResult {
    Status status;
    bool sharedAbort = false;  // failed only because another writer's abort caught it
  };
  // A write that ends (and aborts the socket's blocked writes) when `ctx` ends.
  WriteResult WriteToContext(const Context& ctx, std::span<const uint8_t> data, AddrPort to);
  // A write without cancellation.
  Status WriteToAddrPort(std::span<const uint8_t> data, AddrPort to);
  // Data datagrams to one destination, in order, as one admitted write (never traced: STUN goes
  // one by one). `written` is how many went out before a failure.
  Status WriteBatchToAddrPort(std::span<const std::span<const uint8_t>> packets, AddrPort to,
                              size_t& written);
  // Aborts every write in flight; `initiator` is the traced write that gave up, or 0.
  Status AbortWriteFor(uint64_t initiator);
  Status AbortWrite() { return AbortWriteFor(0); }

  Clock& clock() const { return *clock_; }
  const std::shared_ptr<LeveledLogger>& logger() const { return log_; }

 private:
  friend class MuxedConn;
  friend class MuxHandle;
  explicit UdpMux(UdpMuxParams params);

  void Worker(std::function<void(std::span<const uint8_t>, AddrPort)> inspect);
  std::shared_ptr<MuxedConn> RouteFirstContact(std::span<const uint8_t> d, AddrPort from);
  void SignalUnknownUfrag(const std::string& ufrag, const stun::Message& m, AddrPort from);
  void CloseInternal();
  Status ClaimAddress(const std::shared_ptr<MuxedConn>& c, const AddrPort& dst);
  void RetireConn(const std::shared_ptr<MuxedConn>& c);
  void Sweep(const std::vector<std::shared_ptr<MuxedConn>>& conns);

  Status StartWrite(const Context* ctx);
  Status FinishWrite(Status result);
  Status ClearWriteDeadlineAfterAbort(Status result);
  void LogAbort(std::string_view phase, uint64_t abortId, uint64_t initiator, uint64_t active,
                const Error* err);

  UdpMuxParams params_;
  std::shared_ptr<LeveledLogger> log_;
  Clock* clock_;
  AddrPort local_;
  bool isUnspecified_;
  Duration unknownUfragMinInterval_;
  std::optional<MonoTime> lastUnknownUfragSignal_;  // worker only

  Signal closed_;
  std::once_flag closeOnce_;
  Signal workerDone_;
  bool started_ = false;
  std::unique_ptr<TaskGroup> tasks_;

  std::mutex mu_;  // guards the two maps
  std::unordered_map<std::string, std::shared_ptr<MuxedConn>> connsV4_;
  std::unordered_map<std::string, std::shared_ptr<MuxedConn>> connsV6_;
  std::mutex addressMapMu_;  // guards the route table; taken before a connection's lock
  std::unordered_map<AddrPort, std::shared_ptr<MuxedConn>> addressMap_;

  // Admission and abort of the shared socket's writes. The word is changed without a lock on
  // the write path; a write that must wait (an abort in progress) and the clearing of an abort
  // meet under gateMu_.
  std::atomic<uint64_t> writeState_{0};
  std::mutex gateMu_;
  Condition gateChanged_;
  std::atomic<uint64_t> writeSequence_{0};
  std::atomic<uint64_t> abortSequence_{0};
};

}  // namespace wd::ice
