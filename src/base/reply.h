// A one-shot answer; works with its own blocking call and with Select.
#pragma once

#include <optional>
#include <utility>

#include "base/context.h"
#include "base/waiter.h"

namespace wd {

// A one-shot answer from a worker to the task that asked: Set once, taken once.
template <class T>
class Reply : public detail::Source {
 public:
  // False (and v dropped) when an answer was already set.
  bool Set(T v) {
    std::lock_guard lock(mu_);
    if (set_) return false;
    set_ = true;
    value_.emplace(std::move(v));
    WakeAllLocked();
    return true;
  }

  // Waits for the answer and takes it; the context's error when the context ends first.
  Result<T> Wait(const Context& ctx) {
    std::optional<T> got;
    Status s = WaitFor(ctx, [&] { return TakeLocked(got); });
    if (!s) return Fail(s.error());
    return std::move(*got);
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> got;
    TakeLocked(got);
    return got;
  }

  // For Select: ready when the answer is there (taken into `out`).
  bool TryRecv(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    return TakeLocked(out);
  }

 private:
  bool TakeLocked(std::optional<T>& out) {
    if (!value_) return false;
    out.emplace(std::move(*value_));
    value_.reset();
    return true;
  }

  std::optional<T> value_;
  bool set_ = false;
};

}  // namespace wd
