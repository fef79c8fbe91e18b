// The association core: stream reset requests both ways, partial reliability and both kinds of
// FORWARD-TSN.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_internal.h"
#include "sctp/core_stream.h"
#include "sctp/serial.h"

namespace wd::sctp {

using namespace core_detail;

// Handles the peer's stream reset requests and its answers to ours, abandons outgoing chunks under
// partial reliability, and sends and receives both FORWARD-TSN kinds. They share the cumulative
// TSN received (payloadQueue_), the open streams (streams_), the skips waiting for streams not yet
// created, and the reset bookkeeping both ways. An incoming request goes through
// HandleReconfigParam and is either performed at once by ResetStreamsIfAny or deferred, and
// PerformReadyResets performs the deferred ones once their data has arrived. On the sending side,
// CheckPartialReliabilityStatus marks chunks abandoned, AdvancePeerTSNAckPoint moves the ack point
// over them and flags a FORWARD-TSN, and CreateForwardTSN builds it.
std::vector<Packet> AssociationCore::HandleReconfig(MonoTime now, const ChunkReconfig& c,
                                                    Status& err) {
  log_->Tracef("[{}] handleReconfig", name_);
  std::vector<Packet> out;
  auto a = HandleReconfigParam(now, c.paramA, err);
  if (!err) return out;
  if (a) out.push_back(std::move(*a));
  // The optional second parameter is handled the same way; its answer follows the first's.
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
    // Classify sorts the request: a deferred one is tried again, one already answered or out of
    // sequence gets its result again, and only a new one goes on.
    auto d = incomingResets_.Classify(rsn);
    switch (d.verdict) {
      case IncomingResets::Verdict::kRetryDeferred:
        // Tried again on the stored request, so it is answered as performed if its data has now
        // arrived, else as in progress once more.
        return ResetStreamsIfAny(*incomingResets_.Deferred(rsn));
      case IncomingResets::Verdict::kAnswerAgain:
      case IncomingResets::Verdict::kBadSequence: return reply(d.result);
      case IncomingResets::Verdict::kNew: break;
    }
    // A request that must wait for data still missing is kept only while there is room; a
    // refused one is sent again by the peer, and must then be taken as new.
    if (Sna32GT(req->senderLastTSN, payloadQueue_.CumulativeTSN()) &&
        !incomingResets_.CanDefer()) {
      err = Fail(Error::Wrap(fmt::format("{}: {}", ErrTooManyReconfigRequests.Message(),
                                         incomingResets_.DeferredCount()),
                             ErrTooManyReconfigRequests));
      return std::nullopt;
    }
    // Recorded before ResetStreamsIfAny either performs it or answers it as in progress.
    incomingResets_.Take(*req);
    return ResetStreamsIfAny(*req);
  }
  if (auto* resp = std::get_if<ParamReconfigResponse>(&p)) {
    log_->Tracef("[{}] handleReconfigParam (ReconfigResponse)", name_);
    std::uint32_t rsn = resp->reconfigResponseSequenceNumber;
    // The peer is still waiting for data; the reconfig timer restarts from now only for a request
    // of ours actually in flight, so an unknown sequence number cannot keep it going.
    if (resp->result == kReconfigResultInProgress) {
      if (outgoingResets_.InFlight(rsn)) {
        timers_[kTimerReconfig].running = false;
        StartTimer(timers_[kTimerReconfig], now, rtoMgr_.GetRTO());
      }
      return std::nullopt;
    }
    // The streams whose reset the peer performed start their outgoing numbering over at zero; a
    // stream no longer present is skipped.
    auto r = outgoingResets_.OnResponse(rsn, resp->result);
    for (auto si : r.performed)
      if (auto s = streams_.find(si); s != streams_.end()) {
        s->second->sequenceNumber = 0;
        s->second->nextOrderedMID = 0;
        s->second->nextUnorderedMID = 0;
      }
    // With nothing in flight the timer stops, and requests still waiting are woken to be sent.
    if (!outgoingResets_.AnyInFlight()) {
      timers_[kTimerReconfig].running = false;
      if (outgoingResets_.AnyWaiting()) Awake();
    }
    return std::nullopt;
  }
  // Any other parameter type fails, with the type's name in the error.
  err = Fail(Error::Wrap(fmt::format("{}: {}", ErrParameterType.Message(),
                                     ParamTypeName(ParamTypeOf(p))),
                         ErrParameterType));
  return std::nullopt;
}

