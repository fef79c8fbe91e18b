/*
 * Tests for the serial executors: ThreadExecutor's per-poster order and one-at-a-time running,
 * FakeClock timing, cancelling, closing and destruction from its own task; then RunAndWait's three
 * outcomes and DrivenExecutor's wakes and bounded batches. Most tests hold the runner inside a
 * task blocked on a Signal, so that later work provably waits in the queue. Tests on a FakeClock
 * advance it and then call Drain, so the runner has taken whatever came due before the test
 * checks.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"

namespace wd {
namespace {

using namespace std::chrono_literals;

// Waits, in real time, until the executor has run everything posted before this call.
void Drain(ThreadExecutor& ex) {
  Signal done;
  // Tasks run in posting order, so once this marker has run, every task posted before it has run
  // too.
  ASSERT_TRUE(ex.Post([&] { done.Close(); }));
  done.Wait();
}

TEST(ThreadExecutor, RunsTasksOneAtATimeInEachPostersOrder) {
  // Each of the 4 posters posts 2000 tasks, 8000 in all; tasks from different posters may
  // interleave, so only each poster's own order is checked.
  constexpr int kPosters = 4, kEach = 2000;
  ThreadExecutor ex;
  std::atomic<bool> inside{false};
  bool overlapped = false, offRunner = false;
  std::vector<std::vector<int>> seen(kPosters);  // touched only by tasks
  {
    // The jthreads join at the end of this block, so all 8000 posts are queued before Drain posts
    // its marker.
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(ex.Post([&, p, i] {
            // exchange returns true only when another task had set the flag and not yet cleared
            // it, that is, when two tasks ran at once.
            if (inside.exchange(true)) overlapped = true;
            if (!ex.RunningHere()) offRunner = true;
            seen[p].push_back(i);
            inside = false;
          }));
      });
  }
  Drain(ex);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offRunner);
  // On the test thread, which runs no task, RunningHere is false.
  EXPECT_FALSE(ex.RunningHere());
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), std::size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[i], i);
  }
}

TEST(ThreadExecutor, TimedTasksRunWhenTheFakeClockReachesThemInDueOrder) {
  FakeClock clock;
  ThreadExecutor ex(clock);
  std::mutex mu;
  std::vector<int> ran;
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard l(mu);
      ran.push_back(v);
    };
  };
  ex.PostAfter(30s, record(30));
  ex.PostAfter(10s, record(10));
  ex.PostAfter(10s, record(11));  // due together: posting order
  Executor::Handle cancelled = ex.PostAfter(20s, record(20));
  ex.PostAt(clock.Now() - 1s, record(0));  // already due: queued at once

  // The clock has not moved, so only the already-due task has run.
  Drain(ex);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, std::vector<int>{0});
  }
  // The 20s task is not yet due, so cancelling it succeeds; the second call finds it already
  // cancelled and returns false.
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_FALSE(cancelled.Cancel());
  // At +29s the two 10s tasks are due and run in posting order; the 20s task was cancelled and the
  // 30s task is one second short.
  clock.Advance(29s);
  Drain(ex);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(ran, (std::vector<int>{0, 10, 11}));
  }
  clock.Advance(1s);
  Drain(ex);
  std::lock_guard l(mu);
  EXPECT_EQ(ran, (std::vector<int>{0, 10, 11, 30}));
  // The test expects nothing left registered on the clock, including the cancelled 20s timer.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(ThreadExecutor, CancelStopsATaskThatIsDueButNotStarted) {
  FakeClock clock;
  ThreadExecutor ex(clock);
  Signal gate, blocked;
  bool ran = false;
  ex.Post([&] {
    blocked.Close();
    gate.Wait();
  });
  // Waits until the runner is inside the blocking task, so the timed task, once due, can only sit
  // in the queue.
  blocked.Wait();
  Executor::Handle h = ex.PostAfter(1s, [&] { ran = true; });
  clock.Advance(1s);  // queued behind the blocked task
  // The task is queued but has not started, so Cancel still succeeds.
  EXPECT_TRUE(h.Cancel());
  gate.Close();
  Drain(ex);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Executor::Handle().Cancel());
}

TEST(ThreadExecutor, CloseRunsWhatIsQueuedDropsWhatIsNotDueAndRefusesMore) {
  FakeClock clock;
  int ran = 0;
  bool late = false;
  Signal gate, blocked;
  Executor::Handle timed;
  {
    ThreadExecutor ex(clock);
    ex.Post([&] {
      blocked.Close();
      gate.Wait();
    });
    blocked.Wait();
    for (int i = 0; i < 3; ++i) ex.Post([&] { ++ran; });
    timed = ex.PostAfter(1s, [&] { late = true; });
    // Close joins the runner, which is stuck on the gate, so it is called on another thread and
    // this thread opens the gate.
    std::jthread closer([&] { ex.Close(); });
    while (ex.Post([] {})) std::this_thread::yield();  // until Close has refused
    gate.Close();
    closer.join();
    EXPECT_FALSE(ex.Post([&] { late = true; }));
    EXPECT_FALSE(ex.PostAfter(0s, [&] { late = true; }).Cancel());
  }
  EXPECT_EQ(ran, 3);
  // Close dropped the timed task, so it can no longer be cancelled, and advancing the clock past
  // its time does not run it.
  EXPECT_FALSE(timed.Cancel());
  clock.Advance(1s);
  EXPECT_FALSE(late);
}

TEST(ThreadExecutor, CloseFromATaskDoesNotWaitForItself) {
  ThreadExecutor ex;
  Signal closed;
  ASSERT_TRUE(ex.Post([&] {
    // Closing from the runner only refuses and drops; joining here would mean waiting for this
    // very thread.
    ex.Close();
    closed.Close();
  }));
  closed.Wait();
  EXPECT_FALSE(ex.Post([] {}));
}

// An owner that lets go of its executor inside one of its tasks (the last reference to what owns
// it dropped there): the executor goes, and its thread finishes that task and the queue alone.
TEST(ThreadExecutor, DestroyedByItsOwnTaskLeavesTheThreadToFinish) {
  auto ex = std::make_unique<ThreadExecutor>();
  std::atomic<int> after{0};
  Signal gate, last;
  ASSERT_TRUE(ex->Post([&] {
    gate.Wait();
    // Destroys the executor from its own task; the thread goes on with this task and the queue.
    ex.reset();
    after += 1;
  }));
  ASSERT_TRUE(ex->Post([&] { after += 10; }));  // queued: still runs
  ASSERT_TRUE(ex->Post([&] { last.Close(); }));
  gate.Close();
  last.Wait();
  // 11 is 1 from the first task after the reset plus 10 from the task queued behind it.
  EXPECT_EQ(after.load(), 11);
}

TEST(RunAndWait, RunsTheTaskAndWaitsForIt) {
  ThreadExecutor ex;
  bool ran = false;
  ASSERT_TRUE(RunAndWait(ex, Context::Background(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(RunAndWait, ATaskNotStartedWhenTheContextEndsNeverRuns) {
  ThreadExecutor ex;
  Signal gate, blocked;
  ASSERT_TRUE(ex.Post([&] {
    blocked.Close();
    gate.Wait();
  }));
  blocked.Wait();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ran{false};
  // Whether the cancel comes before or during RunAndWait, fn cannot have started while the runner
  // is blocked.
  std::jthread canceller([&] { cancel(); });
  Status st = RunAndWait(ex, ctx, [&] { ran = true; });
  EXPECT_TRUE(Is(st.error(), ErrCanceled));
  gate.Close();
  Drain(ex);
  EXPECT_FALSE(ran);
}

TEST(RunAndWait, AStartedTaskIsWaitedForWhateverTheContextDoes) {
  ThreadExecutor ex;
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool finished = false;
  Status st = RunAndWait(ex, ctx, [&] {
    // The context ends after fn has started, so RunAndWait still waits for it and returns Ok.
    cancel();
    std::this_thread::sleep_for(5ms);
    finished = true;
  });
  EXPECT_TRUE(st);
  EXPECT_TRUE(finished);
}

// An executor that never runs its work: destroyed with a task queued, it drops it.
class Unrun final : public Executor {
 public:
  // Nothing ever runs this executor's queue; its wake hook only reports that work arrived.
  explicit Unrun(Signal& posted) : Executor(SystemClock(), [&posted] { posted.Close(); }) {}
};

TEST(RunAndWait, ClosedOrDroppingExecutorsReportIt) {
  {
    ThreadExecutor ex;
    ex.Close();
    EXPECT_TRUE(Is(RunAndWait(ex, Context::Background(), [] {}).error(), ErrExecutorClosed));
  }
  Signal posted;
  auto unrun = std::make_unique<Unrun>(posted);
  Status st;
  std::jthread waiter([&] { st = RunAndWait(*unrun, Context::Background(), [] {}); });
  // Waits until RunAndWait's task is queued, so the reset drops a queued task instead of refusing
  // a post.
  posted.Wait();
  unrun.reset();
  waiter.join();
  EXPECT_TRUE(Is(st.error(), ErrExecutorClosed));
}

TEST(DrivenExecutor, WakesOncePerBatchAndRunsOnlyWhatWasReady) {
  FakeClock clock;
  std::atomic<int> wakes{0};
  DrivenExecutor ex(clock, [&] { ++wakes; });
  std::vector<int> ran;

  EXPECT_EQ(ex.RunReady(), 0u);
  for (int i = 0; i < 3; ++i) ex.Post([&, i] { ran.push_back(i); });
  EXPECT_EQ(wakes, 1);  // one wake for the batch
  EXPECT_TRUE(ran.empty());

  // A task's own posts wait for the next call, which the loop learns of by a new wake.
  ex.Post([&] {
    EXPECT_TRUE(ex.RunningHere());
    EXPECT_EQ(ex.RunReady(), 0u);  // no nested running
    ex.Post([&] { ran.push_back(99); });
  });
  // 4 is the three batch tasks plus the task that posts 99; the 99 task waits for the next call.
  EXPECT_EQ(ex.RunReady(), 4u);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  // The post of 99 arrived after this RunReady began, so it caused a second wake.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(ex.RunReady(), 1u);
  EXPECT_EQ(ran.back(), 99);

  // Timed work wakes the loop when the clock reaches it.
  ex.PostAfter(5s, [&] { ran.push_back(5); });
  // Timed work does not wake the loop until the clock reaches it.
  EXPECT_EQ(wakes, 2);
  clock.Advance(5s);
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(ex.RunReady(), 1u);
  EXPECT_EQ(ran.back(), 5);
  EXPECT_FALSE(ex.RunningHere());
}

TEST(DrivenExecutor, CloseRunsQueuedWorkOnTheClosingThread) {
  FakeClock clock;
  int ran = 0;
  DrivenExecutor ex(clock, [] {});
  ex.Post([&] { ++ran; });
  Executor::Handle h = ex.PostAfter(1s, [&] { ran += 100; });
  // Close runs the one queued task on this thread and drops the 1s task.
  ex.Close();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(h.Cancel());
  EXPECT_FALSE(ex.Post([&] { ++ran; }));
  clock.Advance(1s);
  EXPECT_EQ(ex.RunReady(), 0u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace wd
