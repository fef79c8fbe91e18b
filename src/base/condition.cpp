#include "base/condition.h"

namespace wd {

Condition::~Condition() = default;

Condition::Registration::Registration(Condition& c, const Context& ctx,
                                      std::optional<MonoTime> until)
    : c_(c), ctx_(ctx) {
  {
    std::lock_guard lock(c_.mu_);
    node_.all = c_.waiters_.insert(c_.waiters_.end(), &node_);
    node_.order = c_.notifyOrder_.insert(c_.notifyOrder_.end(), &node_);
    node_.queued = true;
  }
  // Both wakes only set the node's flag; they run on the thread that ends the context or on the
  // clock's thread, and take nothing but the innermost mutex.
  auto wake = [&c = c_, n = &node_] {
    std::lock_guard lock(c.mu_);
    n->woken = true;
    n->cv.notify_one();
  };
  done_ = ctx_.OnDone(wake);
  if (until) timer_ = ctx_.clock().Schedule(*until, wake);
}

Condition::Registration::~Registration() {
  // After these, neither wake can touch the node.
  if (timer_) ctx_.clock().CancelAndWait(*timer_);
  ctx_.RemoveOnDone(done_);
  bool pass = false;
  {
    std::lock_guard lock(c_.mu_);
    c_.waiters_.erase(node_.all);
    if (node_.queued) c_.notifyOrder_.erase(node_.order);
    // A NotifyOne meant for a caller that leaves without acting on it (its context ended, or
    // its time came) goes to the next waiter instead of being lost.
    pass = node_.notified;
  }
  if (pass) c_.NotifyOne();
}

void Condition::Registration::Arm() {
  std::lock_guard lock(c_.mu_);
  node_.notified = false;  // the caller is about to look: the NotifyOne is answered
  if (!node_.queued) {
    node_.order = c_.notifyOrder_.insert(c_.notifyOrder_.end(), &node_);
    node_.queued = true;
  }
}

void Condition::Registration::Block() {
  std::unique_lock lock(c_.mu_);
  node_.cv.wait(lock, [&] { return node_.woken; });
  node_.woken = false;
}

void Condition::NotifyOne() {
  std::lock_guard lock(mu_);
  // Skip callers already woken: they look again anyway, and this wake is for someone else.
  for (auto it = notifyOrder_.begin(); it != notifyOrder_.end(); ++it) {
    Node* n = *it;
    if (n->woken) continue;
    notifyOrder_.erase(it);
    n->queued = false;
    n->notified = true;
    n->woken = true;
    n->cv.notify_one();
    return;
  }
}

void Condition::NotifyAll() {
  std::lock_guard lock(mu_);
  for (Node* n : waiters_) {
    n->woken = true;
    n->cv.notify_one();
  }
}

std::size_t Condition::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace wd
