/*
 * Checks the snapshots' values before any commit and the coalescing of wakes into one. It also
 * covers unsubscribing and relay wakes on commits that change nothing. Finally it checks that the
 * tee leaves a reader that never reads only the newest NAT fact.
 */
#include "keeper/internal/facts.h"

#include <gtest/gtest.h>

#include "base/task_group.h"

namespace wd::keeper::internal {
namespace {

TEST(Facts, NothingBeforeTheFirstCommit) {
  EXPECT_FALSE(ownIdentitySnapshot().load());
  STUNPair empty = serverSnapshot().load();
  EXPECT_FALSE(empty[0] || empty[1]);
  EXPECT_EQ(relayViewSnapshot().load(), relayView{});
}

// The two commits both land before any take, so the capacity-one token holds a single wake while
// load already returns the second value.
TEST(Facts, ASubscriberWokenTwiceFindsOneWakeAndTheNewestValue) {
  ownIdentitySnapshot ids;
  WakeQueue q = ids.subscribe();
  WakeQueue other = ids.subscribe();
  UfragBytes a{}, b{};
  a.fill(1);
  b.fill(2);
  ids.commit(a, "first");
  ids.commit(b, "second");
  EXPECT_TRUE(q->TryTake());
  EXPECT_FALSE(q->TryTake());
  EXPECT_EQ(ids.load(), (ownIdentity{b, "second"}));

  ids.unsubscribe(q);
  ids.unsubscribe(std::make_shared<Token>());  // never subscribed: nothing changes
  ids.commit(a, "third");
  // After unsubscribing, the third commit no longer notifies q, so its token stays empty.
  EXPECT_FALSE(q->TryTake());
  EXPECT_TRUE(other->TryTake());
}

TEST(Facts, EveryRelayCommitWakesEverySubscriberChangedOrNot) {
  relayViewSnapshot view;
  WakeQueue q1 = view.subscribe();
  WakeQueue q2 = view.subscribe();
  // Designated initializers leave Exhausted and Terminal false, so v differs from the all-zero
  // view.
  relayView v{.Mode = true, .Generation = 4, .Recreation = 1};
  view.commit(v);
  ASSERT_TRUE(q1->TryTake());
  ASSERT_TRUE(q2->TryTake());
  // The same view committed again still wakes both subscribers, because commit never compares the
  // new value with the old.
  view.commit(v);
  EXPECT_TRUE(q1->TryTake());
  EXPECT_TRUE(q2->TryTake());
  EXPECT_EQ(view.load(), v);

  serverSnapshot servers;
  STUNPair pair{*AddrPort::Parse("192.0.2.1:3478"), *AddrPort::Parse("192.0.2.2:3478")};
  servers.commit(pair);
  EXPECT_EQ(servers.load(), pair);
}

TEST(Facts, TheTeeLeavesTheBusyReaderOnlyTheNewestFact) {
  Latest<NATFact> nat, publication, relay;
  TaskGroup tasks;
  tasks.Spawn([&](const Context& ctx) { teeNATFacts(ctx, nat, publication, relay); });
  // Relay is taken inside the loop, so the tee has delivered each fact to both queues before the
  // next one is sent.
  for (uint16_t port : {1, 2, 3}) {
    sendLatestFact(nat, NATFact{.Defined = true, .Mapped = AddrPort(IPAddr::V4(203, 0, 113, 5), port)});
    // Each fact passes through before the next, so the tee itself drops none.
    auto seen = relay.Take(Context::Background());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Mapped->Port(), port);
  }
  // Publication never read while the three passed: it finds only the third.
  auto got = publication.Take(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Mapped->Port(), 3);
  EXPECT_FALSE(publication.TryTake());
  // Cancelling ends the tee's context, so teeNATFacts returns and Wait can finish.
  tasks.Cancel();
  EXPECT_TRUE(tasks.Wait());
}

}  // namespace
}  // namespace wd::keeper::internal
