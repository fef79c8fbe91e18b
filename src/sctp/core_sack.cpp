// The association core: SACKs of our data (in-flight queue, RTT samples, congestion window,
// fast retransmission) and what the loss detection and probe time-out do with them.
#include "sctp/core.h"

#include <algorithm>

#include <fmt/format.h>

#include "sctp/core_internal.h"
#include "sctp/core_stream.h"
#include "sctp/serial.h"

namespace wd::sctp {

using namespace core_detail;

// Applies a peer's SACK to the data we have sent, and reacts to probe timer expiry. HandleSack
// runs a fixed sequence. First, ProcessAcknowledgement validates the cumulative ack and gap
// blocks, pops or marks chunks in inflightQueue_, credits streams and takes RTT samples through
// ProcessSelectiveAck. Next, rwnd_ is recomputed and FinishAcknowledgement counts misses for fast
// retransmission and advances the partial-reliability point. Then PostprocessSack restarts T3 or
// moves shutdown on, and AfterAcknowledgement feeds loss detection and tail loss recovery. An
// AckResult carries one SACK's findings between these steps: bytes per stream, the highest TSN
// newly acknowledged and the newest delivered chunk. OnProbeTimeout picks new data, a
// retransmission probe or a heartbeat when the probe timer fires.
Status AssociationCore::HandleSack(MonoTime now, const ChunkSelectiveAck& s) {
  log_->Tracef("[{}] SACK: cumTSN={} a_rwnd={}", name_, s.cumulativeTSNAck,
               s.advertisedReceiverWindowCredit);
  // SACKs in other states are ignored without error.
  if (state_ != AssociationState::kEstablished && state_ != AssociationState::kShutdownReceived)
    return Ok();
  ++stats_.nSACKsReceived;
  auto r = ProcessAcknowledgement(now, s);
  if (!r) return Fail(r.error());
  // A cumulative ack older than our ack point leaves processed false, and the SACK has no further
  // effect.
  if (!r->processed) return Ok();
  std::size_t inflight = inflightQueue_.GetNumBytes();
  // The window is the peer's a_rwnd minus what is still in flight after this SACK. An a_rwnd of
  // 10000 with 3000 in flight gives 7000; more in flight than a_rwnd gives 0.
  rwnd_ = s.advertisedReceiverWindowCredit > inflight
              ? static_cast<std::uint32_t>(s.advertisedReceiverWindowCredit - inflight)
              : 0;
  if (auto st = FinishAcknowledgement(now, s, *r); !st) return st;
  PostprocessSack(now, r->cumTSNAckPointAdvanced);
  AfterAcknowledgement(now, *r, s);
  return Ok();
}

Result<AssociationCore::AckResult> AssociationCore::ProcessAcknowledgement(
    MonoTime now, const ChunkSelectiveAck& s) {
  AckResult r;
  // Taken before any chunk is removed; congestion window growth needs the flight size as it was.
  r.outstandingBefore = inflightQueue_.GetNumBytes();
  if (Sna32LT(s.cumulativeTSNAck, cumulativeTSNAckPoint_)) {
    log_->Debugf("[{}] SACK Cumulative ACK {} is older than ACK point {}", name_,
                 s.cumulativeTSNAck, cumulativeTSNAckPoint_);
    return r;
  }
  if (auto st = ProcessSelectiveAck(now, s, r); !st) return Fail(st.error());
  std::size_t total = 0;
  // Only bytes newly acknowledged by this SACK, from both the cumulative range and the gap blocks,
  // are summed here.
  for (auto& [st, n] : r.bytesAckedPerStream) total += n;
  if (Sna32GT(s.cumulativeTSNAck, cumulativeTSNAckPoint_)) {
    log_->Tracef("[{}] SACK: cumTSN advanced: {} -> {}", name_, cumulativeTSNAckPoint_,
                 s.cumulativeTSNAck);
    cumulativeTSNAckPoint_ = s.cumulativeTSNAck;
    // The ack point is updated first; the call then looks at what remains in flight after the
    // pops.
    OnCumulativeTSNAckPointAdvanced(now, total, r.outstandingBefore);
    r.cumTSNAckPointAdvanced = true;
  }
  // onBufferReleased: the stream's unacknowledged byte count drops and writers waiting for
  // buffer space are woken by the driver (it watches bufferReleasedEvents).
  for (auto& [st, n] : r.bytesAckedPerStream) {
    // The count is floored at zero rather than wrapping if more is credited than was recorded.
    st->bufferedAmount = st->bufferedAmount >= n ? st->bufferedAmount - n : 0;
    Emit(CoreEvent::Kind::kBufferReleased, st->streamIdentifier);
  }
  r.processed = true;
  return r;
}

void AssociationCore::CreditStream(AckResult& r, ChunkPayloadData& c, std::size_t n) {
  // An expired weak reference falls back to the stream now registered under the identifier. With
  // neither, the bytes are credited nowhere.
  StreamPtr st = c.stream.lock();
  if (!st) {
    auto it = streams_.find(c.streamIdentifier);
    if (it != streams_.end()) st = it->second;
  }
  if (!st) return;
  r.bytesAckedPerStream[st.get()] += n;
  // streamsHeld keeps each credited stream alive, so the raw pointer keys of bytesAckedPerStream
  // stay valid while the AckResult lives.
  r.streamsHeld.push_back(std::move(st));
}

void AssociationCore::NoteDelivered(AckResult& r, const ChunkPayloadData& c) {
  // Keeps the acknowledged chunk sent most recently, by sinceNs, for loss detection. On equal
  // times the first one seen stays.
  if (!r.deliveredFound || c.sinceNs > r.newestDeliveredSendNs) {
    if (r.deliveredFound && c.sinceNs <= r.newestDeliveredSendNs) return;
    r.newestDeliveredSendNs = c.sinceNs;
    r.newestDeliveredOrigTSN = c.tsn;
    r.deliveredFound = true;
  }
}

Status AssociationCore::ProcessSelectiveAck(MonoTime now, const ChunkSelectiveAck& s,
                                            AckResult& r) {
  // T3 stops if the earliest outstanding chunk is covered by the cumulative ack or by any gap
  // block.
  ChunkPayloadData* earliest = inflightQueue_.EarliestOutstanding();
  bool stopT3 = earliest && Sna32LTE(earliest->tsn, s.cumulativeTSNAck);
  if (Sna32GT(s.cumulativeTSNAck, cumulativeTSNAckPoint_)) {
    // Every check runs before the first pop, so a malformed SACK fails with the queue untouched.
    std::uint32_t first = cumulativeTSNAckPoint_ + 1;
    if (!inflightQueue_.Get(first))
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrInflightQueueTSNPop.Message(), first),
                              ErrInflightQueueTSNPop));
    if (!inflightQueue_.Get(s.cumulativeTSNAck))
      return Fail(Error::Wrap(
          fmt::format("{}: {}", ErrInflightQueueTSNPop.Message(), s.cumulativeTSNAck),
          ErrInflightQueueTSNPop));
  }
  const GapAckBlock* prev = nullptr;
  for (const auto& g : s.gapAckBlocks) {
    // Gap offsets count from the cumulative ack, so a start of 0 would name an already
    // acknowledged TSN.
    if (g.start == 0)
      return Fail(Error::Wrap(
          fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), s.cumulativeTSNAck),
          ErrTSNRequestNotExist));
    if (g.end < g.start)
      return Fail(Error::Wrap(fmt::format("{}: invalid Gap Ack Block {}-{}",
                                          ErrTSNRequestNotExist.Message(), g.start, g.end),
                              ErrTSNRequestNotExist));
    // Blocks that overlap or go backwards would be walked again and again: a SACK of a few
    // KB could cost milliseconds over a large flight.
    if (prev && g.start <= prev->end)
      return Fail(Error::Wrap(fmt::format("{}: {}-{} after {}-{}",
                                          ErrGapAckBlocksOutOfOrder.Message(), g.start, g.end,
                                          prev->start, prev->end),
                              ErrGapAckBlocksOutOfOrder));
    prev = &g;
    if (earliest) {
      // With a cumulative ack of 100 and an earliest TSN of 103, off is 3, inside a block 2-4. An
      // earliest TSN at or below the ack wraps to a huge offset and matches no block.
      std::uint32_t off = earliest->tsn - s.cumulativeTSNAck;
      if (off >= g.start && off <= g.end) stopT3 = true;
    }
    // Only the two ends of each block are checked for presence, not every TSN between them.
    for (std::uint32_t t : {s.cumulativeTSNAck + g.start, s.cumulativeTSNAck + g.end})
      if (!inflightQueue_.Get(t))
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), t),
                                ErrTSNRequestNotExist));
  }
  if (stopT3) timers_[kTimerT3Rtx].running = false;

  // With an ack point of 99 and a cumulative ack of 102, TSNs 100, 101 and 102 are popped.
  for (std::uint32_t t = cumulativeTSNAckPoint_ + 1; Sna32LTE(t, s.cumulativeTSNAck); ++t) {
    ChunkRef c = inflightQueue_.Pop(t);
    if (!c)
      return Fail(Error::Wrap(fmt::format("{}: {}", ErrInflightQueueTSNPop.Message(), t),
                              ErrInflightQueueTSNPop));
    loss_.Forget(c.get());
    // A chunk already gap-acked by an earlier SACK was credited and sampled then, so it is only
    // removed now.
    if (!c->acked) {
      CreditStream(r, *c, c->userData.size());
      MeasureRTT(now, *c, c->retransmit);
      NoteDelivered(r, *c);
    }
    // Congestion control sees every cumulatively acknowledged TSN, and this is where fast recovery
    // can end.
    if (cc_.OnChunkAcknowledged(t)) log_->Debugf("[{}] exit fast-recovery", name_);
  }
  // htna starts at the cumulative ack and rises to the highest TSN any gap block covers.
  r.htna = s.cumulativeTSNAck;
  for (auto g : s.gapAckBlocks) {
    for (std::uint32_t j = g.start; j <= g.end; ++j) {
      std::uint32_t t = s.cumulativeTSNAck + j;
      ChunkPayloadData* c = inflightQueue_.Get(t);
      if (!c)
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), t),
                                ErrTSNRequestNotExist));
      loss_.Forget(c);
      if (!c->acked) {
        bool wasMarked = c->retransmit;
        // Gap-acked chunks stay in the queue marked acked until the cumulative ack passes them.
        // MarkAsAcked returns the byte count credited.
        std::size_t n = inflightQueue_.MarkAsAcked(t);
        CreditStream(r, *c, n);
        log_->Tracef("[{}] tsn={} has been sacked", name_, t);
        MeasureRTT(now, *c, wasMarked);
        NoteDelivered(r, *c);
      }
      if (Sna32LT(r.htna, t)) r.htna = t;
    }
  }
  return Ok();
}

