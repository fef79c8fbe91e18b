#include "sctp/loss_detection.h"

#include <algorithm>

#include "sctp/serial.h"

namespace wd::sctp {
namespace {
std::int64_t Ns(MonoTime t) { return t.time_since_epoch().count(); }
Duration FromMs(double ms) { return Duration(static_cast<std::int64_t>(ms * 1e6)); }
}  // namespace

void LossDetection::Reset() {
  // The chunks themselves go with the in-flight queue; only the links are dropped here.
  head_ = tail_ = nullptr;
  reoWnd_ = minRtt_ = Duration::zero();
  deliveredNs_.reset();
  deliveredTSN_ = 0;
  rackRtt_ = Duration::zero();
  highestDeliveredTSN_ = 0;
  reorderingSeen_ = false;
  keepInflatedRecoveries_ = 0;
  minRttWindow_ = WindowedMin(std::chrono::seconds(30));
  rackDeadline_.reset();
  probeDeadline_.reset();
}

void LossDetection::OnSent(ChunkPayloadData* c) {
  Forget(c);
  c->rackPrev = tail_;
  c->rackNext = nullptr;
  if (tail_)
    tail_->rackNext = c;
  else
    head_ = c;
  tail_ = c;
  c->rackInList = true;
}

void LossDetection::Forget(ChunkPayloadData* c) {
  if (!c->rackInList) return;
  if (c->rackPrev)
    c->rackPrev->rackNext = c->rackNext;
  else
    head_ = c->rackNext;
  if (c->rackNext)
    c->rackNext->rackPrev = c->rackPrev;
  else
    tail_ = c->rackPrev;
  c->rackPrev = c->rackNext = nullptr;
  c->rackInList = false;
}

// Retransmitted chunks are judged like first transmissions, by their latest send time
// (RFC 8985): otherwise a lost retransmission waits for the T3 timeout, a second at least.
// A chunk sent before the newest delivered one is lost once it has been out for the round
// trip that delivery took plus the reordering window; until then it sets the RACK timer. So a
// chunk not yet late when the acknowledgement came is found by the timer, not by the T3
// timeout, when no further acknowledgement arrives.
bool LossDetection::Walk(MonoTime now) {
  bool marked = false;
  rackDeadline_.reset();
  const std::int64_t delivered = *deliveredNs_;
  const std::int64_t late = Ns(now) - rackRtt_.count() - reoWnd_.count();
  for (ChunkPayloadData* c = head_; c;) {
    ChunkPayloadData* next = c->rackNext;
    if (c->acked || c->Abandoned()) {
      Forget(c);
    } else if (c->retransmit) {
      // already marked
    } else if (c->sinceNs > delivered) {
      // sent after the newest delivered chunk: the probe time-out looks after it
      break;
    } else if (c->sinceNs == delivered && !Sna32LT(c->tsn, deliveredTSN_)) {
      // sent together with the newest delivered chunk, after it
    } else if (c->sinceNs >= late) {
      rackDeadline_ = now + Duration(c->sinceNs - late + 1);
      break;
    } else {
      c->retransmit = true;
      Forget(c);
      marked = true;
    }
    c = next;
  }
  return marked;
}

bool LossDetection::OnAck(MonoTime now, const Ack& a) {
  if (a.deliveredFound) {
    if (Sna32GT(a.newestTSN, highestDeliveredTSN_))
      highestDeliveredTSN_ = a.newestTSN;
    else
      reorderingSeen_ = true;
    if (!deliveredNs_ || a.newestSendNs > *deliveredNs_) {
      deliveredNs_ = a.newestSendNs;
      deliveredTSN_ = a.newestTSN;
      rackRtt_ = Duration(std::max<std::int64_t>(Ns(now) - a.newestSendNs, 0));
    }
  }
  if (auto m = minRttWindow_.Min(now); m > Duration::zero()) minRtt_ = m;
  Duration base = minRtt_ > Duration::zero() ? minRtt_ / 4 : Duration::zero();
  if (!reorderingSeen_) {
    if (a.inFastRecovery || a.t3Running) reoWnd_ = Duration::zero();
  } else if (reoWnd_ == Duration::zero() && base > Duration::zero()) {
    reoWnd_ = base;
  }
  // Duplicates mean a retransmission was not needed: widen the window for a while.
  if (a.duplicatesReported && minRtt_ > Duration::zero()) {
    reoWnd_ += base;
    keepInflatedRecoveries_ = 16;
  }
  if (!a.inFastRecovery && keepInflatedRecoveries_ > 0) {
    if (--keepInflatedRecoveries_ == 0 && minRtt_ > Duration::zero()) reoWnd_ = minRtt_ / 4;
  }
  if (a.srttMs > 0) reoWnd_ = std::min(reoWnd_, FromMs(a.srttMs));
  bool marked = false;
  if (deliveredNs_)
    marked = Walk(now);
  else
    rackDeadline_.reset();
  ArmProbe(now, a.srttMs, a.inflightCount);
  return marked;
}

bool LossDetection::OnRackTimeout(MonoTime now) { return deliveredNs_ && Walk(now); }

Duration LossDetection::ProbeTimeout(double srttMs, std::size_t inflightCount) const {
  if (srttMs <= 0) return std::chrono::seconds(1);
  // With one chunk outstanding the peer may delay its acknowledgement.
  return 2 * FromMs(srttMs) +
         (inflightCount == 1 ? worstCaseDelayedAck_ : std::chrono::milliseconds(2));
}

void LossDetection::ArmProbe(MonoTime now, double srttMs, std::size_t inflightCount) {
  if (inflightCount == 0) {
    probeDeadline_.reset();
    return;
  }
  Duration d = ProbeTimeout(srttMs, inflightCount);
  if (d > Duration::zero())
    probeDeadline_ = now + d;
  else
    probeDeadline_.reset();
}

void LossDetection::StopTimers() {
  rackDeadline_.reset();
  probeDeadline_.reset();
}

LossDetection::Expired LossDetection::TakeExpired(MonoTime now) {
  Expired e;
  e.rack = rackDeadline_ && *rackDeadline_ <= now;
  e.probe = probeDeadline_ && *probeDeadline_ <= now;
  if (e.rack) rackDeadline_.reset();
  if (e.probe) probeDeadline_.reset();
  return e;
}

// ---- tail loss recovery ---------------------------------------------------------------------

void TailLossRecovery::Reset() { *this = TailLossRecovery{}; }

void TailLossRecovery::Begin(MonoTime now, std::uint32_t endTSN) {
  active_ = true;
  firstRtt_ = true;
  hadAdditionalLoss_ = false;
  startTime_ = now;
  endTSN_ = endTSN;
}

void TailLossRecovery::UpdatePhase(MonoTime now, double srttMs) {
  if (!active_ || !firstRtt_ || !startTime_) return;
  Duration srtt = srttMs > 0 ? FromMs(srttMs) : Duration(std::chrono::seconds(1));
  if (now - *startTime_ >= srtt) firstRtt_ = false;
}

std::int64_t TailLossRecovery::BurstBudget(MonoTime now, double srttMs, std::uint32_t mtu) {
  if (!active_) return 0;
  UpdatePhase(now, srttMs);
  return (firstRtt_ ? firstRttUnits_ : laterRttUnits_) * mtu;
}

bool TailLossRecovery::Allow(std::int64_t& budget, bool& consumed, std::size_t wireBytes) const {
  if (!active_ || wireBytes == 0) return true;
  std::int64_t cost = 4 * static_cast<std::int64_t>(wireBytes);
  if (consumed && budget < cost) return false;
  budget = std::max<std::int64_t>(0, budget - cost);
  consumed = true;
  return true;
}

void TailLossRecovery::OnAdditionalLoss(MonoTime now, double srttMs) {
  if (!active_) return;
  UpdatePhase(now, srttMs);
  hadAdditionalLoss_ = true;
  goodEpisodes_ = 0;
  if (firstRtt_)
    firstRttUnits_ = std::max<std::int64_t>(8, firstRttUnits_ - 4);
  else
    laterRttUnits_ = std::max<std::int64_t>(5, laterRttUnits_ - 1);
}

void TailLossRecovery::OnTimeout() {
  if (!active_) return;
  goodEpisodes_ = 0;
  active_ = firstRtt_ = hadAdditionalLoss_ = false;
  endTSN_ = 0;
}

void TailLossRecovery::OnAck(bool progress, std::uint32_t cumulativeAckPoint) {
  if (!active_) return;
  if (firstRtt_ && progress) firstRtt_ = false;
  if (Sna32LT(cumulativeAckPoint, endTSN_)) return;
  if (hadAdditionalLoss_) {
    goodEpisodes_ = 0;
  } else if (++goodEpisodes_ >= 16) {
    firstRttUnits_ = 16;
    laterRttUnits_ = 8;
    goodEpisodes_ = 0;
  }
  active_ = firstRtt_ = hadAdditionalLoss_ = false;
  endTSN_ = 0;
}

}  // namespace wd::sctp
