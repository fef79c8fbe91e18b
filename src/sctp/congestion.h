// Congestion control of one association (RFC 9260 section 7.2): the congestion window, slow
// start and congestion avoidance, fast recovery and the reaction to a retransmission timeout.
// It owns only its window state; the caller reports what happened to the data it sent.
#pragma once

#include <cstdint>

namespace wd::sctp {

class CongestionControl {
 public:
  explicit CongestionControl(std::uint32_t mtu) { Reset(mtu); }

  // Back to the initial window (a new or restarted association).
  void Reset(std::uint32_t mtu);
  // The slow-start threshold starts at the peer's advertised window.
  void SetInitialThreshold(std::uint32_t peerRwnd) { ssthresh_ = peerRwnd; }

  // The cumulative ack point moved, acknowledging `acked` bytes. The window grows only when it
  // was in use: the bytes outstanding before this acknowledgement (`outstanding`, chunks marked
  // to be sent again included: they wait for the window as much as new data does) left no room
  // for another full packet, or more data waited to be sent (`dataWaiting`). A sender that
  // uses only part of its window and has nothing more to send does not inflate it.
  enum class Growth { kNone, kSlowStart, kAvoidance };
  Growth OnCumulativeAckAdvanced(std::uint32_t acked, std::uint64_t outstanding, bool dataWaiting);
  // The chunk with this TSN was cumulatively acknowledged; returns true when that ends fast
  // recovery (it was the highest TSN outstanding when recovery began). The recovery from a
  // timeout ends at its own point, or past it.
  bool OnChunkAcknowledged(std::uint32_t tsn);
  // A chunk was reported missing the third time. Enters fast recovery unless already in it
  // (one window reduction per loss event); returns true when it did.
  bool OnThirdMiss(std::uint32_t highestOutstanding);
  // T3-rtx expired with `highestOutstanding` the highest TSN sent: the window collapses to one
  // MTU and the sender recovers from the timeout until that TSN is acknowledged. Returns true
  // when that ended fast recovery.
  bool OnRetransmissionTimeout(std::uint32_t highestOutstanding);

  std::uint32_t Cwnd() const { return cwnd_; }
  std::uint32_t Ssthresh() const { return ssthresh_; }
  bool InFastRecovery() const { return inFastRecovery_; }
  std::uint32_t FastRecoveryExitPoint() const { return exitPoint_; }
  // Between a T3-rtx expiry and the acknowledgement of all that was outstanding at it, while
  // every chunk then outstanding is sent again as the window allows.
  bool InTimeoutRecovery() const { return inTimeoutRecovery_; }

 private:
  std::uint32_t mtu_ = 0;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = 0;
  std::uint32_t partialBytesAcked_ = 0;
  bool inFastRecovery_ = false;
  std::uint32_t exitPoint_ = 0;
  bool inTimeoutRecovery_ = false;
  std::uint32_t timeoutExitPoint_ = 0;
  // Nothing was acknowledged since the last T3-rtx expiry.
  bool unackedSinceTimeout_ = false;
};

}  // namespace wd::sctp
