#include "sctp/core.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "crypto/compare.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "sctp/serial.h"

namespace wd::sctp {
namespace {

constexpr std::uint32_t kCommonHeaderSize = 12;
constexpr std::uint32_t kDataChunkHeaderSize = 16;
constexpr std::uint32_t kIDataChunkHeaderSize = 20;
constexpr std::uint32_t kAvgChunkSize = 500;
constexpr std::uint32_t kMinTSNOffset = 2000;
constexpr std::uint32_t kMaxTSNOffset = 40000;
constexpr unsigned kMaxInitRetrans = 8;
constexpr Duration kAckInterval = std::chrono::milliseconds(200);
constexpr std::size_t kMaxDuplicateTSNs = 16;
constexpr std::size_t kMaxQueuedSacks = 32;

std::int64_t Ns(MonoTime t) { return t.time_since_epoch().count(); }

std::uint32_t GetMaxTSNOffset(std::uint32_t recvBuf) {
  std::uint32_t n = static_cast<std::uint32_t>(4u * recvBuf) / kAvgChunkSize;
  return std::clamp(n, kMinTSNOffset, kMaxTSNOffset);
}

std::uint32_t InitialCwnd(std::uint32_t mtu) {
  return std::min(4 * mtu, std::max(2 * mtu, 4380u));
}

template <class T>
const T* FindParam(const std::vector<Param>& params, bool last = false) {
  const T* found = nullptr;
  for (const auto& p : params)
    if (auto* t = std::get_if<T>(&p)) {
      found = t;
      if (!last) break;
    }
  return found;
}

ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct OutMessage {
  Buffer data;
  std::vector<ChunkPayloadData> chunks;
};

}  // namespace

std::string AssociationStateName(AssociationState s) {
  switch (s) {
    case AssociationState::Closed: return "Closed";
    case AssociationState::CookieWait: return "CookieWait";
    case AssociationState::CookieEchoed: return "CookieEchoed";
    case AssociationState::Established: return "Established";
    case AssociationState::ShutdownAckSent: return "ShutdownAckSent";
    case AssociationState::ShutdownReceived: return "ShutdownReceived";
  }
  return "Invalid association state";
}

std::string StreamStateName(StreamStateKind s) {
  switch (s) {
    case StreamStateKind::Open: return "open";
    case StreamStateKind::Closing: return "closing";
    case StreamStateKind::Closed: return "closed";
  }
  return "unknown";
}

std::uint32_t MaxPayloadSizeForMTU(std::uint32_t mtu, bool iData) {
  std::uint32_t hdr = kCommonHeaderSize + (iData ? kIDataChunkHeaderSize : kDataChunkHeaderSize);
  if (mtu <= hdr) return 0;
  return (mtu - hdr) & ~3u;
}

Status ValidateMTU(std::uint32_t mtu) {
  if (mtu == 0) return Fail(errZeroMTUOption);
  if (MaxPayloadSizeForMTU(mtu, true) == 0) return Fail(errMTUTooSmallOption);
  return Ok();
}

// ============================================================================================
// Creation, timers
// ============================================================================================

AssociationCore::AssociationCore(CoreConfig cfg, MonoTime now, std::uint32_t initialTSN,
                                 std::uint32_t myTag)
    : name_(std::move(cfg.name)),
      log_(cfg.log ? cfg.log : SilentLogger()),
      pool_(cfg.pool ? cfg.pool
                     : std::make_shared<BufferPool>(std::max<std::uint32_t>(cfg.mtu, 1500))),
      payloadQueue_(GetMaxTSNOffset(cfg.maxReceiveBufferSize ? cfg.maxReceiveBufferSize
                                                             : kInitialRecvBufSize)),
      pendingQueue_(cfg.schedulerFactory ? cfg.schedulerFactory : WeightedFairQueueingFactory()) {
  schedulerFactory_ = cfg.schedulerFactory ? cfg.schedulerFactory : WeightedFairQueueingFactory();
  lastNow_ = now;
  myVerificationTag_ = myTag;
  initialTSN_ = myNextTSN_ = myNextRSN_ = minTSN2MeasureRTT_ = initialTSN;
  cumulativeTSNAckPoint_ = advancedPeerTSNAckPoint_ = initialTSN - 1;
  mtu_ = cfg.mtu ? cfg.mtu : kInitialMTU;
  maxPayloadSize_ = MaxPayloadSizeForMTU(mtu_, false);
  maxReceiveBufferSize_ = cfg.maxReceiveBufferSize ? cfg.maxReceiveBufferSize : kInitialRecvBufSize;
  maxMessageSize_ = cfg.maxMessageSize ? cfg.maxMessageSize : kDefaultMaxMessageSize;
  localInterleaving_ = cfg.enableInterleaving;
  cwnd_ = InitialCwnd(mtu_);
  log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (INI)", name_, cwnd_, ssthresh_,
               inflightQueue_.GetNumBytes());
  for (int i = 0; i < 5; ++i) {
    timers_[i].id = i;
    timers_[i].maxRetrans = (i == timerT1Init || i == timerT1Cookie) ? kMaxInitRetrans : 0;
  }
}

AssociationCore::~AssociationCore() {
  // Break the intra-message links before the chunks go.
  rackHead_ = rackTail_ = nullptr;
}

double AssociationCore::TimerDurationMs(const RtxTimer& t) const {
  if (t.id == timerT3RTX) return std::min(rtoMgr_.GetRTO(), RtoManager::kRtoMax);
  if (t.nRtos >= 31) return RtoManager::kRtoMax;
  return std::min(t.rto * std::pow(2.0, t.nRtos), RtoManager::kRtoMax);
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
  ackDeadline_.reset();
  ackTimerClosed_ = true;
  rackDeadline_.reset();
  ptoDeadline_.reset();
}

std::optional<MonoTime> AssociationCore::NextDeadline() const {
  std::optional<MonoTime> best;
  auto consider = [&](std::optional<MonoTime> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (const auto& t : timers_)
    if (t.running) consider(t.deadline);
  consider(ackDeadline_);
  consider(rackDeadline_);
  consider(ptoDeadline_);
  return best;
}

void AssociationCore::FireTimers(MonoTime now) {
  lastNow_ = now;
  for (auto& t : timers_) {
    if (!t.running || t.deadline > now) continue;
    ++t.nRtos;
    if (t.maxRetrans != 0 && t.nRtos > t.maxRetrans) {
      t.running = false;
      OnRetransmissionFailure(t.id);
      continue;
    }
    if (t.id == timerT3RTX) rtoMgr_.Backoff();
    t.deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(TimerDurationMs(t)));
    OnRetransmissionTimeout(now, t.id, t.nRtos);
  }
  if (ackDeadline_ && *ackDeadline_ <= now) {
    ackDeadline_.reset();
    OnAckTimeout();
  }
  bool fireRack = rackDeadline_ && *rackDeadline_ <= now;
  bool firePto = ptoDeadline_ && *ptoDeadline_ <= now;
  if (fireRack) rackDeadline_.reset();
  if (firePto) ptoDeadline_.reset();
  if (fireRack) OnRackTimeout(now);
  if (firePto) OnPTOTimer(now);
}

void AssociationCore::OnRetransmissionTimeout(MonoTime now, int id, unsigned nRtos) {
  switch (id) {
    case timerT1Init:
      if (auto s = SendInit(); !s)
        log_->Debugf("[{}] failed to retransmit init (nRtos={}): {}", name_, nRtos, s.error());
      break;
    case timerT1Cookie:
      if (auto s = SendCookieEcho(); !s)
        log_->Debugf("[{}] failed to retransmit cookie-echo (nRtos={}): {}", name_, nRtos,
                     s.error());
      break;
    case timerT2Shutdown:
      if (shutdownCompletePending_) break;
      if (state_ == AssociationState::ShutdownAckSent) {
        willSendShutdownAck_ = true;
        Awake();
      }
      break;
    case timerT3RTX: OnT3Expiry(now); break;
    case timerReconfig:
      willRetransmitReconfig_ = true;
      Awake();
      break;
  }
}

void AssociationCore::OnRetransmissionFailure(int id) {
  if (id == timerT1Init) {
    log_->Errorf("[{}] retransmission failure: T1-init", name_);
    if (!handshakeResult_) handshakeResult_ = std::optional<Error>(ErrHandshakeInitAck);
  } else if (id == timerT1Cookie) {
    log_->Errorf("[{}] retransmission failure: T1-cookie", name_);
    if (!handshakeResult_) handshakeResult_ = std::optional<Error>(ErrHandshakeCookieEcho);
  }
}

void AssociationCore::OnT3Expiry(MonoTime now) {
  ++stats_.nT3Timeouts;
  ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
  cwnd_ = mtu_;
  log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (RTO)", name_, cwnd_, ssthresh_,
               inflightQueue_.GetNumBytes());
  if (inFastRecovery_) {
    inFastRecovery_ = false;
    willRetransmitFast_ = false;
    fastRecoverExitPoint_ = 0;
    partialBytesAcked_ = 0;
    log_->Debugf("[{}] exit fast-recovery (RTO)", name_);
  }
  if (PartialReliabilityEnabled()) AdvancePeerTSNAckPoint(false);
  log_->Debugf("[{}] T3-rtx timed out: nRtos={} cwnd={} ssthresh={}", name_,
               timers_[timerT3RTX].nRtos, cwnd_, ssthresh_);
  inflightQueue_.MarkAllToRetransmit();
  (void)now;
  Awake();
}

// ============================================================================================
// Handshake
// ============================================================================================

void AssociationCore::SetState(AssociationState s) {
  if (s == state_) return;
  log_->Debugf("[{}] state change: '{}' => '{}'", name_, AssociationStateName(state_),
               AssociationStateName(s));
  state_ = s;
}

std::vector<std::uint8_t> AssociationCore::SupportedExtensionsList() const {
  std::vector<std::uint8_t> l = {ctReconfig, ctForwardTSN};
  if (localInterleaving_) {
    l.push_back(ctIData);
    l.push_back(ctIForwardTSN);
  }
  return l;
}

ChunkInit AssociationCore::BuildInit() const {
  ChunkInit i;
  i.initiateTag = myVerificationTag_;
  i.advertisedReceiverWindowCredit = maxReceiveBufferSize_;
  i.numOutboundStreams = myMaxNumOutboundStreams_;
  i.numInboundStreams = myMaxNumInboundStreams_;
  i.initialTSN = myNextTSN_;
  i.params.push_back(ParamSupportedExtensions{SupportedExtensionsList()});
  return i;
}

Packet AssociationCore::NewPacket(std::uint32_t tag) const {
  Packet p;
  p.sourcePort = sourcePort_;
  p.destinationPort = destinationPort_;
  p.verificationTag = tag;
  return p;
}

void AssociationCore::QueueControl(const Packet& p) {
  OutPacket o;
  if (auto s = MarshalPacketInto(p, false, o.bytes); !s) {
    log_->Warnf("[{}] failed to serialize a control packet", name_);
    return;
  }
  bool mandatory = false;
  for (const auto& c : p.chunks) {
    auto t = ChunkTypeOf(c);
    if (t == ctInit || t == ctCookieEcho) mandatory = true;
  }
  o.checksum = !(sendZeroChecksum_ && p.verificationTag == peerVerificationTag_ && !mandatory);
  controlQueue_.push_back(std::move(o));
  Awake();
}

Status AssociationCore::SendInit() {
  log_->Debugf("[{}] sending INIT", name_);
  if (!storedInit_) return Fail(ErrInitNotStoredToSend);
  sourcePort_ = kDefaultSCTPSrcDstPort;
  destinationPort_ = kDefaultSCTPSrcDstPort;
  Packet p = NewPacket(0);
  p.chunks.push_back(*storedInit_);
  QueueControl(p);
  return Ok();
}

Status AssociationCore::SendCookieEcho() {
  log_->Debugf("[{}] sending COOKIE-ECHO", name_);
  if (!storedCookieEcho_) return Fail(ErrCookieEchoNotStoredToSend);
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(ChunkCookieEcho{ByteView(*storedCookieEcho_)});
  QueueControl(p);
  return Ok();
}

void AssociationCore::StartClient(MonoTime now) {
  lastNow_ = now;
  storedInit_ = BuildInit();
  if (auto s = SendInit(); !s) log_->Errorf("[{}] failed to send init: {}", name_, s.error());
  SetState(AssociationState::CookieWait);
  StartTimer(timers_[timerT1Init], now, rtoMgr_.GetRTO());
}

