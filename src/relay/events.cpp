/*
 * Gives generation states their text names and runs the event notifier. enqueue appends under mu_
 * and spawns a delivery task only when none is running. That task pops one event at a time under
 * the lock and hands it to the consumer outside it. It clears running_ once it finds the queue
 * empty, so the next enqueue starts a fresh task.
 */
#include "relay/events.h"

#include <fmt/format.h>

namespace wd::relay {

std::string SharedRelayGenerationStateString(SharedRelayGenerationState s) {
  switch (s) {
    case SharedRelayGenerationState::None: return "none";
    case SharedRelayGenerationState::Active: return "active";
    case SharedRelayGenerationState::Suspect: return "suspect";
    case SharedRelayGenerationState::Lost: return "lost";
    case SharedRelayGenerationState::Replacing: return "replacing";
    case SharedRelayGenerationState::Closed: return "closed";
  }
  return fmt::format("unknown({})", static_cast<int>(s));
}

sharedRelayEventNotifier::~sharedRelayEventNotifier() {
  // The delivery task ends by itself once the queue is empty.
  (void)notifiers_.Wait();  // a delivery task returns nothing that could fail
}

void sharedRelayEventNotifier::enqueue(SharedRelayTargetEvent ev) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  events_.push_back(std::move(ev));
  if (running_) return;
  running_ = true;
  notifiers_.Spawn([this] { deliver(); });
}

void sharedRelayEventNotifier::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void sharedRelayEventNotifier::deliver() {
  for (;;) {
    SharedRelayTargetEvent ev;
    {
      std::lock_guard lock(mu_);
      if (events_.empty()) {
        running_ = false;
        return;
      }
      ev = std::move(events_.front());
      events_.pop_front();
    }
    // mu_ is not held here, so a consumer that enqueues sees running_ set and only appends.
    consumer_(ev);
  }
}

}  // namespace wd::relay
