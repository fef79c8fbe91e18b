// The agent's serial task loop: every change of an agent's session state runs as a task on one
// serial executor of the runtime, so that state needs no lock of its own. The loop is also a
// context for the tasks it runs and for work derived from them: it ends when the loop closes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/signal.h"

namespace wd::ice {

inline const Error ErrClosed = Error::New("the agent is closed");

class Loop {
 public:
  using Task = std::function<void(const Context& loop)>;

  // `onClose` runs on the loop after the last task, when the loop closes.
  Loop(Clock& clock, std::function<void()> onClose);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `task` on the loop and waits for it. ErrClosed when the loop is or becomes closed
  // before taking the task; the error of `ctx` when it ends first. Once taken, the task is
  // waited for whatever `ctx` does. Must not be called from a task of this loop.
  Status Run(const Context& ctx, Task task);
  // Queues `task` without waiting; false once the loop is closing. A task queued before the
  // close and not yet run never runs.
  bool Post(Task task);
  // Queues `task` for `d` from now on the loop's clock; an empty handle once closing.
  Executor::Handle PostAfter(Duration d, Task task);

  // Ends the loop: `preStop` runs on the caller's thread while a task may still be running
  // (to unblock it), then waits for the loop to finish its close function. Later and
  // concurrent calls wait for the same end. From a task of the loop it only starts the end.
  void CloseWithPreStop(const std::function<void()>& preStop);
  void Close() { CloseWithPreStop({}); }

  // The loop as a context: ends at close.
  const Context& context() const { return ctx_; }
  // Nothing while open, ErrClosed after close.
  std::optional<Error> Err() const;
  bool IsClosed() const { return ctx_.IsDone(); }
  // True on a task of the loop.
  bool OnLoop() const { return ex_.RunningHere(); }

 private:
  // `task` as the loop runs it: not at all once the loop is closing.
  std::function<void()> Gated(Task task, bool* refused = nullptr);

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::function<void()> onClose_;
  std::atomic<bool> closing_{false};
  Signal finished_;  // the close function has run
  std::once_flag joinOnce_;
  ThreadExecutor ex_;
};

}  // namespace wd::ice
