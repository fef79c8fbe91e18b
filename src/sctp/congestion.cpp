#include "sctp/congestion.h"

#include <algorithm>

namespace wd::sctp {

void CongestionControl::Reset(std::uint32_t mtu) {
  mtu_ = mtu;
  cwnd_ = std::min(4 * mtu, std::max(2 * mtu, 4380u));
  ssthresh_ = 0;
  partialBytesAcked_ = 0;
  inFastRecovery_ = false;
  exitPoint_ = 0;
}

CongestionControl::Growth CongestionControl::OnCumulativeAckAdvanced(std::uint32_t acked,
                                                                    bool dataPending) {
  if (cwnd_ > ssthresh_) {
    partialBytesAcked_ += acked;
    if (partialBytesAcked_ >= cwnd_ && dataPending) {
      partialBytesAcked_ -= cwnd_;
      cwnd_ += mtu_;
      return Growth::kAvoidance;
    }
    return Growth::kNone;
  }
  if (!inFastRecovery_ && dataPending) {
    cwnd_ += std::min(acked, cwnd_);
    return Growth::kSlowStart;
  }
  return Growth::kNone;
}

bool CongestionControl::OnChunkAcknowledged(std::uint32_t tsn) {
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

bool CongestionControl::OnRetransmissionTimeout() {
  ssthresh_ = std::max(cwnd_ / 2, 4 * mtu_);
  cwnd_ = mtu_;
  if (!inFastRecovery_) return false;
  inFastRecovery_ = false;
  exitPoint_ = 0;
  partialBytesAcked_ = 0;
  return true;
}

}  // namespace wd::sctp
