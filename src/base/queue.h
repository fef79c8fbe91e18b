// A bounded FIFO between tasks; works with its own blocking calls and with Select.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/waiter.h"

namespace wd {

inline const Error ErrQueueClosed = Error::New("queue closed");

// A bounded FIFO. Close ends it for senders at once; receivers still get what is queued, then
// ErrQueueClosed. An unbuffered hand-off is a capacity-one queue with an offered send (Select).
// Blocked Push and Pop calls wait in line, oldest first, and each value placed or taken wakes
// one of them: a reader of a full queue that hundreds of tasks post to wakes one poster per
// value, not all of them. Selects waiting on the queue are woken by every change.
template <class T>
class Queue : public detail::Source {
 public:
  explicit Queue(std::size_t capacity = 1) : capacity_(capacity > 0 ? capacity : 1) {}

  // Waits for room. ErrQueueClosed when closed, or the context's error when it ends first.
  Status Push(const Context& ctx, T v) {
    bool closed = false;
    Status s = WaitInLine(ctx, room_, [&] {
      if (closed_) return closed = true;
      return PlaceLocked(v);
    });
    if (s && closed) return Fail(ErrQueueClosed);
    return s;
  }

  // Waits for a value. ErrQueueClosed once closed and drained, or the context's error.
  Result<T> Pop(const Context& ctx) {
    std::optional<T> got;
    bool closed = false;
    Status s = WaitInLine(ctx, values_, [&] {
      if (TakeLocked(got)) return true;
      return closed = closed_;
    });
    if (!s) return Fail(s.error());
    if (closed) return Fail(ErrQueueClosed);
    return std::move(*got);
  }

  // Places v when there is room; false (and v untouched) when full or closed.
  bool TryPush(T&& v) {
    std::lock_guard lock(mu_);
    return !closed_ && PlaceLocked(v);
  }
  bool TryPush(const T& v) {
    T copy(v);
    return TryPush(std::move(copy));
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    std::optional<T> got;
    TakeLocked(got);
    return got;
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    WakeAllLocked();
    room_.WakeAll();
    values_.WakeAll();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Blocked Push and Pop calls (not Selects): lets a test know a caller has gone to sleep.
  std::size_t Blocked() const {
    std::lock_guard lock(mu_);
    return room_.Size() + values_.Size();
  }

  // For Select. Ready when a value is there (taken into `out`) or the queue is closed and
  // drained (`out` left empty).
  bool TryRecv(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    return TakeLocked(out) || closed_;
  }
  enum class Offer { kPlaced, kFull, kClosed };
  // For Select: moves from v only when placed.
  Offer TryOffer(T& v) {
    std::lock_guard lock(mu_);
    if (closed_) return Offer::kClosed;
    return PlaceLocked(v) ? Offer::kPlaced : Offer::kFull;
  }

 private:
  bool PlaceLocked(T& v) {
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    WakeAllLocked();
    values_.WakeFirst();
    return true;
  }
  bool TakeLocked(std::optional<T>& out) {
    if (items_.empty()) return false;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    WakeAllLocked();
    room_.WakeFirst();
    return true;
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::Line room_;    // blocked Push calls
  detail::Line values_;  // blocked Pop calls
};

}  // namespace wd
