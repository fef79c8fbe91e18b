#include "base/task_group.h"

namespace wd {

TaskGroup::TaskGroup(const Context& parent) : ctx_(parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Start(std::function<void()> body) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(body));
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
      batch.swap(threads_);
    }
    for (auto& t : batch) t.join();
  }
  std::lock_guard lock(mu_);
  if (firstError_) return Fail(*firstError_);
  return Ok();
}

void TaskGroup::Cancel() { cancel_(); }

}  // namespace wd
