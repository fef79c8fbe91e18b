// Delivery of the agent's notifications (connection state, new local candidate, selected pair)
// to the user's handlers, in queue order, outside the agent's loop: on an executor of their own.
// Queuing never waits for a handler; a notifier with work queued has one delivery task on its
// executor, which drains the queue and ends.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/condition.h"
#include "base/context.h"
#include "base/executor.h"

namespace wd::ice {

template <class T>
class HandlerNotifier {
 public:
  // `deliver` runs on `ex` for each notification; `current`, when set, drops a notification it
  // refuses without calling `deliver`. `ex` must outlive the notifier.
  HandlerNotifier(Executor& ex, std::function<void(const T&)> deliver,
                  std::function<bool(const T&)> current = {})
      : ex_(ex), state_(std::make_shared<State>(std::move(deliver), std::move(current))) {}
  // From a handler (its owner going away inside a handler) what is still queued goes nowhere,
  // since the handlers may belong to what is going away; from elsewhere what was queued before
  // is still delivered first.
  ~HandlerNotifier() {
    if (OnDeliveryTask()) {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      state_->abandoned = true;
      state_->queue.clear();
      return;
    }
    Close(true);
  }
  HandlerNotifier(const HandlerNotifier&) = delete;
  HandlerNotifier& operator=(const HandlerNotifier&) = delete;

  // Dropped once closed.
  void Enqueue(T v) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->queue.push_back(std::move(v));
      if (state_->scheduled) return;
      state_->scheduled = true;
    }
    if (ex_.Post([st = state_] { Deliver(*st); })) return;
    // The executor has closed: nothing queued will be delivered.
    {
      std::lock_guard lock(state_->mu);
      state_->scheduled = false;
      state_->queue.clear();
    }
    state_->idle.NotifyAll();
  }

  // Stops taking notifications; those queued before are still delivered. Graceful waits until
  // every one has been handed to its handler, except when called from a delivery task (a
  // handler closing its own agent), where waiting would never end.
  void Close(bool graceful) {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    if (!graceful || OnDeliveryTask()) return;
    (void)state_->idle.Wait(lock, Context::Background(), [&] { return !state_->scheduled; });
  }

  // True on a delivery task of the notifier's executor.
  bool OnDeliveryTask() const { return ex_.RunningHere(); }

 private:
  // What the delivery task uses: it holds a share of its own, so a notifier destroyed from
  // inside a handler leaves the task a whole state to return to.
  struct State {
    State(std::function<void(const T&)> d, std::function<bool(const T&)> c)
        : deliver(std::move(d)), current(std::move(c)) {}
    std::function<void(const T&)> deliver;
    std::function<bool(const T&)> current;
    std::mutex mu;
    Condition idle;
    std::deque<T> queue;
    bool scheduled = false;  // a delivery task is queued or running
    bool closed = false;
    bool abandoned = false;  // the notifier is gone: deliver nothing more
  };

  static void Deliver(State& st) {
    for (;;) {
      T v;
      {
        std::lock_guard lock(st.mu);
        if (st.queue.empty() || st.abandoned) {
          st.scheduled = false;
          break;
        }
        v = std::move(st.queue.front());
        st.queue.pop_front();
      }
      if (st.current && !st.current(v)) continue;
      st.deliver(v);
    }
    st.idle.NotifyAll();
  }

  Executor& ex_;
  std::shared_ptr<State> state_;
};

}  // namespace wd::ice
