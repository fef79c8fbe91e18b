// Delivery of the agent's notifications (connection state, new local candidate, selected pair)
// to the user's handlers, in queue order, outside the agent's loop. Queuing never waits for a
// handler: a delivery task is started when work arrives and ends when its queue is empty.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/condition.h"
#include "base/context.h"

namespace wd::ice {

template <class T>
class HandlerNotifier {
 public:
  // `deliver` runs on the delivery task for each notification; `current`, when set, drops a
  // notification it refuses without calling `deliver`.
  explicit HandlerNotifier(std::function<void(const T&)> deliver,
                           std::function<bool(const T&)> current = {})
      : deliver_(std::move(deliver)), current_(std::move(current)) {}
  ~HandlerNotifier() {
    Close(false);
    std::thread retired;
    {
      std::lock_guard lock(mu_);
      retired = std::move(task_);
    }
    if (retired.joinable()) {
      if (retired.get_id() == std::this_thread::get_id())
        retired.detach();  // its owner is going away from inside a handler; it ends by itself
      else
        retired.join();
    }
  }
  HandlerNotifier(const HandlerNotifier&) = delete;
  HandlerNotifier& operator=(const HandlerNotifier&) = delete;

  // Dropped once closed.
  void Enqueue(T v) {
    std::thread retired;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      queue_.push_back(std::move(v));
      if (running_) return;
      running_ = true;
      retired = std::move(task_);
      task_ = std::thread([this] { Deliver(); });
    }
    // The previous delivery task has already left its loop; joining it waits for no handler.
    if (retired.joinable()) retired.join();
  }

  // Stops taking notifications; those queued before are still delivered. Graceful waits until
  // every one has been handed to its handler, except when called from this notifier's own
  // delivery task (a handler closing its own agent), where waiting would never end.
  void Close(bool graceful) {
    std::unique_lock lock(mu_);
    closed_ = true;
    if (!graceful || OnDeliveryTask()) return;
    (void)idle_.Wait(lock, Context::Background(), [&] { return !running_; });
  }

  // True on this notifier's delivery task.
  bool OnDeliveryTask() const { return deliveryThread_ == std::this_thread::get_id(); }

 private:
  void Deliver() {
    deliveryThread_ = std::this_thread::get_id();
    for (;;) {
      T v;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          deliveryThread_ = std::thread::id();
          idle_.NotifyAll();
          return;
        }
        v = std::move(queue_.front());
        queue_.pop_front();
      }
      if (current_ && !current_(v)) continue;
      deliver_(v);
    }
  }

  std::function<void(const T&)> deliver_;
  std::function<bool(const T&)> current_;
  std::mutex mu_;
  Condition idle_;
  std::deque<T> queue_;
  bool running_ = false;
  bool closed_ = false;
  std::thread task_;
  std::atomic<std::thread::id> deliveryThread_{};
};

}  // namespace wd::ice
