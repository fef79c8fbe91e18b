// Time-based loss detection for sent DATA (RACK and the probe time-out, RFC 8985 adapted to
// SCTP) and tail loss recovery, which paces retransmissions while a tail loss is repaired.
// They own their timers as deadlines; the caller fires them and reports acknowledgements.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "sctp/codec.h"
#include "sctp/queues.h"

namespace wd::sctp {

class LossDetection {
 public:
  LossDetection() = default;
  LossDetection(const LossDetection&) = delete;
  LossDetection& operator=(const LossDetection&) = delete;

  // Forgets every chunk and measurement (a restarted association).
  void Reset();

  // Chunks are judged in the order of their latest transmission: a chunk (re)sent goes to the
  // end of the list. The list is threaded through the chunks themselves.
  void OnSent(ChunkPayloadData* c);
  void Forget(ChunkPayloadData* c);
  bool Tracking() const { return head_ != nullptr; }

  void OnRttSample(MonoTime now, Duration rtt) { minRttWindow_.Push(now, rtt); }

  struct Ack {
    // The newest send time among the chunks this acknowledgement delivered, if any.
    bool deliveredFound = false;
    std::int64_t newestSendNs = 0;
    std::uint32_t newestTSN = 0;
    bool duplicatesReported = false;
    bool inFastRecovery = false;
    bool t3Running = false;
    double srttMs = 0;
    std::size_t inflightCount = 0;
  };
  // Marks chunks sent a reordering window before the newest delivered one as lost
  // (retransmit set); returns true when it marked any. Re-arms both timers.
  bool OnAck(MonoTime now, const Ack& a);
  // The RACK timer expired: chunks sent before the newest delivered one that have now been
  // out longer than its round trip plus the reordering window are marked lost; returns true
  // when it marked any. Re-arms itself for the next such chunk.
  bool OnRackTimeout(MonoTime now);

  // The probe time-out after data was sent or acknowledged.
  Duration ProbeTimeout(double srttMs, std::size_t inflightCount) const;
  void ArmProbe(MonoTime now, double srttMs, std::size_t inflightCount);
  void StopTimers();

  std::optional<MonoTime> RackDeadline() const { return rackDeadline_; }
  std::optional<MonoTime> ProbeDeadline() const { return probeDeadline_; }
  struct Expired {
    bool rack = false, probe = false;
  };
  // Takes the timers that are due at `now` (they are disarmed).
  Expired TakeExpired(MonoTime now);

  Duration ReorderingWindow() const { return reoWnd_; }

 private:
  bool Walk(MonoTime now);

  WindowedMin minRttWindow_{std::chrono::seconds(30)};
  Duration worstCaseDelayedAck_ = std::chrono::milliseconds(200);
  Duration reoWnd_{0};
  Duration minRtt_{0};
  // Send time and TSN of the newest delivered chunk (the latest send among those delivered),
  // and the round trip its delivery took.
  std::optional<std::int64_t> deliveredNs_;
  std::uint32_t deliveredTSN_ = 0;
  Duration rackRtt_{0};
  std::uint32_t highestDeliveredTSN_ = 0;
  bool reorderingSeen_ = false;
  int keepInflatedRecoveries_ = 0;
  ChunkPayloadData* head_ = nullptr;
  ChunkPayloadData* tail_ = nullptr;
  std::optional<MonoTime> rackDeadline_, probeDeadline_;
};

// While a tail loss is repaired, payload goes out in bursts limited per round trip; each
// further loss in the episode shrinks the bursts, and episodes without further loss restore
// them.
class TailLossRecovery {
 public:
  void Reset();
  bool Active() const { return active_; }
  void Begin(MonoTime now, std::uint32_t endTSN);
  // Budget of one gathering pass, in units of 4 x wire bytes; 0 when not active.
  std::int64_t BurstBudget(MonoTime now, double srttMs, std::uint32_t mtu);
  // Whether `wireBytes` more may go out in this pass; charges the budget. The first payload of
  // a pass always goes.
  bool Allow(std::int64_t& budget, bool& consumed, std::size_t wireBytes) const;
  void OnAdditionalLoss(MonoTime now, double srttMs);
  // A retransmission timeout: the episode ends without restoring the units (the probes did not
  // repair the loss).
  void OnTimeout();
  // After an acknowledgement: the episode ends once the cumulative ack point reaches the TSN
  // that was highest when it began.
  void OnAck(bool progress, std::uint32_t cumulativeAckPoint);

  std::int64_t FirstRttUnits() const { return firstRttUnits_; }
  std::int64_t LaterRttUnits() const { return laterRttUnits_; }

 private:
  void UpdatePhase(MonoTime now, double srttMs);

  bool active_ = false, firstRtt_ = false, hadAdditionalLoss_ = false;
  std::uint32_t endTSN_ = 0;
  std::int64_t firstRttUnits_ = 16, laterRttUnits_ = 8;
  std::uint32_t goodEpisodes_ = 0;
  std::optional<MonoTime> startTime_;
};

}  // namespace wd::sctp
