// The agent's serial task loop: every change of an agent's session state runs as a task on
// this one thread, so that state needs no lock of its own. The loop is also a context for the
// tasks it runs and for work derived from them: it ends when the loop closes.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/condition.h"
#include "base/context.h"
#include "base/error.h"

namespace wd::ice {

inline const Error ErrClosed = Error::New("the agent is closed");

class Loop {
 public:
  using Task = std::function<void(const Context& loop)>;

  // Starts the loop's thread; `onClose` runs on it after the last task, when the loop closes.
  Loop(Clock& clock, std::function<void()> onClose);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `task` on the loop and waits for it. ErrClosed when the loop is or becomes closed
  // before taking the task; the error of `ctx` when it ends first. Once taken, the task is
  // waited for whatever `ctx` does. Must not be called from a task of this loop.
  Status Run(const Context& ctx, Task task);

  // Ends the loop: `preStop` runs on the caller's thread while a task may still be running
  // (to unblock it), then waits for the loop thread to finish its close function. Later and
  // concurrent calls wait for the same end. Must not be called from a task of this loop.
  void CloseWithPreStop(const std::function<void()>& preStop);
  void Close() { CloseWithPreStop({}); }

  // The loop as a context: ends at close.
  const Context& context() const { return ctx_; }
  // Nothing while open, ErrClosed after close.
  std::optional<Error> Err() const;
  bool IsClosed() const { return ctx_.IsDone(); }
  // True on the loop's own thread.
  bool OnLoop() const { return std::this_thread::get_id() == threadId_; }

 private:
  struct Pending {
    Task task;
    bool taken = false;
    bool done = false;
    bool abandoned = false;
  };
  void Main();

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::function<void()> onClose_;
  std::mutex mu_;
  Condition changed_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool closing_ = false;
  bool finished_ = false;
  std::thread::id threadId_;
  std::jthread thread_;
  std::once_flag joinOnce_;
};

}  // namespace wd::ice