void AssociationCore::SetPeerInit(const ChunkInitCommon& i) {
  peerVerificationTag_ = i.initiateTag;
  payloadQueue_.Init(i.initialTSN - 1);
  rwnd_ = i.advertisedReceiverWindowCredit;
  log_->Debugf("[{}] initial rwnd={}", name_, rwnd_);
  peerForwardTSN_ = peerInterleaving_ = peerIForwardTSN_ = false;
  for (const auto& p : i.params)
    if (auto* e = std::get_if<ParamSupportedExtensions>(&p))
      for (auto t : e->chunkTypes) {
        if (t == ctForwardTSN) peerForwardTSN_ = true;
        if (t == ctIData) peerInterleaving_ = true;
        if (t == ctIForwardTSN) peerIForwardTSN_ = true;
      }
  auto* z = FindParam<ParamZeroChecksumAcceptable>(i.params, true);
  sendZeroChecksum_ = z && z->edmid == kDtlsErrorDetectionMethod;
}

void AssociationCore::UpdateInterleavingState() {
  useInterleaving_ = localInterleaving_ && peerInterleaving_;
  if (auto s = pendingQueue_.SetInterleaving(useInterleaving_); !s)
    log_->Warnf("[{}] failed to switch the send queue mode: {}", name_, s.error());
  maxPayloadSize_ = MaxPayloadSizeForMTU(mtu_, useInterleaving_);
  if (useInterleaving_) {
    useIForwardTSN_ = peerIForwardTSN_;
    useForwardTSN_ = false;
  } else {
    useIForwardTSN_ = false;
    useForwardTSN_ = peerForwardTSN_;
  }
}

void AssociationCore::LogNegotiatedExtensions(const char* stage) {
  if (useInterleaving_) {
    log_->Debugf("[{}] use interleaving (on {})", name_, stage);
    if (!useIForwardTSN_) log_->Warnf("[{}] not using I-ForwardTSN (on {})", name_, stage);
  } else if (useForwardTSN_) {
    log_->Debugf("[{}] use ForwardTSN (on {})", name_, stage);
  } else {
    log_->Warnf("[{}] not using ForwardTSN (on {})", name_, stage);
  }
}

void AssociationCore::Establish(const char* stage) {
  timers_[timerT1Init].running = false;
  timers_[timerT1Cookie].running = false;
  storedInit_.reset();
  storedCookieEcho_.reset();
  UpdateInterleavingState();
  LogNegotiatedExtensions(stage);
  SetState(AssociationState::Established);
  if (!handshakeResult_) handshakeResult_ = std::optional<Error>();
}

Result<std::vector<Packet>> AssociationCore::HandleInit(MonoTime now, const Packet& p,
                                                        const ChunkInit& i) {
  log_->Debugf("[{}] chunkInit received in state '{}'", name_, AssociationStateName(state_));
  std::vector<Packet> out;
  switch (state_) {
    case AssociationState::Closed:
    case AssociationState::CookieWait:
    case AssociationState::CookieEchoed: {
      myMaxNumOutboundStreams_ = std::min(myMaxNumOutboundStreams_, i.numInboundStreams);
      myMaxNumInboundStreams_ = std::min(myMaxNumInboundStreams_, i.numOutboundStreams);
      sourcePort_ = p.destinationPort;
      destinationPort_ = p.sourcePort;
      SetPeerInit(i);
      ssthresh_ = rwnd_;
      UpdateInterleavingState();
      LogNegotiatedExtensions("init");
      if (myCookie_.empty()) myCookie_ = crypto::RandomBytes(32);
      Packet r = NewPacket(peerVerificationTag_);
      ChunkInitAck ack;
      ack.initiateTag = myVerificationTag_;
      ack.advertisedReceiverWindowCredit = maxReceiveBufferSize_;
      ack.numOutboundStreams = myMaxNumOutboundStreams_;
      ack.numInboundStreams = myMaxNumInboundStreams_;
      ack.initialTSN = myNextTSN_;
      ack.params.push_back(ParamStateCookie{ByteView(myCookie_)});
      ack.params.push_back(ParamSupportedExtensions{SupportedExtensionsList()});
      r.chunks.push_back(std::move(ack));
      out.push_back(std::move(r));
      break;
    }
    case AssociationState::Established:
      if (p.destinationPort == sourcePort_ && p.sourcePort == destinationPort_ &&
          i.initiateTag == peerVerificationTag_) {
        log_->Debugf("[{}] ignoring duplicate INIT for established association", name_);
      } else {
        return HandleRestartInit(now, p, i);
      }
      break;
    case AssociationState::ShutdownAckSent:
      if (p.destinationPort == sourcePort_ && p.sourcePort == destinationPort_)
        RetransmitShutdownAck();
      break;
    case AssociationState::ShutdownReceived: return HandleRestartInit(now, p, i);
  }
  return out;
}

Result<std::vector<Packet>> AssociationCore::HandleInitAck(MonoTime now, const Packet& p,
                                                           const ChunkInitAck& i) {
  log_->Debugf("[{}] chunkInitAck received in state '{}'", name_, AssociationStateName(state_));
  if (state_ != AssociationState::CookieWait) return std::vector<Packet>{};
  myMaxNumOutboundStreams_ = std::min(myMaxNumOutboundStreams_, i.numInboundStreams);
  myMaxNumInboundStreams_ = std::min(myMaxNumInboundStreams_, i.numOutboundStreams);
  if (p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_) {
    log_->Warnf("[{}] handleInitAck: port mismatch", name_);
    return std::vector<Packet>{};
  }
  auto* cookie = FindParam<ParamStateCookie>(i.params, true);
  if (!cookie) return Fail(ErrInitAckNoCookie);
  SetPeerInit(i);
  ssthresh_ = rwnd_;
  log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (INI)", name_, cwnd_, ssthresh_,
               inflightQueue_.GetNumBytes());
  timers_[timerT1Init].running = false;
  storedInit_.reset();
  log_->Debugf("[{}] sendZeroChecksum={} (on initAck)", name_, sendZeroChecksum_);
  UpdateInterleavingState();
  LogNegotiatedExtensions("initAck");
  storedCookieEcho_ = Buffer(cookie->cookie.begin(), cookie->cookie.end());
  if (auto s = SendCookieEcho(); !s) log_->Errorf("[{}] failed to send cookie echo: {}", name_, s.error());
  StartTimer(timers_[timerT1Cookie], now, rtoMgr_.GetRTO());
  SetState(AssociationState::CookieEchoed);
  return std::vector<Packet>{};
}

std::vector<Packet> AssociationCore::HandleCookieEcho(MonoTime now, const Packet& p,
                                                      const ChunkCookieEcho& c) {
  std::vector<Packet> out;
  if (willSendAbort_) return out;
  log_->Debugf("[{}] COOKIE-ECHO received in state '{}'", name_, AssociationStateName(state_));
  bool ours = !myCookie_.empty() && c.cookie.size() == myCookie_.size() &&
              std::equal(c.cookie.begin(), c.cookie.end(), myCookie_.begin());
  if (!ours) return HandleRestartCookieEcho(now, p, c);
  if (restartGeneration_ != 0 &&
      (state_ == AssociationState::Closed || p.verificationTag != myVerificationTag_ ||
       p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_))
    return out;
  switch (state_) {
    case AssociationState::Closed:
    case AssociationState::CookieWait:
    case AssociationState::CookieEchoed:
      Establish("cookieEcho");
      [[fallthrough]];
    case AssociationState::Established: {
      Packet r = NewPacket(peerVerificationTag_);
      r.chunks.push_back(ChunkCookieAck{});
      out.push_back(std::move(r));
      break;
    }
    default: break;
  }
  return out;
}

void AssociationCore::HandleCookieAck() {
  log_->Debugf("[{}] COOKIE-ACK received in state '{}'", name_, AssociationStateName(state_));
  if (state_ != AssociationState::CookieEchoed) return;
  Establish("cookieAck");
}

// ============================================================================================
// Inbound dispatch
// ============================================================================================

Status AssociationCore::HandlePacket(MonoTime now, const Packet& p,
                                     std::shared_ptr<const void> owner) {
  lastNow_ = now;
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
  delayedAckTriggered_ = immediateAckTriggered_ = false;
  dataInPacket_ = duplicateInPacket_ = false;
  deferredResetsDirty_ = false;
  for (const auto& c : p.chunks) {
    if (auto s = HandleChunk(now, p, c, owner); !s) return s;
  }
  // Deferred reset requests are looked at once per packet.
  if (deferredResetsDirty_ && !reconfigRequests_.empty()) {
    std::vector<Packet> replies;
    EvaluateDeferredResets(replies);
    for (auto& r : replies) QueueControl(r);
  }
  // A packet of duplicates only means our SACK was lost: answer at once. Every second
  // DATA-bearing packet is acknowledged, counted here rather than per writer pass.
  if (dataInPacket_ && ++unackedDataPackets_ >= 2) immediateAckTriggered_ = true;
  if (duplicateInPacket_) immediateAckTriggered_ = true;
  if (immediateAckTriggered_) {
    if (state_ == AssociationState::Established || state_ == AssociationState::ShutdownReceived) {
      QueueSelectiveAck();
    } else {
      ackState_ = ackStateImmediate;
      ackDeadline_.reset();
      Awake();
    }
  } else if (delayedAckTriggered_) {
    ackState_ = ackStateDelay;
    if (!ackDeadline_ && !ackTimerClosed_) ackDeadline_ = now + kAckInterval;
  }
  return Ok();
}

