/*
 * Runs the I/O of one local candidate over its packet connection. Datagrams arrive either pushed
 * by the connection through a CandidateSink or pulled by ReadLoop on a reader task the owner
 * spawns, and both feed HandleBatch. HandleBatch posts STUN and datagrams from unknown sources to
 * the owner's loop, and hands data from cached remotes straight to DeliverData. A source the loop
 * validates is cached, so its later datagrams skip the loop. Shutdown runs in a fixed order:
 * AbortIo cancels the context and closes the connection, then Close waits for the reader,
 * unregisters and runs the close hook.
 */
#include "ice/candidate_io.h"

#include <vector>

#include "base/bytes.h"
#include "ice/agent_loop.h"
#include "ice/udp_mux.h"

namespace wd::ice {

namespace {

// Big-endian 32-bit read; the caller must make sure four bytes are there.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The candidate as its connection's sink. The candidate outlives it as a sink: AbortIo takes it
// off the connection, which waits for a call under way, before the candidate can go.
class CandidateSink final : public PacketSink {
 public:
  explicit CandidateSink(LocalCandidate* c) : c_(c) {}
  void OnPackets(std::span<const InboundPacket> batch) override { c_->HandleBatch(batch); }

 private:
  LocalCandidate* c_;
};

}  // namespace

bool IsStunDatagram(std::span<const uint8_t> d) {
  // Below 64 means the two top bits of the message type are zero, as STUN requires.
  if (d.size() < 20 || d[0] >= 64) return false;
  if (Be32(d.data() + 4) != stun::kMagicCookie) return false;
  size_t length = (size_t(d[2]) << 8) | d[3];
  // Example: a 32-byte datagram whose length field is 12 passes, since 12 is a multiple of 4 and
  // equals 32 - 20.
  return length % 4 == 0 && length == d.size() - 20;
}

LocalCandidate::LocalCandidate(CandidatePtr candidate, std::shared_ptr<PacketConn> conn)
    : candidate_(std::move(candidate)), conn_(std::move(conn)) {
  // AbortIo cancels this context, and HandleBatch and every task posted to the loop check it
  // before they act.
  auto [c, cancel] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

// Only AbortIo runs here: no unregistering and no close hook, which Close alone does.
LocalCandidate::~LocalCandidate() {
  (void)AbortIo();  // nothing to report to anyone any more
}

void LocalCandidate::Start(CandidateIoOwner* owner) {
  // exchange makes a second Start return without replacing owner_.
  if (started_.exchange(true)) {
    if (owner) owner->log().Warn("Can't start already started candidateBase");
    return;
  }
  owner_ = owner;
}

void LocalCandidate::BeginReceive() {
  // Does nothing before Start or without a connection, so it may be called early and again later.
  if (!started_.load() || !owner_ || !conn_) return;
  std::lock_guard lock(ioMu_);
  // Done under ioMu_ so that AbortIo sees receiving_ and reading_ as one consistent pair.
  if (receiving_ || aborted_) return;
  receiving_ = true;
  // true means the connection pushes batches to the sink, which holds a raw pointer; false means
  // it needs a reader of the candidate's.
  if (conn_->SetSink(std::make_shared<CandidateSink>(this))) return;
  reading_ = true;
  // The shared_ptr in the task keeps the candidate alive until ReadLoop returns.
  owner_->SpawnReader([self = shared_from_this()] { self->ReadLoop(); });
}

void LocalCandidate::ReadLoop() {
  // Reused for every read, so a packet's span is valid only until the next ReadFrom.
  std::vector<uint8_t> buf(8192);
  std::optional<Error> err;
  for (;;) {
    Result<UdpPacket> r = conn_->ReadFrom(buf);
    if (!r) {
      err = r.error();
      break;
    }
    const InboundPacket p{std::span<const uint8_t>(buf.data(), r->n), r->from};
    HandleBatch(std::span(&p, 1));
  }
  // Errors from a closed connection, or any error once the context has ended, are expected at
  // shutdown and are not logged.
  if (err && !Is(*err, ErrEOF) && !Is(*err, ErrConnClosed) && !Is(*err, ErrClosedPipe) &&
      !ctx_.IsDone())
    owner_->log().Warnf("Failed to read from candidate {}: {}", candidate_->String(), *err);
  // Close waits on this when reading_ is set.
  readerDone_.Close();
}

void LocalCandidate::HandleBatch(std::span<const InboundPacket> batch) {
  // After AbortIo every batch is dropped.
  if (ctx_.IsDone()) return;
  data_.clear();
  // The clock is read at most once per batch, and only if some datagram comes from a cached
  // remote.
  std::optional<MonoTime> now;
  for (const InboundPacket& p : batch) {
    // One canonical form, so that cache keys and the owner see the same address.
    const AddrPort from = CanonicalAddrPort(p.from);
    // Tested before the cache, so STUN from a known remote still goes to the loop.
    if (IsStunDatagram(p.data)) {
      HandleStun(p.data, from);
      continue;
    }
    CandidatePtr remote;
    {
      std::lock_guard lock(cacheMu_);
      if (auto it = cache_.find(from); it != cache_.end()) remote = it->second;
    }
    if (!remote) {
      // A source not yet accepted for data: the loop looks it up and delivers the datagram.
      ValidateAndDeliver(std::vector<uint8_t>(p.data.begin(), p.data.end()), from);
      continue;
    }
    if (!now) now = owner_->clock().Now();
    // The activity time belongs to the remote candidate, not to this local one.
    remote->SetLastReceived(*now);
    data_.push_back(InboundPacket{p.data, from});
  }
  if (!data_.empty()) owner_->DeliverData(data_);
}

void LocalCandidate::HandleStun(std::span<const uint8_t> d, AddrPort from) {
  std::vector<uint8_t> copy(d.begin(), d.end());
  Result<stun::Message> m = stun::Message::Decode(copy);
  if (!m) {
    owner_->log().Warnf("Failed to handle decode ICE from {} to {}: {}",
                        conn_->LocalAddr().String(), from.String(), m.error());
    return;
  }
  // Null when no shared_ptr owns the candidate any more (for example during destruction).
  // Otherwise the task keeps it alive until it runs.
  auto self = weak_from_this().lock();
  if (!self) return;
  bool posted = owner_->PostToLoop([self, m = std::move(*m), from] {
    // The loop may run the task after closing has begun.
    if (self->ctx_.IsDone()) {
      self->owner_->log().Warnf("Failed to handle message: {}", *self->ctx_.Err());
      return;
    }
    self->owner_->HandleInboundStun(m, self, from);
  });
  if (!posted) owner_->log().Warnf("Failed to handle message: {}", ErrClosed);
}

void LocalCandidate::ValidateAndDeliver(std::vector<uint8_t> d, AddrPort from) {
  auto self = weak_from_this().lock();
  if (!self) return;
  bool posted = owner_->PostToLoop([self, d = std::move(d), from] {
    if (self->ctx_.IsDone()) {
      self->owner_->log().Warnf("Failed to validate remote candidate: {}", *self->ctx_.Err());
      return;
    }
    CandidatePtr remote = self->owner_->ValidateNonStunTraffic(self, from);
    if (!remote) {
      self->owner_->log().Warnf("Discarded message from {}, not a valid remote candidate",
                                self->conn_->LocalAddr().String());
      return;
    }
    {
      std::lock_guard lock(self->cacheMu_);
      // The cache is filled only on the loop. A datagram from the same source that arrives before
      // this task runs is posted again.
      self->cache_[from] = remote;
    }
    const InboundPacket p{d, from};
    self->owner_->DeliverData(std::span(&p, 1));
  });
  if (!posted) owner_->log().Warnf("Failed to validate remote candidate: {}", ErrClosed);
}

Result<size_t> LocalCandidate::WriteTo(std::span<const uint8_t> data, const Candidate& remote) {
  // Only datagrams that carry the cookie at offset 4 are traced, and only when an owner is set.
  bool traced = owner_ && data.size() >= 20 && Be32(data.data() + 4) == stun::kMagicCookie &&
                owner_->log().Enabled(Level::kTrace);
  MonoTime start{};
  std::string target;
  if (traced) {
    start = owner_->clock().Now();
    target = remote.Resolved() ? remote.Resolved()->String() : remote.Address();
    owner_->log().Tracef(
        "operation=ice-candidate-write owner={} kind={} target={} bytes={} phase=start",
        fmt::ptr(this), CandidateTypeString(candidate_->Type()), target, data.size());
  }
  // With no resolved address the result is ErrDetermineNetworkType, which is not among the errors
  // passed up. It is logged, and the result is a success with a count of 0.
  Status s = remote.Resolved() ? conn_->WriteTo(data, *remote.Resolved())
                               : Status(Fail(ErrDetermineNetworkType));
  size_t written = s ? data.size() : 0;
  if (traced) {
    owner_->log().Tracef(
        "operation=ice-candidate-write owner={} kind={} target={} bytes={} phase=result "
        "duration={}ms written={} error_type={}",
        fmt::ptr(this), CandidateTypeString(candidate_->Type()), target, data.size(),
        std::chrono::duration<double, std::milli>(owner_->clock().Now() - start).count(),
        written, s ? "<nil>" : "error");
  }
  if (s) {
    // Last-sent is set only on success.
    if (owner_) candidate_->SetLastSent(owner_->clock().Now());
    return written;
  }
  // Only these three errors reach the caller.
  if (Is(s.error(), ErrClosedPipe) || Is(s.error(), ErrConnClosed) ||
      Is(s.error(), ErrRouteOwnedByLiveConn))
    return Fail(s.error());
  if (owner_) owner_->log().Infof("Failed to send packet: {}", s.error());
  return written;
}

Result<size_t> LocalCandidate::WriteBatchTo(std::span<const std::span<const uint8_t>> packets,
                                            const Candidate& remote) {
  size_t written = 0;
  // The connection fills written with the count handed over, even when it fails part way.
  Status s = remote.Resolved() ? conn_->WriteBatchTo(packets, *remote.Resolved(), written)
                               : Status(Fail(ErrDetermineNetworkType));
  // Set when any packet went out, even if the batch then failed.
  if (written > 0 && owner_) candidate_->SetLastSent(owner_->clock().Now());
  if (s) return written;
  if (Is(s.error(), ErrClosedPipe) || Is(s.error(), ErrConnClosed) ||
      Is(s.error(), ErrRouteOwnedByLiveConn))
    return Fail(s.error());
  if (owner_) owner_->log().Infof("Failed to send packet: {}", s.error());
  // Counted as sent, as a single write's failure is.
  return packets.size();
}

Status LocalCandidate::AbortIo() {
  // Later calls skip the body and return the stored first error.
  std::call_once(abortOnce_, [&] {
    // Cancelled first, so that HandleBatch and queued tasks stop before the connection closes.
    cancel_(ErrClosedPipe);
    bool pushed;
    {
      std::lock_guard lock(ioMu_);
      aborted_ = true;
      // A sink was installed only when receiving began without a reader of the candidate's.
      pushed = receiving_ && !reading_;
    }
    if (!conn_) return;
    // Off the connection's reading task first: once this returns no call into the candidate
    // is under way.
    if (pushed) (void)conn_->SetSink(nullptr);
    conn_->SetDeadline(MonoTime{});  // a time long past: ends a blocked read or write
    if (Status s = conn_->AbortWrite(); !s && !abortErr_) abortErr_ = s.error();
    // Close is tried even when AbortWrite failed; only the first error is kept.
    if (Status s = conn_->Close(); !s && !abortErr_) abortErr_ = s.error();
  });
  if (abortErr_) return Fail(*abortErr_);
  return Ok();
}

Status LocalCandidate::Close() {
  // Serializes callers. After the first call, only closeErr_ is returned.
  std::lock_guard lock(closeMu_);
  std::optional<Error> hookErr;
  bool first = !closeDone_;
  if (first) {
    closeDone_ = true;
    // An unstarted candidate's connection is left to the destructor's AbortIo.
    if (started_.load()) {
      Status s = AbortIo();
      if (!s) closeErr_ = s.error();
      // The reader ends because the connection is closed and its deadline is past.
      if (reading_) readerDone_.Wait();
      if (owner_) owner_->Unregister(this);
    }
    // TakeOnClose empties the hook, so it runs at most once.
    if (auto hook = candidate_->TakeOnClose()) {
      Status h = hook();
      if (!h) hookErr = h.error();
    }
  }
  // On the first call a hook error wins over the abort error.
  if (first && hookErr) return Fail(*hookErr);
  if (closeErr_) return Fail(*closeErr_);
  return Ok();
}

void LocalCandidate::ReplaceRemoteCandidateCacheValues(const CandidatePtr& oldRemote,
                                                       const CandidatePtr& newRemote) {
  std::lock_guard lock(cacheMu_);
  // Entries are matched by pointer identity, not by Equal.
  for (auto& [addr, c] : cache_)
    if (c == oldRemote) c = newRemote;
}

}  // namespace wd::ice
