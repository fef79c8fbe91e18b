#include "base/clock.h"
#include "base/context.h"
#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace wd {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceRunsDueCallsInOrderAtTheirDueTimes) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  std::vector<std::pair<int, Duration>> ran;  // (label, Now() - t0 inside the call)
  auto record = [&](int label) { return [&, label] { ran.emplace_back(label, clock.Now() - t0); }; };

  clock.Schedule(t0 + 3s, record(3));
  clock.Schedule(t0 + 1s, record(1));
  clock.Schedule(t0 + 2s, record(2));
  clock.Schedule(t0 + 2s, record(22));  // same time: scheduling order
  Clock::TimerId gone = clock.Schedule(t0 + 1500ms, record(-1));
  clock.Schedule(t0 + 10s, record(10));
  EXPECT_TRUE(clock.Cancel(gone));
  EXPECT_FALSE(clock.Cancel(gone));

  // A call that schedules another call due within the same advance sees it run in this pass.
  clock.Schedule(t0 + 500ms, [&] { clock.Schedule(t0 + 2500ms, record(25)); });

  clock.Advance(5s);
  EXPECT_EQ(clock.Now(), t0 + 5s);
  std::vector<std::pair<int, Duration>> want = {{1, 1s}, {2, 2s}, {22, 2s}, {25, 2500ms}, {3, 3s}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.PendingTimers(), 1u);

  clock.Set(t0 + 10s);
  EXPECT_EQ(ran.back(), std::pair(10, Duration(10s)));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(FakeClock, PastCallsRunAtTheNextAdvanceAndTimeNeverGoesBack) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  const WallTime w0 = clock.WallNow();
  bool ran = false;
  clock.Schedule(t0 - 1s, [&] { ran = true; });
  EXPECT_FALSE(ran);  // never inside Schedule
  clock.Advance(0s);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.Now(), t0);

  clock.Set(t0 - 1h);
  EXPECT_EQ(clock.Now(), t0);
  clock.Advance(90s);
  EXPECT_EQ(clock.WallNow() - w0, 90s);
}