Status AssociationCore::HandleChunk(MonoTime now, const Packet& p, const Chunk& c,
                                    const std::shared_ptr<const void>& owner) {
  if (restartGeneration_ != 0 && !ValidRestartPacket(p, c)) return Ok();
  auto chk = CheckChunk(c);
  if (chk.err) {
    log_->Errorf("[{}] failed validating chunk: {} ", name_, *chk.err);
    auto t = ChunkTypeOf(c);
    if (chk.abort && t != ctInit && t != ctInitAck && t != ctCookieEcho)
      AbortProtocolViolation(chk.err->Message());
    return Ok();
  }
  std::vector<Packet> replies;
  Status err = Ok();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ChunkPayloadData>) {
          replies = HandleData(now, v, owner);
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
          replies = HandleHeartbeat(v);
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
        } else if constexpr (std::is_same_v<T, ChunkForwardTSN>) {
          replies = HandleForwardTSN(v);
        } else if constexpr (std::is_same_v<T, ChunkIForwardTSN>) {
          replies = HandleIForwardTSN(v);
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

std::vector<Packet> AssociationCore::HandleHeartbeat(const ChunkHeartbeat& c) {
  log_->Tracef("[{}] chunkHeartbeat", name_);
  std::vector<Packet> out;
  if (c.params.empty()) {
    log_->Warnf("[{}] Heartbeat without ParamHeartbeatInfo (no params)", name_);
    return out;
  }
  auto* info = std::get_if<ParamHeartbeatInfo>(&c.params[0]);
  if (!info) {
    log_->Warnf("[{}] Heartbeat without ParamHeartbeatInfo (got {})", name_,
                ParamTypeName(ParamTypeOf(c.params[0])));
    return out;
  }
  Packet r = NewPacket(peerVerificationTag_);
  r.chunks.push_back(ChunkHeartbeatAck{{ParamHeartbeatInfo{info->heartbeatInformation}}});
  out.push_back(std::move(r));
  return out;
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
  rackMinRTTWnd_.Push(now, Duration(nowNs - sent));
  log_->Tracef("[{}] HB RTT: measured={:.3f}ms srtt={:.3f}ms rto={:.3f}ms", name_, rtt, srtt_,
               rtoMgr_.GetRTO());
}

// ============================================================================================
// Shutdown, abort, close
// ============================================================================================

Status AssociationCore::HandleShutdown(MonoTime now, const ChunkShutdown& c) {
  if (shutdownCompletePending_) return Ok();
  switch (state_) {
    case AssociationState::Established:
    case AssociationState::ShutdownReceived: {
      AssociationState prev = state_;
      std::uint32_t prevAck = cumulativeTSNAckPoint_;
      if (state_ == AssociationState::Established) SetState(AssociationState::ShutdownReceived);
      ChunkSelectiveAck sack;
      sack.cumulativeTSNAck = c.cumulativeTSNAck;
      auto r = ProcessAcknowledgement(now, sack);
      if (!r) {
        if (cumulativeTSNAckPoint_ == prevAck) SetState(prev);
        return Fail(r.error());
      }
      if (r->processed) {
        if (auto s = FinishAcknowledgement(sack, *r); !s) return s;
        OnRackAfterSack(now, r->deliveredFound, r->newestDeliveredSendNs,
                        r->newestDeliveredOrigTSN, sack);
        TlrMaybeFinish(r->cumTSNAckPointAdvanced || r->deliveredFound);
      }
      if (prev == AssociationState::Established) UnblockPendingWrites();
      FinishShutdownHandling();
      break;
    }
    case AssociationState::ShutdownAckSent: RetransmitShutdownAck(); break;
    default: break;
  }
  return Ok();
}

void AssociationCore::FinishShutdownHandling() {
  if (pendingQueue_.Size() > 0 || inflightQueue_.Size() > 0) {
    SetState(AssociationState::ShutdownReceived);
    if (pendingQueue_.Size() > 0) Awake();
    return;
  }
  willSendShutdownAck_ = true;
  SetState(AssociationState::ShutdownAckSent);
  Awake();
}

bool AssociationCore::AdvanceShutdownAfterDataDrain() {
  if (state_ != AssociationState::ShutdownReceived) return false;
  if (pendingQueue_.Size() > 0 || inflightQueue_.Size() > 0) return false;
  willSendShutdownAck_ = true;
  SetState(AssociationState::ShutdownAckSent);
  return true;
}

void AssociationCore::RetransmitShutdownAck() {
  if (shutdownCompletePending_) return;
  timers_[timerT2Shutdown].running = false;
  willSendShutdownAck_ = true;
  Awake();
}

void AssociationCore::UnblockPendingWrites() {
  writePending_ = false;
  ++writeReleases_;
}

void AssociationCore::HandleShutdownAck() {
  if (state_ != AssociationState::ShutdownAckSent) return;
  timers_[timerT2Shutdown].running = false;
  willSendShutdownAck_ = false;
  willSendShutdownComplete_ = true;
  shutdownCompletePending_ = true;
  Awake();
}

void AssociationCore::HandleShutdownComplete() {
  if (state_ != AssociationState::ShutdownAckSent) return;
  timers_[timerT2Shutdown].running = false;
  Close();
}

Error AssociationCore::HandleAbort(const ChunkAbort& c) {
  std::string causes;
  bool user = false;
  for (const auto& e : c.errorCauses) {
    causes += "(" + e.String() + ")";
    if (e.code == userInitiatedAbort) user = true;
  }
  Close();
  if (user)
    return Error::Wrap(fmt::format("[{}] {}: {}: {}", name_, ErrChunk.Message(),
                                   ErrUserInitiatedAbort.Message(), causes),
                       ErrChunk, ErrUserInitiatedAbort);
  return Error::Wrap(fmt::format("[{}] {}: {}", name_, ErrChunk.Message(), causes), ErrChunk);
}

void AssociationCore::AbortProtocolViolation(const std::string& reason) {
  log_->Warnf("[{}] protocol violation: {}", name_, reason);
  willSendAbort_ = true;
  willSendAbortCause_ = ErrorCause::Make(protocolViolation, AsBytes(reason));
  Awake();
}

void AssociationCore::RequestAbort(ErrorCause cause) {
  willSendAbort_ = true;
  willSendAbortCause_ = std::move(cause);
  Awake();
}

void AssociationCore::Close() {
  log_->Debugf("[{}] closing association..", name_);
  SetState(AssociationState::Closed);
  CloseAllTimers();
  closeRequested_ = true;
}

void AssociationCore::OnReadLoopEnded(const Error& err) {
  readLoopEnded_ = true;
  closeRequested_ = true;
  SetState(AssociationState::Closed);
  for (auto& [si, s] : streams_) {
    s->readErr = err;
  }
  streams_.clear();
  UnblockPendingWrites();
  if (!handshakeResult_) handshakeResult_ = std::optional<Error>(ErrAssociationClosedBeforeConn);
  log_->Debugf("[{}] association closed", name_);
  log_->Debugf("[{}] stats nDATAs (in) : {}", name_, stats_.nDATAs);
  log_->Debugf("[{}] stats nSACKs (in) : {}", name_, stats_.nSACKsReceived);
  log_->Debugf("[{}] stats nT3Timeouts : {}", name_, stats_.nT3Timeouts);
  log_->Debugf("[{}] stats nAckTimeouts: {}", name_, stats_.nAckTimeouts);
  log_->Debugf("[{}] stats nFastRetrans: {}", name_, stats_.nFastRetrans);
}

void AssociationCore::GatherShutdownPackets(MonoTime now, Gathered& g) {
  if (willSendShutdownComplete_) {
    willSendShutdownComplete_ = false;
    Packet p = NewPacket(peerVerificationTag_);
    p.chunks.push_back(ChunkShutdownComplete{});
    std::size_t before = g.packets.size();
    MarshalInto(p, g, "ShutdownComplete");
    if (g.packets.size() > before) g.keepGoing = false;
    return;
  }
  if (willSendShutdownAck_ && state_ == AssociationState::ShutdownAckSent) {
    willSendShutdownAck_ = false;
    Packet p = NewPacket(peerVerificationTag_);
    p.chunks.push_back(ChunkShutdownAck{});
    std::size_t before = g.packets.size();
    MarshalInto(p, g, "ShutdownAck");
    if (g.packets.size() > before) StartTimer(timers_[timerT2Shutdown], now, rtoMgr_.GetRTO());
  }
}

// ============================================================================================
// Gathering (the write pass)
// ============================================================================================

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
  lastNow_ = now;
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
    std::size_t before = g.packets.size();
    MarshalInto(p, g, "abort");
    if (g.packets.size() == before) abortSent_ = true;
    g.keepGoing = false;
    return g;
  }
  if (willSendShutdownComplete_) {
    GatherShutdownPackets(now, g);
    return g;
  }
  if (state_ == AssociationState::ShutdownAckSent && willSendShutdownAck_)
    GatherShutdownPackets(now, g);

  for (auto& c : controlQueue_) g.packets.push_back(std::move(c));
  controlQueue_.clear();

  auto dataSteps = [&] {
    std::int64_t budget = TlrCurrentBurstBudgetScaled(now);
    bool consumed = false;
    // T3 / RACK / PTO retransmissions.
    auto rtx = GetDataChunksToRetransmit(now, budget, consumed);
    BundleDataChunksIntoPackets(rtx, g);
    // New data and RECONFIG.
    std::vector<std::uint16_t> resets;
    auto fresh = PopPendingDataChunksToSend(now, budget, consumed, resets);
    if (!fresh.empty()) {
      log_->Tracef("[{}] T3-rtx timer start (pt1)", name_);
      StartTimer(timers_[timerT3RTX], now, rtoMgr_.GetRTO());
      BundleDataChunksIntoPackets(fresh, g);
      SchedulePTOAfterSend(now);
    }
    // Streams whose markers left the queue wait here while a request is outstanding: the peer
    // takes requests strictly in sequence (RFC 6525 5.2.1), so one is in flight at a time and
    // the next one names every stream collected meanwhile.
    pendingResetStreams_.insert(pendingResetStreams_.end(), resets.begin(), resets.end());
    bool newRequest = !pendingResetStreams_.empty() && reconfigs_.empty();
    if (newRequest || willRetransmitReconfig_) {
      if (willRetransmitReconfig_) {
        willRetransmitReconfig_ = false;
        log_->Debugf("[{}] retransmit {} RECONFIG chunk(s)", name_, reconfigs_.size());
        for (auto& [rsn, rc] : reconfigs_) {
          Packet p = NewPacket(peerVerificationTag_);
          p.chunks.push_back(rc);
          MarshalInto(p, g, "RECONFIG (retransmit)");
        }
      }
      if (newRequest) {
        std::uint32_t rsn = myNextRSN_++;
        ParamOutgoingResetRequest req;
        req.reconfigRequestSequenceNumber = rsn;
        req.senderLastTSN = myNextTSN_ - 1;
        req.streamIdentifiers = std::move(pendingResetStreams_);
        pendingResetStreams_.clear();
        log_->Debugf("[{}] sending RECONFIG: rsn={} tsn={} streams={}", name_, rsn,
                     myNextTSN_ - 1, fmt::join(req.streamIdentifiers, " "));
        ChunkReconfig rc{std::move(req), std::nullopt};
        reconfigs_[rsn] = rc;
        Packet p = NewPacket(peerVerificationTag_);
        p.chunks.push_back(std::move(rc));
        MarshalInto(p, g, "RECONFIG");
      }
      if (!reconfigs_.empty()) StartTimer(timers_[timerReconfig], now, rtoMgr_.GetRTO());
    }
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
    if (ackState_ == ackStateImmediate) {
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
        if (useIForwardTSN_)
          p.chunks.push_back(CreateIForwardTSN());
        else if (useForwardTSN_)
          p.chunks.push_back(CreateForwardTSN());
        if (!p.chunks.empty()) MarshalInto(p, g, "Forward TSN");
      }
    }
  };
  switch (state_) {
    case AssociationState::Established:
      dataSteps();
      sackAndFwd();
      break;
    case AssociationState::ShutdownReceived:
      dataSteps();
      AdvanceShutdownAfterDataDrain();
      sackAndFwd();
      GatherShutdownPackets(now, g);
      break;
    case AssociationState::ShutdownAckSent: {
      GatherShutdownPackets(now, g);
      if (willRetransmitReconfig_) {
        willRetransmitReconfig_ = false;
        for (auto& [rsn, rc] : reconfigs_) {
          Packet p = NewPacket(peerVerificationTag_);
          p.chunks.push_back(rc);
          MarshalInto(p, g, "RECONFIG (retransmit)");
        }
      }
      break;
    }
    default: break;
  }
  return g;
}

// ============================================================================================
// Sending data
// ============================================================================================

bool AssociationCore::AllowPayloadSend(std::int64_t& budget, bool& consumed,
                                       std::size_t wireBytes) const {
  if (!tlrActive_ || wireBytes == 0) return true;
  std::int64_t cost = 4 * static_cast<std::int64_t>(wireBytes);
  if (consumed && budget < cost) return false;
  budget = std::max<std::int64_t>(0, budget - cost);
  consumed = true;
  return true;
}

void AssociationCore::MovePendingDataChunkToInflightQueue(MonoTime now, const ChunkRef& c) {
  if (auto s = pendingQueue_.Pop(c.get()); !s)
    log_->Errorf("[{}] failed to pop from pending queue: {}", name_, s.error());
  if (c->endingFragment) c->SetAllInflight();
  c->tsn = myNextTSN_++;
  c->sinceNs = c->firstSentNs = Ns(now);
  c->nSent = 1;
  CheckPartialReliabilityStatus(now, *c);
  log_->Tracef("[{}] sending ppi={} tsn={} ssn={} sent={} len={} ({},{})", name_, c->payloadType,
               c->tsn, c->streamSequenceNumber, c->nSent, c->userData.size(),
               c->beginningFragment, c->endingFragment);
  inflightQueue_.PushNoCheck(c);
  RackInsert(c.get());
}

std::vector<ChunkPayloadData*> AssociationCore::PopPendingDataChunksToSend(
    MonoTime now, std::int64_t& budget, bool& consumed, std::vector<std::uint16_t>& resets) {
  std::vector<ChunkPayloadData*> out;
  std::size_t bytesInPacket = 0;
  while (true) {
    ChunkRef c = pendingQueue_.PeekRef();
    if (!c) break;
    if (c->userData.empty()) {
      resets.push_back(c->streamIdentifier);
      if (auto s = pendingQueue_.Pop(c.get()); !s)
        log_->Errorf("failed to pop from pending queue: {}", s.error());
      continue;
    }
    std::size_t len = c->userData.size();
    if (cwnd_ < inflightQueue_.GetNumBytes() + len) break;
    if (rwnd_ < len) break;
    std::size_t size = c->PacketSize();
    std::size_t wire;
    if (bytesInPacket > 0 && bytesInPacket + size > mtu_) {
      bytesInPacket = 0;
      continue;
    }
    if (bytesInPacket == 0) {
      if (kCommonHeaderSize + size > mtu_) break;
      wire = kCommonHeaderSize + size;
    } else {
      wire = size;
    }
    if (!AllowPayloadSend(budget, consumed, wire)) break;
    rwnd_ -= static_cast<std::uint32_t>(len);
    MovePendingDataChunkToInflightQueue(now, c);
    out.push_back(c.get());
    bytesInPacket += wire;
  }
  if (out.empty() && inflightQueue_.Size() == 0) {
    // Zero-window probe: one chunk in flight whatever the windows say.
    ChunkRef c = pendingQueue_.PeekRef();
    if (c && !c->userData.empty() && kCommonHeaderSize + c->PacketSize() <= mtu_ &&
        AllowPayloadSend(budget, consumed, kCommonHeaderSize + c->PacketSize())) {
      MovePendingDataChunkToInflightQueue(now, c);
      out.push_back(c.get());
    }
  }
  if (!out.empty() && pendingQueue_.Size() == 0) {
    log_->Tracef("[{}] all pending data have been sent, notify writable", name_);
    writePending_ = false;
    ++writeReleases_;
  }
  return out;
}

