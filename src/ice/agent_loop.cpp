#include "ice/agent_loop.h"

#include <cassert>

namespace wd::ice {

Loop::Loop(Clock& clock, std::function<void()> onClose) : onClose_(std::move(onClose)) {
  auto [c, cancel] = WithCancel(Context::Background(clock));
  ctx_ = c;
  cancel_ = cancel;
  std::unique_lock lock(mu_);
  thread_ = std::jthread([this] { Main(); });
  threadId_ = thread_.get_id();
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

void Loop::Main() {
  { std::unique_lock lock(mu_); }  // the constructor has stored threadId_
  for (;;) {
    std::shared_ptr<Pending> p;
    {
      std::unique_lock lock(mu_);
      (void)changed_.Wait(lock, Context::Background(), [&] {
        return closing_ || !queue_.empty();
      });
      // A closed loop takes no more tasks; those still queued are refused by their Run.
      if (closing_) break;
      p = std::move(queue_.front());
      queue_.pop_front();
      if (p->abandoned) continue;
      p->taken = true;
    }
    p->task(ctx_);
    {
      std::unique_lock lock(mu_);
      p->done = true;
    }
    changed_.NotifyAll();
  }
  if (onClose_) onClose_();
  {
    std::unique_lock lock(mu_);
    finished_ = true;
    queue_.clear();
  }
  changed_.NotifyAll();
}

Status Loop::Run(const Context& ctx, Task task) {
  assert(!OnLoop() && "a task must not wait on its own loop");
  if (ctx_.IsDone()) return Fail(ErrClosed);
  auto p = std::make_shared<Pending>();
  p->task = std::move(task);
  std::unique_lock lock(mu_);
  if (closing_) return Fail(ErrClosed);
  queue_.push_back(p);
  changed_.NotifyAll();
  Status waited = changed_.Wait(lock, ctx, [&] { return p->taken || closing_; });
  if (!p->taken) {
    p->abandoned = true;
    if (closing_) return Fail(ErrClosed);
    return waited;  // the caller's context ended first
  }
  (void)changed_.Wait(lock, Context::Background(), [&] { return p->done; });
  return Ok();
}

void Loop::CloseWithPreStop(const std::function<void()>& preStop) {
  bool first = false;
  {
    std::unique_lock lock(mu_);
    if (!closing_) {
      closing_ = true;
      first = true;
    }
  }
  if (first) {
    cancel_(ErrClosed);
    changed_.NotifyAll();
    if (preStop) preStop();
  }
  // On the loop itself (its close function closing again) nothing is left to wait for here.
  if (OnLoop()) return;
  {
    std::unique_lock lock(mu_);
    (void)changed_.Wait(lock, Context::Background(), [&] { return finished_; });
  }
  std::call_once(joinOnce_, [&] { thread_.join(); });
}

}  // namespace wd::ice
