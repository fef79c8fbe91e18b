// The runtime under allocation failure: every allocation a call makes is failed in turn, and the
// call must either complete or leave nothing behind (no half-registered timer, no task counted
// that never started, no thread left waiting on a lock its creator holds).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include "base/clock.h"
#include "base/task_group.h"

namespace {

// Allocations this thread may still make before one fails; negative: none fails.
thread_local long allocationsLeft = -1;

}  // namespace

// Replaced for this test program only, to fail a chosen allocation. g++ inlines the pair and
// then sees free() on memory from `operator new`; here that is the point.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (allocationsLeft >= 0 && allocationsLeft-- == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace wd {
namespace {

using namespace std::chrono_literals;

// Fails the allocation after `n` successful ones on this thread, while in scope.
struct FailAllocationAfter {
  explicit FailAllocationAfter(long n) { allocationsLeft = n; }
  ~FailAllocationAfter() { allocationsLeft = -1; }
};

// Runs fn on a thread of its own; false when it has not returned within `limit` (the thread is
// then left behind, hung, holding what fn captured).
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

TEST(AllocationFailure, ScheduleEitherArmsTheCallOrLeavesNoTrace) {
  for (long n = 0;; ++n) {
    SCOPED_TRACE(n);
    FakeClock clock;
    auto ran = std::make_shared<bool>(false);
    bool threw = false;
    {
      FailAllocationAfter fail(n);
      try {
        // Large enough that the function is stored on the heap.
        clock.Schedule(clock.Now() + 1s, [ran, pad = std::array<char, 64>{}] { *ran = true; });
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    EXPECT_EQ(clock.PendingTimers(), threw ? 0u : 1u);
    clock.Advance(2s);
    EXPECT_EQ(*ran, !threw);  // a call whose scheduling failed never runs
    if (!threw) break;
    ASSERT_LT(n, 100);
  }
}

// Spawn throws the failure; TrySpawn returns it as ErrTaskNotStarted.
TEST(AllocationFailure, SpawnEitherStartsTheTaskOrLeavesNoTrace) {
  for (bool asValue : {false, true}) {
    SCOPED_TRACE(asValue ? "TrySpawn" : "Spawn");
    for (long n = 0;; ++n) {
      SCOPED_TRACE(n);
      auto tasks = std::make_shared<TaskGroup>();
      auto ran = std::make_shared<std::atomic<bool>>(false);
      auto failed = std::make_shared<bool>(false);
      auto threw = std::make_shared<bool>(false);
      // The group's lock is held while a task's thread is created; a failure after that must not
      // leave the creator joining a thread that needs the lock.
      ASSERT_TRUE(ReturnsWithin(
          [tasks, ran, failed, threw, n, asValue] {
            FailAllocationAfter fail(n);
            try {
              if (asValue) {
                Status s = tasks->TrySpawn([ran] { *ran = true; });
                *failed = !s && Is(s.error(), ErrTaskNotStarted);
              } else {
                tasks->Spawn([ran] { *ran = true; });
              }
            } catch (const std::bad_alloc&) {
              *failed = *threw = true;
            }
          },
          5000ms));
      EXPECT_TRUE(tasks->Wait());
      EXPECT_EQ(tasks->Running(), 0u);
      EXPECT_EQ(ran->load(), !*failed);
      if (asValue) {
        EXPECT_FALSE(*threw);
      }
      if (!*failed) break;
      ASSERT_LT(n, 100);
    }
  }
}

}  // namespace
}  // namespace wd
