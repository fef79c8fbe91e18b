// The runtime under allocation failure: every allocation a call makes is failed in turn, and the
// call must either complete or leave nothing behind (no half-registered timer).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/clock.h"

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

}  // namespace
}  // namespace wd