void AssociationCore::MeasureRTT(MonoTime now, ChunkPayloadData& c, bool wasMarked) {
  // Karn's rule: only a chunk sent once and never marked for retransmission tells how long
  // the round trip took; one marked and acknowledged before it went out again would measure
  // from a send long past.
  if (c.nSent != 1 || wasMarked || Sna32LT(c.tsn, minTSN2MeasureRTT_)) return;
  // Further samples wait for a chunk at or past today's next TSN, which gives at most one sample
  // per flight.
  minTSN2MeasureRTT_ = myNextTSN_;
  std::int64_t d = Ns(now) - c.sinceNs;
  // Nanoseconds are converted to the milliseconds the RTO manager takes: 25000000 ns gives 25.0.
  double rtt = static_cast<double>(d) / 1e6;
  srtt_ = rtoMgr_.SetNewRTT(rtt);
  loss_.OnRttSample(now, Duration(d));
  log_->Tracef("[{}] SACK: measured-rtt={} srtt={} new-rto={}", name_, rtt, srtt_,
               rtoMgr_.GetRTO());
}

void AssociationCore::OnCumulativeTSNAckPointAdvanced(MonoTime now, std::size_t total,
                                                       std::size_t outstandingBefore) {
  // While data is outstanding, T3 restarts from now with the current RTO. Otherwise T3 and the
  // loss detection timers stop.
  if (inflightQueue_.Size() > 0) {
    log_->Tracef("[{}] T3-rtx timer start (pt2)", name_);
    StartTimer(timers_[kTimerT3Rtx], now, rtoMgr_.GetRTO());
  } else {
    log_->Tracef("[{}] SACK: no more packet in-flight (pending={})", name_, pendingQueue_.Size());
    timers_[kTimerT3Rtx].running = false;
    loss_.StopTimers();
  }
  auto growth = cc_.OnCumulativeAckAdvanced(static_cast<std::uint32_t>(total), outstandingBefore,
                                             pendingQueue_.Size() > 0);
  // The log arguments are only gathered when tracing is on.
  if (log_->Enabled(Level::kTrace)) {
    if (growth == CongestionControl::Growth::kNone)
      log_->Tracef("[{}] cwnd did not grow: cwnd={} ssthresh={} acked={} FR={} outstanding={} "
                   "pending={}",
                   name_, cc_.Cwnd(), cc_.Ssthresh(), total, cc_.InFastRecovery(),
                   outstandingBefore, pendingQueue_.Size());
    else
      log_->Tracef("[{}] updated cwnd={} ssthresh={} acked={} ({})", name_, cc_.Cwnd(),
                   cc_.Ssthresh(), total,
                   growth == CongestionControl::Growth::kSlowStart ? "SS" : "CA");
  }
}

