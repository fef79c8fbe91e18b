#include "base/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

namespace wd {
namespace {

// The scheduled calls of one clock and the bookkeeping that lets CancelAndWait wait for a call
// that has already started. Every member is guarded by `mu`.
struct TimerTable {
  std::mutex mu;
  std::condition_variable finished;  // a running call returned
  // Ordered by (due time, id); ids grow, so calls due together run in the order scheduled.
  std::map<std::pair<MonoTime, Clock::TimerId>, std::function<void()>> due;
  std::unordered_map<Clock::TimerId, MonoTime> whenOf;
  Clock::TimerId nextId = 1;
  // Calls under way and the thread running each. A FakeClock may be advanced from several
  // threads at once, and a call may advance it again, so more than one can be running.
  std::unordered_map<Clock::TimerId, std::thread::id> running;

  // Returns the id and whether the call is now the earliest.
  // Both indexes or neither: a call in `due` that `whenOf` does not know could never be
  // cancelled, and would run after its caller saw Schedule fail and freed what it touches.
  std::pair<Clock::TimerId, bool> Add(MonoTime when, std::function<void()> fn) {
    Clock::TimerId id = nextId++;
    auto at = whenOf.emplace(id, when).first;
    try {
      auto it = due.emplace(std::pair(when, id), std::move(fn)).first;
      return {id, it == due.begin()};
    } catch (...) {
      whenOf.erase(at);
      throw;
    }
  }

  // Takes a scheduled call out into `removed`, for the caller to destroy once it has unlocked:
  // what the call owns may use this clock as it goes (a timer cancels its own call).
  bool Remove(Clock::TimerId id, std::function<void()>& removed) {
    auto it = whenOf.find(id);
    if (it == whenOf.end()) return false;
    auto node = due.extract(std::pair(it->second, id));
    removed = std::move(node.mapped());
    whenOf.erase(it);
    return true;
  }

  struct DueCall {
    Clock::TimerId id;
    MonoTime when;
    std::function<void()> fn;
  };

  // Takes the earliest call if it is due at `now`, and marks it running on this thread.
  std::optional<DueCall> TakeDue(MonoTime now) {
    if (due.empty() || due.begin()->first.first > now) return std::nullopt;
    auto node = due.extract(due.begin());
    const auto [when, id] = node.key();
    whenOf.erase(id);
    running.emplace(id, std::this_thread::get_id());
    return DueCall{id, when, std::move(node.mapped())};
  }

  // Runs a call taken by TakeDue with the lock released, then clears its running mark.
  void Run(std::unique_lock<std::mutex>& lock, DueCall call) {
    lock.unlock();
    call.fn();
    call.fn = nullptr;  // whatever the call captured is released outside the lock too
    lock.lock();
    running.erase(call.id);
    finished.notify_all();
  }

  bool Cancel(Clock::TimerId id) {
    std::function<void()> removed;  // destroyed after the lock is released
    std::lock_guard lock(mu);
    return Remove(id, removed);
  }

  bool CancelAndWait(Clock::TimerId id) {
    std::function<void()> removed;  // destroyed after the lock is released
    std::unique_lock lock(mu);
    if (Remove(id, removed)) return true;
    // Waiting from inside the call itself would never end; the header forbids it, but a
    // misuse should not hang the process.
    finished.wait(lock, [&] {
      auto it = running.find(id);
      return it == running.end() || it->second == std::this_thread::get_id();
    });
    return false;
  }
};

class RealClock final : public Clock {
 public:
  MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  TimerId Schedule(MonoTime when, std::function<void()> fn) override {
    std::unique_lock lock(t_.mu);
    if (!started_) {
      // The thread lives as long as the process: the clock is never destroyed, so that calls
      // scheduled by static destructors or late threads still have somewhere to run.
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    auto [id, first] = t_.Add(when, std::move(fn));
    lock.unlock();
    // After the unlock, so the clock's thread does not wake only to block on our lock.
    if (first) changed_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) override { return t_.Cancel(id); }
  bool CancelAndWait(TimerId id) override { return t_.CancelAndWait(id); }

 private:
  void Loop() {
    std::unique_lock lock(t_.mu);
    for (;;) {
      if (t_.due.empty()) {
        changed_.wait(lock);
        continue;
      }
      if (auto call = t_.TakeDue(Now())) {
        t_.Run(lock, std::move(*call));
        continue;
      }
      MonoTime next = t_.due.begin()->first.first;  // a copy: the entry may go while we wait
      changed_.wait_until(lock, next);
    }
  }

  TimerTable t_;
  std::condition_variable changed_;  // the earliest due time moved earlier
  bool started_ = false;
};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();
  return *clock;
}

struct FakeClock::Impl {
  TimerTable t;
  std::condition_variable scheduled;  // a call was added (WaitForTimers)
  MonoTime now;
  MonoTime monoStart;
  WallTime wallStart;
};

// A fixed start keeps tests reproducible; the monotonic origin is far from zero so that code
// subtracting durations from Now() stays in range.
FakeClock::FakeClock()
    : FakeClock(MonoTime(std::chrono::hours(24 * 365)),
                WallTime(std::chrono::seconds(1767225600))) {}  // 2026-01-01 00:00:00 UTC

FakeClock::FakeClock(MonoTime start, WallTime wallStart) : impl_(new Impl) {
  impl_->now = start;
  impl_->monoStart = start;
  impl_->wallStart = wallStart;
}

FakeClock::~FakeClock() {
  // Calls never run are destroyed here, while the table is whole: what they own may use the
  // clock as it goes (a timer or a context with a deadline cancels its call on it).
  for (;;) {
    std::unique_lock lock(impl_->t.mu);
    if (impl_->t.due.empty()) break;
    auto calls = std::move(impl_->t.due);
    impl_->t.due.clear();
    impl_->t.whenOf.clear();
    lock.unlock();
  }
  delete impl_;
}

MonoTime FakeClock::Now() const {
  std::lock_guard lock(impl_->t.mu);
  return impl_->now;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(impl_->t.mu);
  return impl_->wallStart +
         std::chrono::duration_cast<WallTime::duration>(impl_->now - impl_->monoStart);
}

Clock::TimerId FakeClock::Schedule(MonoTime when, std::function<void()> fn) {
  std::lock_guard lock(impl_->t.mu);
  TimerId id = impl_->t.Add(when, std::move(fn)).first;
  impl_->scheduled.notify_all();
  return id;
}

bool FakeClock::Cancel(TimerId id) { return impl_->t.Cancel(id); }
bool FakeClock::CancelAndWait(TimerId id) { return impl_->t.CancelAndWait(id); }

void FakeClock::Advance(Duration d) { Set(Now() + d); }

void FakeClock::Set(MonoTime target) {
  std::unique_lock lock(impl_->t.mu);
  // Calls scheduled by a running call that fall due by `target` run in this same pass.
  while (auto call = impl_->t.TakeDue(target)) {
    impl_->now = std::max(impl_->now, call->when);
    impl_->t.Run(lock, std::move(*call));
  }
  impl_->now = std::max(impl_->now, target);
}

std::size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(impl_->t.mu);
  return impl_->t.due.size();
}

bool FakeClock::WaitForTimers(std::size_t n, std::chrono::milliseconds realLimit) const {
  std::unique_lock lock(impl_->t.mu);
  return impl_->scheduled.wait_for(lock, realLimit, [&] { return impl_->t.due.size() >= n; });
}

}  // namespace wd
