// The association core: creation, its timers, inbound packet dispatch and the gathering pass
// that collects everything ready to go out, in a fixed order.
#include "sctp/core.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "sctp/core_internal.h"
#include "sctp/core_stream.h"
#include "sctp/serial.h"

namespace wd::sctp {
namespace {

using namespace core_detail;

constexpr std::uint32_t kAvgChunkSize = 500;
constexpr std::uint32_t kMinTSNOffset = 2000;
constexpr std::uint32_t kMaxTSNOffset = 40000;
constexpr unsigned kMaxInitRetrans = 8;

std::uint32_t GetMaxTSNOffset(std::uint32_t recvBuf) {
  std::uint32_t n = static_cast<std::uint32_t>(4u * recvBuf) / kAvgChunkSize;
  return std::clamp(n, kMinTSNOffset, kMaxTSNOffset);
}

}  // namespace

std::string AssociationStateName(AssociationState s) {
  switch (s) {
    case AssociationState::kClosed: return "Closed";
    case AssociationState::kCookieWait: return "CookieWait";
    case AssociationState::kCookieEchoed: return "CookieEchoed";
    case AssociationState::kEstablished: return "Established";
    case AssociationState::kShutdownAckSent: return "ShutdownAckSent";
    case AssociationState::kShutdownReceived: return "ShutdownReceived";
  }
  return "Invalid association state";
}

std::string StreamStateName(StreamStateKind s) {
  switch (s) {
    case StreamStateKind::kOpen: return "open";
    case StreamStateKind::kClosing: return "closing";
    case StreamStateKind::kClosed: return "closed";
  }
  return "unknown";
}

std::uint32_t MaxPayloadSizeForMTU(std::uint32_t mtu, bool iData) {
  std::uint32_t hdr = kCommonHeaderSize + (iData ? kIDataChunkHeaderSize : kDataChunkHeaderSize);
  if (mtu <= hdr) return 0;
  return (mtu - hdr) & ~3u;
}

Status ValidateMTU(std::uint32_t mtu) {
  if (mtu == 0) return Fail(ErrZeroMTUOption);
  if (MaxPayloadSizeForMTU(mtu, true) == 0) return Fail(ErrMTUTooSmallOption);
  return Ok();
}

// ---- creation, timers ----

std::uint16_t StreamHandle::Id() const { return state_ ? state_->streamIdentifier : 0; }

AssociationCore::AssociationCore(CoreConfig cfg, RandomSource& random)
    : name_(std::move(cfg.name)),
      log_(cfg.log ? cfg.log : SilentLogger()),
      pool_(cfg.pool ? cfg.pool
                     : std::make_shared<BufferPool>(std::max<std::uint32_t>(cfg.mtu, 1500))),
      payloadQueue_(GetMaxTSNOffset(cfg.maxReceiveBufferSize ? cfg.maxReceiveBufferSize
                                                             : kInitialRecvBufSize)),
      pendingQueue_(cfg.schedulerFactory ? cfg.schedulerFactory : WeightedFairQueueingFactory()),
      cc_(cfg.mtu ? cfg.mtu : kInitialMTU),
      random_(&random) {
  schedulerFactory_ = cfg.schedulerFactory ? cfg.schedulerFactory : WeightedFairQueueingFactory();
  std::uint32_t initialTSN = random_->Uint32();
  std::uint32_t myTag = 0;
  while (myTag == 0) myTag = random_->Uint32();
  myVerificationTag_ = myTag;
  initialTSN_ = myNextTSN_ = minTSN2MeasureRTT_ = initialTSN;
  outgoingResets_.Reset(initialTSN);
  cumulativeTSNAckPoint_ = advancedPeerTSNAckPoint_ = initialTSN - 1;
  mtu_ = cfg.mtu ? cfg.mtu : kInitialMTU;
  maxPayloadSize_ = MaxPayloadSizeForMTU(mtu_, false);
  maxReceiveBufferSize_ = cfg.maxReceiveBufferSize ? cfg.maxReceiveBufferSize : kInitialRecvBufSize;
  maxMessageSize_ = cfg.maxMessageSize ? cfg.maxMessageSize : kDefaultMaxMessageSize;
  {
    // A full-sized chunk in a packet buffer of the MTU, in a message of its own.
    std::uint32_t full = MaxPayloadSizeForMTU(mtu_, true);
    Buffer packet;
    packet.reserve(mtu_);
    std::uint64_t charge = ReassemblyQueue::FragmentCharge(full, SharedBufferCost(packet));
    takenUser_ = kTakenWeight * full;
    takenCharge_ = kTakenWeight * charge;
    holdLimit_ = std::uint64_t{maxReceiveBufferSize_} * charge / full;
  }
  localInterleaving_ = cfg.enableInterleaving;
  probeAfter_ = std::max(cfg.probeAfter, Duration::zero());
  probeInterval_ = cfg.probeInterval > Duration::zero() ? cfg.probeInterval : probeAfter_;
  silenceLimit_ = std::max(cfg.silenceLimit, Duration::zero());
  // A pass later than a probe interval missed a probe it was due to send.
  lateAfter_ = probeInterval_ > Duration::zero() ? probeInterval_ : silenceLimit_ / 10;
  maxHandshakeRto_ = std::max(cfg.maxHandshakeRetransmit, Duration::zero());
  log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (INI)", name_, cc_.Cwnd(),
               cc_.Ssthresh(), inflightQueue_.GetNumBytes());
  for (int i = 0; i < 5; ++i) {
    timers_[i].id = i;
    const bool handshake = i == kTimerT1Init || i == kTimerT1Cookie;
    timers_[i].maxRetrans =
        handshake && maxHandshakeRto_ == Duration::zero() ? kMaxInitRetrans : 0;
  }
}

