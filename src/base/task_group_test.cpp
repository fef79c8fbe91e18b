#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/queue.h"
#include "base/signal.h"
#include "base/thread_start_testing.h"

namespace wd {
namespace {

TEST(TaskGroup, WaitJoinsEveryTaskIncludingThoseSpawnedByTasks) {
  std::atomic<int> ran{0};
  TaskGroup tasks;
  for (int i = 0; i < 4; ++i)
    tasks.Spawn([&] {
      ran++;
      tasks.Spawn([&](const Context&) { ran++; });
    });
  EXPECT_TRUE(tasks.Wait());
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(tasks.Running(), 0u);
}

// A long-lived group that starts a task per event joins the finished ones as it goes.
TEST(TaskGroup, ManyShortTasksOneAfterAnother) {
  TaskGroup tasks;
  Queue<int> done(1);
  for (int i = 0; i < 200; ++i) {
    tasks.Spawn([&, i](const Context& c) { return done.Push(c, i); });
    EXPECT_EQ(done.Pop(Context::Background()), i);
  }
  EXPECT_TRUE(tasks.Wait());
}

TEST(TaskGroup, FirstFailureCancelsTheOthersAndIsReported) {
  const Error errProbe = Error::New("probe failed");
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup tasks(parent);
  Signal started;
  tasks.Spawn([&](const Context& c) -> Status {
    started.Close();
    c.Wait();  // ends only through the group
    return Fail(*c.Err());
  });
  tasks.Spawn([&]() -> Status {
    started.Wait();
    return Fail(errProbe);
  });
  Status s = tasks.Wait();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), errProbe));
  EXPECT_TRUE(Is(*tasks.context().Cause(), errProbe));
  EXPECT_FALSE(parent.IsDone());
  cancelParent();
}

TEST(TaskGroup, ParentEndReachesTasksAndTheDestructorJoins) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  std::atomic<bool> returned{false};
  Signal running;
  {
    TaskGroup tasks(parent);
    tasks.Spawn([&](const Context& c) {
      running.Close();
      c.Wait();
      returned = true;
    });
    running.Wait();
    cancelParent();
  }
  EXPECT_TRUE(returned);

  std::atomic<bool> stopped{false};
  {
    TaskGroup tasks;
    tasks.Spawn([&](const Context& c) {
      c.Wait();
      stopped = true;
    });
  }  // the destructor cancels
  EXPECT_TRUE(stopped);
}

// A task whose work lets go of the group's owner: the group is destroyed on that task's thread,
// joins the others and leaves the caller to end by itself.
TEST(TaskGroup, DestroyedOnItsOwnTaskJoinsTheOthers) {
  auto tasks = std::make_unique<TaskGroup>();
  std::atomic<bool> otherEnded{false};
  Signal otherRunning, done;
  tasks->Spawn([&](const Context& c) {
    otherRunning.Close();
    c.Wait();
    otherEnded = true;
  });
  otherRunning.Wait();
  tasks->Spawn([&] {
    tasks.reset();  // cancels, joins the other task, detaches this one
    EXPECT_TRUE(otherEnded.load());
    done.Close();
  });
  done.Wait();
}

// A process at its thread limit: the task that cannot start comes back as a value, leaves the
// group as it was, and the group goes on once threads can start again.
TEST(TaskGroup, TrySpawnReportsATaskThatCannotStart) {
  TaskGroup tasks;
  std::atomic<bool> refusedRan{false}, laterRan{false};
  {
    testing::FailThreadStarts fail;
    const std::size_t failedBefore = testing::FailedThreadStarts();
    Status s = tasks.TrySpawn([&] { refusedRan = true; });
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrTaskNotStarted)) << s.error().Message();
    EXPECT_GT(testing::FailedThreadStarts(), failedBefore);
    EXPECT_EQ(tasks.Running(), 0u);
    EXPECT_FALSE(tasks.context().IsDone());
  }
  EXPECT_TRUE(tasks.TrySpawn([&] { laterRan = true; }));
  EXPECT_TRUE(tasks.Wait());
  EXPECT_FALSE(refusedRan.load());
  EXPECT_TRUE(laterRan.load());
}

}  // namespace
}  // namespace wd
