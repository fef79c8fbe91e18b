// Cancellable contexts with deadlines, measured on the Clock they carry. A Context is a cheap
// handle; copies share one state. A child ends when its parent ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace wd {

class Context {
 public:
  // A context that never ends, measuring time on `clock`.
  static Context Background(Clock& clock = SystemClock());
  // A handle that refers to no context: what an interface receives when its caller passed none.
  // Only Valid() may be asked of it.
  static Context Missing() { return Context(nullptr); }
  bool Valid() const { return s_ != nullptr; }

  Clock& clock() const;
  bool IsDone() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  // The cause given when cancelling (or the deadline's cause); Err() when none was given.
  std::optional<Error> Cause() const;
  std::optional<MonoTime> Deadline() const;

  // Runs fn once when the context ends: at once on this thread when it has already ended,
  // otherwise on the thread that ends it. fn must be quick and must not block.
  using CallbackId = std::uint64_t;
  CallbackId OnDone(std::function<void()> fn) const;
  // After this returns, fn will not start; when it is running on another thread, waits for it.
  void RemoveOnDone(CallbackId id) const;
  // Callbacks registered and not yet run, children's links included: for tests and diagnostics.
  std::size_t PendingCallbacks() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the clock reaches `until`; true when the context ended.
  bool WaitUntil(MonoTime until) const;
  // Sleeps for d on the context's clock; the context's error when it ends first.
  Status Sleep(Duration d) const;


 private:
  struct State;
  friend class CancelFunc;
  friend struct ContextAccess;  // derives children; defined with the state
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Ends its context. Copyable; calling it again does nothing. A cause, when given, is what
// Context::Cause() reports (Err() still reports ErrCanceled).
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend struct ContextAccess;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// As WithTimeout, with the cause that Cause() reports when the time runs out.
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Duration timeout,
                                                Error cause);
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, MonoTime deadline,
                                                 Error cause);

}  // namespace wd
