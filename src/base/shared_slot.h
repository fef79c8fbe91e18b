// A shared value replaced whole by one task and read by others.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace wd {

// Each access copies the pointer under a lock of its own, held only for the copy, so readers on
// a data path never wait for the writer's work. A replaced value is released after the lock.
// Not std::atomic<std::shared_ptr>: ThreadSanitizer reports that type's load racing with its
// store in this standard library.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> v) : value_(std::move(v)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Store(std::shared_ptr<T> v) {
    {
      std::lock_guard lock(mu_);
      value_.swap(v);
    }
    // v now holds the old value, released here.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace wd
