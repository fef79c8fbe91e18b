// The waiting machinery under every source of the runtime (Signal, Token, Queue, Latest, Reply,
// Timer, Ticker) and under Select.
//
// A blocked thread owns one Waiter and registers it with each source it waits on; a source wakes
// the waiters registered with it, under its own lock, whenever it changes in a way a waiter may
// care about, and each waiter then checks again. Registering before checking is what makes this
// race-free: a change after the check finds the waiter registered and wakes it. A waiter is
// removed (under the same lock) before it goes away, so a source never touches a dead waiter.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace wd::detail {

class Waiter {
 public:
  // Called only while the waiter is registered: under the lock of the source it is registered
  // with, from a callback whose removal waits for it (Context::RemoveOnDone,
  // Clock::CancelAndWait), or while pinned (see Pin). The owner must take that lock, remove
  // that callback or see the pins gone before it can go away, so notifying after unlocking our
  // own mutex is safe, and it spares the woken thread from waking only to block on that mutex.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Blocks until woken since the previous Wait returned.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

  // A waker that found the waiter registered and woke it after releasing the source's lock
  // holds a pin meanwhile; Unpinned waits until no such wake is under way.
  void Pin() { pins_.fetch_add(1, std::memory_order_relaxed); }
  void WakeAndUnpin() {
    Wake();
    pins_.fetch_sub(1, std::memory_order_release);
  }
  void Unpinned() const {
    // A pinned wake takes a system call at most: spin a little before giving the processor away.
    for (int spins = 0; pins_.load(std::memory_order_acquire) != 0; ++spins) {
      if (spins < 1000)
        CpuRelax();
      else
        std::this_thread::yield();
    }
  }

  // Tells the processor this is a spin-wait loop.
  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::atomic<int> pins_{0};
};

// One place in a Line: a blocked caller's waiter, linked into the line while it waits.
struct LineEntry {
  Waiter* waiter = nullptr;
  bool woken = false;  // chosen by a WakeFirst it has not acted on yet
  LineEntry* prev = nullptr;
  LineEntry* next = nullptr;
};

// Blocked callers that one change can serve at most one of (a value placed, a place freed),
// oldest first: each such change wakes only the first of them not woken already, so a change
// costs one wake-up however many wait. Guarded by its source's lock.
class Line {
 public:
  void Add(LineEntry& e) {
    e.prev = tail_;
    e.next = nullptr;
    (tail_ ? tail_->next : head_) = &e;
    tail_ = &e;
  }
  void Remove(LineEntry& e) {
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
  }
  void WakeFirst() {
    for (LineEntry* e = head_; e; e = e->next) {
      if (e->woken) continue;
      e->woken = true;
      e->waiter->Wake();
      return;
    }
  }
  void WakeAll() {
    for (LineEntry* e = head_; e; e = e->next) {
      e->woken = true;
      e->waiter->Wake();
    }
  }
  std::size_t Size() const {
    std::size_t n = 0;
    for (LineEntry* e = head_; e; e = e->next) ++n;
    return n;
  }

 private:
  LineEntry* head_ = nullptr;
  LineEntry* tail_ = nullptr;
};