AssociationCore::~AssociationCore() {
  // Break the links between chunks before the chunks go.
  loss_.Reset();
}

double AssociationCore::TimerDurationMs(const RtxTimer& t) const {
  if (t.id == kTimerT3Rtx) return std::min(rtoMgr_.GetRTO(), RtoManager::kRtoMax);
  double longest = RtoManager::kRtoMax;
  if ((t.id == kTimerT1Init || t.id == kTimerT1Cookie) && maxHandshakeRto_ > Duration::zero()) {
    const double capMs = std::chrono::duration<double, std::milli>(maxHandshakeRto_).count();
    longest = std::min(longest, capMs);
  }
  if (t.nRtos >= 31) return longest;
  return std::min(t.rto * std::pow(2.0, t.nRtos), longest);
}

bool AssociationCore::StartTimer(RtxTimer& t, MonoTime now, double rto) {
  if (t.running || t.closed) return false;
  t.rto = rto;
  t.nRtos = 0;
  t.running = true;
  t.deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(TimerDurationMs(t)));
  return true;
}

void AssociationCore::CloseAllTimers() {
  for (auto& t : timers_) {
    t.running = false;
    t.closed = true;
  }
  ack_.Close();
  loss_.StopTimers();
}

std::optional<MonoTime> AssociationCore::NextDeadline() const {
  std::optional<MonoTime> best;
  auto consider = [&](std::optional<MonoTime> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const auto& t : timers_)
    if (t.running) consider(t.deadline);
  consider(ack_.Deadline());
  consider(loss_.RackDeadline());
  consider(loss_.ProbeDeadline());
  consider(NextProbe());
  consider(SilenceEnd());
  return best;
}

void AssociationCore::FireTimers(MonoTime now) {
  NoteLatePass(now);
  if (auto end = SilenceEnd(); end && *end <= now) {
    EndSilentAssociation();
    return;
  }
  if (auto probe = NextProbe(); probe && *probe <= now) {
    log_->Debugf("[{}] nothing heard from the peer for {}: probing", name_,
                 FormatDuration(now - heard_));
    probedAt_ = now;
    SendActiveHeartbeat(now);
  }
  for (auto& t : timers_) {
    if (!t.running || t.deadline > now) continue;
    ++t.nRtos;
    if (t.maxRetrans != 0 && t.nRtos > t.maxRetrans) {
      t.running = false;
      OnRetransmissionFailure(t.id);
      continue;
    }
    if (t.id == kTimerT3Rtx) rtoMgr_.Backoff();
    t.deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(TimerDurationMs(t)));
    OnRetransmissionTimeout(now, t.id, t.nRtos);
  }
  if (ack_.OnTimer(now)) {
    log_->Tracef("[{}] ack timed out", name_);
    ++stats_.nAckTimeouts;
    Awake();
  }
  auto expired = loss_.TakeExpired(now);
  if (expired.rack && loss_.OnRackTimeout(now)) {
    NoteAdditionalLoss(now);
    Awake();
  }
  if (expired.probe) OnProbeTimeout(now);
}