Status AssociationCore::FinishAcknowledgement(MonoTime now, const ChunkSelectiveAck& s,
                                              const AckResult& r) {
  if (auto st = ProcessFastRetransmission(now, s.cumulativeTSNAck, s.gapAckBlocks, r.htna,
                                          r.cumTSNAckPointAdvanced);
      !st)
    return st;
  if (PartialReliabilityEnabled()) {
    AdvancePeerTSNAckPoint(true);
    Awake();
  }
  return Ok();
}

Status AssociationCore::ProcessFastRetransmission(MonoTime now, std::uint32_t cumTSNAck,
                                                  const std::vector<GapAckBlock>& gaps,
                                                  std::uint32_t htna, bool cumAdvanced) {
  // Outside fast recovery, every TSN below htna is examined. In fast recovery, a scan happens only
  // when the cumulative ack advanced, and runs up to the last gap block's end.
  std::uint32_t limit = htna;
  bool scan = true;
  if (cc_.InFastRecovery()) {
    scan = cumAdvanced;
    limit = gaps.empty() ? cumTSNAck : cumTSNAck + gaps.back().end;
  }
  if (scan) {
    // A cumulative ack of 100 with htna 105 examines 101 to 104. A TSN missing from the queue
    // fails the whole SACK.
    for (std::uint32_t t = cumTSNAck + 1; Sna32LT(t, limit); ++t) {
      ChunkPayloadData* c = inflightQueue_.Get(t);
      if (!c)
        return Fail(Error::Wrap(fmt::format("{}: {}", ErrTSNRequestNotExist.Message(), t),
                                ErrTSNRequestNotExist));
      if (c->acked || c->Abandoned()) continue;
      // The indicator stops at 3. The third miss counts as added loss for tail recovery, and when
      // OnThirdMiss enters fast recovery, a fast retransmission is scheduled.
      if (c->missIndicator < 3) {
        ++c->missIndicator;
        if (c->missIndicator == 3) {
          NoteAdditionalLoss(now);
          if (cc_.OnThirdMiss(htna)) {
            willRetransmitFast_ = true;
            log_->Tracef("[{}] updated cwnd={} ssthresh={} inflight={} (FR)", name_, cc_.Cwnd(),
                         cc_.Ssthresh(), inflightQueue_.GetNumBytes());
          }
        }
      }
    }
  }
  // In fast recovery, each cumulative advance brings another fast retransmission pass.
  if (cc_.InFastRecovery() && cumAdvanced) willRetransmitFast_ = true;
  return Ok();
}

