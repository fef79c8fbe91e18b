// Timers and tickers on a Clock; each works with its own blocking call and with Select.
//
// A fire is never stale: Reset and Stop drop a fire not yet taken, and a call already under way
// on the clock's thread for an earlier arming is ignored, so a reader never sees a fire from an
// arming it has replaced.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/waiter.h"

namespace wd {

// Fires once at a set time, then waits to be re-armed.
class Timer {
 public:
  explicit Timer(Clock& clock);            // stopped
  Timer(Clock& clock, Duration d);         // fires d from now
  ~Timer();                                // stops; never waits
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer anew (a due time already past fires at once) and drops an untaken fire.
  // True when it was armed before.
  bool Reset(Duration d);
  bool ResetAt(MonoTime when);
  // Disarms and drops an untaken fire. True when it was armed.
  bool Stop();

  // Waits for the fire and takes it; the fire's due time. The context's error when it ends first.
  Result<MonoTime> Wait(const Context& ctx);
  std::optional<MonoTime> TryTake();

  // For Select.
  void Watch(detail::Waiter& w);
  void Unwatch(detail::Waiter& w);
  bool TryRecv(std::optional<MonoTime>& out);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Fires every period. A reader that falls behind sees one tick, the latest, not a backlog.
class Ticker {
 public:
  // period must be positive.
  Ticker(Clock& clock, Duration period);
  ~Ticker();  // stops; never waits
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Restarts with a new period counted from now and drops an untaken tick.
  void Reset(Duration period);
  void Stop();

  // Waits for a tick and takes it; the tick's due time. The context's error when it ends first.
  Result<MonoTime> Wait(const Context& ctx);
  std::optional<MonoTime> TryTake();

  // For Select.
  void Watch(detail::Waiter& w);
  void Unwatch(detail::Waiter& w);
  bool TryRecv(std::optional<MonoTime>& out);

 private:
  std::shared_ptr<Timer::State> s_;
};

}  // namespace wd
