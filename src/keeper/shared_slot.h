// A shared value replaced whole by one task and read by others.
#pragma once

#include <memory>
#include <mutex>

namespace wd::keeper {

// Not std::atomic<std::shared_ptr>: ThreadSanitizer reports that type's load racing with its
// store in this standard library.
template <class T>
class sharedSlot {
 public:
  void store(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    value_.swap(v);  // the old value is released after the lock, in v's destructor
  }
  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace wd::keeper