void AssociationCore::PostprocessSack(MonoTime now, bool shouldAwake) {
  bool wake = shouldAwake;
  // Data in flight restarts T3. Nothing in flight and nothing pending lets shutdown move on.
  // Pending data wakes the sender.
  if (inflightQueue_.Size() > 0) {
    log_->Tracef("[{}] T3-rtx timer start (pt3)", name_);
    StartTimer(timers_[kTimerT3Rtx], now, rtoMgr_.GetRTO());
  } else if (pendingQueue_.Size() == 0) {
    if (AdvanceShutdownAfterDataDrain()) wake = true;
  } else {
    wake = true;
  }
  if (wake) Awake();
}

// ---- loss detection, probe timeout, tail loss recovery ----

void AssociationCore::AfterAcknowledgement(MonoTime now, const AckResult& r,
                                           const ChunkSelectiveAck& s) {
  LossDetection::Ack a;
  a.deliveredFound = r.deliveredFound;
  a.newestSendNs = r.newestDeliveredSendNs;
  a.newestTSN = r.newestDeliveredOrigTSN;
  a.duplicatesReported = !s.duplicateTSN.empty();
  a.inFastRecovery = cc_.InFastRecovery();
  a.t3Running = timers_[kTimerT3Rtx].running;
  a.srttMs = srtt_;
  a.inflightCount = inflightQueue_.Size();
  // A true result means loss detection found lost chunks; the added loss goes to tail recovery and
  // the sender is woken.
  if (loss_.OnAck(now, a)) {
    NoteAdditionalLoss(now);
    Awake();
  }
  // Tail recovery learns whether this SACK made any progress.
  tlr_.OnAck(r.cumTSNAckPointAdvanced || r.deliveredFound, cumulativeTSNAckPoint_);
}

