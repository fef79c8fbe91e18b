// Queue, Latest, Reply, Signal and Token through their own calls (Select has its own tests).
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/latest.h"
#include "base/reply.h"
#include "base/signal.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

template <class T>
bool Failed(const Result<T>& r, const Error& want) {
  return !r.has_value() && Is(r.error(), want);
}

TEST(Queue, FifoWithinCapacityAndTryPushLeavesTheValueWhenFull) {
  Queue<std::unique_ptr<int>> q(2);
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(1)));
  EXPECT_TRUE(q.TryPush(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(q.TryPush(std::move(third)));
  ASSERT_NE(third, nullptr);  // not moved from
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(**q.TryPop(), 1);
  EXPECT_TRUE(q.TryPush(std::move(third)));
  EXPECT_EQ(**q.TryPop(), 2);
  EXPECT_EQ(**q.TryPop(), 3);
  EXPECT_FALSE(q.TryPop());
}

TEST(Queue, CloseStopsSendersAndReceiversDrainFirst) {
  Context bg = Context::Background();
  Queue<int> q(4);
  ASSERT_TRUE(q.Push(bg, 1));
  ASSERT_TRUE(q.Push(bg, 2));
  q.Close();
  q.Close();
  EXPECT_TRUE(q.IsClosed());
  EXPECT_TRUE(Failed(q.Push(bg, 3), ErrQueueClosed));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Pop(bg), 1);
  EXPECT_EQ(q.Pop(bg), 2);
  EXPECT_TRUE(Failed(q.Pop(bg), ErrQueueClosed));
}

TEST(Queue, BlockedCallsWakeOnTheOtherSideAndOnClose) {
  Context bg = Context::Background();
  Queue<int> q(1);
  {
    std::jthread producer([&] {
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(q.Push(bg, i));  // blocks while full
    });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.Pop(bg), i);
  }
  std::jthread closer([&] { q.Close(); });
  EXPECT_TRUE(Failed(q.Pop(bg), ErrQueueClosed));
}

TEST(Queue, ContextEndsABlockedCallAndWinsOverAReadyValue) {
  FakeClock clock;
  Queue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
  std::future<Result<int>> popped = std::async(std::launch::async, [&, c = ctx] { return q.Pop(c); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  EXPECT_TRUE(Failed(popped.get(), ErrDeadlineExceeded));

  ASSERT_TRUE(q.TryPush(7));
  EXPECT_TRUE(Failed(q.Pop(ctx), ErrDeadlineExceeded));
  EXPECT_TRUE(Failed(q.Push(ctx, 8), ErrDeadlineExceeded));
  EXPECT_EQ(q.TryPop(), 7);  // the value stayed for someone who can handle it
  cancel();
}

TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  Context bg = Context::Background();
  Queue<int> q(8);
  std::vector<long> sums(kConsumers, 0);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c)
      consumers.emplace_back([&, c] {
        while (auto v = q.Pop(bg)) sums[c] += *v;
      });
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&] {
          for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(q.Push(bg, i));
        });
    }
    q.Close();
  }
  EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0L), long(kProducers) * kEach * (kEach + 1) / 2);
}

// Callers blocked on a full queue go in the order they came: each value taken wakes the oldest
// poster alone, which places its value before the next is woken. (Woken all at once, they would
// race for each place.) The same holds for readers of an empty queue.
TEST(Queue, BlockedCallsGoInTheOrderTheyCame) {
  constexpr int kCallers = 16;
  Context bg = Context::Background();
  // Waits until `blocked(n)` holds of the queue's blocked calls; their number then.
  auto waitFor = [](const Queue<int>& q, auto blocked) {
    for (int i = 0; i < 5000 && !blocked(q.Blocked()); ++i) std::this_thread::sleep_for(1ms);
    return q.Blocked();
  };
  struct Closer {
    Queue<int>& q;
    ~Closer() { q.Close(); }  // before the callers are joined, should a check fail
  };
  Queue<int> full(1);
  ASSERT_TRUE(full.TryPush(0));
  {
    std::vector<std::jthread> posters;
    Closer closeFull{full};
    for (std::size_t i = 1; i <= kCallers; ++i) {
      posters.emplace_back([&, i] { EXPECT_TRUE(full.Push(bg, static_cast<int>(i))); });
      ASSERT_EQ(waitFor(full, [i](std::size_t n) { return n >= i; }), i);
    }
    for (int i = 0; i <= kCallers; ++i) EXPECT_EQ(full.Pop(bg).value_or(-1), i);
  }

  Queue<int> empty(kCallers);
  std::vector<int> got(kCallers, -1);
  {
    std::vector<std::jthread> readers;
    Closer closeEmpty{empty};
    for (std::size_t i = 0; i < kCallers; ++i) {
      readers.emplace_back([&, i] { got[i] = empty.Pop(bg).value_or(-2); });
      ASSERT_EQ(waitFor(empty, [i](std::size_t n) { return n > i; }), i + 1);
    }
    for (std::size_t i = 0; i < kCallers; ++i) {
      ASSERT_TRUE(empty.TryPush(static_cast<int>(i)));
      const std::size_t left = kCallers - 1 - i;
      ASSERT_EQ(waitFor(empty, [left](std::size_t n) { return n <= left; }), left);
    }
  }
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], i);
}

