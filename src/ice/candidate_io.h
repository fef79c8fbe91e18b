// A local candidate at work: its packet connection, its receive task, its sends and its close.
// STUN goes to the owning agent's loop; other datagrams from known remote candidates go to the
// agent's receive buffer, the source validated once on the loop and cached afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/log_leveled.h"
#include "base/signal.h"
#include "ice/candidate.h"
#include "ice/packet_conn.h"
#include "stun/message.h"

namespace wd::ice {

// A STUN message by its shape: at least 20 bytes, first byte below 64, the magic cookie, and a
// length field that is a multiple of 4 and equals the size less 20.
bool IsStunDatagram(std::span<const uint8_t> d);

class LocalCandidate;

// What a started candidate needs from its agent.
class CandidateIoOwner {
 public:
  virtual ~CandidateIoOwner() = default;
  // Runs `task` on the agent's loop bound to `ctx`; ErrClosed or the context's error when it
  // cannot run.
  virtual Status RunOnLoop(const Context& ctx, std::function<void(const Context&)> task) = 0;
  // On the loop: an inbound STUN message received by `local` from `from`.
  virtual void HandleInboundStun(const stun::Message& m, const std::shared_ptr<LocalCandidate>& local,
                                 AddrPort from) = 0;
  // On the loop: the remote candidate at `from`, marked as heard from, or nullptr.
  virtual CandidatePtr ValidateNonStunTraffic(const std::shared_ptr<LocalCandidate>& local,
                                              AddrPort from) = 0;
  // A data datagram from a known remote: into the receive buffer.
  virtual Status DeliverData(std::span<const uint8_t> datagram) = 0;
  virtual void Unregister(LocalCandidate* c) = 0;
  virtual Clock& clock() = 0;
  virtual LeveledLogger& log() = 0;
};

class LocalCandidate : public std::enable_shared_from_this<LocalCandidate> {
 public:
  LocalCandidate(CandidatePtr candidate, std::shared_ptr<PacketConn> conn);
  ~LocalCandidate();

  const CandidatePtr& candidate() const { return candidate_; }
  const std::shared_ptr<PacketConn>& conn() const { return conn_; }

  // Starts the receive task; nothing is read before `startSignal` closes. The owner must have
  // registered the candidate already. A second start is refused with a warning.
  void Start(CandidateIoOwner* owner, Signal* startSignal);

  // Sends to the remote candidate's transport address. Only a closed connection and a route
  // owned by another live connection fail; other send failures are logged and reported as
  // sent. Returns the count.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const Candidate& remote);

  // Once: stops the receive task's wait, puts the connection's deadline in the past, aborts
  // its blocked shared-socket writes and closes it. The first error, on every call.
  Status AbortIo();
  // AbortIo, then waits for the receive task and unregisters, then runs a relay candidate's
  // close hook (whose error replaces the base result the first time). A task run on the loop
  // for this candidate must never close it: it would wait for its own receive task.
  Status Close();

  // The candidate whose loop task is running on this thread, if any.
  static const LocalCandidate* TaskRunningFor();

  // Ends when the candidate starts closing.
  const Context& context() const { return ctx_; }

  // The cache of remote sources accepted for data.
  void ReplaceRemoteCandidateCacheValues(const CandidatePtr& oldRemote,
                                         const CandidatePtr& newRemote);

 private:
  void RecvLoop(Signal* startSignal);
  void HandleInboundPacket(std::span<const uint8_t> d, AddrPort from);
  Status RunForMe(std::function<void(const Context&)> task);

  CandidatePtr candidate_;
  std::shared_ptr<PacketConn> conn_;
  CandidateIoOwner* owner_ = nullptr;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  Signal closed_;  // the receive task has ended
  std::once_flag abortOnce_;
  std::optional<Error> abortErr_;
  std::mutex closeMu_;
  bool closeDone_ = false;
  std::optional<Error> closeErr_;
  std::atomic<bool> started_{false};
  std::thread recv_;
  std::mutex cacheMu_;
  std::unordered_map<AddrPort, CandidatePtr> cache_;
};

}  // namespace wd::ice
