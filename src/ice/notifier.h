// Delivery of the agent's notifications (connection state, new local candidate, selected pair)
// to the user's handlers, in queue order, outside the agent's loop. Queuing never waits for a
// handler: a delivery task is started when work arrives and ends when its queue is empty.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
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
      : state_(std::make_shared<State>(std::move(deliver), std::move(current))) {}
  ~HandlerNotifier() {
    Close(false);
    std::thread retired;
    bool fromOwnTask = false;
    {
      std::lock_guard lock(state_->mu);
      retired = std::move(task_);
      fromOwnTask = retired.joinable() && retired.get_id() == std::this_thread::get_id();
      if (fromOwnTask) {
        // Its owner is going away from inside a handler: what is still queued goes nowhere,
        // since the handlers may belong to what is going away.
        state_->abandoned = true;
        state_->queue.clear();
      }
    }
    if (!retired.joinable()) return;
    // The task cannot join itself; it ends by itself on return from the handler and touches
    // only the state it shares, which lives until then. From elsewhere the task finishes what
    // was queued before the close.
    if (fromOwnTask)
      retired.detach();
    else
      retired.join();
  }
  HandlerNotifier(const HandlerNotifier&) = delete;
  HandlerNotifier& operator=(const HandlerNotifier&) = delete;

  // Dropped once closed.
  void Enqueue(T v) {
    std::thread retired;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->queue.push_back(std::move(v));
      if (state_->running) return;
      state_->running = true;
      retired = std::move(task_);
      task_ = std::thread([state = state_] { Deliver(*state); });
    }
    // The previous delivery task has already left its loop; joining it waits for no handler.
    if (retired.joinable()) retired.join();
  }

  // Stops taking notifications; those queued before are still delivered. Graceful waits until
  // every one has been handed to its handler, except when called from this notifier's own
  // delivery task (a handler closing its own agent), where waiting would never end.
  void Close(bool graceful) {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    if (!graceful || OnDeliveryTask()) return;
    (void)state_->idle.Wait(lock, Context::Background(), [&] { return !state_->running; });
  }

  // True on this notifier's delivery task.
  bool OnDeliveryTask() const { return state_->deliveryThread == std::this_thread::get_id(); }

 private:
  // What the delivery task uses. It holds a share of its own, so a notifier destroyed from
  // inside a handler leaves the task a whole state to return to.
  struct State {
    State(std::function<void(const T&)> d, std::function<bool(const T&)> c)
        : deliver(std::move(d)), current(std::move(c)) {}
    std::function<void(const T&)> deliver;
    std::function<bool(const T&)> current;
    std::mutex mu;
    Condition idle;
    std::deque<T> queue;
    bool running = false;
    bool closed = false;
    bool abandoned = false;  // the notifier is gone: deliver nothing more
    std::atomic<std::thread::id> deliveryThread{};
  };

  static void Deliver(State& st) {
    st.deliveryThread = std::this_thread::get_id();
    for (;;) {
      T v;
      {
        std::lock_guard lock(st.mu);
        if (st.queue.empty() || st.abandoned) {
          st.running = false;
          st.deliveryThread = std::thread::id();
          st.idle.NotifyAll();
          return;
        }
        v = std::move(st.queue.front());
        st.queue.pop_front();
      }
      if (st.current && !st.current(v)) continue;
      st.deliver(v);
    }
  }

  std::shared_ptr<State> state_;
  std::thread task_;
};

}  // namespace wd::ice
