#include "sctp/congestion.h"

#include <algorithm>

#include "sctp/serial.h"

namespace wd::sctp {

void CongestionControl::Reset(std::uint32_t mtu) {
  mtu_ = mtu;
  cwnd_ = std::min(4 * mtu, std::max(2 * mtu, 4380u));
  ssthresh_ = 0;
  partialBytesAcked_ = 0;
  inFastRecovery_ = false;
  exitPoint_ = 0;
  inTimeoutRecovery_ = false;
  timeoutExitPoint_ = 0;
  unackedSinceTimeout_ = false;
}

CongestionControl::Growth CongestionControl::OnCumulativeAckAdvanced(std::uint32_t acked,
                                                                    std::uint64_t outstanding,
                                                                    bool dataWaiting) {
  unackedSinceTimeout_ = false;
  // Chunks fill the window whole, so a full window may have up to a packet of room left.
  const bool used = dataWaiting || outstanding + mtu_ > cwnd_;
  if (cwnd_ > ssthresh_) {
    partialBytesAcked_ += acked;
    if (partialBytesAcked_ < cwnd_) return Growth::kNone;
    if (!used) {
      // A window's worth acknowledged of a window not in use: kept at one window, so the next
      // acknowledgement of a window in use grows it, and no sooner.
      partialBytesAcked_ = cwnd_;
      return Growth::kNone;
    }
    partialBytesAcked_ -= cwnd_;
    cwnd_ += mtu_;
    return Growth::kAvoidance;
  }
  if (!inFastRecovery_ && used) {
    cwnd_ += std::min(acked, cwnd_);
    return Growth::kSlowStart;
  }
  return Growth::kNone;
}

bool CongestionControl::OnChunkAcknowledged(std::uint32_t tsn) {
  if (inTimeoutRecovery_ && Sna32GTE(tsn, timeoutExitPoint_)) inTimeoutRecovery_ = false;
  if (!inFastRecovery_ || tsn != exitPoint_) return false;
  inFastRecovery_ = false;
  return true;
}

bool CongestionControl::OnThirdMiss(std::uint32_t highestOutstanding) {
  if (inFastRecovery_) return false;
  inFastRecovery_ = true;
  exitPoint_ = highestOutstanding;
  ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
  cwnd_ = ssthresh_;
  partialBytesAcked_ = 0;
  return true;
}

bool CongestionControl::OnRetransmissionTimeout(std::uint32_t highestOutstanding) {
  // A timeout that follows another with nothing acknowledged between them keeps the threshold
  // the first one set: the window is one MTU by then, and halving that would leave the
  // recovery after an outage in congestion avoidance from four packets, one MTU per round
  // trip, however much the path carried before.
  if (!(inTimeoutRecovery_ && unackedSinceTimeout_)) ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
  cwnd_ = mtu_;
  inTimeoutRecovery_ = true;
  timeoutExitPoint_ = highestOutstanding;
  unackedSinceTimeout_ = true;
  if (!inFastRecovery_) return false;
  inFastRecovery_ = false;
  exitPoint_ = 0;
  partialBytesAcked_ = 0;
  return true;
}

}  // namespace wd::sctp
