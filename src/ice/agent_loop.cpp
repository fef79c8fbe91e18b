#include "ice/agent_loop.h"

#include <cassert>

namespace wd::ice {

Loop::Loop(Clock& clock, std::function<void()> onClose)
    : onClose_(std::move(onClose)), ex_(clock) {
  auto [c, cancel] = WithCancel(Context::Background(clock));
  ctx_ = c;
  cancel_ = cancel;
}

Loop::~Loop() {
  // The owner lets go from another thread; a loop never owns itself through its tasks.
  assert(!OnLoop());
  Close();
}

std::optional<Error> Loop::Err() const {
  if (ctx_.IsDone()) return ErrClosed;
  return std::nullopt;
}

std::function<void()> Loop::Gated(Task task, bool* refused) {
  return [this, task = std::move(task), refused] {
    // A closing loop takes no more tasks; those still queued are refused.
    if (closing_.load()) {
      if (refused) *refused = true;
      return;
    }
    task(ctx_);
  };
}

Status Loop::Run(const Context& ctx, Task task) {
  assert(!OnLoop() && "a task must not wait on its own loop");
  if (closing_.load()) return Fail(ErrClosed);
  bool refused = false;
  Status st = RunAndWait(ex_, ctx, Gated(std::move(task), &refused));
  if (!st) {
    if (Is(st.error(), ErrExecutorClosed)) return Fail(ErrClosed);
    return st;  // the caller's context ended first
  }
  if (refused) return Fail(ErrClosed);
  return Ok();
}

bool Loop::Post(Task task) {
  if (closing_.load()) return false;
  return ex_.Post(Gated(std::move(task)));
}

Executor::Handle Loop::PostAfter(Duration d, Task task) {
  if (closing_.load()) return {};
  return ex_.PostAfter(d, Gated(std::move(task)));
}

void Loop::CloseWithPreStop(const std::function<void()>& preStop) {
  if (!closing_.exchange(true)) {
    cancel_(ErrClosed);
    if (preStop) preStop();
    // After every task queued so far, each of which now finds the loop closing.
    (void)ex_.Post([this] {
      if (onClose_) onClose_();
      finished_.Close();
    });
  }
  // On the loop itself (a task, or the close function closing again) nothing is left to wait
  // for here: the close function runs once the task returns.
  if (OnLoop()) return;
  finished_.Wait();
  std::call_once(joinOnce_, [&] { ex_.Close(); });
}

}  // namespace wd::ice
