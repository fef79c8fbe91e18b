#include "base/task_group.h"

namespace wd {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Cancel();
  // The group's outcome was for its owner to read through Wait; here only the join matters.
  (void)Wait();
}

void TaskGroup::Start(std::function<void()> body) {
  Reap();
  std::lock_guard lock(mu_);
  std::uint64_t id = nextId_++;
  // The entry is made before the thread: once the thread runs nothing here may throw, since the
  // unwinding would join a thread that needs this lock to finish. A task counts as running only
  // once its thread has started.
  auto entry = threads_.try_emplace(id).first;
  try {
    entry->second = std::jthread([this, id, body = std::move(body)] {
      body();
      std::lock_guard lock(mu_);
      --running_;
      returned_.push_back(id);  // may outlive the thread's entry, which Wait takes; ids never repeat
    });
  } catch (...) {
    threads_.erase(entry);
    throw;
  }
  ++running_;
}

void TaskGroup::Reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : returned_) {
      auto node = threads_.extract(id);
      if (node) done.push_back(std::move(node.mapped()));
    }
    returned_.clear();
  }
  for (auto& t : done) t.join();  // each has returned from its task and is about to exit
}

void TaskGroup::Finish(Status s) {
  if (s) return;
  {
    std::lock_guard lock(mu_);
    if (firstError_) return;
    firstError_ = s.error();
  }
  cancel_(s.error());
}

Status TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      for (auto& [id, t] : threads_) batch.push_back(std::move(t));
      threads_.clear();
      returned_.clear();
    }
    for (auto& t : batch) t.join();
  }
  std::lock_guard lock(mu_);
  if (firstError_) return Fail(*firstError_);
  return Ok();
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void TaskGroup::Cancel() { cancel_(); }

}  // namespace wd