void AssociationCore::BundleDataChunksIntoPackets(const std::vector<ChunkPayloadData*>& chunks,
                                                  Gathered& g) {
  OutPacket cur;
  bool open = false;
  auto start = [&] {
    cur = OutPacket{};
    cur.bytes = pool_->Get();
    std::uint8_t hdr[12] = {static_cast<std::uint8_t>(sourcePort_ >> 8),
                            static_cast<std::uint8_t>(sourcePort_),
                            static_cast<std::uint8_t>(destinationPort_ >> 8),
                            static_cast<std::uint8_t>(destinationPort_),
                            static_cast<std::uint8_t>(peerVerificationTag_ >> 24),
                            static_cast<std::uint8_t>(peerVerificationTag_ >> 16),
                            static_cast<std::uint8_t>(peerVerificationTag_ >> 8),
                            static_cast<std::uint8_t>(peerVerificationTag_)};
    cur.bytes.insert(cur.bytes.end(), hdr, hdr + 12);
    cur.checksum = !sendZeroChecksum_;
    open = true;
  };
  for (auto* c : chunks) {
    std::size_t size = c->PacketSize();
    if (!open || (cur.bytes.size() + size > mtu_ && cur.bytes.size() > kCommonHeaderSize)) {
      if (open) g.packets.push_back(std::move(cur));
      start();
    }
    MarshalPayloadData(*c, cur.bytes);
    while (cur.bytes.size() % 4 != 0) cur.bytes.push_back(0);
  }
  if (open) g.packets.push_back(std::move(cur));
}

std::vector<ChunkPayloadData*> AssociationCore::GetDataChunksToRetransmit(MonoTime now,
                                                                          std::int64_t& budget,
                                                                          bool& consumed) {
  std::vector<ChunkPayloadData*> out;
  std::uint32_t awnd = std::min(cwnd_, rwnd_);
  std::size_t bytesToSend = 0, bytesInPacket = 0;
  for (std::uint32_t i = 0;; ++i) {
    std::uint32_t t = cumulativeTSNAckPoint_ + 1 + i;
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    if (!c->retransmit) continue;
    std::size_t len = c->userData.size();
    if (!(i == 0 && rwnd_ < len) && bytesToSend + len > awnd) break;
    std::size_t size = c->PacketSize(), wire;
    if (bytesInPacket > 0 && bytesInPacket + size > mtu_) bytesInPacket = 0;
    if (bytesInPacket == 0) {
      if (kCommonHeaderSize + size > mtu_) break;
      wire = kCommonHeaderSize + size;
    } else {
      wire = size;
    }
    if (!AllowPayloadSend(budget, consumed, wire)) break;
    c->retransmit = false;
    ++c->nSent;
    c->sinceNs = Ns(now);
    RackRemove(c);
    RackInsert(c);
    CheckPartialReliabilityStatus(now, *c);
    log_->Tracef("[{}] retransmitting tsn={} ssn={} sent={}", name_, c->tsn,
                 c->streamSequenceNumber, c->nSent);
    out.push_back(c);
    bytesToSend += len;
    bytesInPacket += wire;
  }
  return out;
}

std::vector<ChunkPayloadData*> AssociationCore::GatherFastRetransmissions(MonoTime now,
                                                                          std::int64_t& budget,
                                                                          bool& consumed) {
  std::vector<ChunkPayloadData*> out;
  std::size_t total = kCommonHeaderSize, bytesInPacket = 0;
  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1;; ++t) {
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    if (c->acked || c->Abandoned() || c->nSent > 1 || c->missIndicator < 3) continue;
    std::size_t size = c->PacketSize();
    total += size;
    if (total > mtu_) break;
    std::size_t wire;
    if (bytesInPacket > 0 && bytesInPacket + size <= mtu_) {
      wire = size;
    } else {
      if (kCommonHeaderSize + size > mtu_) break;
      bytesInPacket = 0;
      wire = kCommonHeaderSize + size;
    }
    if (!AllowPayloadSend(budget, consumed, wire)) break;
    bytesInPacket += wire;
    ++stats_.nFastRetrans;
    ++c->nSent;
    c->sinceNs = Ns(now);
    RackRemove(c);
    RackInsert(c);
    CheckPartialReliabilityStatus(now, *c);
    log_->Tracef("[{}] fast-retransmit: tsn={} sent={} htna={}", name_, c->tsn, c->nSent,
                 fastRecoverExitPoint_);
    out.push_back(c);
  }
  return out;
}

Result<StreamPtr> AssociationCore::OpenStream(std::uint16_t si, PayloadProtocolIdentifier ppi) {
  if (state_ == AssociationState::Closed || state_ == AssociationState::ShutdownAckSent ||
      state_ == AssociationState::ShutdownReceived)
    return Fail(ErrAssociationClosed);
  StreamPtr s = GetOrCreateStream(si, false);
  s->defaultPayloadType = ppi;
  return s;
}

StreamPtr AssociationCore::GetOrCreateStream(std::uint16_t si, bool accept) {
  if (auto it = streams_.find(si); it != streams_.end()) return it->second;
  auto s = std::make_shared<StreamState>(si);
  s->name = fmt::format("{}:{}", si, name_);
  s->associationGeneration = restartGeneration_;
  if (accept) {
    if (acceptQueue_.size() >= kAcceptChSize) {
      log_->Debugf("[{}] dropped a new stream (acceptCh size: {})", name_, acceptQueue_.size());
      return nullptr;
    }
    acceptQueue_.push_back(s);
    log_->Debugf("[{}] accepted a new stream (streamIdentifier: {})", name_, si);
  }
  if (auto k = pendingSSNSkips_.find(si); k != pendingSSNSkips_.end()) {
    s->reassemblyQueue.ForwardTSNForOrdered(k->second);
    pendingSSNSkips_.erase(k);
  }
  if (auto k = pendingMIDSkips_.find(si); k != pendingMIDSkips_.end()) {
    s->reassemblyQueue.ForwardTSNForOrderedMID(k->second);
    pendingMIDSkips_.erase(k);
  }
  streams_[si] = s;
  return s;
}

AssociationCore::Packetized AssociationCore::Packetize(const StreamPtr& sp, ByteView raw,
                                                       PayloadProtocolIdentifier ppi) {
  StreamState& s = *sp;
  Packetized r;
  bool iData = useInterleaving_;
  std::size_t S = maxPayloadSize_;
  r.unordered = ppi == PayloadTypeWebRTCDCEP ? false : s.unordered;
  std::uint32_t mid = 0;
  if (iData) mid = r.unordered ? s.nextUnorderedMID++ : s.nextOrderedMID++;
  std::size_t n = raw.empty() ? 1 : (raw.size() + S - 1) / S;
  auto msg = std::make_shared<OutMessage>();
  msg->data.assign(raw.begin(), raw.end());
  msg->chunks.resize(n);
  r.chunks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ChunkPayloadData& c = msg->chunks[i];
    std::size_t off = i * S, len = std::min(S, raw.size() - std::min(off, raw.size()));
    c.associationGeneration = s.associationGeneration;
    c.streamIdentifier = s.streamIdentifier;
    c.userData = ByteView(msg->data).subspan(off, len);
    c.unordered = r.unordered;
    c.beginningFragment = i == 0;
    c.endingFragment = i + 1 == n;
    c.payloadType = ppi;
    c.streamSequenceNumber = iData ? static_cast<std::uint16_t>(mid) : s.sequenceNumber;
    c.messageIdentifier = mid;
    c.fragmentSequenceNumber = static_cast<std::uint32_t>(i);
    c.iData = iData;
    c.head = i == 0 ? nullptr : &msg->chunks[0];
    c.stream = sp;
    r.chunks.push_back(ChunkRef(msg, &c));
  }
  if (!iData && !r.unordered) ++s.sequenceNumber;
  return r;
}

void AssociationCore::RollbackWrite(StreamState& s, const Packetized& p) {
  if (p.chunks.empty() || p.chunks[0]->associationGeneration != s.associationGeneration) return;
  if (p.chunks[0]->iData) {
    if (p.unordered)
      --s.nextUnorderedMID;
    else
      --s.nextOrderedMID;
  } else if (!p.unordered) {
    --s.sequenceNumber;
  }
}

Status AssociationCore::ValidatePayloadData(const std::vector<ChunkRef>& chunks) const {
  if (state_ != AssociationState::Established)
    return Fail(Error::Wrap(fmt::format("{}: state={}", ErrPayloadDataStateNotExist.Message(),
                                        AssociationStateName(state_)),
                            ErrPayloadDataStateNotExist));
  for (const auto& c : chunks)
    if (c->associationGeneration != restartGeneration_) return Fail(ErrAssociationRestarted);
  return Ok();
}

void AssociationCore::EnqueuePayloadData(std::vector<ChunkRef> chunks) {
  for (auto& c : chunks) {
    if (auto st = c->stream.lock(); !st) {
      if (auto it = streams_.find(c->streamIdentifier); it != streams_.end()) c->stream = it->second;
    }
    if (auto st = c->stream.lock()) st->bufferedAmount += c->userData.size();
    pendingQueue_.Push(std::move(c));
  }
  Awake();
}

Status AssociationCore::SendResetRequest(std::uint16_t si) {
  if (state_ != AssociationState::Established)
    return Fail(Error::Wrap(fmt::format("{}: state={}", ErrResetPacketInStateNotExist.Message(),
                                        AssociationStateName(state_)),
                            ErrResetPacketInStateNotExist));
  auto marker = std::make_shared<ChunkPayloadData>();
  marker->streamIdentifier = si;
  marker->beginningFragment = marker->endingFragment = true;
  marker->iData = useInterleaving_;
  pendingQueue_.Push(std::move(marker));
  Awake();
  return Ok();
}

Result<ReassemblyQueue::ReadResult> AssociationCore::ReadMessage(StreamState& s,
                                                                 std::span<std::uint8_t> buf) {
  std::uint32_t before = MyReceiverWindowCredit();
  auto r = Tracked(s, [&] { return s.reassemblyQueue.Read(buf); });
  // A read that reopens a closed receive window tells the peer at once (RFC 9260 6.2), so its
  // sender need not wait for a retransmission timeout to learn of it.
  if (r && before < maxPayloadSize_ && MyReceiverWindowCredit() >= maxPayloadSize_ &&
      state_ == AssociationState::Established) {
    ackState_ = ackStateImmediate;
    Awake();
  }
  return r;
}

void AssociationCore::MarkStreamClosing(StreamState& s) {
  log_->Debugf("[{}] Close: state={}", s.name, StreamStateName(s.state));
  if (s.state != StreamStateKind::Open) return;
  s.state = s.readErr ? StreamStateKind::Closed : StreamStateKind::Closing;
  log_->Debugf("[{}] state change: open => {}", s.name, StreamStateName(s.state));
}

void AssociationCore::SetReliabilityParams(StreamState& s, bool unordered, std::uint8_t relType,
                                           std::uint32_t relVal) {
  log_->Debugf("[{}] reliability params: ordered={} type={} value={}", s.name, !unordered, relType,
               relVal);
  s.unordered = unordered;
  s.reliabilityType = relType;
  s.reliabilityValue = relVal;
}

// ============================================================================================
// SACK processing and congestion control
// ============================================================================================

