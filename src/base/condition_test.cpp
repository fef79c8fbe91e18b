#include "base/condition.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_group.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

// Spins (in real time) until `n` callers are registered with `c`.
void AwaitWaiters(const Condition& c, std::size_t n) {
  while (c.Waiting() < n) std::this_thread::yield();
}

TEST(Condition, ReturnsAtOnceWhenThePredicateHoldsUnlessTheContextHasEnded) {
  std::mutex mu;
  Condition c;
  std::unique_lock lock(mu);
  EXPECT_TRUE(c.Wait(lock, Context::Background(), [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status s = c.Wait(lock, ctx, [] { return true; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  EXPECT_TRUE(lock.owns_lock());
}

TEST(Condition, NotifyWakesAWaiterOnceThePredicateHolds) {
  std::mutex mu;
  Condition c;
  int value = 0;
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    ASSERT_TRUE(c.Wait(lock, Context::Background(), [&] { return value == 2; }));
    EXPECT_EQ(value, 2);
  });
  AwaitWaiters(c, 1);
  for (int i = 1; i <= 2; ++i) {
    {
      std::lock_guard lock(mu);
      value = i;
    }
    c.NotifyAll();  // the first wake finds the predicate false and waits again
  }
  waiter.join();
  EXPECT_EQ(c.Waiting(), 0u);
}

TEST(Condition, TheContextEndingWakesTheWaiterWithItsError) {
  struct Case {
    const char* name;
    bool cancel;  // otherwise the context's deadline passes on the fake clock
    Error want;
  };
  for (const Case& tc : {Case{"cancel", true, ErrCanceled},
                         Case{"deadline", false, ErrDeadlineExceeded}}) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
    std::mutex mu;
    Condition c;
    std::thread waiter([&, ctx = ctx] {
      std::unique_lock lock(mu);
      Status s = c.Wait(lock, ctx, [] { return false; });
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), tc.want));
    });
    AwaitWaiters(c, 1);
    if (tc.cancel) {
      cancel();
    } else {
      clock.Advance(29s);
      EXPECT_EQ(c.Waiting(), 1u);
      clock.Advance(1s);
    }
    waiter.join();
    EXPECT_EQ(c.Waiting(), 0u);
    EXPECT_EQ(ctx.PendingCallbacks(), 0u);  // the waiter's wake was removed
  }
}

TEST(Condition, WaitUntilReportsWhichCameFirst) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  std::mutex mu;
  Condition c;
  bool ready = false;

  std::unique_lock lock(mu);
  EXPECT_EQ(c.WaitUntil(lock, ctx, clock.Now(), [] { return false; }), false);
  lock.unlock();

  for (bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "notified" : "timed out");
    const MonoTime until = clock.Now() + 5s;
    std::thread waiter([&] {
      std::unique_lock l(mu);
      Result<bool> r = c.WaitUntil(l, ctx, until, [&] { return ready; });
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, notify);
    });
    AwaitWaiters(c, 1);
    if (notify) {
      {
        std::lock_guard l(mu);
        ready = true;
      }
      c.NotifyOne();
    } else {
      clock.Advance(5s);
    }
    waiter.join();
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the waiters' timers are gone
}

TEST(Condition, NotifyOneIsPassedOnWhenItsWaiterLeavesWithoutActing) {
  std::mutex mu;
  Condition c;
  int items = 0;
  auto [ctxA, cancelA] = WithCancel(Context::Background());
  Status gotA, gotB;
  std::thread a([&, ctx = ctxA] {
    std::unique_lock l(mu);
    gotA = c.Wait(l, ctx, [&] { return items > 0; });
  });
  AwaitWaiters(c, 1);
  std::thread b([&] {
    std::unique_lock l(mu);
    gotB = c.Wait(l, Context::Background(), [&] { return items > 0; });
    if (gotB) --items;
  });
  AwaitWaiters(c, 2);
  {
    // Both happen while A cannot look: the one wake goes to A (waiting longest), whose
    // context then ends, so A leaves without taking the item.
    std::lock_guard l(mu);
    items = 1;
    c.NotifyOne();
    cancelA();
  }
  a.join();
  b.join();  // hangs if the wake was lost with A
  EXPECT_TRUE(Is(gotA.error(), ErrCanceled));
  EXPECT_TRUE(gotB);
  EXPECT_EQ(items, 0);
}

TEST(Condition, ProducersAndConsumersUsingNotifyOneLoseNoWake) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 2000;
  std::mutex mu;
  Condition nonEmpty;
  std::vector<int> queue;
  int taken = 0;
  bool done = false;
  {
    TaskGroup tasks;
    for (int p = 0; p < kProducers; ++p)
      tasks.Spawn([&] {
        for (int i = 0; i < kEach; ++i) {
          {
            std::lock_guard l(mu);
            queue.push_back(i);
          }
          nonEmpty.NotifyOne();
        }
      });
    for (int k = 0; k < kConsumers; ++k)
      tasks.Spawn([&](const Context& ctx) -> Status {
        std::unique_lock l(mu);
        for (;;) {
          if (Status s = nonEmpty.Wait(l, ctx, [&] { return !queue.empty() || done; }); !s)
            return s;
          if (queue.empty()) return Ok();
          queue.pop_back();
          if (++taken == kProducers * kEach) {
            done = true;
            nonEmpty.NotifyAll();
          }
        }
      });
    ASSERT_TRUE(tasks.Wait());
  }
  EXPECT_EQ(taken, kProducers * kEach);
}

TEST(Condition, NotifyAllWakesEveryWaiterAsTheyComeAndGo) {
  // More waiters than NotifyAll marks at once, each leaving as soon as it is woken while the
  // notifier may still be waking it: every round must reach all of them, and a node must not be
  // touched once its waiter has gone (the sanitizer builds catch that).
  constexpr int kWaiters = 19, kRounds = 200;
  std::mutex mu;
  Condition c;
  int round = 0;
  int arrived = 0;
  {
    TaskGroup tasks;
    for (int w = 0; w < kWaiters; ++w)
      tasks.Spawn([&](const Context& ctx) -> Status {
        for (int r = 1; r <= kRounds; ++r) {
          std::unique_lock l(mu);
          if (Status s = c.Wait(l, ctx, [&] { return round >= r; }); !s) return s;
          ++arrived;
        }
        return Ok();
      });
    for (int r = 1; r <= kRounds; ++r) {
      // The next round starts once every waiter took this one (or has not yet waited for it).
      {
        std::lock_guard l(mu);
        round = r;
      }
      c.NotifyAll();
      for (;;) {
        std::lock_guard l(mu);
        if (arrived == r * kWaiters) break;
      }
    }
    ASSERT_TRUE(tasks.Wait());
  }
  EXPECT_EQ(arrived, kWaiters * kRounds);
  EXPECT_EQ(c.Waiting(), 0u);
}

}  // namespace
}  // namespace wd
