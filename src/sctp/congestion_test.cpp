#include "sctp/congestion.h"

#include <gtest/gtest.h>

namespace wd::sctp {
namespace {

enum class Op { kAck, kAckNoPending, kThirdMiss, kChunkAcked, kRto };
struct Step {
  Op op;
  std::uint32_t arg;
  bool wantReturn;  // what the call reports (growth happened, recovery entered or left)
  std::uint32_t wantCwnd, wantSsthresh;
  bool wantRecovery;
};
struct Case {
  const char* name;
  std::uint32_t ssthresh;
  std::vector<Step> steps;
};

TEST(CongestionControl, WindowFollowsAcknowledgementsLossAndTimeouts) {
  // MTU 1150: the initial window is min(4 MTU, max(2 MTU, 4380)) = 4380.
  const std::vector<Case> cases = {
      {"slow start grows by the bytes acked, at most one window",
       1 << 20,
       {{Op::kAck, 3000, true, 7380, 1 << 20, false},
        {Op::kAck, 20000, true, 14760, 1 << 20, false}}},
      {"an idle sender's window does not grow",
       1 << 20,
       {{Op::kAckNoPending, 3000, false, 4380, 1 << 20, false}}},
      {"congestion avoidance adds one MTU per window acked",
       4000,
       {{Op::kAck, 2000, false, 4380, 4000, false},
        {Op::kAck, 2000, false, 4380, 4000, false},
        {Op::kAck, 2000, true, 5530, 4000, false},
        {Op::kAck, 2000, false, 5530, 4000, false}}},
      {"one reduction per loss event, recovery ends at its exit point",
       1 << 20,
       {{Op::kThirdMiss, 100, true, 4600, 4600, true},
        {Op::kThirdMiss, 120, false, 4600, 4600, true},
        {Op::kAck, 3000, false, 4600, 4600, true},
        {Op::kChunkAcked, 99, false, 4600, 4600, true},
        {Op::kChunkAcked, 100, true, 4600, 4600, false}}},
      {"a timeout collapses the window and ends recovery",
       1 << 20,
       {{Op::kAck, 10000, true, 8760, 1 << 20, false},
        {Op::kThirdMiss, 50, true, 4600, 4600, true},
        {Op::kRto, 0, true, 1150, 4600, false},
        {Op::kRto, 0, false, 1150, 4600, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CongestionControl cc(1150);
    ASSERT_EQ(cc.Cwnd(), 4380u);
    cc.SetInitialThreshold(c.ssthresh);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      bool got = false;
      switch (s.op) {
        case Op::kAck:
        case Op::kAckNoPending:
          got = cc.OnCumulativeAckAdvanced(s.arg, s.op == Op::kAck) !=
                CongestionControl::Growth::kNone;
          break;
        case Op::kThirdMiss: got = cc.OnThirdMiss(s.arg); break;
        case Op::kChunkAcked: got = cc.OnChunkAcknowledged(s.arg); break;
        case Op::kRto: got = cc.OnRetransmissionTimeout(); break;
      }
      EXPECT_EQ(got, s.wantReturn);
      EXPECT_EQ(cc.Cwnd(), s.wantCwnd);
      EXPECT_EQ(cc.Ssthresh(), s.wantSsthresh);
      EXPECT_EQ(cc.InFastRecovery(), s.wantRecovery);
    }
  }
}

}  // namespace
}  // namespace wd::sctp