TEST(FakeClock, WaitForTimersSeesAnotherThreadArmingItsTimer) {
  FakeClock clock;
  std::promise<void> fired;
  std::future<void> firedF = fired.get_future();
  std::jthread task([&] { clock.Schedule(clock.Now() + 30s, [&] { fired.set_value(); }); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(30s);
  EXPECT_EQ(firedF.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(clock.WaitForTimers(2, 1ms));
}

TEST(SystemClock, RunsCallsOnItsTimerThreadInDueOrder) {
  Clock& clock = SystemClock();
  const MonoTime now = clock.Now();
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  std::future<void> lastF = last.get_future();
  // Scheduled out of order; the later one is first in line until the earlier one arrives.
  // Gaps wide enough that a test thread stalled by a loaded machine still schedules both
  // before either is due.
  clock.Schedule(now + 200ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(2);
    last.set_value();
  });
  clock.Schedule(now + 50ms, [&] {
    std::lock_guard lock(mu);
    order.push_back(1);
    EXPECT_GE(std::chrono::steady_clock::now(), now + 50ms);
  });
  // Far enough ahead that a stalled test thread still cancels it before it is due.
  Clock::TimerId never = clock.Schedule(now + 1h, [&] { ADD_FAILURE() << "cancelled call ran"; });
  EXPECT_TRUE(clock.Cancel(never));
  lastF.wait();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(SystemClock, CancelAndWaitWaitsForARunningCall) {
  Clock& clock = SystemClock();
  std::promise<void> started, release;
  std::future<void> startedF = started.get_future(), releaseF = release.get_future();
  std::atomic<bool> finished{false};
  Clock::TimerId id = clock.Schedule(clock.Now(), [&] {
    started.set_value();
    releaseF.wait();
    finished = true;
  });
  startedF.wait();
  EXPECT_FALSE(clock.Cancel(id));  // running: Cancel neither removes nor waits

  std::promise<void> cancelling;
  std::future<void> cancellingF = cancelling.get_future();
  std::atomic<bool> returned{false};
  std::jthread canceller([&] {
    cancelling.set_value();
    EXPECT_FALSE(clock.CancelAndWait(id));
    EXPECT_TRUE(finished);
    returned = true;
  });
  cancellingF.wait();
  EXPECT_FALSE(returned);
  release.set_value();
  canceller.join();
  EXPECT_TRUE(returned);
}

TEST(SystemClock, CancelAndWaitFromInsideTheCallDoesNotHang) {
  Clock& clock = SystemClock();
  std::promise<bool> result;
  std::future<bool> resultF = result.get_future();
  std::atomic<Clock::TimerId> self{0};
  std::promise<void> armed;
  auto armedFuture = armed.get_future().share();
  self = clock.Schedule(clock.Now(), [&, armedFuture] {
    armedFuture.wait();
    result.set_value(clock.CancelAndWait(self));
  });
  armed.set_value();
  EXPECT_FALSE(resultF.get());
}

// Two threads may advance one FakeClock. A call running in one thread's Advance must still be
// waited for after the other thread's Advance has run and finished a call of its own.
TEST(FakeClock, CancelAndWaitWaitsForACallRunningInAnotherAdvance) {
  FakeClock clock;
  std::promise<void> started, release;
  std::future<void> startedF = started.get_future();
  std::shared_future<void> releaseF = release.get_future().share();
  std::atomic<bool> finished{false};
  const Clock::TimerId slow = clock.Schedule(clock.Now() + 1s, [&, releaseF] {
    started.set_value();
    releaseF.wait();
    finished = true;
  });
  clock.Schedule(clock.Now() + 1s, [] {});
  std::jthread advancer([&] { clock.Advance(1s); });  // takes the slow call first
  startedF.wait();
  clock.Advance(1s);  // runs the quick call meanwhile

  std::atomic<bool> sawFinished{false};
  std::jthread canceller([&] {
    EXPECT_FALSE(clock.CancelAndWait(slow));
    sawFinished = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // the canceller must be blocked by now
  release.set_value();
  canceller.join();
  EXPECT_TRUE(sawFinished);
}

// Runs fn on a thread of its own; false when it has not returned within `limit`. The thread is
// then left behind, hung, so what fn uses must not be freed by the caller on that path.
bool ReturnsWithin(std::function<void()> fn, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> doneF = done->get_future();
  std::thread([fn = std::move(fn), done]() mutable {
    fn();
    fn = nullptr;  // what fn captured is released before the caller goes on
    done->set_value();
  }).detach();
  return doneF.wait_for(limit) == std::future_status::ready;
}

// A cancelled call is destroyed, and what it owns may use the clock as it goes (the last handle
// of a timer cancels the timer's own call); that must not happen under the clock's lock.
TEST(FakeClock, CancellingACallThatOwnsATimerOnTheSameClock) {
  auto* clock = new FakeClock;  // leaked when a cancel hangs: the hung thread still uses it
  Clock::TimerId a, b;
  {
    auto t1 = std::make_shared<Timer>(*clock, 10s);
    auto t2 = std::make_shared<Timer>(*clock, 10s);
    a = clock->Schedule(clock->Now() + 5s, [t1] {});
    b = clock->Schedule(clock->Now() + 5s, [t2] {});
  }
  ASSERT_TRUE(ReturnsWithin([clock, a] { EXPECT_TRUE(clock->Cancel(a)); }, 5000ms));
  ASSERT_TRUE(ReturnsWithin([clock, b] { EXPECT_TRUE(clock->CancelAndWait(b)); }, 5000ms));
  EXPECT_EQ(clock->PendingTimers(), 0u);
  delete clock;
}

// A pending call may own things that use the clock as they go: here the last handle of a timer,
// which cancels its own call on the way out. Destroying the clock destroys the call.
TEST(FakeClock, DestroyedWithPendingCallsThatOwnTimersOnIt) {
  auto clock = std::make_unique<FakeClock>();
  {
    auto timer = std::make_shared<Timer>(*clock, 10s);
    auto [ctx, cancel] = WithTimeout(Context::Background(*clock), 20s);
    clock->Schedule(clock->Now() + 5s, [timer, ctx = ctx, cancel = cancel] { cancel(); });
  }
  EXPECT_EQ(clock->PendingTimers(), 3u);
  clock.reset();
}

}  // namespace
}  // namespace wd