Status AssociationCore::HandleSack(MonoTime now, const ChunkSelectiveAck& s) {
  log_->Tracef("[{}] SACK: cumTSN={} a_rwnd={}", name_, s.cumulativeTSNAck,
               s.advertisedReceiverWindowCredit);
  if (state_ != AssociationState::Established && state_ != AssociationState::ShutdownReceived)
    return Ok();
  ++stats_.nSACKsReceived;
  auto r = ProcessAcknowledgement(now, s);
  if (!r) return Fail(r.error());
  if (!r->processed) return Ok();
  std::size_t inflight = inflightQueue_.GetNumBytes();
  rwnd_ = s.advertisedReceiverWindowCredit > inflight
              ? static_cast<std::uint32_t>(s.advertisedReceiverWindowCredit - inflight)
              : 0;
  if (auto st = FinishAcknowledgement(s, *r); !st) return st;
  PostprocessSack(r->cumTSNAckPointAdvanced);
  OnRackAfterSack(now, r->deliveredFound, r->newestDeliveredSendNs, r->newestDeliveredOrigTSN, s);
  TlrMaybeFinish(r->cumTSNAckPointAdvanced || r->deliveredFound);
  return Ok();
}

Result<AssociationCore::AckResult> AssociationCore::ProcessAcknowledgement(
    MonoTime now, const ChunkSelectiveAck& s) {
  AckResult r;
  if (Sna32LT(s.cumulativeTSNAck, cumulativeTSNAckPoint_)) {
    log_->Debugf("[{}] SACK Cumulative ACK {} is older than ACK point {}", name_,
                 s.cumulativeTSNAck, cumulativeTSNAckPoint_);
    return r;
  }
  if (auto st = ProcessSelectiveAck(now, s, r); !st) return Fail(st.error());
  std::size_t total = 0;
  for (auto& [st, n] : r.bytesAckedPerStream) total += n;
  if (Sna32GT(s.cumulativeTSNAck, cumulativeTSNAckPoint_)) {
    log_->Tracef("[{}] SACK: cumTSN advanced: {} -> {}", name_, cumulativeTSNAckPoint_,
                 s.cumulativeTSNAck);
    cumulativeTSNAckPoint_ = s.cumulativeTSNAck;
    OnCumulativeTSNAckPointAdvanced(total);
    r.cumTSNAckPointAdvanced = true;
  }
  // onBufferReleased: the stream's unacknowledged byte count drops and writers waiting for
  // buffer space are woken by the driver (it watches bufferReleasedEvents).
  for (auto& [st, n] : r.bytesAckedPerStream) {
    st->bufferedAmount = st->bufferedAmount >= n ? st->bufferedAmount - n : 0;
    ++st->bufferReleasedEvents;
  }
  r.processed = true;
  return r;
}

void AssociationCore::CreditStream(AckResult& r, ChunkPayloadData& c, std::size_t n) {
  StreamPtr st = c.stream.lock();
  if (!st) {
    auto it = streams_.find(c.streamIdentifier);
    if (it != streams_.end()) st = it->second;
  }
  if (!st) return;
  r.bytesAckedPerStream[st.get()] += n;
  r.streamsHeld.push_back(std::move(st));
}

void AssociationCore::NoteDelivered(AckResult& r, const ChunkPayloadData& c) {
  if (!r.deliveredFound || c.sinceNs > r.newestDeliveredSendNs) {
    if (r.deliveredFound && c.sinceNs <= r.newestDeliveredSendNs) return;
    r.newestDeliveredSendNs = c.sinceNs;
    r.newestDeliveredOrigTSN = c.tsn;
    r.deliveredFound = true;
  }
}

Status AssociationCore::ProcessSelectiveAck(MonoTime now, const ChunkSelectiveAck& s,
                                            AckResult& r) {
  ChunkPayloadData* earliest = inflightQueue_.EarliestOutstanding();
  bool stopT3 = earliest && Sna32LTE(earliest->tsn, s.cumulativeTSNAck);
  if (Sna32GT(s.cumulativeTSNAck, cumulativeTSNAckPoint_)) {
    std::uint32_t first = cumulativeTSNAckPoint_ + 1;
    if (!inflightQueue_.Get(first))
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrInflightQueueTSNPop.Message(), first),
                              ErrInflightQueueTSNPop));
    if (!inflightQueue_.Get(s.cumulativeTSNAck))
      return Fail(Error::Wrap(
          fmt::format("{}: {}", ErrInflightQueueTSNPop.Message(), s.cumulativeTSNAck),
          ErrInflightQueueTSNPop));
  }
  for (auto g : s.gapAckBlocks) {
    if (g.start == 0)
      return Fail(Error::Wrap(
          fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), s.cumulativeTSNAck),
          ErrTSNRequestNotExist));
    if (g.end < g.start)
      return Fail(Error::Wrap(fmt::format("{}: invalid Gap Ack Block {}-{}",
                                          ErrTSNRequestNotExist.Message(), g.start, g.end),
                              ErrTSNRequestNotExist));
    if (earliest) {
      std::uint32_t off = earliest->tsn - s.cumulativeTSNAck;
      if (off >= g.start && off <= g.end) stopT3 = true;
    }
    for (std::uint32_t t : {s.cumulativeTSNAck + g.start, s.cumulativeTSNAck + g.end})
      if (!inflightQueue_.Get(t))
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), t),
                                ErrTSNRequestNotExist));
  }
  if (stopT3) timers_[timerT3RTX].running = false;

  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1; Sna32LTE(t, s.cumulativeTSNAck); ++t) {
    ChunkRef c = inflightQueue_.Pop(t);
    if (!c)
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrInflightQueueTSNPop.Message(), t),
                              ErrInflightQueueTSNPop));
    RackRemove(c.get());
    if (!c->acked) {
      CreditStream(r, *c, c->userData.size());
      MeasureRTT(now, *c);
      NoteDelivered(r, *c);
    }
    if (inFastRecovery_ && t == fastRecoverExitPoint_) {
      log_->Debugf("[{}] exit fast-recovery", name_);
      inFastRecovery_ = false;
    }
  }
  r.htna = s.cumulativeTSNAck;
  for (auto g : s.gapAckBlocks) {
    for (std::uint32_t j = g.start; j <= g.end; ++j) {
      std::uint32_t t = s.cumulativeTSNAck + j;
      ChunkPayloadData* c = inflightQueue_.Get(t);
      if (!c)
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), t),
                                ErrTSNRequestNotExist));
      RackRemove(c);
      if (!c->acked) {
        std::size_t n = inflightQueue_.MarkAsAcked(t);
        CreditStream(r, *c, n);
        log_->Tracef("[{}] tsn={} has been sacked", name_, t);
        MeasureRTT(now, *c);
        NoteDelivered(r, *c);
      }
      if (Sna32LT(r.htna, t)) r.htna = t;
    }
  }
  return Ok();
}

void AssociationCore::MeasureRTT(MonoTime now, ChunkPayloadData& c) {
  if (c.nSent != 1 || Sna32LT(c.tsn, minTSN2MeasureRTT_)) return;
  minTSN2MeasureRTT_ = myNextTSN_;
  std::int64_t d = Ns(now) - c.sinceNs;
  double rtt = static_cast<double>(d) / 1e6;
  srtt_ = rtoMgr_.SetNewRTT(rtt);
  rackMinRTTWnd_.Push(now, Duration(d));
  log_->Tracef("[{}] SACK: measured-rtt={} srtt={} new-rto={}", name_, rtt, srtt_,
               rtoMgr_.GetRTO());
}

void AssociationCore::OnCumulativeTSNAckPointAdvanced(std::size_t total) {
  if (inflightQueue_.Size() > 0) {
    log_->Tracef("[{}] T3-rtx timer start (pt2)", name_);
    StartTimer(timers_[timerT3RTX], lastNow_, rtoMgr_.GetRTO());
  } else {
    log_->Tracef("[{}] SACK: no more packet in-flight (pending={})", name_, pendingQueue_.Size());
    timers_[timerT3RTX].running = false;
    ptoDeadline_.reset();
    rackDeadline_.reset();
  }
  if (cwnd_ > ssthresh_) {
    partialBytesAcked_ += static_cast<std::uint32_t>(total);
    if (partialBytesAcked_ >= cwnd_ && pendingQueue_.Size() > 0) {
      partialBytesAcked_ -= cwnd_;
      cwnd_ += mtu_;
      log_->Tracef("[{}] updated cwnd={} ssthresh={} acked={} (CA)", name_, cwnd_, ssthresh_,
                   total);
    }
  } else if (!inFastRecovery_ && pendingQueue_.Size() > 0) {
    cwnd_ += std::min(static_cast<std::uint32_t>(total), cwnd_);
    log_->Tracef("[{}] updated cwnd={} ssthresh={} acked={} (SS)", name_, cwnd_, ssthresh_, total);
  } else {
    log_->Tracef("[{}] cwnd did not grow: cwnd={} ssthresh={} acked={} FR={} pending={}", name_,
                 cwnd_, ssthresh_, total, inFastRecovery_, pendingQueue_.Size());
  }
}

Status AssociationCore::FinishAcknowledgement(const ChunkSelectiveAck& s, const AckResult& r) {
  if (auto st = ProcessFastRetransmission(s.cumulativeTSNAck, s.gapAckBlocks, r.htna,
                                          r.cumTSNAckPointAdvanced);
      !st)
    return st;
  if (PartialReliabilityEnabled()) {
    AdvancePeerTSNAckPoint(true);
    Awake();
  }
  return Ok();
}

Status AssociationCore::ProcessFastRetransmission(std::uint32_t cumTSNAck,
                                                  const std::vector<GapAckBlock>& gaps,
                                                  std::uint32_t htna, bool cumAdvanced) {
  std::uint32_t limit = htna;
  bool scan = true;
  if (inFastRecovery_) {
    scan = cumAdvanced;
    limit = gaps.empty() ? cumTSNAck : cumTSNAck + gaps.back().end;
  }
  if (scan) {
    for (std::uint32_t t = cumTSNAck + 1; Sna32LT(t, limit); ++t) {
      ChunkPayloadData* c = inflightQueue_.Get(t);
      if (!c)
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), t),
                                ErrTSNRequestNotExist));
      if (c->acked || c->Abandoned()) continue;
      if (c->missIndicator < 3) {
        ++c->missIndicator;
        if (c->missIndicator == 3) {
          if (tlrActive_) TlrApplyAdditionalLoss(lastNow_);
          if (!inFastRecovery_) {
            inFastRecovery_ = true;
            fastRecoverExitPoint_ = htna;
            ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
            cwnd_ = ssthresh_;
            partialBytesAcked_ = 0;
            willRetransmitFast_ = true;
            log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (FR)", name_, cwnd_,
                         ssthresh_, inflightQueue_.GetNumBytes());
          }
        }
      }
    }
  }
  if (inFastRecovery_ && cumAdvanced) willRetransmitFast_ = true;
  return Ok();
}

void AssociationCore::PostprocessSack(bool shouldAwake) {
  bool wake = shouldAwake;
  if (inflightQueue_.Size() > 0) {
    log_->Tracef("[{}] T3-rtx timer start (pt3)", name_);
    StartTimer(timers_[timerT3RTX], lastNow_, rtoMgr_.GetRTO());
  } else if (pendingQueue_.Size() == 0) {
    if (AdvanceShutdownAfterDataDrain()) wake = true;
  } else {
    wake = true;
  }
  if (wake) Awake();
}

// ============================================================================================
// Loss detection, probe timeout, tail loss recovery
// ============================================================================================

void AssociationCore::RackInsert(ChunkPayloadData* c) {
  if (c->rackInList) return;
  c->rackPrev = rackTail_;
  c->rackNext = nullptr;
  if (rackTail_)
    rackTail_->rackNext = c;
  else
    rackHead_ = c;
  rackTail_ = c;
  c->rackInList = true;
}

void AssociationCore::RackRemove(ChunkPayloadData* c) {
  if (!c->rackInList) return;
  if (c->rackPrev)
    c->rackPrev->rackNext = c->rackNext;
  else
    rackHead_ = c->rackNext;
  if (c->rackNext)
    c->rackNext->rackPrev = c->rackPrev;
  else
    rackTail_ = c->rackPrev;
  c->rackPrev = c->rackNext = nullptr;
  c->rackInList = false;
}

// Retransmitted chunks are judged like first transmissions, by their latest send time
// (RFC 8985): otherwise a lost retransmission waits for the T3 timeout, a second at least.
bool AssociationCore::RackWalk(const char* what) {
  bool marked = false;
  std::int64_t delivered = *rackDeliveredNs_;
  for (ChunkPayloadData* c = rackHead_; c;) {
    ChunkPayloadData* next = c->rackNext;
    if (c->acked || c->Abandoned()) {
      RackRemove(c);
    } else if (c->retransmit) {
      // already marked
    } else if (c->sinceNs + rackReoWnd_.count() >= delivered) {
      break;
    } else {
      c->retransmit = true;
      RackRemove(c);
      log_->Tracef("[{}] {}: mark lost tsn={}", name_, what, c->tsn);
      marked = true;
    }
    c = next;
  }
  return marked;
}

