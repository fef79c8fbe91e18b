/*
 * Signal and Token keep a flag under the source's mutex; Close and Notify set it and wake
 * watchers, and the context waits check the flag through WaitFor.
 */
#include "base/signal.h"

namespace wd {

bool Signal::Close() {
  // Declared before the lock, so it is destroyed after it: queued wake-ups run once the mutex is
  // released.
  WakesAfterUnlock wakes;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  WakeAllLocked(wakes);
  return true;
}

bool Signal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Status Signal::Wait(const Context& ctx) {
  return WaitFor(ctx, [&] { return closed_; });
}

void Signal::Wait() {
  detail::Waiter w;
  Watch(w);
  while (!IsClosed()) w.Wait();
  Unwatch(w);
}

void Token::Notify() {
  WakesAfterUnlock wakes;
  std::lock_guard lock(mu_);
  set_ = true;
  WakeAllLocked(wakes);
}

bool Token::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(set_, false);
}

Status Token::Wait(const Context& ctx) {
  return WaitFor(ctx, [&] { return std::exchange(set_, false); });
}

}  // namespace wd
