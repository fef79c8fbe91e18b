#include "base/timer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace wd {
namespace {

using namespace std::chrono_literals;

TEST(Timer, FiresOnceAtItsDueTime) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  Timer t(clock, 30s);
  clock.Advance(29s);
  EXPECT_FALSE(t.TryTake());
  clock.Advance(5s);
  EXPECT_EQ(t.TryTake(), t0 + 30s);
  EXPECT_FALSE(t.TryTake());
  EXPECT_FALSE(t.Stop());  // fired: no longer armed
}

// A timer that fired unseen and is then reset must not hand the old fire to the next reader:
// Reset and Stop drop it.
TEST(Timer, ResetAndStopDropAnUntakenFire) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  Timer t(clock, 10s);
  clock.Advance(10s);
  EXPECT_FALSE(t.Reset(20s));  // it had fired, so it was not armed
  EXPECT_FALSE(t.TryTake());
  clock.Advance(10s);
  EXPECT_FALSE(t.TryTake());
  clock.Advance(10s);
  EXPECT_EQ(t.TryTake(), t0 + 30s);

  EXPECT_FALSE(t.Reset(5s));
  EXPECT_TRUE(t.Reset(50s));  // re-arming an armed timer moves it
  clock.Advance(10s);
  EXPECT_FALSE(t.TryTake());
  EXPECT_TRUE(t.Stop());
  clock.Advance(1h);
  EXPECT_FALSE(t.TryTake());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  EXPECT_FALSE(t.Reset(0s));  // due already: fires without waiting for the clock
  EXPECT_TRUE(t.TryTake());
}

TEST(Timer, WaitOnAnotherThread) {
  FakeClock clock;
  Timer t(clock);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::future<Result<MonoTime>> waited =
      std::async(std::launch::async, [&, c = ctx] { return t.Wait(c); });
  t.Reset(1min);
  clock.Advance(1min);
  EXPECT_EQ(waited.get(), clock.Now());

  std::future<Result<MonoTime>> cancelled =
      std::async(std::launch::async, [&, c = ctx] { return t.Wait(c); });
  cancel();
  Result<MonoTime> r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(Timer, OnTheSystemClock) {
  Timer t(SystemClock(), 2ms);
  Result<MonoTime> r = t.Wait(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_GE(SystemClock().Now(), *r);
  // Destroyed while armed: the clock's pending call must not outlive what it touches.
  Timer armed(SystemClock(), 1ms);
}

TEST(Ticker, ASlowReaderSeesOnlyTheLatestTick) {
  FakeClock clock;
  const MonoTime t0 = clock.Now();
  Ticker tick(clock, 5s);
  clock.Advance(5s);
  EXPECT_EQ(tick.TryTake(), t0 + 5s);
  clock.Advance(23s);  // ticks at 10, 15, 20, 25 s; only the last is kept
  EXPECT_EQ(tick.TryTake(), t0 + 25s);
  EXPECT_FALSE(tick.TryTake());
  clock.Advance(2s);
  EXPECT_EQ(tick.TryTake(), t0 + 30s);  // the schedule did not drift

  tick.Reset(1min);
  clock.Advance(59s);
  EXPECT_FALSE(tick.TryTake());
  clock.Advance(1s);
  EXPECT_EQ(tick.TryTake(), t0 + 90s);

  tick.Stop();
  clock.Advance(10min);
  EXPECT_FALSE(tick.TryTake());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Ticker, OnTheSystemClock) {
  Ticker tick(SystemClock(), 1ms);
  Context bg = Context::Background();
  MonoTime last{};
  for (int i = 0; i < 3; ++i) {
    Result<MonoTime> r = tick.Wait(bg);
    ASSERT_TRUE(r);
    EXPECT_GT(*r, last);
    last = *r;
  }
}

}  // namespace
}  // namespace wd