// ---- liveness of the peer ----

// From establishment until the association closes; a shutdown that the peer stops answering
// is watched too (T2 would resend its SHUTDOWN-ACK for ever).
bool AssociationCore::WatchingPeer() const {
  return state_ == AssociationState::kEstablished ||
         state_ == AssociationState::kShutdownReceived ||
         state_ == AssociationState::kShutdownAckSent;
}

// Both deadlines follow from when the peer was last heard, so hearing it costs a store of the
// time and nothing is re-armed per packet.
//
// An idle peer is probed once after `probeAfter`; a peer that stays unheard is probed every
// probe interval until the limit, so that the limit spans many probes, each lost or answered on
// its own: on a path that loses 40 % each way a probe comes back with 0.36, so n probes all go
// unanswered with 0.64^n: four (a probe a second) with 0.17, forty with 2e-8.
std::optional<MonoTime> AssociationCore::NextProbe() const {
  if (probeAfter_ == Duration::zero() || !WatchingPeer()) return std::nullopt;
  if (probedAt_ > heard_) return probedAt_ + probeInterval_;
  return heard_ + probeAfter_;
}

std::optional<MonoTime> AssociationCore::SilenceEnd() const {
  if (silenceLimit_ == Duration::zero() || !WatchingPeer()) return std::nullopt;
  return std::max(heard_ + notRun_ + silenceLimit_, judgeFrom_);
}

// Silence is judged on what has arrived. A timer pass that comes later than a probe interval
// after the watch's deadline finds that the association did not run meanwhile (its process was
// stopped, or the machine did not schedule it), and what the peer sent in that time may still
// wait unread behind the timer: that time is not counted as silence. Should the limit be
// reached all the same, this pass leaves the judgment to the next one, a probe interval later,
// by which the reader has taken what waited; when that pass is late too, it judges (the
// association runs, only late, and the reader ran in between). The peer cannot move any of it.
void AssociationCore::NoteLatePass(MonoTime now) {
  if (silenceLimit_ == Duration::zero()) return;
  std::optional<MonoTime> due = SilenceEnd();
  if (auto probe = NextProbe(); probe && (!due || *probe < *due)) due = probe;
  if (!due || *due > now) return;  // a pass for another timer says nothing of the watch's
  if (now - *due <= lateAfter_) {
    lastPassLate_ = false;
    return;
  }
  // Every watch deadline lies after the last pass and after heard_: the spans never overlap.
  notRun_ += now - *due;
  if (!lastPassLate_ && heard_ + notRun_ + silenceLimit_ <= now) judgeFrom_ = now + lateAfter_;
  lastPassLate_ = true;
}

// The peer may still hear us though we do not hear it: it is told with an ABORT, which the
// writer sends alone before it ends the association, as for one the user asked for.
void AssociationCore::EndSilentAssociation() {
  log_->Warnf("[{}] nothing heard from the peer for {}: aborting", name_,
              FormatDuration(silenceLimit_));
  endedWith_ = Error::Wrap(fmt::format("{}: nothing heard for {}", ErrPeerSilent.Message(),
                                       FormatDuration(silenceLimit_)),
                           ErrPeerSilent);
  RequestAbort(ErrorCause::Make(kCauseUserInitiatedAbort, AsBytes("peer silent")));
  Close();
  EndStreams(*endedWith_);
}

void AssociationCore::OnRetransmissionTimeout(MonoTime now, int id, unsigned nRtos) {
  switch (id) {
    case kTimerT1Init:
      if (auto s = SendInit(); !s)
        log_->Debugf("[{}] failed to retransmit init (nRtos={}): {}", name_, nRtos, s.error());
      break;
    case kTimerT1Cookie:
      if (auto s = SendCookieEcho(); !s)
        log_->Debugf("[{}] failed to retransmit cookie-echo (nRtos={}): {}", name_, nRtos,
                     s.error());
      break;
    case kTimerT2Shutdown:
      if (shutdownCompletePending_) break;
      if (state_ == AssociationState::kShutdownAckSent) {
        willSendShutdownAck_ = true;
        Awake();
      }
      break;
    case kTimerT3Rtx: OnT3Expiry(now); break;
    case kTimerReconfig:
      willRetransmitReconfig_ = true;
      Awake();
      break;
  }
}

