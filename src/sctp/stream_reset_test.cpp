#include "sctp/stream_reset.h"

#include <gtest/gtest.h>

namespace wd::sctp {
namespace {

ParamOutgoingResetRequest Req(std::uint32_t rsn) {
  ParamOutgoingResetRequest r;
  r.reconfigRequestSequenceNumber = rsn;
  r.streamIdentifiers = {1};
  return r;
}

TEST(IncomingResets, ClassifiesRequestsBySequence) {
  using V = IncomingResets::Verdict;
  IncomingResets in;
  // Any number starts the sequence.
  EXPECT_EQ(in.Classify(40).verdict, V::kNew);
  in.Take(Req(40));
  struct Case {
    std::uint32_t rsn;
    V want;
    std::uint32_t wantResult;
  };
  for (auto c : {Case{40, V::kRetryDeferred, 0}, Case{41, V::kNew, 0},
                 Case{42, V::kBadSequence, kReconfigResultErrorBadSequenceNumber},
                 Case{39, V::kBadSequence, kReconfigResultErrorBadSequenceNumber}}) {
    SCOPED_TRACE(c.rsn);
    auto d = in.Classify(c.rsn);
    EXPECT_EQ(d.verdict, c.want);
    if (c.want == V::kBadSequence) {
      EXPECT_EQ(d.result, c.wantResult);
    }
  }
  in.Performed(40, kReconfigResultSuccessPerformed);
  EXPECT_FALSE(in.AnyDeferred());
  auto again = in.Classify(40);
  EXPECT_EQ(again.verdict, V::kAnswerAgain);
  EXPECT_EQ(again.result, static_cast<std::uint32_t>(kReconfigResultSuccessPerformed));
  EXPECT_EQ(in.Classify(41).verdict, V::kNew);
}

TEST(IncomingResets, DeferredRequestsAreBounded) {
  IncomingResets in;
  for (std::uint32_t i = 0; i < IncomingResets::kMaxDeferred; ++i) {
    ASSERT_TRUE(in.CanDefer());
    in.Take(Req(i));
  }
  EXPECT_FALSE(in.CanDefer());
  in.Performed(0, kReconfigResultSuccessPerformed);
  EXPECT_TRUE(in.CanDefer());
}

TEST(IncomingResets, ReadyAreTheRequestsWhoseDataHasArrived) {
  IncomingResets in;
  for (std::uint32_t rsn : {7u, 8u, 9u}) {
    auto r = Req(rsn);
    r.senderLastTSN = 0xFFFFFFF0u + rsn * 4;  // TSNs 12, 16 and 20, past the wrap
    in.Take(r);
  }
  auto numbers = [&](std::uint32_t cum) {
    std::vector<std::uint32_t> v;
    for (auto& r : in.Ready(cum)) v.push_back(r.reconfigRequestSequenceNumber);
    return v;
  };
  EXPECT_EQ(numbers(0xFFFFFFF0u), std::vector<std::uint32_t>{});
  EXPECT_EQ(numbers(0xFFFFFFF0u + 28), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(numbers(0xFFFFFFF0u + 33), (std::vector<std::uint32_t>{7, 8}));
  in.Performed(7, kReconfigResultSuccessPerformed);
  EXPECT_EQ(numbers(0xFFFFFFF0u + 40), (std::vector<std::uint32_t>{8, 9}));
}

// Streams collected beyond what one request may name go in the next ones, in the order they
// were closed.
TEST(OutgoingResets, ARequestNamesAtMostTheStreamsThatFitAndTheRestFollow) {
  OutgoingResets out;
  out.Reset(1);
  for (std::uint16_t si = 1; si <= 7; si++) out.Collect(si);
  std::vector<std::vector<std::uint16_t>> requests;
  for (std::uint32_t rsn = 1; rsn <= 4; rsn++) {
    auto rc = out.NextRequest(9, 3);
    if (!rc) break;
    requests.push_back(std::get<ParamOutgoingResetRequest>(rc->paramA).streamIdentifiers);
    EXPECT_FALSE(out.NextRequest(9, 3)) << "one in flight at a time";
    EXPECT_TRUE(out.OnResponse(rsn, kReconfigResultSuccessPerformed).matched);
  }
  EXPECT_EQ(requests, (std::vector<std::vector<std::uint16_t>>{{1, 2, 3}, {4, 5, 6}, {7}}));
  // A bound below one still names a stream: no request would ever leave otherwise.
  out.Collect(8);
  auto rc = out.NextRequest(9, 0);
  ASSERT_TRUE(rc);
  EXPECT_EQ(std::get<ParamOutgoingResetRequest>(rc->paramA).streamIdentifiers,
            (std::vector<std::uint16_t>{8}));
}

TEST(OutgoingResets, OneRequestInFlightNamesEveryStreamCollected) {
  OutgoingResets out;
  out.Reset(500);
  EXPECT_FALSE(out.NextRequest(9, 100));
  out.Collect(1);
  out.Collect(2);
  auto first = out.NextRequest(9, 100);
  ASSERT_TRUE(first);
  auto& r1 = std::get<ParamOutgoingResetRequest>(first->paramA);
  EXPECT_EQ(r1.reconfigRequestSequenceNumber, 500u);
  EXPECT_EQ(r1.senderLastTSN, 9u);
  EXPECT_EQ(r1.streamIdentifiers, (std::vector<std::uint16_t>{1, 2}));
  out.Collect(3);
  EXPECT_FALSE(out.NextRequest(10, 100));  // 500 still in flight
  EXPECT_EQ(out.Outstanding(), 2u);
  EXPECT_FALSE(out.OnResponse(499, kReconfigResultSuccessPerformed).matched);
  auto resp = out.OnResponse(500, kReconfigResultSuccessPerformed);
  EXPECT_TRUE(resp.matched);
  EXPECT_EQ(resp.performed, (std::vector<std::uint16_t>{1, 2}));
  auto second = out.NextRequest(11, 100);
  ASSERT_TRUE(second);
  auto& r2 = std::get<ParamOutgoingResetRequest>(second->paramA);
  EXPECT_EQ(r2.reconfigRequestSequenceNumber, 501u);
  EXPECT_EQ(r2.streamIdentifiers, (std::vector<std::uint16_t>{3}));
  // A denied request resets nothing.
  auto denied = out.OnResponse(501, kReconfigResultDenied);
  EXPECT_TRUE(denied.matched);
  EXPECT_TRUE(denied.performed.empty());
  EXPECT_FALSE(out.AnyInFlight());
}

}  // namespace
}  // namespace wd::sctp
