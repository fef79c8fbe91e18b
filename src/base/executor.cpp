#include "base/executor.h"

#include "base/condition.h"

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

  Snapshot Idle(bool always);
  std::size_t RunQueued(std::size_t limit);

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

Executor::Snapshot Executor::Idle(bool always) { return s_->Idle(always); }

std::size_t Executor::RunQueued(std::size_t limit) { return s_->RunQueued(limit); }

Executor::Snapshot Executor::State::Idle(bool always) {
  std::lock_guard lock(mu);
  if (always || queue.empty()) wantsWake = true;
  return {queue.size(), closed};
}

std::size_t Executor::State::RunQueued(std::size_t limit) {
  {
    std::lock_guard lock(mu);
    if (busy) return 0;
    busy = true;
    runner.store(std::this_thread::get_id());
  }
  std::size_t taken = 0, ran = 0;
  while (taken < limit) {
    Task fn;
    {
      std::lock_guard lock(mu);
      if (queue.empty()) break;
      Item item = std::move(queue.front());
      queue.pop_front();
      ++taken;
      if (item.timed == 0) {
        fn = std::move(item.fn);
      } else {
        auto it = timed.find(item.timed);
        if (it == timed.end()) continue;  // cancelled after it came due
        fn = std::move(it->second.fn);
        timed.erase(it);
      }
    }
    fn();
    ++ran;
  }
  std::lock_guard lock(mu);
  busy = false;
  runner.store(std::thread::id());
  return ran;
}

// The thread's side of a ThreadExecutor. The thread holds it and the queue's state, never the
// executor itself, so an executor destroyed by one of its own tasks leaves the thread whole.
struct ThreadExecutor::Runner {
  std::shared_ptr<Executor::State> s;
  std::mutex mu;  // guards pending
  std::condition_variable wake;
  bool pending = false;

  void Wake() {
    {
      std::lock_guard lock(mu);
      pending = true;
    }
    wake.notify_one();
  }

  void Loop() {
    for (;;) {
      Snapshot snap = s->Idle(false);
      if (snap.queued > 0) {
        s->RunQueued(std::numeric_limits<std::size_t>::max());
        continue;
      }
      if (snap.closed) return;
      std::unique_lock lock(mu);
      wake.wait(lock, [&] { return pending; });
      pending = false;
    }
  }
};

ThreadExecutor::ThreadExecutor(Clock& clock) : ThreadExecutor(clock, std::make_shared<Runner>()) {}

// The executor's wake hook holds the runner weakly: the runner holds the queue's state, which
// holds the hook.
ThreadExecutor::ThreadExecutor(Clock& clock, std::shared_ptr<Runner> runner)
    : Executor(clock,
               [weak = std::weak_ptr<Runner>(runner)] {
                 if (auto r = weak.lock()) r->Wake();
               }),
      runner_(std::move(runner)) {
  runner_->s = state();
  thread_ = std::jthread([r = runner_] { r->Loop(); });
}

ThreadExecutor::~ThreadExecutor() {
  if (RunningHere()) {
    // Let go of by one of its own tasks: the thread ends by itself once that task and the
    // queue are done.
    Refuse();
    runner_->Wake();
    thread_.detach();
    return;
  }
  Close();
}

void ThreadExecutor::Close() {
  Refuse();
  runner_->Wake();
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

namespace {

// A task handed to RunAndWait's executor and the waiter's view of it.
struct Rendezvous {
  std::mutex mu;
  Condition changed;
  bool started = false, done = false, abandoned = false, dropped = false;
  int holders = 0;  // copies of the task alive; guarded by mu
};

// Counts the copies of the task: when the last one goes without the task having run (an
// executor that dropped it), the waiter is told instead of waiting for ever.
class DropGuard {
 public:
  explicit DropGuard(std::shared_ptr<Rendezvous> r) : r_(std::move(r)) { Hold(); }
  DropGuard(const DropGuard& o) : r_(o.r_) { Hold(); }
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    {
      std::lock_guard lock(r_->mu);
      if (--r_->holders > 0 || r_->started) return;
      r_->dropped = true;
    }
    r_->changed.NotifyAll();
  }
  Rendezvous& operator*() const { return *r_; }

 private:
  void Hold() {
    std::lock_guard lock(r_->mu);
    ++r_->holders;
  }
  std::shared_ptr<Rendezvous> r_;
};

}  // namespace

Status RunAndWait(Executor& ex, const Context& ctx, std::function<void()> fn) {
  if (auto e = ctx.Err()) return Fail(*e);
  auto r = std::make_shared<Rendezvous>();
  bool posted = ex.Post([guard = DropGuard(r), fn = std::move(fn)]() mutable {
    Rendezvous& rv = *guard;
    {
      std::lock_guard lock(rv.mu);
      if (rv.abandoned) return;
      rv.started = true;
    }
    fn();
    {
      std::lock_guard lock(rv.mu);
      rv.done = true;
    }
    rv.changed.NotifyAll();
  });
  if (!posted) return Fail(ErrExecutorClosed);
  std::unique_lock lock(r->mu);
  Status waited = r->changed.Wait(lock, ctx, [&] { return r->started || r->dropped; });
  if (!r->started) {
    r->abandoned = true;
    if (r->dropped) return Fail(ErrExecutorClosed);
    return waited;  // the context ended first
  }
  // Once started, the task is waited for whatever the context does.
  (void)r->changed.Wait(lock, Context::Background(ctx.clock()), [&] { return r->done; });
  return Ok();
}

}  // namespace wd
