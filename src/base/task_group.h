// Tasks on their own threads, owned and joined by the task that started them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"

namespace wd {

inline const Error ErrTaskNotStarted = Error::New("task could not start");

// Each task runs on a std::jthread with the group's context, which ends when the group is
// cancelled, when its parent ends, or when a task fails. The destructor cancels and joins, so a
// task must return once the context ends.
//
//   TaskGroup tasks(ctx);
//   tasks.Spawn([&](const Context& c) { return Probe(c, addr); });   // returns Status
//   tasks.Spawn([&](const Context& c) { Watch(c); });                // returns void
//   Status s = tasks.Wait();
//
// Wait and the destructor may also run on one of the group's own tasks (a task whose work let go
// of the group's owner): they join every other task and leave the calling one to end by itself;
// its thread touches nothing of the group once its function has returned.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return s_->ctx; }

  // fn(const Context&) or fn(), returning void or Status. The first failure cancels the group's
  // context, with the error as its cause, and is what Wait returns. May be called from a task.
  template <class F>
  void Spawn(F fn) {
    Start([s = s_.get(), fn = std::move(fn)]() mutable {
      auto call = [&] {
        if constexpr (std::is_invocable_v<F&, const Context&>) {
          return fn(s->ctx);
        } else {
          return fn();
        }
      };
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
      } else {
        s->Finish(call());
      }
    });
  }

  // Spawn for a caller that must go on when the process has no thread, or no memory, left for
  // the task: the failure comes back as ErrTaskNotStarted, with the system's reason as its cause,
  // and the group is as it was. (Spawn throws then.)
  template <class F>
  Status TrySpawn(F fn) {
    try {
      Spawn(std::move(fn));
    } catch (const std::system_error& e) {
      return Fail(notStarted(e.what()));
    } catch (const std::bad_alloc& e) {
      return Fail(notStarted(e.what()));
    }
    return Ok();
  }

  // Joins every task, including those spawned while waiting; the first failure, if any.
  Status Wait();
  // Tasks started and not yet returned.
  std::size_t Running() const;
  void Cancel();

  // The group's bookkeeping, shared with its threads.
  struct State {
    Context ctx = Context::Background();
    CancelFunc cancel;
    mutable std::mutex mu;
    std::map<std::uint64_t, std::jthread> threads;
    std::vector<std::uint64_t> returned;
    std::uint64_t nextId = 0;
    std::size_t running = 0;
    std::optional<Error> firstError;

    void Finish(Status s);
  };

 private:
  // `body` runs on the new thread while the state is alive: the thread holds it.
  void Start(std::function<void()> body);
  static Error notStarted(const char* reason);
  // Joins the threads of tasks that have returned, so that a long-lived group starting many
  // short tasks does not keep their stacks.
  void Reap();

  std::shared_ptr<State> s_;
};

}  // namespace wd