void AssociationCore::OnRetransmissionFailure(int id) {
  if (id == kTimerT1Init) {
    log_->Errorf("[{}] retransmission failure: T1-init", name_);
    if (!handshakeResult_) {
      handshakeResult_ = std::optional<Error>(ErrHandshakeInitAck);
      Emit(CoreEvent::Kind::kHandshakeDone, 0, ErrHandshakeInitAck);
    }
  } else if (id == kTimerT1Cookie) {
    log_->Errorf("[{}] retransmission failure: T1-cookie", name_);
    if (!handshakeResult_) {
      handshakeResult_ = std::optional<Error>(ErrHandshakeCookieEcho);
      Emit(CoreEvent::Kind::kHandshakeDone, 0, ErrHandshakeCookieEcho);
    }
  }
}

void AssociationCore::OnT3Expiry(MonoTime now) {
  ++stats_.nT3Timeouts;
  bool exitedRecovery = cc_.OnRetransmissionTimeout(
      inflightQueue_.Size() > 0 ? inflightQueue_.At(inflightQueue_.Size() - 1)->tsn
                                : cumulativeTSNAckPoint_);
  // The timeout takes the repair over from a tail loss recovery: the window paces it now.
  tlr_.OnTimeout();
  log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (RTO)", name_, cc_.Cwnd(),
               cc_.Ssthresh(), inflightQueue_.GetNumBytes());
  if (exitedRecovery) {
    willRetransmitFast_ = false;
    log_->Debugf("[{}] exit fast-recovery (RTO)", name_);
  }
  if (PartialReliabilityEnabled()) AdvancePeerTSNAckPoint(false);
  log_->Debugf("[{}] T3-rtx timed out: nRtos={} cwnd={} ssthresh={}", name_,
               timers_[kTimerT3Rtx].nRtos, cc_.Cwnd(), cc_.Ssthresh());
  inflightQueue_.MarkAllToRetransmit();
  SendActiveHeartbeat(now);
  Awake();
}

// ---- inbound dispatch ----

Status AssociationCore::HandlePacket(MonoTime now, const Packet& p,
                                     std::shared_ptr<const void> owner, std::size_t ownerBytes) {
  // Packet validation.
  const char* bad = nullptr;
  if (p.sourcePort == 0)
    bad = "sctp packet must not have a source port of 0";
  else if (p.destinationPort == 0)
    bad = "sctp packet must not have a destination port of 0";
  else
    for (const auto& c : p.chunks)
      if (std::holds_alternative<ChunkInit>(c)) {
        if (p.chunks.size() != 1)
          bad = "init chunk must not be bundled with any other chunk";
        else if (p.verificationTag != 0)
          bad = "init chunk expects a verification tag of 0 on the packet when out-of-the-blue";
      }
  if (bad) {
    log_->Warnf("[{}] failed validating packet {}", name_, bad);
    return Ok();
  }
  ++stats_.nPacketsReceived;
  if (batching_) ++batchPacketsUnacked_;
  ack_.BeginPacket();
  deferredResetsDirty_ = false;
  for (const auto& c : p.chunks) {
    if (auto s = HandleChunk(now, p, c, owner, ownerBytes); !s) {
      heartbeatAcks_.clear();
      return s;
    }
  }
  AnswerHeartbeats();
  // Deferred reset requests are looked at once per packet.
  if (deferredResetsDirty_ && incomingResets_.AnyDeferred()) {
    std::vector<Packet> replies;
    PerformReadyResets(replies);
    for (auto& r : replies) QueueControl(r);
  }
  bool canSack =
      state_ == AssociationState::kEstablished || state_ == AssociationState::kShutdownReceived;
  switch (ack_.EndPacket(now, canSack)) {
    case AckTracker::Action::kSackNow:
      if (batching_ && batchPacketsUnacked_ < kBatchSackEvery) {
        sackAfterBatch_ = true;
      } else {
        QueueSelectiveAck();
        sackAfterBatch_ = false;
        batchPacketsUnacked_ = 0;
      }
      break;
    case AckTracker::Action::kSackLater: Awake(); break;
    case AckTracker::Action::kNone: break;
  }
  return Ok();
}

void AssociationCore::EndBatch() {
  batching_ = false;
  batchPacketsUnacked_ = 0;
  if (!std::exchange(sackAfterBatch_, false)) return;
  // The SACK was due while the association could send one; a packet later in the batch may
  // have ended it since.
  if (state_ != AssociationState::kClosed) QueueSelectiveAck();
}