void AssociationCore::OnRackAfterSack(MonoTime now, bool deliveredFound, std::int64_t newestSendNs,
                                      std::uint32_t newestTSN, const ChunkSelectiveAck& s) {
  if (deliveredFound) {
    if (Sna32GT(newestTSN, rackHighestDeliveredOrigTSN_))
      rackHighestDeliveredOrigTSN_ = newestTSN;
    else
      rackReorderingSeen_ = true;
    if (!rackDeliveredNs_ || newestSendNs > *rackDeliveredNs_) rackDeliveredNs_ = newestSendNs;
  }
  if (auto m = rackMinRTTWnd_.Min(now); m > Duration::zero()) rackMinRTT_ = m;
  Duration base = rackMinRTT_ > Duration::zero() ? rackMinRTT_ / 4 : Duration::zero();
  if (!rackReorderingSeen_) {
    if (inFastRecovery_ || timers_[timerT3RTX].running) rackReoWnd_ = Duration::zero();
  } else if (rackReoWnd_ == Duration::zero() && base > Duration::zero()) {
    rackReoWnd_ = base;
  }
  if (!s.duplicateTSN.empty() && rackMinRTT_ > Duration::zero()) {
    rackReoWnd_ += base;
    rackKeepInflatedRecoveries_ = 16;
    log_->Tracef("[{}] RACK: DSACK/dupTSN seen, inflate reoWnd to {}ns", name_,
                 rackReoWnd_.count());
  }
  if (!inFastRecovery_ && rackKeepInflatedRecoveries_ > 0) {
    if (--rackKeepInflatedRecoveries_ == 0 && rackMinRTT_ > Duration::zero())
      rackReoWnd_ = rackMinRTT_ / 4;
  }
  if (srtt_ > 0) {
    Duration srttD(static_cast<std::int64_t>(srtt_ * 1e6));
    if (rackReoWnd_ > srttD) rackReoWnd_ = srttD;
  }
  if (rackDeliveredNs_) {
    if (RackWalk("RACK")) {
      if (tlrActive_) TlrApplyAdditionalLoss(now);
      Awake();
    }
  }
  if (rackHead_ && rackDeliveredNs_) {
    Duration since(std::max<std::int64_t>(Ns(now) - *rackDeliveredNs_, 0));
    StartRackTimer(now, since + rackReoWnd_);
  } else {
    rackDeadline_.reset();
  }
  if (inflightQueue_.Size() == 0)
    ptoDeadline_.reset();
  else
    StartPTOTimer(now, PTODuration());
}

void AssociationCore::OnRackTimeout(MonoTime now) {
  if (!rackDeliveredNs_) return;
  if (RackWalk("RACK timer")) {
    if (tlrActive_) TlrApplyAdditionalLoss(now);
    Awake();
  }
}

Duration AssociationCore::PTODuration() const {
  if (srtt_ <= 0) return std::chrono::seconds(1);
  Duration s(static_cast<std::int64_t>(srtt_ * 1e6));
  return 2 * s + (inflightQueue_.Size() == 1 ? rackWCDelAck_ : std::chrono::milliseconds(2));
}

void AssociationCore::SchedulePTOAfterSend(MonoTime now) {
  if (inflightQueue_.Size() == 0)
    ptoDeadline_.reset();
  else
    StartPTOTimer(now, PTODuration());
}

void AssociationCore::StartRackTimer(MonoTime now, Duration d) {
  if (d <= Duration::zero())
    rackDeadline_.reset();
  else
    rackDeadline_ = now + d;
}

void AssociationCore::StartPTOTimer(MonoTime now, Duration d) {
  if (d <= Duration::zero())
    ptoDeadline_.reset();
  else
    ptoDeadline_ = now + d;
}

void AssociationCore::OnPTOTimer(MonoTime now) {
  if (inflightQueue_.Size() > 0) {
    if (tlrActive_)
      TlrApplyAdditionalLoss(now);
    else
      TlrBegin(now);
    // New data serves as the probe only when the windows let it go out; with the congestion
    // window full nothing would be sent and the tail would wait for T3.
    if (ChunkPayloadData* next = pendingQueue_.Peek()) {
      std::size_t len = next->userData.size();
      if (len == 0 || (cwnd_ >= inflightQueue_.GetNumBytes() + len && rwnd_ >= len)) {
        Awake();
        return;
      }
    }
    ChunkPayloadData* probe = nullptr;
    for (std::size_t i = inflightQueue_.Size(); i-- > 0;) {
      ChunkPayloadData* c = inflightQueue_.At(i);
      if (!c->acked && !c->Abandoned()) {
        probe = c;
        break;
      }
    }
    if (!probe || probe->retransmit) return;
    probe->retransmit = true;
    log_->Tracef("[{}] PTO fired: probe tsn={}", name_, probe->tsn);
    Awake();
    return;
  }
  ptoDeadline_.reset();
  log_->Tracef("[{}] PTO idle: sending active HEARTBEAT for RTT probe", name_);
  SendActiveHeartbeat(now);
}

void AssociationCore::SendActiveHeartbeat(MonoTime now) {
  std::uint8_t info[8];
  std::uint64_t ns = static_cast<std::uint64_t>(Ns(now));
  for (int i = 7; i >= 0; --i, ns >>= 8) info[i] = static_cast<std::uint8_t>(ns);
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(ChunkHeartbeat{{ParamHeartbeatInfo{ByteView(info)}}});
  QueueControl(p);  // serialised now, so `info` may go
}

void AssociationCore::TlrBegin(MonoTime now) {
  tlrActive_ = true;
  tlrFirstRTT_ = true;
  tlrHadAdditionalLoss_ = false;
  tlrStartTime_ = now;
  tlrEndTSN_ = inflightQueue_.Size() ? TlrHighestOutstandingTSN() : cumulativeTSNAckPoint_;
}

std::uint32_t AssociationCore::TlrHighestOutstandingTSN() const {
  return inflightQueue_.At(inflightQueue_.Size() - 1)->tsn;
}

void AssociationCore::TlrUpdatePhase(MonoTime now) {
  if (!tlrActive_ || !tlrFirstRTT_ || !tlrStartTime_) return;
  Duration srttD = srtt_ > 0 ? Duration(static_cast<std::int64_t>(srtt_ * 1e6))
                             : Duration(std::chrono::seconds(1));
  if (now - *tlrStartTime_ >= srttD) tlrFirstRTT_ = false;
}

std::int64_t AssociationCore::TlrCurrentBurstBudgetScaled(MonoTime now) {
  if (!tlrActive_) return 0;
  TlrUpdatePhase(now);
  std::int64_t units = tlrFirstRTT_ ? tlrBurstFirstRTTUnits_ : tlrBurstLaterRTTUnits_;
  return units * mtu_;
}

void AssociationCore::TlrApplyAdditionalLoss(MonoTime now) {
  if (!tlrActive_) return;
  TlrUpdatePhase(now);
  tlrHadAdditionalLoss_ = true;
  tlrGoodOps_ = 0;
  if (tlrFirstRTT_)
    tlrBurstFirstRTTUnits_ = std::max<std::int64_t>(8, tlrBurstFirstRTTUnits_ - 4);
  else
    tlrBurstLaterRTTUnits_ = std::max<std::int64_t>(5, tlrBurstLaterRTTUnits_ - 1);
}

void AssociationCore::TlrMaybeFinish(bool progress) {
  if (!tlrActive_) return;
  if (tlrFirstRTT_ && progress) tlrFirstRTT_ = false;
  if (Sna32LT(cumulativeTSNAckPoint_, tlrEndTSN_)) return;
  if (tlrHadAdditionalLoss_) {
    tlrGoodOps_ = 0;
  } else if (++tlrGoodOps_ >= 16) {
    tlrBurstFirstRTTUnits_ = 16;
    tlrBurstLaterRTTUnits_ = 8;
    tlrGoodOps_ = 0;
  }
  tlrActive_ = tlrFirstRTT_ = tlrHadAdditionalLoss_ = false;
  tlrEndTSN_ = 0;
}

// ============================================================================================
// Receive path and acknowledgement
// ============================================================================================

std::uint32_t AssociationCore::MyReceiverWindowCredit() const {
  // heldBytes_ also counts streams removed by a reset whose messages are still unread: they
  // still take buffer space.
  if (heldBytes_ >= maxReceiveBufferSize_) return 0;
  return static_cast<std::uint32_t>(maxReceiveBufferSize_ - heldBytes_);
}

std::vector<Packet> AssociationCore::HandleData(MonoTime now, const ChunkPayloadData& d,
                                                const std::shared_ptr<const void>& owner) {
  (void)now;
  std::vector<Packet> out;
  if (state_ != AssociationState::Established || shutdownCompletePending_) return out;
  if (d.iData && !useInterleaving_) {
    AbortProtocolViolation("received I-DATA without interleaving negotiated");
    return out;
  }
  if (!d.iData && useInterleaving_) {
    AbortProtocolViolation("received DATA with interleaving negotiated");
    return out;
  }
  log_->Tracef("[{}] DATA: tsn={} immediateSack={} len={}", name_, d.tsn, d.immediateSack,
               d.userData.size());
  ++stats_.nDATAs;
  dataInPacket_ = true;
  std::uint32_t cum = payloadQueue_.CumulativeTSN();
  if (payloadQueue_.CanPush(d.tsn)) {
    StreamPtr s = GetOrCreateStream(d.streamIdentifier, true);
    if (!s) {
      log_->Debugf("[{}] discard {}", name_, d.streamSequenceNumber);
      return out;
    }
    bool deliver = true;
    if (MyReceiverWindowCredit() == 0) {
      if (payloadQueue_.Size() > 0 && Sna32LT(d.tsn, payloadQueue_.TailTSN())) {
        log_->Debugf("[{}] receive buffer full, but accepted as this is a missing chunk with "
                     "tsn={} ssn={}",
                     name_, d.tsn, d.streamSequenceNumber);
      } else {
        log_->Debugf("[{}] receive buffer full. dropping DATA with tsn={} ssn={}", name_, d.tsn,
                     d.streamSequenceNumber);
        deliver = false;
      }
    }
    if (deliver) {
      payloadQueue_.Push(d.tsn);
      bool complete = Tracked(*s, [&] { return s->reassemblyQueue.Push(d, owner); });
      if (complete)
        log_->Debugf("[{}] reassemblyQueue readable={}", s->name, s->reassemblyQueue.IsReadable());
      // A message that can never be delivered would hold the window shut for ever.
      if (s->reassemblyQueue.LargestPartial() > maxMessageSize_) {
        AbortProtocolViolation(ErrInboundMessageTooLarge.Message());
        return out;
      }
    }
  } else if (Sna32LTE(d.tsn, cum) || payloadQueue_.HasChunk(d.tsn)) {
    duplicateInPacket_ = true;
    if (duplicateTSNs_.size() < kMaxDuplicateTSNs) duplicateTSNs_.push_back(d.tsn);
  }
  bool gap = Sna32GT(d.tsn, cum + 1);
  return HandlePeerLastTSNAndAcknowledgement(gap || d.immediateSack);
}

std::vector<Packet> AssociationCore::HandlePeerLastTSNAndAcknowledgement(bool sackImmediately) {
  std::vector<Packet> out;
  bool advanced = false;
  while (payloadQueue_.Pop()) advanced = true;
  if (advanced) deferredResetsDirty_ = true;
  bool hole = payloadQueue_.Size() > 0;
  if (hole && log_->Enabled(Level::kTrace))
    log_->Tracef("[{}] packetloss: {}", name_, payloadQueue_.String());
  if (sackImmediately || hole || ackState_ != ackStateIdle)
    immediateAckTriggered_ = true;
  else
    delayedAckTriggered_ = true;
  return out;
}

ChunkSelectiveAck AssociationCore::CreateSelectiveAckChunk() const {
  ChunkSelectiveAck s;
  s.cumulativeTSNAck = payloadQueue_.CumulativeTSN();
  s.advertisedReceiverWindowCredit = MyReceiverWindowCredit();
  std::size_t n = mtu_ <= 28 ? 0 : std::min<std::size_t>(mtu_ - 28, 65519) / 4;
  s.gapAckBlocks = payloadQueue_.GetGapAckBlocks(n);
  return s;
}

