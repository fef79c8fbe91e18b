#include "ice/candidate_io.h"

#include <cassert>
#include <vector>

#include "base/bytes.h"
#include "base/select.h"
#include "ice/udp_mux.h"

namespace wd::ice {

namespace {

// The candidate a loop task is running for, on the loop's thread.
thread_local const LocalCandidate* taskRunningFor = nullptr;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

const LocalCandidate* LocalCandidate::TaskRunningFor() { return taskRunningFor; }

bool IsStunDatagram(std::span<const uint8_t> d) {
  if (d.size() < 20 || d[0] >= 64) return false;
  if (Be32(d.data() + 4) != stun::kMagicCookie) return false;
  size_t length = (size_t(d[2]) << 8) | d[3];
  return length % 4 == 0 && length == d.size() - 20;
}

LocalCandidate::LocalCandidate(CandidatePtr candidate, std::shared_ptr<PacketConn> conn)
    : candidate_(std::move(candidate)), conn_(std::move(conn)) {
  auto [c, cancel] = WithCancel(Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

LocalCandidate::~LocalCandidate() {
  (void)AbortIo();  // nothing to report to anyone any more
  if (recv_.joinable()) {
    if (recv_.get_id() == std::this_thread::get_id())
      recv_.detach();
    else
      recv_.join();
  }
}

void LocalCandidate::Start(CandidateIoOwner* owner, Signal* startSignal) {
  if (started_.exchange(true)) {
    if (owner) owner->log().Warn("Can't start already started candidateBase");
    return;
  }
  owner_ = owner;
  recv_ = std::thread([this, startSignal] { RecvLoop(startSignal); });
}

Status LocalCandidate::RunForMe(std::function<void(const Context&)> task) {
  const LocalCandidate* self = this;
  return owner_->RunOnLoop(ctx_, [self, &task](const Context& loop) {
    const LocalCandidate* previous = taskRunningFor;
    taskRunningFor = self;
    task(loop);
    taskRunningFor = previous;
  });
}

void LocalCandidate::RecvLoop(Signal* startSignal) {
  {
    // Nothing is read before the checks start.
    Select sel;
    bool go = false;
    sel.OnDone(ctx_, [] {});
    sel.OnSignal(*startSignal, [&] { go = true; });
    sel.Wait();
    if (!go || ctx_.IsDone()) {
      closed_.Close();
      return;
    }
  }
  std::vector<uint8_t> buf(8192);
  std::optional<Error> err;
  for (;;) {
    Result<UdpPacket> r = conn_->ReadFrom(buf);
    if (!r) {
      err = r.error();
      break;
    }
    HandleInboundPacket(std::span<const uint8_t>(buf.data(), r->n), CanonicalAddrPort(r->from));
  }
  if (err && !Is(*err, ErrEOF) && !Is(*err, ErrConnClosed) && !Is(*err, ErrClosedPipe) &&
      !ctx_.IsDone())
    owner_->log().Warnf("Failed to read from candidate {}: {}", candidate_->String(), *err);
  closed_.Close();
}

void LocalCandidate::HandleInboundPacket(std::span<const uint8_t> d, AddrPort from) {
  if (IsStunDatagram(d)) {
    std::vector<uint8_t> copy(d.begin(), d.end());
    Result<stun::Message> m = stun::Message::Decode(copy);
    if (!m) {
      owner_->log().Warnf("Failed to handle decode ICE from {} to {}: {}",
                          conn_->LocalAddr().String(), from.String(), m.error());
      return;
    }
    auto self = shared_from_this();
    Status s = RunForMe([&](const Context&) { owner_->HandleInboundStun(*m, self, from); });
    if (!s) owner_->log().Warnf("Failed to handle message: {}", s.error());
    return;
  }
  CandidatePtr remote;
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = cache_.find(from); it != cache_.end()) remote = it->second;
  }
  if (remote) {
    remote->SetLastReceived(owner_->clock().Now());
  } else {
    auto self = shared_from_this();
    Status s = RunForMe([&](const Context&) { remote = owner_->ValidateNonStunTraffic(self, from); });
    if (!s) {
      owner_->log().Warnf("Failed to validate remote candidate: {}", s.error());
      return;
    }
    if (!remote) {
      owner_->log().Warnf("Discarded message from {}, not a valid remote candidate",
                          conn_->LocalAddr().String());
      return;
    }
    std::lock_guard lock(cacheMu_);
    cache_[from] = remote;
  }
  if (Status s = owner_->DeliverData(d); !s)
    owner_->log().Warnf("Failed to write packet: {}", s.error());
}

Result<size_t> LocalCandidate::WriteTo(std::span<const uint8_t> data, const Candidate& remote) {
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
    if (owner_) candidate_->SetLastSent(owner_->clock().Now());
    return written;
  }
  if (Is(s.error(), ErrClosedPipe) || Is(s.error(), ErrConnClosed) ||
      Is(s.error(), ErrRouteOwnedByLiveConn))
    return Fail(s.error());
  if (owner_) owner_->log().Infof("Failed to send packet: {}", s.error());
  return written;
}

Status LocalCandidate::AbortIo() {
  std::call_once(abortOnce_, [&] {
    cancel_(ErrClosedPipe);
    if (!conn_) return;
    conn_->SetDeadline(MonoTime{});  // a time long past: ends a blocked read or write
    if (Status s = conn_->AbortWrite(); !s && !abortErr_) abortErr_ = s.error();
    if (Status s = conn_->Close(); !s && !abortErr_) abortErr_ = s.error();
  });
  if (abortErr_) return Fail(*abortErr_);
  return Ok();
}

Status LocalCandidate::Close() {
  assert(taskRunningFor != this && "a task run for a candidate must not close that candidate");
  std::lock_guard lock(closeMu_);
  std::optional<Error> hookErr;
  bool first = !closeDone_;
  if (first) {
    closeDone_ = true;
    if (started_.load()) {
      Status s = AbortIo();
      if (!s) closeErr_ = s.error();
      // Waiting here from a task run for this candidate would never end; the receive task
      // then ends on its own once that task returns.
      if (taskRunningFor != this && recv_.joinable()) {
        closed_.Wait();
        recv_.join();
      }
      if (owner_) owner_->Unregister(this);
    }
    if (auto hook = candidate_->TakeOnClose()) {
      Status h = hook();
      if (!h) hookErr = h.error();
    }
  }
  if (first && hookErr) return Fail(*hookErr);
  if (closeErr_) return Fail(*closeErr_);
  return Ok();
}

void LocalCandidate::ReplaceRemoteCandidateCacheValues(const CandidatePtr& oldRemote,
                                                       const CandidatePtr& newRemote) {
  std::lock_guard lock(cacheMu_);
  for (auto& [addr, c] : cache_)
    if (c == oldRemote) c = newRemote;
}

}  // namespace wd::ice
