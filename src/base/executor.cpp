#include "base/executor.h"

#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wd {

// Shared with the clock calls of timed tasks (through weak links), so a call that comes due
// after the executor is gone finds nothing and does nothing.
struct Executor::State {
  State(Clock& c, std::function<void()> w) : clock(c), wake(std::move(w)) {}

  // A queued task: its own function, or the id of a timed task that came due (its function stays
  // in `timed` until it starts, so a Handle can still cancel it).
  struct Item {
    Task fn;
    std::uint64_t timed = 0;
  };
  struct Timed {
    Task fn;
    std::optional<Clock::TimerId> timer;  // set while not yet due
  };

  // Queues an item under `mu`; true when the caller must call `wake` once it has unlocked.
  bool PushLocked(Item item) {
    queue.push_back(std::move(item));
    return std::exchange(wantsWake, false);
  }

  Clock& clock;
  const std::function<void()> wake;

  std::mutex mu;
  std::deque<Item> queue;
  std::map<std::uint64_t, Timed> timed;
  std::uint64_t nextId = 1;
  bool closed = false;
  bool wantsWake = true;  // the runner is not looking: the next arrival must wake it
  bool busy = false;      // a RunQueued is running tasks
  // Clock calls between queueing a task and returning from `wake`: Refuse waits for them, so
  // that no wake reaches an executor after its Close.
  int waking = 0;
  std::condition_variable quiet;
  std::atomic<std::thread::id> runner{};
};

bool Executor::Handle::Cancel() const {
  auto s = s_.lock();
  if (!s || id_ == 0) return false;
  State::Timed removed;  // destroyed after the lock is released: the task may own anything
  {
    std::lock_guard lock(s->mu);
    auto it = s->timed.find(id_);
    if (it == s->timed.end()) return false;
    removed = std::move(it->second);
    s->timed.erase(it);
  }
  // The clock's call may be under way already; it will find the task gone.
  if (removed.timer) s->clock.Cancel(*removed.timer);
  return true;
}

Executor::Executor(Clock& clock, std::function<void()> wake)
    : s_(std::make_shared<State>(clock, std::move(wake))) {}

Executor::~Executor() { Refuse(); }

Clock& Executor::clock() const { return s_->clock; }

bool Executor::RunningHere() const { return s_->runner.load() == std::this_thread::get_id(); }

bool Executor::Post(Task fn) {
  bool wake;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;  // fn is destroyed on return, after the unlock
    wake = s_->PushLocked({std::move(fn), 0});
  }
  if (wake) s_->wake();
  return true;
}

Executor::Handle Executor::PostAt(MonoTime when, Task fn) {
  bool wake = false;
  std::uint64_t id;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return {};
    id = s_->nextId++;
    auto& entry = s_->timed[id];
    entry.fn = std::move(fn);
    if (when <= s_->clock.Now()) {
      wake = s_->PushLocked({nullptr, id});
    } else {
      // Scheduled under our lock, so the call (which takes it) always finds its timer recorded.
      std::weak_ptr<State> weak = s_;
      entry.timer = s_->clock.Schedule(when, [weak, id] {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mu);
        auto it = s->timed.find(id);
        if (it == s->timed.end() || !it->second.timer) return;  // cancelled, or closed
        it->second.timer.reset();
        if (!s->PushLocked({nullptr, id})) return;
        ++s->waking;
        lock.unlock();
        s->wake();
        lock.lock();
        if (--s->waking == 0) s->quiet.notify_all();
      });
    }
  }
  if (wake) s_->wake();
  return Handle(s_, id);
}

Executor::Handle Executor::PostAfter(Duration d, Task fn) {
  return PostAt(s_->clock.Now() + d, std::move(fn));
}

void Executor::Refuse() {
  std::vector<State::Timed> dropped;  // destroyed after the lock is released
  {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    // A wake hook that runs a task closing this executor must not wait for itself.
    if (!RunningHere()) s_->quiet.wait(lock, [&] { return s_->waking == 0; });
    for (auto it = s_->timed.begin(); it != s_->timed.end();) {
      if (it->second.timer) {
        dropped.push_back(std::move(it->second));
        it = s_->timed.erase(it);
      } else {
        ++it;  // due and queued: it still runs
      }
    }
  }
  for (auto& t : dropped) s_->clock.Cancel(*t.timer);
}

Executor::Snapshot Executor::Idle(bool always) {
  std::lock_guard lock(s_->mu);
  if (always || s_->queue.empty()) s_->wantsWake = true;
  return {s_->queue.size(), s_->closed};
}

std::size_t Executor::RunQueued(std::size_t limit) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->busy) return 0;
    s_->busy = true;
    s_->runner.store(std::this_thread::get_id());
  }
  std::size_t taken = 0, ran = 0;
  while (taken < limit) {
    Task fn;
    {
      std::lock_guard lock(s_->mu);
      if (s_->queue.empty()) break;
      State::Item item = std::move(s_->queue.front());
      s_->queue.pop_front();
      ++taken;
      if (item.timed == 0) {
        fn = std::move(item.fn);
      } else {
        auto it = s_->timed.find(item.timed);
        if (it == s_->timed.end()) continue;  // cancelled after it came due
        fn = std::move(it->second.fn);
        s_->timed.erase(it);
      }
    }
    fn();
    ++ran;
  }
  std::lock_guard lock(s_->mu);
  s_->busy = false;
  s_->runner.store(std::thread::id());
  return ran;
}

ThreadExecutor::ThreadExecutor(Clock& clock)
    : Executor(clock, [this] { Wake(); }), thread_([this] { Loop(); }) {}

ThreadExecutor::~ThreadExecutor() { Close(); }

void ThreadExecutor::Wake() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_one();
}

void ThreadExecutor::Loop() {
  for (;;) {
    Snapshot s = Idle(false);
    if (s.queued > 0) {
      RunQueued(std::numeric_limits<std::size_t>::max());
      continue;
    }
    if (s.closed) return;
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }
}

void ThreadExecutor::Close() {
  Refuse();
  Wake();
  if (RunningHere()) return;
  if (thread_.joinable()) thread_.join();
}

DrivenExecutor::DrivenExecutor(Clock& clock, std::function<void()> wake)
    : Executor(clock, std::move(wake)) {}

DrivenExecutor::~DrivenExecutor() { Close(); }

std::size_t DrivenExecutor::RunReady() {
  if (RunningHere()) return 0;
  return RunQueued(Idle(true).queued);
}

void DrivenExecutor::Close() {
  Refuse();
  if (!RunningHere()) RunQueued(std::numeric_limits<std::size_t>::max());
}

}  // namespace wd
