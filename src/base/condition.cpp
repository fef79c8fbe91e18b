#include "base/condition.h"

namespace wd {

Condition::~Condition() = default;

void Condition::LinkAll(Node* n) {
  n->allPrev = allTail_;
  n->allNext = nullptr;
  (allTail_ ? allTail_->allNext : allHead_) = n;
  allTail_ = n;
  ++waiting_;
}

void Condition::UnlinkAll(Node* n) {
  (n->allPrev ? n->allPrev->allNext : allHead_) = n->allNext;
  (n->allNext ? n->allNext->allPrev : allTail_) = n->allPrev;
  n->allPrev = n->allNext = nullptr;
  --waiting_;
}

void Condition::LinkOrder(Node* n) {
  n->orderPrev = orderTail_;
  n->orderNext = nullptr;
  (orderTail_ ? orderTail_->orderNext : orderHead_) = n;
  orderTail_ = n;
  n->queued = true;
}

void Condition::UnlinkOrder(Node* n) {
  (n->orderPrev ? n->orderPrev->orderNext : orderHead_) = n->orderNext;
  (n->orderNext ? n->orderNext->orderPrev : orderTail_) = n->orderPrev;
  n->orderPrev = n->orderNext = nullptr;
  n->queued = false;
}

Condition::Registration::Registration(Condition& c, const Context& ctx,
                                      std::optional<MonoTime> until)
    : c_(c), ctx_(ctx) {
  // Both wakes only mark the node; they run on the thread that ends the context or on the
  // clock's thread, and take nothing but the innermost mutex. They are in place before the node
  // counts as waiting, so a test that sees the caller waiting may end its context or advance
  // its clock at once.
  auto wake = [&c = c_, n = &node_] {
    {
      std::lock_guard lock(c.mu_);
      MarkLocked(n);
    }
    Wake(n);
  };
  done_ = ctx_.OnDone(wake);
  if (until) {
    try {
      timer_ = ctx_.clock().Schedule(*until, wake);
    } catch (...) {
      ctx_.RemoveOnDone(done_);  // the node is about to go: nothing may wake it
      throw;
    }
  }
  std::lock_guard lock(c_.mu_);
  c_.LinkAll(&node_);
  c_.LinkOrder(&node_);
}

Condition::Registration::~Registration() {
  // After these, neither wake can touch the node.
  if (timer_) ctx_.clock().CancelAndWait(*timer_);
  ctx_.RemoveOnDone(done_);
  bool pass = false;
  {
    // Once the node is out of the lists, no notifier can mark it: marking takes mu_.
    std::lock_guard lock(c_.mu_);
    c_.UnlinkAll(&node_);
    if (node_.queued) c_.UnlinkOrder(&node_);
    // A NotifyOne meant for a caller that leaves without acting on it (its context ended, or
    // its time came) goes to the next waiter instead of being lost.
    pass = node_.notified;
  }
  // A notifier that marked the node before it left the lists may still be waking it.
  node_.waiter.Unpinned();
  if (pass) c_.NotifyOne();
}

void Condition::Registration::Arm() {
  std::lock_guard lock(c_.mu_);
  node_.woken = false;     // the caller is about to look: a later wake is a new one
  node_.notified = false;  // and the NotifyOne is answered
  if (!node_.queued) c_.LinkOrder(&node_);
}

void Condition::Registration::Block() { node_.waiter.Wait(); }

void Condition::NotifyOne() {
  Node* woken = nullptr;
  {
    std::lock_guard lock(mu_);
    // Skip callers already woken: they look again anyway, and this wake is for someone else.
    for (Node* n = orderHead_; n; n = n->orderNext) {
      if (n->woken) continue;
      UnlinkOrder(n);
      n->notified = true;
      woken = MarkLocked(n);
      break;
    }
  }
  if (woken) Wake(woken);
}

void Condition::NotifyAll() {
  // Most conditions have one waiter or none; more than a few are woken in rounds, so the list
  // of marked nodes needs no allocation.
  constexpr std::size_t kRound = 8;
  Node* woken[kRound];
  for (;;) {
    std::size_t n = 0;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      for (Node* node = allHead_; node; node = node->allNext) {
        if (node->woken) continue;  // marked since it last looked: it looks again anyway
        if (n == kRound) {
          more = true;
          break;
        }
        woken[n++] = MarkLocked(node);
      }
    }
    for (std::size_t i = 0; i < n; ++i) Wake(woken[i]);
    if (!more) return;
  }
}

std::size_t Condition::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace wd