Status AssociationCore::HandleChunk(MonoTime now, const Packet& p, const Chunk& c,
                                    const std::shared_ptr<const void>& owner,
                                    std::size_t ownerBytes) {
  if (restartGeneration_ != 0 && !ValidRestartPacket(p, c)) return Ok();
  auto chk = CheckChunk(c);
  if (chk.err) {
    log_->Errorf("[{}] failed validating chunk: {} ", name_, *chk.err);
    auto t = ChunkTypeOf(c);
    if (chk.abort && t != kChunkInit && t != kChunkInitAck && t != kChunkCookieEcho)
      AbortProtocolViolation(chk.err->Message());
    return Ok();
  }
  // Whatever the peer sends shows it is there (see NextProbe).
  heard_ = now;
  notRun_ = Duration::zero();
  std::vector<Packet> replies;
  Status err = Ok();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChunkPayloadData>) {
          HandleData(now, v, owner, ownerBytes);
        } else if constexpr (std::is_same_v<T, ChunkInit>) {
          auto r = HandleInit(now, p, v);
          if (r)
            replies = std::move(*r);
          else
            err = Fail(r.error());
        } else if constexpr (std::is_same_v<T, ChunkInitAck>) {
          auto r = HandleInitAck(now, p, v);
          if (r)
            replies = std::move(*r);
          else
            err = Fail(r.error());
        } else if constexpr (std::is_same_v<T, ChunkSelectiveAck>) {
          err = HandleSack(now, v);
        } else if constexpr (std::is_same_v<T, ChunkHeartbeat>) {
          HandleHeartbeat(v);
        } else if constexpr (std::is_same_v<T, ChunkHeartbeatAck>) {
          HandleHeartbeatAck(now, v);
        } else if constexpr (std::is_same_v<T, ChunkAbort>) {
          err = Fail(HandleAbort(v));
        } else if constexpr (std::is_same_v<T, ChunkShutdown>) {
          err = HandleShutdown(now, v);
        } else if constexpr (std::is_same_v<T, ChunkShutdownAck>) {
          HandleShutdownAck();
        } else if constexpr (std::is_same_v<T, ChunkError>) {
          if (log_->Enabled(Level::kDebug)) {
            std::string s;
            for (const auto& e : v.errorCauses) s += "(" + e.String() + ")";
            log_->Debugf("[{}] Error chunk, with following errors: {}", name_, s);
          }
        } else if constexpr (std::is_same_v<T, ChunkCookieEcho>) {
          replies = HandleCookieEcho(now, p, v);
        } else if constexpr (std::is_same_v<T, ChunkCookieAck>) {
          HandleCookieAck();
        } else if constexpr (std::is_same_v<T, ChunkShutdownComplete>) {
          HandleShutdownComplete();
        } else if constexpr (std::is_same_v<T, ChunkReconfig>) {
          replies = HandleReconfig(now, v, err);
        } else if constexpr (std::is_same_v<T, ChunkForwardTSN> ||
                             std::is_same_v<T, ChunkIForwardTSN>) {
          replies = HandleForwardTSN(c);
        }
      },
      c);
  if (!err) {
    if (std::holds_alternative<ChunkAbort>(c)) return err;
    log_->Errorf("Failed to handle chunk: {}", err.error());
  }
  for (auto& r : replies) QueueControl(r);
  return Ok();
}

void AssociationCore::HandleHeartbeat(const ChunkHeartbeat& c) {
  log_->Tracef("[{}] chunkHeartbeat", name_);
  if (c.params.empty()) {
    log_->Warnf("[{}] Heartbeat without ParamHeartbeatInfo (no params)", name_);
    return;
  }
  auto* info = std::get_if<ParamHeartbeatInfo>(&c.params[0]);
  if (!info) {
    log_->Warnf("[{}] Heartbeat without ParamHeartbeatInfo (got {})", name_,
                ParamTypeName(ParamTypeOf(c.params[0])));
    return;
  }
  heartbeatAcks_.push_back(ChunkHeartbeatAck{{ParamHeartbeatInfo{info->heartbeatInformation}}});
}

