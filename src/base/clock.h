// Time, injected. Logic uses monotonic time; wall time is only for what is printed or stored.
// Every wait in the system is built on Clock::Schedule, so a FakeClock drives all of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace wd {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;
  virtual MonoTime Now() const = 0;
  virtual WallTime WallNow() const = 0;

  // Runs fn once, on the clock's own timer thread, when Now() reaches `when` (soon, if `when` has
  // passed). fn must be quick and must not block; it typically wakes a waiter.
  virtual TimerId Schedule(MonoTime when, std::function<void()> fn) = 0;

  // Removes a scheduled call. Returns true when the call was removed before it started. When it
  // returns false the call has run or is running; Cancel never waits for it, so it may be called
  // from inside the call or under a lock the call takes.
  virtual bool Cancel(TimerId id) = 0;

  // Like Cancel, but when the call is running on another thread, waits until it has returned.
  // Must not be called from inside the call, nor while holding a lock the call takes.
  virtual bool CancelAndWait(TimerId id) = 0;
};

// The process's real clock (steady_clock and system_clock) with one timer thread.
Clock& SystemClock();

// Virtual time for tests. Time moves only through Advance/Set, which run every call that comes
// due, in due order, on the advancing thread, with Now() equal to each call's due time. A call
// scheduled at or before Now() runs at the next Advance/Set (Advance(Duration(0)) will do): it
// never runs inside Schedule, whose caller may hold a lock the call takes. Time never moves
// backwards: Set to an earlier time only runs what is due. Contexts and timers made on a
// FakeClock must be gone before it is.
class FakeClock final : public Clock {
 public:
  FakeClock();
  explicit FakeClock(MonoTime start, WallTime wallStart);
  ~FakeClock() override;

  MonoTime Now() const override;
  WallTime WallNow() const override;
  TimerId Schedule(MonoTime when, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;
  bool CancelAndWait(TimerId id) override;

  void Advance(Duration d);
  void Set(MonoTime t);

  std::size_t PendingTimers() const;
  // Blocks, in real time up to `realLimit`, until at least n calls are scheduled: lets a test
  // wait until a task has armed its timers before advancing. Returns false on the limit.
  bool WaitForTimers(std::size_t n,
                     std::chrono::milliseconds realLimit = std::chrono::milliseconds(5000)) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace wd