Packet AssociationCore::ResetStreamsIfAny(const ParamOutgoingResetRequest& r) {
  std::uint32_t result;
  std::uint32_t peerLast = payloadQueue_.CumulativeTSN();
  std::uint32_t rsn = r.reconfigRequestSequenceNumber;
  // Performed only once every TSN up to the sender's last has arrived: senderLastTSN 100 with a
  // cumulative TSN of 98 is answered in progress, with 100 or more performed.
  if (Sna32LTE(r.senderLastTSN, peerLast)) {
    log_->Debugf("[{}] resetStream(): senderLastTSN={} <= peerLastTSN={}", name_, r.senderLastTSN,
                 peerLast);
    for (auto si : r.streamIdentifiers) {
      // Skips remembered for a stream not yet created are dropped, so they cannot apply to a
      // stream of the same identifier after the reset.
      pendingSSNSkips_.erase(si);
      pendingMIDSkips_.erase(si);
      auto it = streams_.find(si);
      if (it == streams_.end()) continue;
      StreamPtr s = it->second;
      log_->Debugf("[{}] onInboundStreamReset: state={}", s->name, StreamStateName(s->state));
      s->readErr = ErrEOF;
      s->resetByPeer = true;
      Emit(CoreEvent::Kind::kStreamEnded, si, ErrEOF);
      // A stream we were closing as well is now fully closed.
      if (s->state == StreamStateKind::kClosing) {
        log_->Debugf("[{}] state change: closing => closed", s->name);
        s->state = StreamStateKind::kClosed;
      }
      // Nothing more will come for it: what can never be read gives its room back now, the
      // rest when read or when the stream's last handle goes.
      Tracked(*s, [&] {
        s->reassemblyQueue.DropUnreadable();
        return 0;
      });
      log_->Debugf("[{}] deleting stream {}", name_, si);
      // The local StreamPtr keeps the stream alive for the rest of this iteration, and other
      // handles may keep it longer.
      streams_.erase(it);
    }
    result = kReconfigResultSuccessPerformed;
    // The result is recorded for this sequence number, so the peer's repeat of the request is
    // answered again rather than performed twice.
    incomingResets_.Performed(rsn, result);
  } else {
    log_->Debugf("[{}] resetStream(): senderLastTSN={} > peerLastTSN={}", name_, r.senderLastTSN,
                 peerLast);
    // An in-progress answer is not recorded as performed; the request waits for its data.
    result = kReconfigResultInProgress;
  }
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(ChunkReconfig{ParamReconfigResponse{rsn, result}, std::nullopt});
  return p;
}

// Only the requests whose data has now all arrived are performed and answered, once each; one
// still waiting is answered when the peer sends it again (RFC 6525 section 5.2.2), not every
// time data arrives.
void AssociationCore::PerformReadyResets(std::vector<Packet>& out) {
  // Ready yields only the deferred requests whose senderLastTSN the cumulative TSN has now
  // reached.
  for (auto& r : incomingResets_.Ready(payloadQueue_.CumulativeTSN())) {
    Packet p = ResetStreamsIfAny(r);
    log_->Debugf("[{}] RESET RESPONSE: rsn={}", name_, r.reconfigRequestSequenceNumber);
    out.push_back(std::move(p));
  }
}