// The answers to a packet's HEARTBEATs go out together, as few packets as the MTU allows (an
// answer larger than that goes alone): a packet of many HEARTBEATs must not be answered with
// as many packets.
void AssociationCore::AnswerHeartbeats() {
  if (heartbeatAcks_.empty()) return;
  Packet p = NewPacket(peerVerificationTag_);
  std::size_t bytes = kCommonHeaderSize;
  for (auto& a : heartbeatAcks_) {
    const auto& info = std::get<ParamHeartbeatInfo>(a.params[0]).heartbeatInformation;
    std::size_t size = (kChunkHeaderSize + 4 + info.size() + 3) & ~std::size_t{3};
    if (!p.chunks.empty() && bytes + size > mtu_) {
      QueueControl(p);
      p.chunks.clear();
      bytes = kCommonHeaderSize;
    }
    p.chunks.push_back(std::move(a));
    bytes += size;
  }
  QueueControl(p);
  heartbeatAcks_.clear();
}

void AssociationCore::HandleHeartbeatAck(MonoTime now, const ChunkHeartbeatAck& c) {
  log_->Tracef("[{}] chunkHeartbeatAck", name_);
  if (c.params.empty()) return;
  auto* info = std::get_if<ParamHeartbeatInfo>(&c.params[0]);
  if (!info) {
    log_->Warnf("[{}] HeartbeatAck without ParamHeartbeatInfo", name_);
    return;
  }
  if (info->heartbeatInformation.size() != 8) return;
  const auto* b = info->heartbeatInformation.data();
  if (b[0] & 0x80) {
    log_->Warnf("[{}] HB RTT: timestamp overflows int64, ignoring", name_);
    return;
  }
  std::int64_t sent = 0;
  for (int i = 0; i < 8; ++i) sent = (sent << 8) | b[i];
  // The heartbeat carries our monotonic clock: it only ever comes back to us.
  std::int64_t nowNs = Ns(now);
  if (sent > nowNs) return;
  double rtt = static_cast<double>(nowNs - sent) / 1e6;
  srtt_ = rtoMgr_.SetNewRTT(rtt);
  loss_.OnRttSample(now, Duration(nowNs - sent));
  // A T3 armed with a backed-off time-out need not wait longer than the path now takes.
  auto& t3 = timers_[kTimerT3Rtx];
  auto rto = std::chrono::milliseconds(static_cast<std::int64_t>(TimerDurationMs(t3)));
  if (t3.running && t3.deadline > now + rto) t3.deadline = now + rto;
  log_->Tracef("[{}] HB RTT: measured={:.3f}ms srtt={:.3f}ms rto={:.3f}ms", name_, rtt, srtt_,
               rtoMgr_.GetRTO());
}

// ---- gathering (the write pass) ----

void AssociationCore::MarshalInto(const Packet& p, Gathered& g, const char* what) {
  OutPacket o;
  o.bytes = pool_->Get();
  if (auto s = MarshalPacketInto(p, false, o.bytes); !s) {
    log_->Warnf("[{}] failed to serialize a {} packet", name_, what);
    return;
  }
  o.checksum = !(sendZeroChecksum_ && p.verificationTag == peerVerificationTag_);
  o.isAbort = !p.chunks.empty() && std::holds_alternative<ChunkAbort>(p.chunks[0]);
  g.packets.push_back(std::move(o));
}