void AssociationCore::NoteAdditionalLoss(MonoTime now) {
  if (tlr_.Active()) tlr_.OnAdditionalLoss(now, srtt_);
}

void AssociationCore::OnProbeTimeout(MonoTime now) {
  if (inflightQueue_.Size() > 0) {
    // After a T3-rtx expiry the window, grown back from one MTU, paces the sending of all that
    // was outstanding at it; bursts limited per gathering pass on top of it would send them one
    // per SACK. The probe still goes.
    if (!cc_.InTimeoutRecovery()) {
      // Outside timeout recovery, the first probe starts tail loss recovery at the last TSN in
      // flight; later probes count as added loss.
      if (tlr_.Active())
        tlr_.OnAdditionalLoss(now, srtt_);
      else
        tlr_.Begin(now, inflightQueue_.At(inflightQueue_.Size() - 1)->tsn);
    }
    // New data serves as the probe only when the windows let it go out; with the congestion
    // window full nothing would be sent and the tail would wait for T3.
    if (ChunkPayloadData* next = pendingQueue_.Peek()) {
      std::size_t len = next->userData.size();
      // A zero-length marker always goes. With cwnd 4380, 3000 in flight and a 1200-byte chunk,
      // 4200 fits and new data becomes the probe.
      if (len == 0 || (cc_.Cwnd() >= inflightQueue_.GetNumBytes() + len && rwnd_ >= len)) {
        Awake();
        return;
      }
    }
    ChunkPayloadData* probe = nullptr;
    // The probe is the newest chunk that is neither acknowledged nor abandoned, found by scanning
    // from the back.
    for (std::size_t i = inflightQueue_.Size(); i-- > 0;) {
      ChunkPayloadData* c = inflightQueue_.At(i);
      if (!c->acked && !c->Abandoned()) {
        probe = c;
        break;
      }
    }
    // A chunk already marked is left alone. Marking one lets the next GetDataChunksToRetransmit
    // send it again.
    if (!probe || probe->retransmit) return;
    probe->retransmit = true;
    log_->Tracef("[{}] PTO fired: probe tsn={}", name_, probe->tsn);
    Awake();
    return;
  }
  log_->Tracef("[{}] PTO idle: sending active HEARTBEAT for RTT probe", name_);
  SendActiveHeartbeat(now);
}

void AssociationCore::SendActiveHeartbeat(MonoTime now) {
  std::uint8_t info[8];
  std::uint64_t ns = static_cast<std::uint64_t>(Ns(now));
  // The probe's info is now in nanoseconds, written as 8 big-endian bytes.
  for (int i = 7; i >= 0; --i, ns >>= 8) info[i] = static_cast<std::uint8_t>(ns);
  Packet p = NewPacket(peerVerificationTag_);
  p.chunks.push_back(ChunkHeartbeat{{ParamHeartbeatInfo{ByteView(info)}}});
  QueueControl(p);  // serialised now, so `info` may go
}

}  // namespace wd::sctp
