// Tasks on their own threads, owned and joined by the task that started them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"

namespace wd {

// Each task runs on a std::jthread with the group's context, which ends when the group is
// cancelled, when its parent ends, or when a task fails. The destructor cancels and joins, so a
// task must return once the context ends.
//
//   TaskGroup tasks(ctx);
//   tasks.Spawn([&](const Context& c) { return Probe(c, addr); });   // returns Status
//   tasks.Spawn([&](const Context& c) { Watch(c); });                // returns void
//   Status s = tasks.Wait();
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& context() const { return ctx_; }

  // fn(const Context&) or fn(), returning void or Status. The first failure cancels the group's
  // context, with the error as its cause, and is what Wait returns. May be called from a task.
  template <class F>
  void Spawn(F fn) {
    Start([this, fn = std::move(fn)]() mutable {
      auto call = [&] {
        if constexpr (std::is_invocable_v<F&, const Context&>) {
          return fn(ctx_);
        } else {
          return fn();
        }
      };
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
      } else {
        Finish(call());
      }
    });
  }

  // Joins every task, including those spawned while waiting; the first failure, if any.
  Status Wait();
  // Tasks started and not yet returned.
  std::size_t Running() const;
  void Cancel();

 private:
  void Start(std::function<void()> body);
  void Finish(Status s);
  // Joins the threads of tasks that have returned, so that a long-lived group starting many
  // short tasks does not keep their stacks.
  void Reap();

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::jthread> threads_;
  std::vector<std::uint64_t> returned_;
  std::uint64_t nextId_ = 0;
  std::size_t running_ = 0;
  std::optional<Error> firstError_;
};

}  // namespace wd