AssociationCore::Gathered AssociationCore::Gather(MonoTime now) {
  awake_ = false;
  Gathered g;
  // Priority packets.
  if (willSendAbort_) {
    willSendAbort_ = false;
    Packet p = NewPacket(peerVerificationTag_);
    ChunkAbort a;
    if (willSendAbortCause_) a.errorCauses.push_back(*willSendAbortCause_);
    willSendAbortCause_.reset();
    p.chunks.push_back(std::move(a));
    MarshalInto(p, g, "abort");
    g.keepGoing = false;
    return g;
  }
  if (willSendShutdownComplete_) {
    GatherShutdownPackets(now, g);
    return g;
  }
  if (state_ == AssociationState::kShutdownAckSent && willSendShutdownAck_)
    GatherShutdownPackets(now, g);

  for (auto& c : controlQueue_) g.packets.push_back(std::move(c));
  controlQueue_.clear();

  auto dataSteps = [&] {
    std::int64_t budget = tlr_.BurstBudget(now, srtt_, mtu_);
    bool consumed = false;
    // T3 / RACK / PTO retransmissions.
    auto rtx = GetDataChunksToRetransmit(now, budget, consumed);
    BundleDataChunksIntoPackets(rtx, g);
    // New data and RECONFIG.
    auto fresh = PopPendingDataChunksToSend(now, budget, consumed);
    if (!fresh.empty()) {
      log_->Tracef("[{}] T3-rtx timer start (pt1)", name_);
      StartTimer(timers_[kTimerT3Rtx], now, rtoMgr_.GetRTO());
      BundleDataChunksIntoPackets(fresh, g);
      loss_.ArmProbe(now, srtt_, inflightQueue_.Size());
    }
    GatherReconfig(now, g);
    // Fast retransmissions.
    if (willRetransmitFast_) {
      willRetransmitFast_ = false;
      auto fr = GatherFastRetransmissions(now, budget, consumed);
      BundleDataChunksIntoPackets(fr, g);
    }
  };
  auto sackAndFwd = [&] {
    for (auto& o : sackQueue_) g.packets.push_back(std::move(o));
    sackQueue_.clear();
    if (ack_.SackDue()) {
      auto sack = TakeSelectiveAck();
      ++stats_.nSACKsSent;
      if (log_->Enabled(Level::kDebug)) log_->Debugf("[{}] sending SACK: {}", name_, sack.String());
      Packet p = NewPacket(peerVerificationTag_);
      p.chunks.push_back(std::move(sack));
      MarshalInto(p, g, "SACK");
    }
    if (willSendForwardTSN_) {
      willSendForwardTSN_ = false;
      if (Sna32GT(advancedPeerTSNAckPoint_, cumulativeTSNAckPoint_)) {
        Packet p = NewPacket(peerVerificationTag_);
        p.chunks.push_back(CreateForwardTSN());
        MarshalInto(p, g, "Forward TSN");
      }
    }
  };
  switch (state_) {
    case AssociationState::kEstablished:
      dataSteps();
      sackAndFwd();
      break;
    case AssociationState::kShutdownReceived:
      dataSteps();
      AdvanceShutdownAfterDataDrain();
      sackAndFwd();
      GatherShutdownPackets(now, g);
      break;
    case AssociationState::kShutdownAckSent: {
      GatherShutdownPackets(now, g);
      if (willRetransmitReconfig_) RetransmitReconfigs(g);
      break;
    }
    default: break;
  }
  return g;
}

// ---- events and stream status ----

void AssociationCore::Emit(CoreEvent::Kind k, std::uint16_t stream, std::optional<Error> err) {
  events_.push_back(CoreEvent{k, stream, std::move(err)});
}

std::vector<CoreEvent> AssociationCore::TakeEvents() {
  std::vector<CoreEvent> e;
  e.swap(events_);
  return e;
}

void AssociationCore::NoteReadable(StreamState& s) {
  if (s.reassemblyQueue.IsReadable()) Emit(CoreEvent::Kind::kStreamReadable, s.streamIdentifier);
}

StreamStateKind AssociationCore::StreamStateOf(const StreamHandle& h) const {
  return h.state_ ? h.state_->state : StreamStateKind::kClosed;
}

std::uint64_t AssociationCore::BufferedAmount(const StreamHandle& h) const {
  return h.state_ ? h.state_->bufferedAmount : 0;
}

bool AssociationCore::Readable(const StreamHandle& h) const {
  return h.state_ && h.state_->reassemblyQueue.IsReadable();
}

std::optional<Error> AssociationCore::StreamError(const StreamHandle& h) const {
  if (!h.state_) return ErrStreamClosed;
  return h.state_->readErr;
}

bool AssociationCore::ResetByPeer(const StreamHandle& h) const {
  return h.state_ && h.state_->resetByPeer;
}

PayloadProtocolIdentifier AssociationCore::DefaultPayloadType(const StreamHandle& h) const {
  return h.state_ ? h.state_->defaultPayloadType : 0;
}

std::string AssociationCore::StreamName(const StreamHandle& h) const {
  return h.state_ ? h.state_->name : std::string();
}

void AssociationCore::OnReadDeadline(const StreamHandle& h) {
  if (h.state_ && !h.state_->readErr) h.state_->readErr = ErrReadDeadlineExceeded;
}

bool AssociationCore::ClearReadDeadline(const StreamHandle& h) {
  if (!h.state_) return false;
  auto& e = h.state_->readErr;
  if (!e) return true;
  if (!Is(*e, ErrReadDeadlineExceeded)) return false;
  e.reset();
  return true;
}

}  // namespace wd::sctp