void AssociationCore::CheckPartialReliabilityStatus(MonoTime now, ChunkPayloadData& c) {
  // WebRTC DCEP payloads are never abandoned, nor is anything without partial reliability.
  if (!PartialReliabilityEnabled() || c.payloadType == kPayloadTypeWebRTCDCEP) return;
  // The chunk's weak link to its stream may have expired; the identifier is tried next, and if the
  // peer's reset removed the stream the chunk is left as it is.
  StreamPtr s = c.stream.lock();
  if (!s) {
    auto it = streams_.find(c.streamIdentifier);
    if (it == streams_.end()) {
      log_->Tracef("[{}] stream {} not found, remote reset", name_, c.streamIdentifier);
      return;
    }
    s = it->second;
  }
  if (s->reliabilityType == kReliabilityTypeRexmit) {
    // Abandoned once sent more times than allowed: with a value of 2, after the third send.
    if (c.nSent > s->reliabilityValue) {
      c.SetAbandoned(true);
      loss_.Forget(&c);
      log_->Tracef("[{}] marked as abandoned: tsn={} ppi={} (remix: {})", name_, c.tsn,
                   c.payloadType, c.nSent);
    }
  } else if (s->reliabilityType == kReliabilityTypeTimed) {
    // The lifetime runs from the first transmission, so a positive lifetime can expire.
    std::int64_t elapsed = (Ns(now) - c.firstSentNs) / 1000000;
    if (elapsed >= static_cast<std::int64_t>(s->reliabilityValue)) {
      c.SetAbandoned(true);
      loss_.Forget(&c);
      log_->Tracef("[{}] marked as abandoned: tsn={} ppi={} (timed: {})", name_, c.tsn,
                   c.payloadType, elapsed);
    }
  }
}

void AssociationCore::AdvancePeerTSNAckPoint(bool raise) {
  // Raising first keeps the advanced point from lagging behind chunks the peer has already
  // acknowledged.
  if (raise && Sna32LT(advancedPeerTSNAckPoint_, cumulativeTSNAckPoint_))
    advancedPeerTSNAckPoint_ = cumulativeTSNAckPoint_;
  while (true) {
    // Moves over abandoned chunks only while they are consecutive; the first missing or live chunk
    // stops it.
    ChunkPayloadData* c = inflightQueue_.Get(advancedPeerTSNAckPoint_ + 1);
    if (!c || !c->Abandoned()) break;
    ++advancedPeerTSNAckPoint_;
  }
  // A FORWARD-TSN is worth sending only when the point passes what the peer already acknowledged.
  if (Sna32GT(advancedPeerTSNAckPoint_, cumulativeTSNAckPoint_)) willSendForwardTSN_ = true;
}

// The FORWARD-TSN kind negotiated (I-FORWARD-TSN with interleaving), naming for each stream
// the last ordered message skipped (and, for I-FORWARD-TSN, the unordered ones too).
Chunk AssociationCore::CreateForwardTSN() const {
  bool mids = useIForwardTSN_;
  std::map<std::pair<bool, std::uint16_t>, std::uint32_t> last;
  // Walks the abandoned run, stopping at the first TSN no longer held in flight.
  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1; Sna32LTE(t, advancedPeerTSNAckPoint_); ++t) {
    ChunkPayloadData* c = inflightQueue_.Get(t);
    if (!c) break;
    // Plain FORWARD-TSN names no unordered messages, so they are left out.
    if (c->unordered && !mids) continue;
    auto key = std::make_pair(c->unordered, c->streamIdentifier);
    auto it = last.find(key);
    // Keeps the highest number per stream and ordering in serial order: SSNs 65535 then 0 leave 0.
    if (mids) {
      if (it == last.end() || Sna32LT(it->second, c->messageIdentifier))
        last[key] = c->messageIdentifier;
    } else if (it == last.end() ||
               Sna16LT(static_cast<std::uint16_t>(it->second), c->streamSequenceNumber)) {
      last[key] = c->streamSequenceNumber;
    }
  }
  if (mids) {
    ChunkIForwardTSN f;
    f.newCumulativeTSN = advancedPeerTSNAckPoint_;
    // The map orders the entries by the unordered flag, then by stream identifier.
    for (auto& [k, mid] : last) f.streams.push_back({k.second, k.first, mid});
    return f;
  }
  ChunkForwardTSN f;
  f.newCumulativeTSN = advancedPeerTSNAckPoint_;
  for (auto& [k, ssn] : last) f.streams.push_back({k.second, static_cast<std::uint16_t>(ssn)});
  return f;
}

