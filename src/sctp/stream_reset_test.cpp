/*
 * Drives both reset bookkeepers directly: how incoming sequence numbers are classified and
 * answered again, the cap on waiting requests, readiness across the TSN wrap, and how collected
 * outgoing streams split into requests sent one at a time.
 */
#include "sctp/stream_reset.h"

#include <gtest/gtest.h>

#include <numeric>

namespace wd::sctp {
namespace {

// A request naming one stream, with senderLastTSN left at its default.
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
  // After this, 40 waits in deferred_ and is the last number seen, so only 41 is new.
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
  // 40 moves from waiting to the answered results, so a repeat gets its result again, and 41 stays
  // next.
  in.Performed(40, kReconfigResultSuccessPerformed);
  EXPECT_FALSE(in.AnyDeferred());
  auto again = in.Classify(40);
  EXPECT_EQ(again.verdict, V::kAnswerAgain);
  EXPECT_EQ(again.result, static_cast<std::uint32_t>(kReconfigResultSuccessPerformed));
  EXPECT_EQ(in.Classify(41).verdict, V::kNew);
}

TEST(IncomingResets, DeferredRequestsAreBounded) {
  IncomingResets in;
  // Sixteen takes fill the cap; performing one of them frees a place.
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
  // At 0xFFFFFFF0 every last TSN lies after the cumulative TSN, so nothing is ready.
  EXPECT_EQ(numbers(0xFFFFFFF0u), std::vector<std::uint32_t>{});
  // 0xFFFFFFF0 + 28 wraps to 12, exactly request 7's last TSN, which counts as arrived; request 8
  // at 16 does not.
  EXPECT_EQ(numbers(0xFFFFFFF0u + 28), (std::vector<std::uint32_t>{7}));
  // 17 covers 12 and 16 but not 20.
  EXPECT_EQ(numbers(0xFFFFFFF0u + 33), (std::vector<std::uint32_t>{7, 8}));
  in.Performed(7, kReconfigResultSuccessPerformed);
  // Performed removed 7, so at 24 only 8 and 9 remain.
  EXPECT_EQ(numbers(0xFFFFFFF0u + 40), (std::vector<std::uint32_t>{8, 9}));
}

// Streams collected beyond what one request may name (what fits a packet, and never more than
// a peer takes in one request) go in the next ones, in the order they were closed.
TEST(OutgoingResets, ARequestNamesAtMostTheStreamsItMayAndTheRestFollow) {
  struct Case {
    const char* name;
    std::uint16_t collected;
    std::size_t fitInPacket;
    std::vector<std::size_t> want;  // the number of streams each request names
  };
  // Each size is min(fitInPacket, 200) but at least 1: 450 streams with room for 558 give 200,
  // 200, 50; with room for 184 they give 184, 184, 82.
  for (const Case& c : {
           Case{"the packet holds 3", 7, 3, {3, 3, 1}},
           // A bound below one still names a stream: no request would ever leave otherwise.
           Case{"the packet holds none", 2, 0, {1, 1}},
           Case{"the packet holds more than a peer takes", 450, 558, {200, 200, 50}},
           Case{"exactly what a peer takes", 200, 558, {200}},
           Case{"one more than a peer takes", 201, 201, {200, 1}},
           Case{"the packet holds fewer than a peer takes", 450, 184, {184, 184, 82}},
       }) {
    SCOPED_TRACE(c.name);
    OutgoingResets out;
    out.Reset(1);
    for (std::uint16_t si = 1; si <= c.collected; si++) out.Collect(si);
    std::vector<std::size_t> sizes;
    std::vector<std::uint16_t> named;
    // Each request names at least one stream, so `collected` rounds always suffice; numbers start
    // at 1 after Reset(1).
    for (std::uint32_t rsn = 1; rsn <= c.collected; rsn++) {
      auto rc = out.NextRequest(9, c.fitInPacket);
      if (!rc) break;
      const auto& streams = std::get<ParamOutgoingResetRequest>(rc->paramA).streamIdentifiers;
      sizes.push_back(streams.size());
      named.insert(named.end(), streams.begin(), streams.end());
      EXPECT_FALSE(out.NextRequest(9, c.fitInPacket)) << "one in flight at a time";
      // Answering the request in flight lets the next one leave.
      EXPECT_TRUE(out.OnResponse(rsn, kReconfigResultSuccessPerformed).matched);
    }
    EXPECT_EQ(sizes, c.want);
    std::vector<std::uint16_t> closed(c.collected);
    std::iota(closed.begin(), closed.end(), std::uint16_t{1});
    EXPECT_EQ(named, closed) << "each stream once, in the order closed";
    // Nothing is left in flight or waiting.
    EXPECT_EQ(out.Outstanding(), 0u);
  }
}

TEST(OutgoingResets, OneRequestInFlightNamesEveryStreamCollected) {
  OutgoingResets out;
  out.Reset(500);
  // Nothing collected yet, so no request.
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
  // Request 500 in flight plus stream 3 waiting.
  EXPECT_EQ(out.Outstanding(), 2u);
  // 499 was never sent: unmatched, and 500 stays in flight.
  EXPECT_FALSE(out.OnResponse(499, kReconfigResultSuccessPerformed).matched);
  auto resp = out.OnResponse(500, kReconfigResultSuccessPerformed);
  EXPECT_TRUE(resp.matched);
  EXPECT_EQ(resp.performed, (std::vector<std::uint16_t>{1, 2}));
  auto second = out.NextRequest(11, 100);
  ASSERT_TRUE(second);
  auto& r2 = std::get<ParamOutgoingResetRequest>(second->paramA);
  EXPECT_EQ(r2.reconfigRequestSequenceNumber, 501u);
  // Stream 3, collected while 500 was in flight, goes alone in 501.
  EXPECT_EQ(r2.streamIdentifiers, (std::vector<std::uint16_t>{3}));
  // A denied request resets nothing.
  auto denied = out.OnResponse(501, kReconfigResultDenied);
  EXPECT_TRUE(denied.matched);
  EXPECT_TRUE(denied.performed.empty());
  EXPECT_FALSE(out.AnyInFlight());
}

}  // namespace
}  // namespace wd::sctp
