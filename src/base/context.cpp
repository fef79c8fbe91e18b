#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace wd {

// A context's shared state. A child holds its parent; the parent holds only a weak link to the
// child inside a callback registration, which the child removes when it ends or is dropped, so a
// long-lived parent does not collect the registrations of short-lived children.
struct Context::State {
  explicit State(Clock& c, bool cancellable) : clock(&c), cancellable(cancellable) {}
  ~State();

  void End(const Error& err, const Error& cause);
  // Adds a callback; runs it at once (and returns 0) when already done.
  CallbackId Add(std::function<void()> fn);
  // Removes a callback without waiting for it to finish.
  void Detach(CallbackId id);

  Clock* const clock;
  const bool cancellable;  // false for Background: nothing to register, nothing ever ends
  std::shared_ptr<State> parent;
  std::optional<MonoTime> deadline;  // the earlier of our own and the parent's; set before sharing

  std::mutex mu;
  std::condition_variable cv;  // done, a callback finished, or a WaitUntil timer fired
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId nextId = 1;
  CallbackId running = 0;  // the callback End is running now, on thread `runner`
  std::thread::id runner;
  CallbackId parentReg = 0;
  std::optional<Clock::TimerId> timer;
};

Context::State::~State() {
  // Reached without End only when every handle was dropped early; clean up what End would.
  if (done.load()) return;
  if (timer) clock->Cancel(*timer);
  if (parent && parentReg != 0) parent->Detach(parentReg);
}

void Context::State::End(const Error& e, const Error& c) {
  std::unique_lock lock(mu);
  if (done.load()) return;
  err = e;
  cause = c;
  done.store(true);
  cv.notify_all();
  std::optional<Clock::TimerId> t = timer;
  CallbackId reg = parentReg;
  lock.unlock();

  // Neither the deadline nor the parent can end us any more. Neither call waits: this may run
  // inside the timer's call or inside the parent's callback.
  if (t) clock->Cancel(*t);
  if (parent && reg != 0) parent->Detach(reg);

  lock.lock();
  while (!callbacks.empty()) {
    auto node = callbacks.extract(callbacks.begin());
    running = node.key();
    runner = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    node = {};
    lock.lock();
    running = 0;
    cv.notify_all();
  }
}

Context::CallbackId Context::State::Add(std::function<void()> fn) {
  if (!cancellable) return 0;
  {
    std::lock_guard lock(mu);
    if (!done.load()) {
      CallbackId id = nextId++;
      callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::State::Detach(CallbackId id) {
  std::lock_guard lock(mu);
  callbacks.erase(id);
}

// The one place that reaches a context's state from outside its handle: deriving a child.
struct ContextAccess {
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<MonoTime> deadline,
                                               std::optional<Error> deadlineCause);
};

std::pair<Context, CancelFunc> ContextAccess::Derive(const Context& parent,
                                                     std::optional<MonoTime> deadline,
                                                     std::optional<Error> deadlineCause) {
  const auto& p = parent.s_;
  auto s = std::make_shared<Context::State>(*p->clock, true);
  s->parent = p;
  s->deadline = p->deadline;
  bool ownDeadline = deadline && (!p->deadline || *deadline < *p->deadline);
  if (ownDeadline) s->deadline = deadline;

  // The parent's callback reaches the child only while the child is alive.
  std::weak_ptr<Context::State> weak = s;
  Context::CallbackId reg = p->Add([weak] {
    if (auto c = weak.lock()) {
      std::unique_lock lock(c->parent->mu);
      Error err = *c->parent->err;
      Error cause = *c->parent->cause;
      lock.unlock();
      c->End(err, cause);
    }
  });
  {
    std::lock_guard lock(s->mu);
    s->parentReg = reg;
  }

  if (ownDeadline && !s->done.load()) {
    Error cause = deadlineCause.value_or(ErrDeadlineExceeded);
    if (*deadline <= s->clock->Now()) {
      s->End(ErrDeadlineExceeded, cause);
    } else {
      std::lock_guard lock(s->mu);
      // Scheduling under our lock keeps a concurrent End (the parent's) from missing the id; the
      // call takes this lock only on the timer's own thread, after Schedule has returned.
      if (!s->done.load()) {
        s->timer = s->clock->Schedule(*deadline, [weak, cause] {
          if (auto c = weak.lock()) c->End(ErrDeadlineExceeded, cause);
        });
      }
    }
  }
  return {Context(s), CancelFunc(s)};
}

Context Context::Background(Clock& clock) {
  return Context(std::make_shared<State>(clock, false));
}

Clock& Context::clock() const { return *s_->clock; }

bool Context::IsDone() const { return s_->done.load(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<MonoTime> Context::Deadline() const { return s_->deadline; }

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  return s_->Add(std::move(fn));
}

void Context::RemoveOnDone(CallbackId id) const {
  if (id == 0) return;
  // Destroyed after the lock is released: what the callback owns may use this context as it
  // goes (the last handle of a child unlinks itself from us).
  decltype(s_->callbacks)::node_type removed;
  std::unique_lock lock(s_->mu);
  removed = s_->callbacks.extract(id);
  if (removed) return;
  s_->cv.wait(lock, [&] {
    return s_->running != id || s_->runner == std::this_thread::get_id();
  });
}

std::size_t Context::PendingCallbacks() const {
  std::lock_guard lock(s_->mu);
  return s_->callbacks.size();
}

void Context::Wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done.load(); });
}

bool Context::WaitUntil(MonoTime until) const {
  if (IsDone()) return true;
  if (s_->clock->Now() >= until) return false;
  // The timer wakes the same condition variable that End notifies.
  auto fired = std::make_shared<bool>(false);
  Clock::TimerId t = s_->clock->Schedule(until, [s = s_, fired] {
    std::lock_guard lock(s->mu);
    *fired = true;
    s->cv.notify_all();
  });
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done.load() || *fired; });
  bool ended = s_->done.load();
  lock.unlock();
  s_->clock->Cancel(t);
  return ended;
}

Status Context::Sleep(Duration d) const {
  if (WaitUntil(s_->clock->Now() + d)) return Fail(*Err());
  return Ok();
}

void CancelFunc::operator()() const {
  if (s_) s_->End(ErrCanceled, ErrCanceled);
}

void CancelFunc::operator()(Error cause) const {
  if (s_) s_->End(ErrCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextAccess::Derive(parent, std::nullopt, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return ContextAccess::Derive(parent, deadline, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return ContextAccess::Derive(parent, parent.clock().Now() + timeout, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout,
                                                Error cause) {
  return ContextAccess::Derive(parent, parent.clock().Now() + timeout, std::move(cause));
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, MonoTime deadline,
                                                 Error cause) {
  return ContextAccess::Derive(parent, deadline, std::move(cause));
}

}  // namespace wd
