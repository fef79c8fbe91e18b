// Serial executors: work posted from any thread runs one task at a time, in order, on one
// runner. Timed work is measured on the executor's injected Clock, so on a FakeClock it comes
// due when the test advances the clock.
//
//   ThreadExecutor ex(clock);                    // runs tasks on its own thread
//   ex.Post([&] { HandlePacket(); });
//   Executor::Handle retry = ex.PostAfter(200ms, [&] { Retransmit(); });
//   retry.Cancel();                              // true when it had not started
//
//   DrivenExecutor ui(clock, [] { ScheduleIdleCall(); });   // an event loop runs it
//   ...  in the loop's idle call:  ui.RunReady();
//
// Order: tasks posted by one thread run in the order posted; timed tasks join the queue when
// they come due, in due order. A task never runs while another task of the same executor runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace wd {

inline const Error ErrExecutorClosed = Error::New("executor closed");

class Executor {
 protected:
  struct State;

 public:
  using Task = std::function<void()>;

  // Stops a task posted with PostAt/PostAfter. Copyable; an empty Handle cancels nothing.
  class Handle {
   public:
    Handle() = default;
    // True when the task will now never run; false when it has started, has run, was already
    // cancelled, or its executor has closed.
    bool Cancel() const;

   private:
    friend class Executor;
    Handle(std::weak_ptr<State> s, std::uint64_t id) : s_(std::move(s)), id_(id) {}
    std::weak_ptr<State> s_;
    std::uint64_t id_ = 0;
  };

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  virtual ~Executor();

  // Queues fn to run after everything queued before. False (and fn dropped) once closed.
  bool Post(Task fn);
  // Queues fn when the clock reaches `when` (at once when that has passed).
  Handle PostAt(MonoTime when, Task fn);
  Handle PostAfter(Duration d, Task fn);

  // True on the thread running one of this executor's tasks, while it runs it.
  bool RunningHere() const;
  Clock& clock() const;

 protected:
  // `wake` is called, with no lock held, when work becomes ready while the runner is not known
  // to be looking; the runner must then arrange to take it.
  Executor(Clock& clock, std::function<void()> wake);

  // Refuses new work and drops timed work not yet due; work already queued stays.
  void Refuse();
  // Runs at most `limit` queued tasks, in order; the number run. Returns 0 at once while
  // another call is running tasks (a task calling it, or a second driver).
  std::size_t RunQueued(std::size_t limit);
  struct Snapshot {
    std::size_t queued;
    bool closed;
  };
  // Asks for a wake at the next arrival (always, or only when nothing is queued now) and
  // reports the queue.
  Snapshot Idle(bool always);
  // The queue and its bookkeeping, for a runner that must outlive this object.
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

// Runs its tasks on a thread of its own. A woken runner runs everything ready before it sleeps
// again. Close (and the destructor) refuses new work, drops timed work not yet due, lets the
// runner finish the tasks already queued, and joins it. Close from inside a task only refuses
// and drops; the thread is joined by the owner's Close or the destructor. The destructor may
// also run on one of the executor's own tasks (its owner let go of it there): it then refuses
// and drops as Close does, and the thread finishes that task and what is queued and ends by
// itself, touching nothing of the destroyed object.
class ThreadExecutor final : public Executor {
 public:
  explicit ThreadExecutor(Clock& clock = SystemClock());
  ~ThreadExecutor() override;

  void Close();

 private:
  struct Runner;  // what the thread uses, shared with it
  ThreadExecutor(Clock& clock, std::shared_ptr<Runner> runner);

  std::shared_ptr<Runner> runner_;
  std::jthread thread_;
};

// Runs `fn` on `ex` and waits until it has run. Ok once it ran; the context's error when `ctx`
// ends before it started (it then never runs); ErrExecutorClosed when the executor refused it
// or dropped it unrun. A task that has started is waited for whatever `ctx` does. Must not be
// called from one of `ex`'s own tasks, which would wait for itself.
Status RunAndWait(Executor& ex, const Context& ctx, std::function<void()> fn);

// Runs its tasks only inside RunReady, on the caller's thread: for an outside event loop. The
// wake hook is called (from any thread, with no lock held) when work arrives after the last
// RunReady began; the loop then calls RunReady. One thread drives it at a time.
class DrivenExecutor final : public Executor {
 public:
  DrivenExecutor(Clock& clock, std::function<void()> wake);
  ~DrivenExecutor() override;

  // Runs the tasks that were ready when it was called (work they post waits for the next call,
  // so a busy executor cannot starve the loop); the number run. Does nothing, returning 0, when
  // called from inside one of its own tasks.
  std::size_t RunReady();

  // Refuses new work, drops timed work not yet due, and runs what is already queued on this
  // thread (unless called from a task, which leaves it to the next RunReady).
  void Close();
};

}  // namespace wd
