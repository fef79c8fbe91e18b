// The newest value of a fact passed between tasks; works with its own blocking calls and with
// Select.
#pragma once

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/queue.h"
#include "base/waiter.h"

namespace wd {

// Capacity one where the newest value wins: Put never blocks and replaces a value not yet taken.
// For facts whose latest state is all a reader needs. Close lets a reader see that no more come;
// a value put before Close is still delivered.
template <class T>
class Latest : public detail::Source {
 public:
  // False (and v dropped) once closed.
  bool Put(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    value_.emplace(std::move(v));
    WakeAllLocked();
    return true;
  }

  // Waits for a value. ErrQueueClosed once closed and taken, or the context's error.
  Result<T> Take(const Context& ctx) {
    std::optional<T> got;
    Status s = WaitFor(ctx, [&] { return TakeLocked(got) || closed_; });
    if (!s) return Fail(s.error());
    if (!got) return Fail(ErrQueueClosed);
    return std::move(*got);
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> got;
    TakeLocked(got);
    return got;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    WakeAllLocked();
  }

  // For Select, as Queue::TryRecv.
  bool TryRecv(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    return TakeLocked(out) || closed_;
  }

 private:
  bool TakeLocked(std::optional<T>& out) {
    if (!value_) return false;
    out.emplace(std::move(*value_));
    value_.reset();
    return true;
  }

  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace wd
