// The association core: state changes and the four-way handshake (INIT, INIT-ACK, COOKIE-ECHO,
// COOKIE-ACK) with the negotiation of extensions.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_internal.h"
#include "sctp/serial.h"

namespace wd::sctp {

using namespace core_detail;

// Returns early when the state is unchanged, so only real transitions are logged.
void AssociationCore::SetState(AssociationState s) {
  if (s == state_) return;
  log_->Debugf("[{}] state change: '{}' => '{}'", name_, AssociationStateName(state_),
               AssociationStateName(s));
  state_ = s;
}

// RECONFIG and FORWARD-TSN are always offered; I-DATA and I-FORWARD-TSN are offered only when
// local interleaving is on. Both INIT and INIT-ACK use this list, so a side advertises the same
// extensions whichever role it plays.
std::vector<std::uint8_t> AssociationCore::SupportedExtensionsList() const {
  std::vector<std::uint8_t> l = {kChunkReconfig, kChunkForwardTSN};
  if (localInterleaving_) {
    l.push_back(kChunkIData);
    l.push_back(kChunkIForwardTSN);
  }
  return l;
}

// Advertises the whole receive buffer as credit and myNextTSN_ as the first TSN. StartClient keeps
// the result in storedInit_, which SendInit requires and which Establish and HandleInitAck clear.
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

// A packet that fails to serialize is dropped with only a warning. The checksum is left out only
// if the peer accepted zero checksums, the packet carries the peer's tag, and it holds no INIT or
// COOKIE-ECHO. For example, a COOKIE-ACK to a peer that offered the DTLS method goes without one,
// while a COOKIE-ECHO to the same peer gets one.
void AssociationCore::QueueControl(const Packet& p) {
  OutPacket o;
  if (auto s = MarshalPacketInto(p, false, o.bytes); !s) {
    log_->Warnf("[{}] failed to serialize a control packet", name_);
    return;
  }
  bool mandatory = false;
  for (const auto& c : p.chunks) {
    auto t = ChunkTypeOf(c);
    if (t == kChunkInit || t == kChunkCookieEcho) mandatory = true;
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
  // The peer's tag is not known yet, so the INIT goes out with tag 0.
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

// Order matters here: the INIT is stored before SendInit reads it, and then COOKIE-WAIT is entered
// and T1-init is armed with the current RTO. A failed send is only logged, so the state and the
// timer are set either way.
void AssociationCore::StartClient(MonoTime now) {
  storedInit_ = BuildInit();
  if (auto s = SendInit(); !s) log_->Errorf("[{}] failed to send init: {}", name_, s.error());
  SetState(AssociationState::kCookieWait);
  StartTimer(timers_[kTimerT1Init], now, rtoMgr_.GetRTO());
}

// The payload queue starts one below the peer's initial TSN, so its first chunk is the next in
// order. For example, initialTSN 1000 gives 999, and 0 wraps to 0xFFFFFFFF. The extension flags
// are cleared before the scan, so a later INIT without extensions turns them off. Zero checksum is
// used only for the DTLS detection method.
void AssociationCore::SetPeerInit(const ChunkInitCommon& i) {
  peerVerificationTag_ = i.initiateTag;
  payloadQueue_.Init(i.initialTSN - 1);
  rwnd_ = i.advertisedReceiverWindowCredit;
  log_->Debugf("[{}] initial rwnd={}", name_, rwnd_);
  peerForwardTSN_ = peerInterleaving_ = peerIForwardTSN_ = false;
  for (const auto& p : i.params)
    if (auto* e = std::get_if<ParamSupportedExtensions>(&p))
      for (auto t : e->chunkTypes) {
        if (t == kChunkForwardTSN) peerForwardTSN_ = true;
        if (t == kChunkIData) peerInterleaving_ = true;
        if (t == kChunkIForwardTSN) peerIForwardTSN_ = true;
      }
  auto* z = FindParam<ParamZeroChecksumAcceptable>(i.params, true);
  sendZeroChecksum_ = z && z->edmid == kDtlsErrorDetectionMethod;
}

// Interleaving needs both sides. I-FORWARD-TSN can only go with it and plain FORWARD-TSN only
// without it. For example, with local interleaving off and a peer offering I-DATA and FORWARD-TSN,
// this gives plain DATA with FORWARD-TSN. The payload size is recomputed because it depends on the
// mode.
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

// Stops both T1 timers and drops the stored INIT and COOKIE-ECHO before fixing the extensions and
// the state. The handshake-done event fires only while handshakeResult_ is still unset, so a
// second Establish emits nothing.
void AssociationCore::Establish(const char* stage) {
  timers_[kTimerT1Init].running = false;
  timers_[kTimerT1Cookie].running = false;
  storedInit_.reset();
  storedCookieEcho_.reset();
  UpdateInterleavingState();
  LogNegotiatedExtensions(stage);
  SetState(AssociationState::kEstablished);
  if (!handshakeResult_) {
    handshakeResult_ = std::optional<Error>();
    Emit(CoreEvent::Kind::kHandshakeDone);
  }
}

// The reply is returned to the caller rather than queued here. In the pre-established states, each
// stream count is cut to the smaller of ours and the peer's opposite count; for example, 1024
// outbound against a peer's 16 inbound gives 16. Ports are taken mirrored from the packet.
Result<std::vector<Packet>> AssociationCore::HandleInit(MonoTime now, const Packet& p,
                                                        const ChunkInit& i) {
  log_->Debugf("[{}] chunkInit received in state '{}'", name_, AssociationStateName(state_));
  std::vector<Packet> out;
  switch (state_) {
    case AssociationState::kClosed:
    case AssociationState::kCookieWait:
    case AssociationState::kCookieEchoed: {
      myMaxNumOutboundStreams_ = std::min(myMaxNumOutboundStreams_, i.numInboundStreams);
      myMaxNumInboundStreams_ = std::min(myMaxNumInboundStreams_, i.numOutboundStreams);
      sourcePort_ = p.destinationPort;
      destinationPort_ = p.sourcePort;
      SetPeerInit(i);
      cc_.SetInitialThreshold(rwnd_);
      UpdateInterleavingState();
      LogNegotiatedExtensions("init");
      // The cookie is made once, from 32 random bytes, and reused for every later INIT. A
      // COOKIE-ECHO therefore matches whichever INIT-ACK it answers.
      if (myCookie_.empty()) {
        myCookie_.resize(32);
        random_->Fill(myCookie_);
      }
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
    case AssociationState::kEstablished:
      // Same ports and the same initiate tag mean a duplicate. Anything else is treated as a
      // restart.
      if (p.destinationPort == sourcePort_ && p.sourcePort == destinationPort_ &&
          i.initiateTag == peerVerificationTag_) {
        log_->Debugf("[{}] ignoring duplicate INIT for established association", name_);
      } else {
        return HandleRestartInit(now, p, i);
      }
      break;
    case AssociationState::kShutdownAckSent:
      if (p.destinationPort == sourcePort_ && p.sourcePort == destinationPort_)
        RetransmitShutdownAck();
      break;
    case AssociationState::kShutdownReceived: return HandleRestartInit(now, p, i);
  }
  return out;
}

Result<std::vector<Packet>> AssociationCore::HandleInitAck(MonoTime now, const Packet& p,
                                                           const ChunkInitAck& i) {
  log_->Debugf("[{}] chunkInitAck received in state '{}'", name_, AssociationStateName(state_));
  // INIT-ACK counts only in COOKIE-WAIT. Elsewhere it yields an empty reply, not an error.
  if (state_ != AssociationState::kCookieWait) return std::vector<Packet>{};
  myMaxNumOutboundStreams_ = std::min(myMaxNumOutboundStreams_, i.numInboundStreams);
  myMaxNumInboundStreams_ = std::min(myMaxNumInboundStreams_, i.numOutboundStreams);
  if (p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_) {
    log_->Warnf("[{}] handleInitAck: port mismatch", name_);
    return std::vector<Packet>{};
  }
  auto* cookie = FindParam<ParamStateCookie>(i.params, true);
  // Without a state cookie the handshake cannot go on, so this fails before any peer parameters
  // are taken.
  if (!cookie) return Fail(ErrInitAckNoCookie);
  SetPeerInit(i);
  cc_.SetInitialThreshold(rwnd_);
  log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (INI)", name_, cc_.Cwnd(),
               cc_.Ssthresh(), inflightQueue_.GetNumBytes());
  timers_[kTimerT1Init].running = false;
  storedInit_.reset();
  log_->Debugf("[{}] sendZeroChecksum={} (on initAck)", name_, sendZeroChecksum_);
  UpdateInterleavingState();
  LogNegotiatedExtensions("initAck");
  // The cookie is copied into an owned Buffer, and SendCookieEcho builds the COOKIE-ECHO from this
  // copy.
  storedCookieEcho_ = Buffer(cookie->cookie.begin(), cookie->cookie.end());
  if (auto s = SendCookieEcho(); !s) log_->Errorf("[{}] failed to send cookie echo: {}", name_, s.error());
  StartTimer(timers_[kTimerT1Cookie], now, rtoMgr_.GetRTO());
  SetState(AssociationState::kCookieEchoed);
  return std::vector<Packet>{};
}

// Nothing is answered while an ABORT is pending. The cookie counts as ours only if it is
// byte-for-byte equal to myCookie_; any other cookie goes to the restart path. After a restart, a
// matching cookie also needs a non-closed state, our tag and matching ports.
std::vector<Packet> AssociationCore::HandleCookieEcho(MonoTime now, const Packet& p,
                                                      const ChunkCookieEcho& c) {
  std::vector<Packet> out;
  if (willSendAbort_) return out;
  log_->Debugf("[{}] COOKIE-ECHO received in state '{}'", name_, AssociationStateName(state_));
  bool ours = !myCookie_.empty() && c.cookie.size() == myCookie_.size() &&
              std::equal(c.cookie.begin(), c.cookie.end(), myCookie_.begin());
  if (!ours) return HandleRestartCookieEcho(now, p, c);
  if (restartGeneration_ != 0 &&
      (state_ == AssociationState::kClosed || p.verificationTag != myVerificationTag_ ||
       p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_))
    return out;
  switch (state_) {
    case AssociationState::kClosed:
    case AssociationState::kCookieWait:
    case AssociationState::kCookieEchoed:
      Establish("cookieEcho");
      [[fallthrough]];
    // In ESTABLISHED, an echoed cookie that matches again gets another COOKIE-ACK without changing
    // state. The other states answer nothing.
    case AssociationState::kEstablished: {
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
  // Only COOKIE-ECHOED completes on a COOKIE-ACK. Duplicates arriving later are ignored.
  if (state_ != AssociationState::kCookieEchoed) return;
  Establish("cookieAck");
}

}  // namespace wd::sctp