// A caller woken for a place that it leaves unused, as its context ends, hands the wake to the
// next in line: that one is not left asleep beside a free place.
TEST(Queue, AWakeLeftUnusedGoesToTheNextInLine) {
  Context bg = Context::Background();
  for (int round = 0; round < 200; ++round) {
    Queue<int> q(1);
    ASSERT_TRUE(q.TryPush(0));
    auto [ctx, cancel] = WithCancel(bg);
    std::jthread first([&, c = ctx] { (void)q.Push(c, 1); });
    while (q.Blocked() < 1) std::this_thread::yield();
    std::jthread second([&] { EXPECT_TRUE(q.Push(bg, 2)); });
    while (q.Blocked() < 2) std::this_thread::yield();
    ASSERT_EQ(q.TryPop(), 0);  // wakes the first, which may leave without placing
    cancel();
    first.join();
    auto [wait, stop] = WithTimeout(bg, 10s);
    auto v = q.Pop(wait);
    if (v == 1) v = q.Pop(wait);
    EXPECT_EQ(v.value_or(-1), 2) << "round " << round;
    stop();
  }
}

// A value whose move can throw (allocation in a member, say). A blocked Pop that meets the throw
// must leave nothing registered behind: the context's callback and the queue's waiter list would
// both point at the unwound waiter.
struct Fragile {
  static inline std::atomic<int> movesLeft{1 << 30};
  bool failsToMove = false;  // this value's own moves throw, whatever movesLeft says
  Fragile() = default;
  explicit Fragile(bool failsToMove) : failsToMove(failsToMove) {}
  Fragile(Fragile&& o) {
    if (o.failsToMove || movesLeft.fetch_sub(1) <= 0) throw std::runtime_error("move failed");
  }
  Fragile& operator=(Fragile&&) = default;
};

TEST(Queue, AThrowingMoveInABlockedPopLeavesNoRegistrationBehind) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Queue<Fragile> q(1);
  std::atomic<bool> threw{false};
  std::jthread popper([&, c = ctx] {
    try {
      (void)q.Pop(c);
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  for (int i = 0; i < 5000 && ctx.PendingCallbacks() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ctx.PendingCallbacks(), 1u);  // the popper is registered
  Fragile::movesLeft = 1;                 // the push's move succeeds, the pop's throws
  ASSERT_TRUE(q.TryPush(Fragile{}));
  popper.join();
  Fragile::movesLeft = 1 << 30;
  EXPECT_TRUE(threw);
  EXPECT_EQ(ctx.PendingCallbacks(), 0u);
  EXPECT_EQ(q.Size(), 1u);  // the value stays for another try
  q.Close();                // wakes no dead waiter
  cancel();                 // runs no dead callback
}

// A caller woken for a place whose attempt then throws (its value will not move) leaves the
// place free: it hands the wake to the next in line, which is not left asleep beside it.
TEST(Queue, AWakeWhoseAttemptThrowsGoesToTheNextInLine) {
  Context bg = Context::Background();
  Queue<Fragile> q(1);
  ASSERT_TRUE(q.TryPush(Fragile{}));
  std::atomic<bool> threw{false};
  std::jthread first([&] {
    try {
      (void)q.Push(bg, Fragile{true});
    } catch (const std::runtime_error&) {
      threw = true;
    }
  });
  while (q.Blocked() < 1) std::this_thread::yield();
  // Without the wake passed on, the second sleeps until its deadline.
  auto [wait, stop] = WithTimeout(bg, 10s);
  std::future<Status> second =
      std::async(std::launch::async, [&, c = wait] { return q.Push(c, Fragile{}); });
  while (q.Blocked() < 2) std::this_thread::yield();
  ASSERT_TRUE(q.TryPop());  // wakes the first alone
  first.join();
  EXPECT_TRUE(threw);
  Status placed = second.get();
  EXPECT_TRUE(placed.has_value()) << placed.error().Message();
  EXPECT_EQ(q.Size(), 1u);
  stop();
}

TEST(Latest, PutReplacesAnUnreadValue) {
  Context bg = Context::Background();
  Latest<std::string> l;
  EXPECT_FALSE(l.TryTake());
  l.Put("relay");
  l.Put("direct");
  EXPECT_EQ(l.Take(bg), "direct");
  EXPECT_FALSE(l.TryTake());

  std::future<Result<std::string>> taken =
      std::async(std::launch::async, [&] { return l.Take(bg); });
  l.Put("host");
  EXPECT_EQ(taken.get(), "host");

  l.Put("last");
  l.Close();
  EXPECT_FALSE(l.Put("too late"));
  EXPECT_EQ(l.Take(bg), "last");
  EXPECT_TRUE(Failed(l.Take(bg), ErrQueueClosed));
}

TEST(Reply, SetOnceAndWaitFromAnotherThread) {
  Reply<Result<int>> r;
  std::future<Result<Result<int>>> got =
      std::async(std::launch::async, [&] { return r.Wait(Context::Background()); });
  EXPECT_TRUE(r.Set(42));
  EXPECT_FALSE(r.Set(43));
  EXPECT_EQ(got.get().value(), 42);

  Reply<int> never;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Failed(never.Wait(ctx), ErrCanceled));
}

TEST(Signal, CloseOnceWakesEveryWaiter) {
  Signal s;
  std::vector<std::future<Status>> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return s.Wait(Context::Background()); }));
  std::future<void> plain = std::async(std::launch::async, [&] { s.Wait(); });
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());
  for (auto& w : waiters) EXPECT_TRUE(w.get().has_value());
  plain.get();
  EXPECT_TRUE(s.IsClosed());

  Signal open;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] { c(); });
  EXPECT_FALSE(open.Wait(ctx).has_value());
}

TEST(Token, NotifiesCoalesceAndOneWaiterTakesIt) {
  Token t;
  t.Notify();
  t.Notify();
  EXPECT_TRUE(t.TryTake());
  EXPECT_FALSE(t.TryTake());

  std::future<Status> woke = std::async(std::launch::async, [&] { return t.Wait(Context::Background()); });
  t.Notify();
  EXPECT_TRUE(woke.get().has_value());
  EXPECT_FALSE(t.TryTake());
}

}  // namespace
}  // namespace wd