ChunkSelectiveAck AssociationCore::TakeSelectiveAck() {
  auto s = CreateSelectiveAckChunk();
  s.duplicateTSN = std::move(duplicateTSNs_);
  duplicateTSNs_.clear();
  ackState_ = ackStateIdle;
  ackDeadline_.reset();
  unackedDataPackets_ = 0;
  return s;
}

void AssociationCore::QueueSelectiveAck() {
  auto sack = TakeSelectiveAck();
  ++stats_.nSACKsSent;
  if (log_->Enabled(Level::kDebug)) log_->Debugf("[{}] sending SACK: {}", name_, sack.String());
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(std::move(sack));
  Gathered g;
  MarshalInto(p, g, "SACK");
  // A writer that has fallen far behind needs only the newest acknowledgements.
  if (sackQueue_.size() >= kMaxQueuedSacks) sackQueue_.erase(sackQueue_.begin());
  for (auto& o : g.packets) sackQueue_.push_back(std::move(o));
  Awake();
}

void AssociationCore::OnAckTimeout() {
  if (ackState_ != ackStateDelay) return;
  log_->Tracef("[{}] ack timed out (ackState: {})", name_, static_cast<int>(ackState_));
  ++stats_.nAckTimeouts;
  ackState_ = ackStateImmediate;
  Awake();
}

// ============================================================================================
// Stream reset and partial reliability
// ============================================================================================

std::vector<Packet> AssociationCore::HandleReconfig(MonoTime now, const ChunkReconfig& c,
                                                    Status& err) {
  log_->Tracef("[{}] handleReconfig", name_);
  std::vector<Packet> out;
  auto a = HandleReconfigParam(now, c.paramA, err);
  if (!err) return out;
  if (a) out.push_back(std::move(*a));
  if (c.paramB) {
    auto b = HandleReconfigParam(now, *c.paramB, err);
    if (b) out.push_back(std::move(*b));
  }
  return out;
}

std::optional<Packet> AssociationCore::HandleReconfigParam(MonoTime now, const Param& p,
                                                           Status& err) {
  if (auto* req = std::get_if<ParamOutgoingResetRequest>(&p)) {
    log_->Tracef("[{}] handleReconfigParam (OutgoingResetRequest)", name_);
    std::uint32_t rsn = req->reconfigRequestSequenceNumber;
    auto reply = [&](std::uint32_t result) {
      Packet r = NewPacket(peerVerificationTag_);
      r.chunks.push_back(ChunkReconfig{ParamReconfigResponse{rsn, result}, std::nullopt});
      return r;
    };
    // RFC 6525 5.2.1: a repeated request gets its result again and is not performed twice
    // (a deferred one is evaluated again); any other unexpected number is a bad sequence
    // number.
    if (auto d = reconfigRequests_.find(rsn); d != reconfigRequests_.end())
      return ResetStreamsIfAny(d->second);
    if (auto r = recentResults_.find(rsn); r != recentResults_.end()) return reply(r->second);
    if (highestIncomingRSN_ && rsn != *highestIncomingRSN_ + 1)
      return reply(reconfigResultErrorBadSequenceNumber);
    highestIncomingRSN_ = rsn;
    if (Sna32GT(req->senderLastTSN, payloadQueue_.CumulativeTSN()) &&
        reconfigRequests_.size() >= kMaxReconfigRequests) {
      err = Fail(Error::Wrap(fmt::format("{}: {}", ErrTooManyReconfigRequests.Message(),
                                         reconfigRequests_.size()),
                             ErrTooManyReconfigRequests));
      return std::nullopt;
    }
    reconfigRequests_[rsn] = *req;
    return ResetStreamsIfAny(*req);
  }
  if (auto* resp = std::get_if<ParamReconfigResponse>(&p)) {
    log_->Tracef("[{}] handleReconfigParam (ReconfigResponse)", name_);
    std::uint32_t rsn = resp->reconfigResponseSequenceNumber;
    if (resp->result == reconfigResultInProgress) {
      if (reconfigs_.count(rsn)) {
        timers_[timerReconfig].running = false;
        StartTimer(timers_[timerReconfig], now, rtoMgr_.GetRTO());
      }
      return std::nullopt;
    }
    auto it = reconfigs_.find(rsn);
    if (it != reconfigs_.end()) {
      if (resp->result == reconfigResultSuccessPerformed)
        if (auto* r = std::get_if<ParamOutgoingResetRequest>(&it->second.paramA))
          for (auto si : r->streamIdentifiers)
            if (auto s = streams_.find(si); s != streams_.end()) {
              s->second->sequenceNumber = 0;
              s->second->nextOrderedMID = 0;
              s->second->nextUnorderedMID = 0;
            }
      reconfigs_.erase(it);
    }
    if (reconfigs_.empty()) {
      timers_[timerReconfig].running = false;
      if (!pendingResetStreams_.empty()) Awake();
    }
    return std::nullopt;
  }
  err = Fail(Error::Wrap(fmt::format("{}: {}", ErrParamterType.Message(),
                                     ParamTypeName(ParamTypeOf(p))),
                         ErrParamterType));
  return std::nullopt;
}

Packet AssociationCore::ResetStreamsIfAny(const ParamOutgoingResetRequest& r) {
  std::uint32_t result;
  std::uint32_t peerLast = payloadQueue_.CumulativeTSN();
  std::uint32_t rsn = r.reconfigRequestSequenceNumber;
  if (Sna32LTE(r.senderLastTSN, peerLast)) {
    log_->Debugf("[{}] resetStream(): senderLastTSN={} <= peerLastTSN={}", name_, r.senderLastTSN,
                 peerLast);
    for (auto si : r.streamIdentifiers) {
      pendingSSNSkips_.erase(si);
      pendingMIDSkips_.erase(si);
      auto it = streams_.find(si);
      if (it == streams_.end()) continue;
      StreamPtr s = it->second;
      log_->Debugf("[{}] onInboundStreamReset: state={}", s->name, StreamStateName(s->state));
      s->readErr = ErrEOF;
      if (s->state == StreamStateKind::Closing) {
        log_->Debugf("[{}] state change: closing => closed", s->name);
        s->state = StreamStateKind::Closed;
      }
      log_->Debugf("[{}] deleting stream {}", name_, si);
      streams_.erase(it);
    }
    reconfigRequests_.erase(rsn);
    result = reconfigResultSuccessPerformed;
  } else {
    log_->Debugf("[{}] resetStream(): senderLastTSN={} > peerLastTSN={}", name_, r.senderLastTSN,
                 peerLast);
    result = reconfigResultInProgress;
  }
  if (result == reconfigResultSuccessPerformed) {
    recentResults_[rsn] = result;
    if (recentResults_.size() > 64) recentResults_.erase(recentResults_.begin());
  }
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(ChunkReconfig{ParamReconfigResponse{rsn, result}, std::nullopt});
  return p;
}

void AssociationCore::EvaluateDeferredResets(std::vector<Packet>& out) {
  std::vector<ParamOutgoingResetRequest> reqs;
  for (auto& [rsn, r] : reconfigRequests_) reqs.push_back(r);
  for (auto& r : reqs) {
    Packet p = ResetStreamsIfAny(r);
    log_->Debugf("[{}] RESET RESPONSE: rsn={}", name_, r.reconfigRequestSequenceNumber);
    out.push_back(std::move(p));
  }
}

void AssociationCore::CheckPartialReliabilityStatus(MonoTime now, ChunkPayloadData& c) {
  if (!PartialReliabilityEnabled() || c.payloadType == PayloadTypeWebRTCDCEP) return;
  StreamPtr s = c.stream.lock();
  if (!s) {
    auto it = streams_.find(c.streamIdentifier);
    if (it == streams_.end()) {
      log_->Tracef("[{}] stream {} not found, remote reset", name_, c.streamIdentifier);
      return;
    }
    s = it->second;
  }
  if (s->reliabilityType == ReliabilityTypeRexmit) {
    if (c.nSent > s->reliabilityValue) {
      c.SetAbandoned(true);
      RackRemove(&c);
      log_->Tracef("[{}] marked as abandoned: tsn={} ppi={} (remix: {})", name_, c.tsn,
                   c.payloadType, c.nSent);
    }
  } else if (s->reliabilityType == ReliabilityTypeTimed) {
    // The lifetime runs from the first transmission, so a positive lifetime can expire.
    std::int64_t elapsed = (Ns(now) - c.firstSentNs) / 1000000;
    if (elapsed >= static_cast<std::int64_t>(s->reliabilityValue)) {
      c.SetAbandoned(true);
      RackRemove(&c);
      log_->Tracef("[{}] marked as abandoned: tsn={} ppi={} (timed: {})", name_, c.tsn,
                   c.payloadType, elapsed);
    }
  }
}

void AssociationCore::AdvancePeerTSNAckPoint(bool raise) {
  if (raise && Sna32LT(advancedPeerTSNAckPoint_, cumulativeTSNAckPoint_))
    advancedPeerTSNAckPoint_ = cumulativeTSNAckPoint_;
  while (true) {
    ChunkPayloadData* c = inflightQueue_.Get(advancedPeerTSNAckPoint_ + 1);
    if (!c || !c->Abandoned()) break;
    ++advancedPeerTSNAckPoint_;
  }
  if (Sna32GT(advancedPeerTSNAckPoint_, cumulativeTSNAckPoint_)) willSendForwardTSN_ = true;
}

ChunkForwardTSN AssociationCore::CreateForwardTSN() const {
  ChunkForwardTSN f;
  f.newCumulativeTSN = advancedPeerTSNAckPoint_;
  std::map<std::uint16_t, std::uint16_t> ssns;
  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1; Sna32LTE(t, advancedPeerTSNAckPoint_); ++t) {
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    if (c->unordered) continue;
    auto it = ssns.find(c->streamIdentifier);
    if (it == ssns.end() || Sna16LT(it->second, c->streamSequenceNumber))
      ssns[c->streamIdentifier] = c->streamSequenceNumber;
  }
  for (auto [si, ssn] : ssns) f.streams.push_back({si, ssn});
  return f;
}

ChunkIForwardTSN AssociationCore::CreateIForwardTSN() const {
  ChunkIForwardTSN f;
  f.newCumulativeTSN = advancedPeerTSNAckPoint_;
  std::map<std::pair<bool, std::uint16_t>, std::uint32_t> mids;
  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1; Sna32LTE(t, advancedPeerTSNAckPoint_); ++t) {
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    auto key = std::make_pair(c->unordered, c->streamIdentifier);
    auto it = mids.find(key);
    if (it == mids.end() || Sna32LT(it->second, c->messageIdentifier))
      mids[key] = c->messageIdentifier;
  }
  for (auto& [k, mid] : mids) f.streams.push_back({k.second, k.first, mid});
  return f;
}

void AssociationCore::StaleForwardTSNAck() {
  ackState_ = ackStateImmediate;
  ackDeadline_.reset();
  Awake();
}

std::vector<Packet> AssociationCore::HandleForwardTSN(const ChunkForwardTSN& c) {
  if (log_->Enabled(Level::kTrace)) log_->Tracef("[{}] FwdTSN: {}", name_, c.String());
  std::vector<Packet> out;
  if (useInterleaving_) {
    AbortProtocolViolation("received FORWARD-TSN with interleaving enabled");
    return out;
  }
  if (!useForwardTSN_) {
    log_->Warnf("[{}] received FwdTSN but not enabled", name_);
    Packet r = NewPacket(peerVerificationTag_);
    r.chunks.push_back(ChunkError{{ErrorCause{unrecognizedChunkType, {}, nullptr}}});
    out.push_back(std::move(r));
    return out;
  }
  log_->Tracef("[{}] should send ack? newCumTSN={} peerLastTSN={}", name_, c.newCumulativeTSN,
               payloadQueue_.CumulativeTSN());
  if (Sna32LTE(c.newCumulativeTSN, payloadQueue_.CumulativeTSN())) {
    log_->Tracef("[{}] sending ack on Forward TSN", name_);
    StaleForwardTSNAck();
    return out;
  }
  payloadQueue_.AdvanceCumulativeTSN(c.newCumulativeTSN);
  deferredResetsDirty_ = true;
  for (auto e : c.streams) {
    auto it = streams_.find(e.identifier);
    if (it == streams_.end()) {
      auto [k, fresh] = pendingSSNSkips_.try_emplace(e.identifier, e.sequence);
      if (!fresh && Sna16LT(k->second, e.sequence)) k->second = e.sequence;
    } else if (!it->second->unordered) {
      Tracked(*it->second, [&] {
        it->second->reassemblyQueue.ForwardTSNForOrdered(e.sequence);
        return 0;
      });
    }
  }
  for (auto& [si, s] : streams_)
    if (s->unordered)
      Tracked(*s, [&] {
        s->reassemblyQueue.ForwardTSNForUnordered(c.newCumulativeTSN);
        return 0;
      });
  return HandlePeerLastTSNAndAcknowledgement(false);
}

