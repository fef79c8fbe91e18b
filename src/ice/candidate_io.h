// A local candidate at work: its packet connection, the datagrams it receives, its sends and its
// close. A connection that reads on a task of its own (the shared socket's multiplexer, a relay
// lane) hands the candidate its datagrams there, in batches; another gets a reader task of the
// agent's. STUN goes to the owning agent's loop; other datagrams from known remote candidates go
// to the agent's receive buffer, the source validated once on the loop and cached afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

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
  // Queues `task` on the agent's loop without waiting; false when the loop is closed.
  virtual bool PostToLoop(std::function<void()> task) = 0;
  // On the loop: an inbound STUN message received by `local` from `from`.
  virtual void HandleInboundStun(const stun::Message& m, const std::shared_ptr<LocalCandidate>& local,
                                 AddrPort from) = 0;
  // On the loop: the remote candidate at `from`, marked as heard from, or nullptr.
  virtual CandidatePtr ValidateNonStunTraffic(const std::shared_ptr<LocalCandidate>& local,
                                              AddrPort from) = 0;
  // Data datagrams from known remotes, in arrival order: into the receive buffer. From any task.
  virtual void DeliverData(std::span<const InboundPacket> datagrams) = 0;
  // Runs `fn` on a task of the agent's: the reader of a connection that has none of its own.
  virtual void SpawnReader(std::function<void()> fn) = 0;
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

  // Registers the candidate with its owner; nothing is received before BeginReceive. The owner
  // must have registered the candidate already. A second start is refused with a warning.
  void Start(CandidateIoOwner* owner);
  // Starts taking the connection's datagrams (once the agent's checks have started). Once.
  void BeginReceive();

  // Sends to the remote candidate's transport address. Only a closed connection and a route
  // owned by another live connection fail; other send failures are logged and reported as
  // sent. Returns the count.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const Candidate& remote);
  // Data datagrams to the remote candidate in one batch, with WriteTo's error rules: only a
  // closed connection and an owned route fail; the count of those handed over.
  Result<size_t> WriteBatchTo(std::span<const std::span<const uint8_t>> packets,
                              const Candidate& remote);

  // Once: stops the candidate's receiving, puts the connection's deadline in the past, aborts
  // its blocked shared-socket writes and closes it. The first error, on every call.
  Status AbortIo();
  // AbortIo, then waits for a reader task of the candidate's and unregisters, then runs a relay
  // candidate's close hook (whose error replaces the base result the first time).
  Status Close();

  // Ends when the candidate starts closing.
  const Context& context() const { return ctx_; }

  // The cache of remote sources accepted for data.
  void ReplaceRemoteCandidateCacheValues(const CandidatePtr& oldRemote,
                                         const CandidatePtr& newRemote);

  // A batch of received datagrams, from the connection's reading task or the candidate's reader.
  void HandleBatch(std::span<const InboundPacket> batch);

 private:
  void ReadLoop();
  void HandleStun(std::span<const uint8_t> d, AddrPort from);
  void ValidateAndDeliver(std::vector<uint8_t> d, AddrPort from);

  CandidatePtr candidate_;
  std::shared_ptr<PacketConn> conn_;
  CandidateIoOwner* owner_ = nullptr;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::atomic<bool> started_{false};

  std::mutex ioMu_;  // orders BeginReceive and AbortIo
  bool receiving_ = false;
  bool aborted_ = false;
  bool reading_ = false;  // a reader task of the candidate's runs
  Signal readerDone_;
  std::once_flag abortOnce_;
  std::optional<Error> abortErr_;

  std::mutex closeMu_;
  bool closeDone_ = false;
  std::optional<Error> closeErr_;

  std::mutex cacheMu_;
  std::unordered_map<AddrPort, CandidatePtr> cache_;
  std::vector<InboundPacket> data_;  // HandleBatch's scratch: calls never overlap
};

}  // namespace wd::ice
