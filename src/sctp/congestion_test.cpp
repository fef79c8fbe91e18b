/*
 * Table-driven test of CongestionControl: each case starts a fresh controller with an MTU of 1150,
 * sets its slow-start threshold, then runs a list of steps. Every step makes one call and then
 * checks what the call returned, the window, the threshold and both recovery flags. Steps run in
 * order against one controller, so each expectation depends on all the steps before it in its
 * case.
 */
#include "sctp/congestion.h"

#include <gtest/gtest.h>

namespace wd::sctp {
namespace {

// kAck: `arg` bytes acknowledged with `arg2` bytes outstanding before, `waiting` telling whether
// more data waited to be sent. kThirdMiss: a chunk missed the third time, `arg` the highest TSN
// outstanding. kChunkAcked: chunk `arg` cumulatively acknowledged. kRto: T3-rtx expired with
// `arg` the highest TSN outstanding.
enum class Op { kAck, kThirdMiss, kChunkAcked, kRto };
// One call and the state expected right after it; `arg2` and `waiting` matter only to kAck, and
// `wantTimeoutRecovery` defaults to false so steps without a timeout may leave it out.
struct Step {
  Op op;
  std::uint32_t arg, arg2;
  bool waiting;
  bool wantReturn;  // what the call reports (growth happened, recovery entered or left)
  std::uint32_t wantCwnd, wantSsthresh;
  bool wantRecovery;
  bool wantTimeoutRecovery = false;
};
// `ssthresh` goes to SetInitialThreshold before the first step; kBig keeps a case in slow start
// until a loss or timeout lowers the threshold.
struct Case {
  const char* name;
  std::uint32_t ssthresh;
  std::vector<Step> steps;
};

TEST(CongestionControl, WindowFollowsAcknowledgementsLossAndTimeouts) {
  // MTU 1150: the initial window is min(4 MTU, max(2 MTU, 4380)) = 4380.
  constexpr std::uint32_t kBig = 1 << 20;
  // Traced for congestion avoidance: 2000 then 4000 partial bytes stay under 4380. At 6000, 2000
  // outstanding plus 1150 leaves room and nothing waits, so the count is held at 4380. The next
  // 2000 makes 6380 with the window full, so the count drops to 2000 and the window grows to 5530.
  // After a timeout the threshold is max(4380/2, 4600) = 4600. At 0xfffffffe, TSN 1 lies past the
  // exit point in serial order.
  const std::vector<Case> cases = {
      {"slow start grows by the bytes acked, at most one window",
       kBig,
       {{Op::kAck, 3000, 4380, true, true, 7380, kBig, false},
        {Op::kAck, 20000, 7380, true, true, 14760, kBig, false}}},
      {"a window in use grows though nothing waits: the outstanding bytes left no room for "
       "another full packet",
       kBig,
       {{Op::kAck, 3000, 3300, false, true, 7380, kBig, false},
        {Op::kAck, 3000, 6300, false, true, 10380, kBig, false}}},
      {"a window used in part, with nothing more to send, does not grow",
       kBig,
       {{Op::kAck, 3000, 3000, false, false, 4380, kBig, false},
        {Op::kAck, 100, 100, false, false, 4380, kBig, false}}},
      {"data waiting to be sent counts as a window in use",
       kBig,
       {{Op::kAck, 1000, 1000, true, true, 5380, kBig, false}}},
      {"congestion avoidance adds one MTU per window acked while the window is in use",
       4000,
       {{Op::kAck, 2000, 4380, false, false, 4380, 4000, false},
        {Op::kAck, 2000, 4380, false, false, 4380, 4000, false},
        {Op::kAck, 2000, 2000, false, false, 4380, 4000, false},
        {Op::kAck, 2000, 4380, false, true, 5530, 4000, false},
        {Op::kAck, 2000, 5530, false, false, 5530, 4000, false}}},
      {"one reduction per loss event, recovery ends at its exit point",
       kBig,
       {{Op::kThirdMiss, 100, 0, false, true, 4600, 4600, true},
        {Op::kThirdMiss, 120, 0, false, false, 4600, 4600, true},
        {Op::kAck, 3000, 4600, true, false, 4600, 4600, true},
        {Op::kChunkAcked, 99, 0, false, false, 4600, 4600, true},
        {Op::kChunkAcked, 100, 0, false, true, 4600, 4600, false}}},
      {"a timeout collapses the window and ends fast recovery",
       kBig,
       {{Op::kAck, 10000, 4380, true, true, 8760, kBig, false},
        {Op::kThirdMiss, 50, 0, false, true, 4600, 4600, true},
        {Op::kRto, 50, 0, false, true, 1150, 4600, false, true},
        {Op::kRto, 50, 0, false, false, 1150, 4600, false, true}}},
      {"after a timeout the window grows on each chunk sent again, with nothing new waiting",
       kBig,
       {{Op::kRto, 100, 0, false, false, 1150, 4600, false, true},
        {Op::kAck, 1116, 80000, false, true, 2266, 4600, false, true},
        {Op::kAck, 2232, 78884, false, true, 4498, 4600, false, true},
        {Op::kAck, 2232, 76652, false, true, 6730, 4600, false, true}}},
      {"timeouts in a row with nothing acknowledged keep the threshold of the first; one after "
       "progress halves the window again",
       kBig,
       {{Op::kAck, 4380, 4380, true, true, 8760, kBig, false},
        {Op::kAck, 8760, 8760, true, true, 17520, kBig, false},
        {Op::kRto, 50, 0, false, false, 1150, 8760, false, true},
        {Op::kRto, 50, 0, false, false, 1150, 8760, false, true},
        {Op::kRto, 50, 0, false, false, 1150, 8760, false, true},
        {Op::kAck, 1116, 17520, false, true, 2266, 8760, false, true},
        {Op::kRto, 60, 0, false, false, 1150, 4600, false, true}}},
      {"the recovery from a timeout ends once its highest chunk is acknowledged, or a later one",
       kBig,
       {{Op::kRto, 100, 0, false, false, 1150, 4600, false, true},
        {Op::kChunkAcked, 99, 0, false, false, 1150, 4600, false, true},
        {Op::kChunkAcked, 100, 0, false, false, 1150, 4600, false, false},
        {Op::kRto, 0xfffffffe, 0, false, false, 1150, 4600, false, true},
        {Op::kChunkAcked, 0xfffffffd, 0, false, false, 1150, 4600, false, true},
        {Op::kChunkAcked, 1, 0, false, false, 1150, 4600, false, false},
        {Op::kRto, 120, 0, false, false, 1150, 4600, false, true}}},
  };
  // A new controller per case keeps the cases independent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CongestionControl cc(1150);
    // All expected windows assume this initial window, so a change in Reset fails here first.
    ASSERT_EQ(cc.Cwnd(), 4380u);
    cc.SetInitialThreshold(c.ssthresh);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      bool got = false;
      switch (s.op) {
        case Op::kAck:
          // Only whether the window grew is checked, not whether by slow start or avoidance.
          got = cc.OnCumulativeAckAdvanced(s.arg, s.arg2, s.waiting) !=
                CongestionControl::Growth::kNone;
          break;
        case Op::kThirdMiss: got = cc.OnThirdMiss(s.arg); break;
        case Op::kChunkAcked: got = cc.OnChunkAcknowledged(s.arg); break;
        case Op::kRto: got = cc.OnRetransmissionTimeout(s.arg); break;
      }
      EXPECT_EQ(got, s.wantReturn);
      EXPECT_EQ(cc.Cwnd(), s.wantCwnd);
      EXPECT_EQ(cc.Ssthresh(), s.wantSsthresh);
      EXPECT_EQ(cc.InFastRecovery(), s.wantRecovery);
      EXPECT_EQ(cc.InTimeoutRecovery(), s.wantTimeoutRecovery);
    }
  }
}

}  // namespace
}  // namespace wd::sctp
