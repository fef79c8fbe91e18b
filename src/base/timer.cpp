#include "base/timer.h"

#include <cstdint>

namespace wd {

// One state serves both: a Timer is a Ticker without a period. The clock's pending call holds a
// reference, so neither destructor has to wait for a call under way.
struct Timer::State : detail::Source, std::enable_shared_from_this<State> {
  explicit State(Clock& c) : clock(&c) {}

  // Each with mu_ held.
  bool Arm(MonoTime when);  // true when it was armed before
  bool Disarm();
  void Fire(std::uint64_t gen, MonoTime when);
  bool TakeLocked(std::optional<MonoTime>& out) {
    if (!fired) return false;
    out = std::exchange(fired, std::nullopt);
    return true;
  }
  Result<MonoTime> Wait(const Context& ctx) {
    std::optional<MonoTime> got;
    Status s = WaitFor(ctx, [&] { return TakeLocked(got); });
    if (!s) return Fail(s.error());
    return *got;
  }

  using Source::mu_;

  Clock* const clock;
  Duration period{0};  // zero for a one-shot timer
  std::uint64_t gen = 0;  // bumped by every Arm and Disarm; a call for an older one is ignored
  std::optional<Clock::TimerId> pending;
  std::optional<MonoTime> fired;  // the untaken fire
};

bool Timer::State::Arm(MonoTime when) {
  bool was = Disarm();
  std::uint64_t g = gen;
  if (when <= clock->Now()) {
    Fire(g, when);  // a clock runs past calls only "soon"; a FakeClock not until it is advanced
  } else {
    pending = clock->Schedule(when, [self = shared_from_this(), g, when] {
      std::lock_guard lock(self->mu_);
      self->Fire(g, when);
    });
  }
  return was;
}

bool Timer::State::Disarm() {
  ++gen;
  fired.reset();
  if (!pending) return false;
  // Cancel takes the clock's lock and never waits, so it is safe under ours.
  clock->Cancel(*pending);
  pending.reset();
  return true;
}

void Timer::State::Fire(std::uint64_t g, MonoTime when) {
  if (g != gen) return;
  pending.reset();
  fired = when;
  WakeAllLocked();
  if (period > Duration(0)) {
    // The next tick after now, skipping any a slow clock thread let pass.
    MonoTime now = clock->Now();
    MonoTime next = when + period;
    if (next <= now) next += period * ((now - next) / period + 1);
    pending = clock->Schedule(next, [self = shared_from_this(), g, next] {
      std::lock_guard lock(self->mu_);
      self->Fire(g, next);
    });
  }
}

Timer::Timer(Clock& clock) : s_(std::make_shared<State>(clock)) {}

Timer::Timer(Clock& clock, Duration d) : Timer(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

bool Timer::Reset(Duration d) { return ResetAt(s_->clock->Now() + d); }

bool Timer::ResetAt(MonoTime when) {
  std::lock_guard lock(s_->mu_);
  return s_->Arm(when);
}

bool Timer::Stop() {
  std::lock_guard lock(s_->mu_);
  return s_->Disarm();
}

Result<MonoTime> Timer::Wait(const Context& ctx) { return s_->Wait(ctx); }

std::optional<MonoTime> Timer::TryTake() {
  std::optional<MonoTime> got;
  TryRecv(got);
  return got;
}

void Timer::Watch(detail::Waiter& w) { s_->Watch(w); }
void Timer::Unwatch(detail::Waiter& w) { s_->Unwatch(w); }

bool Timer::TryRecv(std::optional<MonoTime>& out) {
  std::lock_guard lock(s_->mu_);
  return s_->TakeLocked(out);
}

Ticker::Ticker(Clock& clock, Duration period) : s_(std::make_shared<Timer::State>(clock)) {
  Reset(period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Reset(Duration period) {
  std::lock_guard lock(s_->mu_);
  s_->Disarm();
  s_->period = period;
  if (period > Duration(0)) s_->Arm(s_->clock->Now() + period);
}

void Ticker::Stop() {
  std::lock_guard lock(s_->mu_);
  s_->Disarm();
}

Result<MonoTime> Ticker::Wait(const Context& ctx) { return s_->Wait(ctx); }

std::optional<MonoTime> Ticker::TryTake() {
  std::optional<MonoTime> got;
  TryRecv(got);
  return got;
}

void Ticker::Watch(detail::Waiter& w) { s_->Watch(w); }
void Ticker::Unwatch(detail::Waiter& w) { s_->Unwatch(w); }

bool Ticker::TryRecv(std::optional<MonoTime>& out) {
  std::lock_guard lock(s_->mu_);
  return s_->TakeLocked(out);
}

}  // namespace wd
