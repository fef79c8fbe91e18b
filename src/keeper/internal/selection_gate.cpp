/*
 * Keeps the current selection window under a mutex; arm swaps in a fresh one, disarm clears it,
 * and verdictFor judges a snapshot of it, claiming the window's taken flag at most once.
 */
#include "keeper/internal/selection_gate.h"

namespace wd::keeper::internal {

void selectionGate::arm(MonoTime notBefore) {
  auto w = std::make_shared<selectionWindow>(notBefore);
  std::lock_guard lock(mu_);
  window_ = std::move(w);
}

void selectionGate::disarm() {
  std::lock_guard lock(mu_);
  window_.reset();
}

std::shared_ptr<selectionWindow> selectionGate::window() const {
  std::lock_guard lock(mu_);
  return window_;
}

bool selectionGate::verdictFor(const std::shared_ptr<selectionWindow>& w, MonoTime now,
                               bool hasUseCandidate, bool senderControlling,
                               bool pairValidated) const {
  if (hasUseCandidate) {
    if (w) w->taken.store(true);
    return false;
  }
  if (!senderControlling || !w) return false;
  if (now < w->notBefore || !pairValidated) return false;
  bool expected = false;
  if (!w->taken.compare_exchange_strong(expected, true)) return false;
  // The flag is claimed first, so a window replaced or disarmed since the snapshot is spent yet
  // still yields false.
  return window() == w;
}

}  // namespace wd::keeper::internal
