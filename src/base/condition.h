// A wait for a predicate over state guarded by the caller's own mutex, that ends early when a
// Context ends. Components that keep their state under one mutex wait through this.
//
//   std::unique_lock lock(mu_);
//   if (Status s = readable_.Wait(lock, ctx, [&] { return !inbox_.empty() || closed_; }); !s)
//     return Fail(s.error());
//   ...                                  // still holding the lock, the predicate true
//
//   // elsewhere, after changing that state (with or without mu_ held):
//   readable_.NotifyAll();
//
// A waiter registers itself before each look at the predicate, while it holds the caller's
// lock; a change made under that lock after the look therefore finds it registered, and its
// Notify wakes it. A deadline or cancellation of the context (on the context's own Clock, so a
// FakeClock's Advance) wakes it too.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/waiter.h"

namespace wd {

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition();

  // `lock` must hold the mutex guarding what `pred` reads; it is released while blocked and held
  // again whenever `pred` runs and when Wait returns. Returns Ok once `pred` holds, or the
  // context's error once the context has ended; when both are true the context wins, so a
  // cancelled caller never goes on to act.
  template <class Pred>
  Status Wait(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) {
    Result<bool> r = Until(lock, ctx, std::nullopt, pred);
    if (!r) return Fail(r.error());
    return Ok();
  }

  // As Wait, but also returns when the context's clock reaches `until`: true when `pred` holds,
  // false when the time came first.
  template <class Pred>
  Result<bool> WaitUntil(std::unique_lock<std::mutex>& lock, const Context& ctx, MonoTime until,
                         Pred pred) {
    return Until(lock, ctx, until, pred);
  }

  // Wakes the longest-waiting registered waiter / every registered waiter. Call after changing
  // the state, with or without the caller's mutex held.
  void NotifyOne();
  void NotifyAll();

  // Callers registered now (each is woken by a Notify from here on): lets a test know a waiter
  // has gone to sleep.
  std::size_t Waiting() const;

 private:
  // One blocked caller. It sleeps on a waiter of its own, which a notifier wakes after releasing
  // Condition::mu_: the woken thread does not at once block on a mutex its notifier still holds.
  // While a notifier is between the two, the node is pinned, and it does not go away until
  // every pin is gone. Every other field is guarded by Condition::mu_.
  struct Node {
    detail::Waiter waiter;
    bool woken = false;
    bool queued = false;    // in notifyOrder_
    bool notified = false;  // taken out by a NotifyOne and not yet answered
    // Links of the two lists below, threaded through the nodes so a wait allocates nothing.
    Node* allPrev = nullptr;
    Node* allNext = nullptr;
    Node* orderPrev = nullptr;
    Node* orderNext = nullptr;
  };

  // A caller's registration, for as long as it waits.
  class Registration {
   public:
    Registration(Condition& c, const Context& ctx, std::optional<MonoTime> until);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    // Re-enters the NotifyOne order if a NotifyOne took the node out, and marks the node as
    // about to look again.
    void Arm();
    // Blocks until woken since the previous Block returned.
    void Block();

   private:
    Condition& c_;
    const Context& ctx_;
    Node node_;
    Context::CallbackId done_ = 0;
    std::optional<Clock::TimerId> timer_;
  };

  // With mu_ held.
  void LinkAll(Node* n);
  void UnlinkAll(Node* n);
  void LinkOrder(Node* n);
  void UnlinkOrder(Node* n);
  // Marks the node woken and pins it; with mu_ held. The caller then calls Wake once it has
  // released mu_.
  static Node* MarkLocked(Node* n) {
    n->woken = true;
    n->waiter.Pin();
    return n;
  }
  // Wakes a node marked by MarkLocked and unpins it; the node may go at once after.
  static void Wake(Node* n) { n->waiter.WakeAndUnpin(); }

  template <class Pred>
  Result<bool> Until(std::unique_lock<std::mutex>& lock, const Context& ctx,
                     std::optional<MonoTime> until, Pred& pred) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    if (pred()) return true;
    if (until && ctx.clock().Now() >= *until) return false;
    // Registered while `lock` is still held since the look above, so no change is missed.
    Registration reg(*this, ctx, until);
    for (;;) {
      lock.unlock();
      reg.Block();
      lock.lock();
      if (ctx.IsDone()) return Fail(*ctx.Err());
      reg.Arm();  // before the look, so a change made after it is not missed
      if (pred()) return true;
      if (until && ctx.clock().Now() >= *until) return false;
    }
  }

  mutable std::mutex mu_;  // innermost: guards the lists and every node's flags
  // Every registered node, for NotifyAll, and the nodes a NotifyOne may take, longest-waiting
  // first; both oldest first.
  Node* allHead_ = nullptr;
  Node* allTail_ = nullptr;
  Node* orderHead_ = nullptr;
  Node* orderTail_ = nullptr;
  std::size_t waiting_ = 0;
};

}  // namespace wd
