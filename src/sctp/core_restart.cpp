// The association core: restart by a peer that lost its state (RFC 9260 sections 5.2.2 and
// 5.2.4 case A), through a signed cookie.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_stream.h"
#include "sctp/core_internal.h"
#include "sctp/serial.h"

namespace wd::sctp {

using namespace core_detail;

// Lets a peer that has lost its state re-establish the association through a signed cookie,
// without tearing down the local association object. ValidRestartPacket decides which packets are
// examined at all. HandleRestartInit answers an INIT that arrives on a live association with an
// INIT ACK. That INIT ACK carries a cookie sealed under a lazily created random key, holding the
// current tags as tie tags, a fresh local tag and the next TSN. HandleRestartCookieEcho opens the
// cookie, checks its tags, ports and age, then either answers with an ERROR or calls
// RestartAssociation. RestartAssociation resets per-association send, receive, timer and stream
// state to the cookie's tag and TSN and establishes again. A cookie echo can only succeed after
// HandleRestartInit has created the key.
bool AssociationCore::ValidRestartPacket(const Packet& p, const Chunk& c) const {
  auto t = ChunkTypeOf(c);
  // INIT and COOKIE ECHO skip the tag check here; the COOKIE ECHO's tag is checked against the
  // cookie's new tag in HandleRestartCookieEcho.
  if (t == kChunkInit || t == kChunkCookieEcho) return true;
  if (p.sourcePort != destinationPort_ || p.destinationPort != sourcePort_) return false;
  bool tBit = false;
  // The T bit (flag bit 0) of ABORT or SHUTDOWN COMPLETE marks a reflected tag, so such a packet
  // must carry the peer's tag instead of ours.
  if (auto* a = std::get_if<ChunkAbort>(&c)) tBit = a->flags & 1;
  if (auto* sc = std::get_if<ChunkShutdownComplete>(&c)) tBit = sc->flags & 1;
  return p.verificationTag == (tBit ? peerVerificationTag_ : myVerificationTag_);
}

namespace {
// A cookie older than this, or dated after now, gets a Stale Cookie error instead of a restart.
constexpr Duration kRestartCookieLifetime = std::chrono::seconds(60);
// Appends v big-endian: 0x01020304 becomes the bytes 01 02 03 04.
void Put32(Buffer& o, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

Result<std::vector<Packet>> AssociationCore::HandleRestartInit(MonoTime now, const Packet& p,
                                                               const ChunkInit& i) {
  if (p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_)
    return Fail(ErrHandleInitState);
  // The key is made once, on the first restart INIT, and kept. Until it exists
  // HandleRestartCookieEcho drops every echo.
  if (!restartCookieKey_) {
    RestartCookieKey key;
    random_->Fill(key);
    restartCookieKey_ = key;
  }
  std::uint32_t newTag = 0;
  while (newTag == 0 || newTag == myVerificationTag_) newTag = random_->Uint32();
  // The current tags become tie tags, so HandleRestartCookieEcho can tell the cookie still belongs
  // to this incarnation. The next TSN becomes the new initial TSN.
  RestartCookieFields f{Ns(now), myVerificationTag_, peerVerificationTag_, newTag, myNextTSN_};
  auto sealed = SealRestartCookie(*restartCookieKey_, f, i);
  if (!sealed) return Fail(sealed.error());
  Buffer& cookie = *sealed;

  // Addressed with the INIT's initiate tag, the only tag of the restarted peer known so far.
  Packet r = NewPacket(i.initiateTag);
  ChunkInitAck ack;
  ack.initiateTag = newTag;
  ack.initialTSN = myNextTSN_;
  // Each direction is capped by the other side's count: if we allow 1024 inbound and the peer
  // offers 10 outbound, the ack says 10.
  ack.numInboundStreams = std::min(myMaxNumInboundStreams_, i.numOutboundStreams);
  ack.numOutboundStreams = std::min(myMaxNumOutboundStreams_, i.numInboundStreams);
  ack.advertisedReceiverWindowCredit = maxReceiveBufferSize_;
  ack.params.push_back(ParamStateCookie{ByteView(cookie)});
  ack.params.push_back(ParamSupportedExtensions{SupportedExtensionsList()});
  r.chunks.push_back(std::move(ack));
  // Serialised at once (QueueControl), so the cookie's bytes may go afterwards.
  QueueControl(r);
  // The INIT ACK leaves through the control queue, so nothing is returned for the caller to send.
  return std::vector<Packet>{};
}

std::vector<Packet> AssociationCore::HandleRestartCookieEcho(MonoTime now, const Packet& p,
                                                             const ChunkCookieEcho& c) {
  std::vector<Packet> out;
  ByteView ck = c.cookie;
  if (!restartCookieKey_) return out;
  // Only an association that is up or shutting down can be restarted this way. Echoes in any other
  // state are dropped silently.
  if (state_ != AssociationState::kEstablished && state_ != AssociationState::kShutdownAckSent &&
      state_ != AssociationState::kShutdownReceived)
    return out;
  auto opened = OpenRestartCookie(*restartCookieKey_, ck);
  if (!opened) return out;
  const RestartCookieFields& f = opened->fields;
  const ChunkInit* init = &opened->init;
  // The packet must carry the new local tag the cookie promised.
  if (f.localTag != p.verificationTag) return out;
  if (p.destinationPort != sourcePort_ || p.sourcePort != destinationPort_) return out;
  // The tie tags must still match the live tags. RestartAssociation replaces myVerificationTag_,
  // so a cookie issued before an earlier restart fails here.
  if (f.localTieTag != myVerificationTag_ || f.peerTieTag != peerVerificationTag_) return out;
  // Both tags must differ from the live ones, otherwise this is not a restart.
  if (f.localTag == myVerificationTag_ || init->initiateTag == peerVerificationTag_) return out;

  Duration age(Ns(now) - f.issuedNs);
  if (age < Duration::zero() || age > kRestartCookieLifetime) {
    // The staleness is the microseconds beyond the lifetime, clamped to 32 bits. An age of 61.5 s
    // gives 1500000; a negative age gives a negative value, clamped to 0.
    std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(age - kRestartCookieLifetime).count();
    std::uint32_t staleness = static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, 0xFFFFFFFFll));
    Buffer body;
    Put32(body, staleness);
    Packet r = NewPacket(init->initiateTag);
    r.chunks.push_back(ChunkError{{ErrorCause::Make(kCauseStaleCookieError, body)}});
    out.push_back(std::move(r));
    return out;
  }
  // After our SHUTDOWN ACK no restart happens. The SHUTDOWN ACK is resent and the peer is told
  // with an error cause.
  if (state_ == AssociationState::kShutdownAckSent) {
    RetransmitShutdownAck();
    Packet r = NewPacket(init->initiateTag);
    r.chunks.push_back(ChunkError{{ErrorCause::Make(kCauseCookieReceivedWhileShuttingDown, {})}});
    out.push_back(std::move(r));
    return out;
  }
  // The COOKIE ACK is built after the restart, so it carries the peer tag as RestartAssociation
  // left it.
  RestartAssociation(f.localTag, f.localTSN, *init, ck);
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
        if (t == kChunkIData) peerIData = true;
  // The new pending queue interleaves only if both we and the peer's INIT advertise I-DATA. The
  // result of SetInterleaving is ignored.
  PendingQueue fresh(schedulerFactory_);
  (void)fresh.SetInterleaving(localInterleaving_ && peerIData);
  timers_[kTimerT2Shutdown].running = false;
  timers_[kTimerT3Rtx].running = false;
  timers_[kTimerReconfig].running = false;
  ack_.Reset();
  loss_.Reset();
  // The generation bump makes CanSubmit reject messages prepared before the restart, and makes
  // RollbackWrite leave the reset counters alone.
  ++restartGeneration_;
  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamState& s = *it->second;
    // The bytes the old reassembly queue held are taken off heldBytes_, floored at zero.
    std::uint64_t held = s.reassemblyQueue.Charge();
    heldBytes_ = heldBytes_ >= held ? heldBytes_ - held : 0;
    // The reassembly queue is destroyed and rebuilt in place, which drops every fragment it held.
    s.reassemblyQueue.~ReassemblyQueue();
    new (&s.reassemblyQueue) ReassemblyQueue(s.streamIdentifier);
    s.sequenceNumber = 0;
    s.nextOrderedMID = s.nextUnorderedMID = 0;
    s.associationGeneration = restartGeneration_;
    s.bufferedAmount = 0;
    // Streams that are closing or closed are ended with EOF and removed. Open streams stay, with
    // their counters zeroed.
    if (s.state != StreamStateKind::kOpen) {
      s.state = StreamStateKind::kClosed;
      s.readErr = ErrEOF;
      Emit(CoreEvent::Kind::kStreamEnded, s.streamIdentifier, ErrEOF);
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  ReleaseWriters();
  std::uint32_t offset = payloadQueue_.MaxTSNOffset();
  payloadQueue_ = ReceivePayloadQueue(offset);
  inflightQueue_ = PayloadQueue();
  pendingQueue_ = std::move(fresh);
  controlQueue_.clear();
  outgoingResets_.Reset(localTSN);
  incomingResets_.Reset();
  myVerificationTag_ = localTag;
  initialTSN_ = myNextTSN_ = minTSN2MeasureRTT_ = localTSN;
  // The ack point sits one before the first TSN: a localTSN of 1000 gives 999, and a localTSN of 0
  // wraps to 0xFFFFFFFF.
  cumulativeTSNAckPoint_ = advancedPeerTSNAckPoint_ = localTSN - 1;
  // The limits only shrink, never grow back, over successive restarts.
  myMaxNumInboundStreams_ = std::min(myMaxNumInboundStreams_, init.numOutboundStreams);
  myMaxNumOutboundStreams_ = std::min(myMaxNumOutboundStreams_, init.numInboundStreams);
  myCookie_.assign(cookie.begin(), cookie.end());
  willSendForwardTSN_ = willRetransmitFast_ = willRetransmitReconfig_ = false;
  willSendShutdownAck_ = willSendShutdownComplete_ = shutdownCompletePending_ = false;
  sackQueue_.clear();
  SetPeerInit(init);
  rtoMgr_.Reset();
  srtt_ = 0;
  cc_.Reset(mtu_);
  // This runs after SetPeerInit, so the threshold uses rwnd_ as that call leaves it.
  cc_.SetInitialThreshold(rwnd_);
  tlr_.Reset();
  // Establishing comes last, once every queue, timer and counter already reflects the new
  // incarnation.
  Establish("restart");
}

}  // namespace wd::sctp