// Both FORWARD-TSN kinds: the cumulative TSN moves over the abandoned chunks and each stream
// named skips the messages that will never come.
std::vector<Packet> AssociationCore::HandleForwardTSN(const Chunk& chunk) {
  std::vector<Packet> out;
  const auto* fwd = std::get_if<ChunkForwardTSN>(&chunk);
  const auto* ifwd = std::get_if<ChunkIForwardTSN>(&chunk);
  if (fwd) {
    if (log_->Enabled(Level::kTrace)) log_->Tracef("[{}] FwdTSN: {}", name_, fwd->String());
    // Plain FORWARD-TSN with interleaving is a protocol violation; when it is merely not
    // negotiated, the peer is told the chunk type is unrecognized.
    if (useInterleaving_) {
      AbortProtocolViolation("received FORWARD-TSN with interleaving enabled");
      return out;
    }
    if (!useForwardTSN_) {
      log_->Warnf("[{}] received FwdTSN but not enabled", name_);
      Packet r = NewPacket(peerVerificationTag_);
      r.chunks.push_back(ChunkError{{ErrorCause{kCauseUnrecognizedChunkType, {}, nullptr}}});
      out.push_back(std::move(r));
      return out;
    }
  } else {
    if (log_->Enabled(Level::kTrace)) log_->Tracef("[{}] I-FwdTSN: {}", name_, ifwd->String());
    if (!useIForwardTSN_) {
      AbortProtocolViolation("received I-FORWARD-TSN without support");
      return out;
    }
  }
  std::uint32_t newCum = fwd ? fwd->newCumulativeTSN : ifwd->newCumulativeTSN;
  if (Sna32LTE(newCum, payloadQueue_.CumulativeTSN())) {
    // Our SACK was lost: the peer should hear of our cumulative TSN again at once.
    log_->Tracef("[{}] sending ack on {}", name_, fwd ? "Forward TSN" : "I-Forward TSN");
    ack_.RequestImmediate();
    Awake();
    return out;
  }
  // A moved cumulative TSN can make deferred reset requests ready, hence the dirty flag.
  payloadQueue_.AdvanceCumulativeTSN(newCum);
  deferredResetsDirty_ = true;
  // Each skip goes through Tracked for the queue's charge, and may make held messages readable.
  auto skip = [&](StreamState& s, auto step) {
    Tracked(s, [&] {
      step(s.reassemblyQueue);
      return 0;
    });
    NoteReadable(s);
  };
  if (fwd) {
    for (auto e : fwd->streams) {
      auto it = streams_.find(e.identifier);
      // For a stream not yet created, the highest SSN to skip is kept for when it appears; a
      // later, higher one replaces it.
      if (it == streams_.end()) {
        auto [k, fresh] = pendingSSNSkips_.try_emplace(e.identifier, e.sequence);
        if (!fresh && Sna16LT(k->second, e.sequence)) k->second = e.sequence;
      } else if (!it->second->unordered) {
        skip(*it->second, [&](ReassemblyQueue& q) { q.ForwardTSNForOrdered(e.sequence); });
      }
    }
    // As plain FORWARD-TSN names no unordered messages, every unordered stream drops what lies at
    // or below the new cumulative TSN.
    for (auto& [si, s] : streams_)
      if (s->unordered)
        skip(*s, [&](ReassemblyQueue& q) { q.ForwardTSNForUnordered(newCum); });
  } else {
    for (auto e : ifwd->streams) {
      auto it = streams_.find(e.identifier);
      if (it == streams_.end()) {
        // Unordered skips for streams not yet created are not kept.
        if (!e.unordered) {
          auto [k, fresh] = pendingMIDSkips_.try_emplace(e.identifier, e.messageIdentifier);
          if (!fresh && Sna32LT(k->second, e.messageIdentifier)) k->second = e.messageIdentifier;
        }
      } else if (e.unordered) {
        skip(*it->second,
             [&](ReassemblyQueue& q) { q.ForwardTSNForUnorderedMID(e.messageIdentifier); });
      } else {
        skip(*it->second,
             [&](ReassemblyQueue& q) { q.ForwardTSNForOrderedMID(e.messageIdentifier); });
      }
    }
  }
  // Pops the TSNs now contiguous above the new cumulative TSN; a SACK is sent at once only if
  // holes remain.
  AdvanceReceivedTSN(false);
  return out;
}

}  // namespace wd::sctp
