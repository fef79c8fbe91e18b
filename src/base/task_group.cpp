#include "base/task_group.h"

namespace wd {

TaskGroup::TaskGroup(const Context& parent) : s_(std::make_shared<State>()) {
  std::tie(s_->ctx, s_->cancel) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Cancel();
  // The group's outcome was for its owner to read through Wait; here only the join matters.
  (void)Wait();
}

void TaskGroup::Start(std::function<void()> body) {
  Reap();
  std::lock_guard lock(s_->mu);
  std::uint64_t id = s_->nextId++;
  // The entry is made before the thread: once the thread runs nothing here may throw, since the
  // unwinding would join a thread that needs this lock to finish. A task counts as running only
  // once its thread has started.
  auto entry = s_->threads.try_emplace(id).first;
  try {
    entry->second = std::jthread([s = s_, id, body = std::move(body)] {
      body();
      std::lock_guard lock(s->mu);
      --s->running;
      s->returned.push_back(id);  // may outlive the thread's entry, which Wait takes; ids never repeat
    });
  } catch (...) {
    s_->threads.erase(entry);
    throw;
  }
  ++s_->running;
}

Error TaskGroup::notStarted(const char* reason) {
  return Error::Wrap(fmt::format("{}: {}", ErrTaskNotStarted.Message(), reason), ErrTaskNotStarted,
                     Error::New(reason));
}

void TaskGroup::Reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(s_->mu);
    for (std::uint64_t id : s_->returned) {
      auto node = s_->threads.extract(id);
      if (node) done.push_back(std::move(node.mapped()));
    }
    s_->returned.clear();
  }
  for (auto& t : done) t.join();  // each has returned from its task and is about to exit
}

void TaskGroup::State::Finish(Status s) {
  if (s) return;
  {
    std::lock_guard lock(mu);
    if (firstError) return;
    firstError = s.error();
  }
  cancel(s.error());
}

Status TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(s_->mu);
      if (s_->threads.empty()) break;
      for (auto& [id, t] : s_->threads) batch.push_back(std::move(t));
      s_->threads.clear();
      s_->returned.clear();
    }
    for (auto& t : batch) {
      if (t.get_id() == self) {
        t.detach();  // the calling task: it ends by itself after this returns
      } else {
        t.join();
      }
    }
  }
  std::lock_guard lock(s_->mu);
  if (s_->firstError) return Fail(*s_->firstError);
  return Ok();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(s_->mu);
  return s_->running;
}

void TaskGroup::Cancel() { s_->cancel(); }

}  // namespace wd