// The lock and the registered waiters every source has. Select registers through Watch/Unwatch.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  void Watch(Waiter& w) {
    std::lock_guard lock(mu_);
    waiters_.push_back(&w);
  }
  void Unwatch(Waiter& w) {
    {
      std::lock_guard lock(mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    }
    w.Unpinned();  // a wake that found it registered may still be under way
  }

 protected:
  // Call with mu_ held after any change a waiter may be waiting for.
  void WakeAllLocked() {
    for (Waiter* w : waiters_) w->Wake();
  }

  // Wakes delivered once the source's lock is released, so a woken thread does not at once
  // block on that lock. Declare it before the lock guard, so it goes after the guard:
  //
  //   WakesAfterUnlock wakes;
  //   std::lock_guard lock(mu_);
  //   ...change...
  //   WakeAllLocked(wakes);
  class WakesAfterUnlock {
   public:
    WakesAfterUnlock() = default;
    WakesAfterUnlock(const WakesAfterUnlock&) = delete;
    WakesAfterUnlock& operator=(const WakesAfterUnlock&) = delete;
    ~WakesAfterUnlock() {
      for (std::size_t i = 0; i < n_; ++i) pinned_[i]->WakeAndUnpin();
    }

   private:
    friend class Source;
    static constexpr std::size_t kMax = 4;
    Waiter* pinned_[kMax];
    std::size_t n_ = 0;
  };
  // Call with mu_ held after any change a waiter may be waiting for: the first few waiters are
  // pinned and woken when `wakes` goes, any further ones at once.
  void WakeAllLocked(WakesAfterUnlock& wakes) {
    for (Waiter* w : waiters_) {
      if (wakes.n_ < WakesAfterUnlock::kMax) {
        w->Pin();
        wakes.pinned_[wakes.n_++] = w;
      } else {
        w->Wake();
      }
    }
  }

  // Blocks until `attempt` (run with mu_ held) returns true, or ctx ends; when both are ready
  // the context wins, so a cancelled caller never takes an item it will not handle.
  template <class Attempt>
  Status WaitFor(const Context& ctx, Attempt attempt) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    {
      std::lock_guard lock(mu_);
      if (attempt()) return Ok();
    }
    Waiter w;
    // Undone on every way out, a throw included (an attempt that moves a value, an allocation
    // in Watch): both registrations point at w, which is about to go.
    struct Registration {
      Source& src;
      const Context& ctx;
      Waiter& w;
      Context::CallbackId id;
      bool watching = false;
      ~Registration() {
        if (watching) src.Unwatch(w);
        ctx.RemoveOnDone(id);
      }
    } reg{*this, ctx, w, ctx.OnDone([&w] { w.Wake(); })};
    Watch(w);
    reg.watching = true;
    for (;;) {
      if (ctx.IsDone()) return Fail(*ctx.Err());
      std::unique_lock lock(mu_);
      if (attempt()) return Ok();
      lock.unlock();
      w.Wait();
    }
  }

  // As WaitFor, but the caller waits in `line` (guarded by mu_), whose changes wake one caller
  // at a time, the longest waiting. Once in line a caller looks again only when woken, so none
  // that came later goes before it. A caller woken for a change it then leaves unused (its
  // context ended, or its attempt threw) passes the wake on to the next one in line.
  template <class Attempt>
  Status WaitInLine(const Context& ctx, Line& line, Attempt attempt) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    {
      std::lock_guard lock(mu_);
      if (attempt()) return Ok();
    }
    Waiter w;
    LineEntry e{&w};
    struct Registration {
      Source& src;
      Line& line;
      LineEntry& e;
      const Context& ctx;
      Context::CallbackId id;
      bool inLine = false;
      ~Registration() {
        if (inLine) {
          std::lock_guard lock(src.mu_);
          line.Remove(e);
          if (e.woken) line.WakeFirst();
        }
        ctx.RemoveOnDone(id);
      }
    } reg{*this, line, e, ctx, ctx.OnDone([&w] { w.Wake(); })};
    {
      // The look and the place in line under one hold of the lock: a change after the look
      // finds this caller in line.
      std::lock_guard lock(mu_);
      if (attempt()) return Ok();
      line.Add(e);
      reg.inLine = true;
    }
    for (;;) {
      w.Wait();
      if (ctx.IsDone()) return Fail(*ctx.Err());
      std::lock_guard lock(mu_);
      // Looking again: a wake after this look is a new one. A wake this caller had and finds
      // already used (by a caller that did not wait) is spent. It is kept through the attempt,
      // so an attempt that throws leaves it to be passed on.
      const bool ready = attempt();
      e.woken = false;
      if (ready) return Ok();
    }
  }

  mutable std::mutex mu_;

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace wd::detail