std::vector<Packet> AssociationCore::HandleIForwardTSN(const ChunkIForwardTSN& c) {
  if (log_->Enabled(Level::kTrace)) log_->Tracef("[{}] I-FwdTSN: {}", name_, c.String());
  std::vector<Packet> out;
  if (!useIForwardTSN_) {
    AbortProtocolViolation("received I-FORWARD-TSN without support");
    return out;
  }
  if (Sna32LTE(c.newCumulativeTSN, payloadQueue_.CumulativeTSN())) {
    log_->Tracef("[{}] sending ack on I-Forward TSN", name_);
    StaleForwardTSNAck();
    return out;
  }
  payloadQueue_.AdvanceCumulativeTSN(c.newCumulativeTSN);
  deferredResetsDirty_ = true;
  for (auto e : c.streams) {
    auto it = streams_.find(e.identifier);
    if (it == streams_.end()) {
      if (!e.unordered) {
        auto [k, fresh] = pendingMIDSkips_.try_emplace(e.identifier, e.messageIdentifier);
        if (!fresh && Sna32LT(k->second, e.messageIdentifier)) k->second = e.messageIdentifier;
      }
    } else if (e.unordered) {
      Tracked(*it->second, [&] {
        it->second->reassemblyQueue.ForwardTSNForUnorderedMID(e.messageIdentifier);
        return 0;
      });
    } else {
      Tracked(*it->second, [&] {
        it->second->reassemblyQueue.ForwardTSNForOrderedMID(e.messageIdentifier);
        return 0;
      });
    }
  }
  return HandlePeerLastTSNAndAcknowledgement(false);
}

}  // namespace wd::sctp

namespace wd::sctp {

// ============================================================================================
// Association restart
// ============================================================================================

namespace {
constexpr std::size_t kRestartCookieHeader = 24;
constexpr std::size_t kRestartCookieMin = 24 + 16 + 32;
constexpr Duration kRestartCookieLifetime = std::chrono::seconds(60);

void Put32(Buffer& o, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
}  // namespace

bool AssociationCore::ValidRestartPacket(const Packet& p, const Chunk& c) const {
  auto t = ChunkTypeOf(c);
  if (t == ctInit || t == ctCookieEcho) return true;
  if (p.sourcePort != destinationPort_ || p.destinationPort != sourcePort_) return false;
  bool tBit = false;
  if (auto* a = std::get_if<ChunkAbort>(&c)) tBit = a->flags & 1;
  if (auto* sc = std::get_if<ChunkShutdownComplete>(&c)) tBit = sc->flags & 1;
  return p.verificationTag == (tBit ? peerVerificationTag_ : myVerificationTag_);
}

Result<std::vector<Packet>> AssociationCore::HandleRestartInit(MonoTime now, const Packet& p,
                                                               const ChunkInit& i) {
  if (p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_)
    return Fail(ErrHandleInitState);
  if (!restartCookieKey_) {
    std::array<std::uint8_t, 32> key;
    crypto::RandomBytes(key);
    restartCookieKey_ = key;
  }
  std::uint32_t newTag = 0;
  while (newTag == 0 || newTag == myVerificationTag_) newTag = crypto::RandomUint32();
  Buffer cookie;
  std::uint64_t issued = static_cast<std::uint64_t>(Ns(now));
  Put32(cookie, static_cast<std::uint32_t>(issued >> 32));
  Put32(cookie, static_cast<std::uint32_t>(issued));
  Put32(cookie, myVerificationTag_);
  Put32(cookie, peerVerificationTag_);
  Put32(cookie, newTag);
  Put32(cookie, myNextTSN_);
  ChunkInit body;
  static_cast<ChunkInitCommon&>(body) = i;
  body.unrecognizedParams.clear();
  Buffer initBytes;
  if (auto st = MarshalChunk(body, initBytes); !st) return Fail(st.error());
  cookie.insert(cookie.end(), initBytes.begin() + 4, initBytes.end());
  auto mac = crypto::HmacSha256(*restartCookieKey_, cookie);
  cookie.insert(cookie.end(), mac.begin(), mac.end());

  Packet r = NewPacket(i.initiateTag);
  ChunkInitAck ack;
  ack.initiateTag = newTag;
  ack.initialTSN = myNextTSN_;
  ack.numInboundStreams = std::min(myMaxNumInboundStreams_, i.numOutboundStreams);
  ack.numOutboundStreams = std::min(myMaxNumOutboundStreams_, i.numInboundStreams);
  ack.advertisedReceiverWindowCredit = maxReceiveBufferSize_;
  ack.params.push_back(ParamStateCookie{ByteView(cookie)});
  ack.params.push_back(ParamSupportedExtensions{SupportedExtensionsList()});
  r.chunks.push_back(std::move(ack));
  // Serialised at once (QueueControl), so the cookie's bytes may go afterwards.
  QueueControl(r);
  return std::vector<Packet>{};
}

std::vector<Packet> AssociationCore::HandleRestartCookieEcho(MonoTime now, const Packet& p,
                                                             const ChunkCookieEcho& c) {
  std::vector<Packet> out;
  ByteView ck = c.cookie;
  if (ck.size() < kRestartCookieMin || !restartCookieKey_) return out;
  if (state_ != AssociationState::Established && state_ != AssociationState::ShutdownAckSent &&
      state_ != AssociationState::ShutdownReceived)
    return out;
  auto mac = crypto::HmacSha256(*restartCookieKey_, ck.first(ck.size() - 32));
  if (!crypto::ConstantTimeEqual(mac, ck.last(32))) return out;
  const std::uint8_t* h = ck.data();
  std::int64_t issued = static_cast<std::int64_t>((std::uint64_t{Get32(h)} << 32) | Get32(h + 4));
  std::uint32_t localTieTag = Get32(h + 8), peerTieTag = Get32(h + 12), localTag = Get32(h + 16),
                localTSN = Get32(h + 20);
  ByteView initBody = ck.subspan(kRestartCookieHeader, ck.size() - kRestartCookieHeader - 32);
  Buffer chunkBytes = {ctInit, 0, 0, 0};
  chunkBytes.insert(chunkBytes.end(), initBody.begin(), initBody.end());
  std::size_t len = chunkBytes.size();
  chunkBytes[2] = static_cast<std::uint8_t>(len >> 8);
  chunkBytes[3] = static_cast<std::uint8_t>(len);
  while (chunkBytes.size() % 4) chunkBytes.push_back(0);
  auto decoded = UnmarshalChunk(chunkBytes);
  if (!decoded) return out;
  auto* init = std::get_if<ChunkInit>(&decoded->first);
  if (!init) return out;
  if (localTag != p.verificationTag) return out;
  if (p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_) return out;
  if (localTieTag != myVerificationTag_ || peerTieTag != peerVerificationTag_) return out;
  if (localTag == myVerificationTag_ || init->initiateTag == peerVerificationTag_) return out;

  Duration age(Ns(now) - issued);
  if (age < Duration::zero() || age > kRestartCookieLifetime) {
    std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(age - kRestartCookieLifetime).count();
    std::uint32_t staleness = static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, 0xFFFFFFFFll));
    Buffer body;
    Put32(body, staleness);
    Packet r = NewPacket(init->initiateTag);
    r.chunks.push_back(ChunkError{{ErrorCause::Make(staleCookieError, body)}});
    out.push_back(std::move(r));
    return out;
  }
  if (state_ == AssociationState::ShutdownAckSent) {
    RetransmitShutdownAck();
    Packet r = NewPacket(init->initiateTag);
    r.chunks.push_back(ChunkError{{ErrorCause::Make(cookieReceivedWhileShuttingDown, {})}});
    out.push_back(std::move(r));
    return out;
  }
  RestartAssociation(localTag, localTSN, *init, ck);
  Packet r = NewPacket(peerVerificationTag_);
  r.chunks.push_back(ChunkCookieAck{});
  out.push_back(std::move(r));
  return out;
}

void AssociationCore::RestartAssociation(std::uint32_t localTag, std::uint32_t localTSN,
                                         const ChunkInit& init, ByteView cookie) {
  bool peerIData = false;
  for (const auto& prm : init.params)
    if (auto* e = std::get_if<ParamSupportedExtensions>(&prm))
      for (auto t : e->chunkTypes)
        if (t == ctIData) peerIData = true;
  PendingQueue fresh(schedulerFactory_);
  (void)fresh.SetInterleaving(localInterleaving_ && peerIData);
  timers_[timerT2Shutdown].running = false;
  timers_[timerT3RTX].running = false;
  timers_[timerReconfig].running = false;
  ackDeadline_.reset();
  rackDeadline_.reset();
  ptoDeadline_.reset();
  ++restartGeneration_;
  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamState& s = *it->second;
    std::uint64_t held = s.reassemblyQueue.GetNumBytes();
    heldBytes_ = heldBytes_ >= held ? heldBytes_ - held : 0;
    s.reassemblyQueue.~ReassemblyQueue();
    new (&s.reassemblyQueue) ReassemblyQueue(s.streamIdentifier);
    s.sequenceNumber = 0;
    s.nextOrderedMID = s.nextUnorderedMID = 0;
    s.associationGeneration = restartGeneration_;
    s.bufferedAmount = 0;
    if (s.state != StreamStateKind::Open) {
      s.state = StreamStateKind::Closed;
      s.readErr = ErrEOF;
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  UnblockPendingWrites();
  rackHead_ = rackTail_ = nullptr;
  std::uint32_t offset = payloadQueue_.MaxTSNOffset();
  payloadQueue_ = ReceivePayloadQueue(offset);
  inflightQueue_ = PayloadQueue();
  pendingQueue_ = std::move(fresh);
  controlQueue_.clear();
  reconfigs_.clear();
  pendingResetStreams_.clear();
  reconfigRequests_.clear();
  recentResults_.clear();
  highestIncomingRSN_.reset();
  myVerificationTag_ = localTag;
  initialTSN_ = myNextTSN_ = myNextRSN_ = minTSN2MeasureRTT_ = localTSN;
  cumulativeTSNAckPoint_ = advancedPeerTSNAckPoint_ = localTSN - 1;
  myMaxNumInboundStreams_ = std::min(myMaxNumInboundStreams_, init.numOutboundStreams);
  myMaxNumOutboundStreams_ = std::min(myMaxNumOutboundStreams_, init.numInboundStreams);
  myCookie_.assign(cookie.begin(), cookie.end());
  willSendForwardTSN_ = willRetransmitFast_ = willRetransmitReconfig_ = false;
  willSendShutdownAck_ = willSendShutdownComplete_ = shutdownCompletePending_ = false;
  ackState_ = ackStateIdle;
  delayedAckTriggered_ = immediateAckTriggered_ = false;
  unackedDataPackets_ = 0;
  duplicateTSNs_.clear();
  sackQueue_.clear();
  SetPeerInit(init);
  rtoMgr_.Reset();
  srtt_ = 0;
  cwnd_ = InitialCwnd(mtu_);
  ssthresh_ = rwnd_;
  partialBytesAcked_ = 0;
  fastRecoverExitPoint_ = 0;
  inFastRecovery_ = false;
  rackReoWnd_ = rackMinRTT_ = Duration::zero();
  rackDeliveredNs_.reset();
  rackHighestDeliveredOrigTSN_ = 0;
  rackReorderingSeen_ = false;
  rackKeepInflatedRecoveries_ = 0;
  rackMinRTTWnd_ = WindowedMin(std::chrono::seconds(30));
  tlrActive_ = tlrFirstRTT_ = tlrHadAdditionalLoss_ = false;
  tlrEndTSN_ = 0;
  tlrGoodOps_ = 0;
  tlrStartTime_.reset();
  tlrBurstFirstRTTUnits_ = 16;
  tlrBurstLaterRTTUnits_ = 8;
  Establish("restart");
}

}  // namespace wd::sctp
