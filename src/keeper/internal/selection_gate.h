// The selection gate: during a recovery attempt it lets the controlled agent adopt an already
// validated pair on an ordinary check from the controlling side, once per attempt, when the
// controlling side has not nominated a pair within the nomination wait.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "keeper/internal/session_agent.h"

namespace wd::keeper::internal {

struct selectionWindow {
  explicit selectionWindow(MonoTime t) : notBefore(t) {}
  MonoTime notBefore;
  std::atomic<bool> taken{false};
};

class selectionGate {
 public:
  // A new window replaces any earlier one.
  void arm(MonoTime notBefore);
  void disarm();
  std::shared_ptr<selectionWindow> window() const;

  // A window yields at most one selection; a nomination uses it up; a window that was replaced
  // or disarmed never yields.
  bool verdictFor(const std::shared_ptr<selectionWindow>& w, MonoTime now, bool hasUseCandidate,
                  bool senderControlling, bool pairValidated) const;
  // The agent's binding-request hook.
  bool onBindingRequest(MonoTime now, const bindingCheck& check) const {
    return verdictFor(window(), now, check.UseCandidate, check.SenderControlling,
                      check.PairValidated);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<selectionWindow> window_;
};

}  // namespace wd::keeper::internal
