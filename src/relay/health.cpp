/*
 * Computes the suspect escalation budget and the pure per-poll health step. decideTargetHealth
 * checks, in order, a confirmed loss, then a healthy refresh, then an undecided reading. An
 * undecided reading opens or keeps the undecided window and escalates to lost once the window
 * reaches the budget.
 */
#include "relay/health.h"

#include <fmt/format.h>

namespace wd::relay {
Duration suspectEscalationBudget(const SharedRelayProfile& profile) {
  if (profile.SuspectEscalationBudget > Duration::zero()) return profile.SuspectEscalationBudget;
  const Duration refresh = profile.AllocationRefreshInterval > Duration::zero()
                               ? profile.AllocationRefreshInterval
                               : profile.RecoveryDeadline;
  // With refresh 15 s and deadline 10 s this gives 10 + 15 + 1 = 26 s; with no refresh interval,
  // 10 + 10 + 1 = 21 s.
  return profile.RecoveryDeadline + refresh + std::chrono::seconds(1);
}

healthStep decideTargetHealth(const healthReading& in) {
  using S = SharedRelayGenerationState;
  healthStep out;
  out.state = in.state;
  out.undecidedSince = in.undecidedSince;
  const auto& snap = in.snapshot;
  if (snap && snap->confirmedLost) {
    out.verdict = healthVerdict::confirmedLost;
    out.state = S::Lost;
    out.undecidedSince = WallTime{};
    out.recoverNow = in.hasLeases;
    return out;
  }
  if (snap && !snap->refreshFailing) {
    out.verdict = healthVerdict::healthy;
    if (in.state == S::Suspect) {
      out.elapsed = std::chrono::duration_cast<Duration>(in.now - in.undecidedSince);
      out.state = S::Active;
      out.recovered = true;
    }
    out.undecidedSince = WallTime{};
    return out;
  }
  if (out.state == S::Active) out.state = S::Suspect;
  if (out.undecidedSince == WallTime{}) {
    out.undecidedSince = in.now;
    out.windowOpened = true;
  }
  out.elapsed = std::chrono::duration_cast<Duration>(in.now - out.undecidedSince);
  // With a 26 s budget and the window opened at t0, a reading at t0+25s stays undecided and one at
  // t0+26s escalates.
  if (out.elapsed < in.budget) {
    out.verdict = healthVerdict::undecided;
    return out;
  }
  out.verdict = healthVerdict::escalated;
  out.state = S::Lost;
  out.undecidedSince = WallTime{};
  const Error* cause = &errSharedRelayHealthUnavailable;
  // A snapshot that recorded no refresh error leaves cause null, so the fence is the bare
  // sentinel; only a missing snapshot falls back to the unavailable error.
  if (snap) cause = snap->lastRefreshErr ? &*snap->lastRefreshErr : nullptr;
  out.fenceCause = ErrSharedRelaySuspectEscalated;
  if (cause)
    out.fenceCause = Error::Wrap(
        fmt::format("{}: {}", ErrSharedRelaySuspectEscalated.Message(), cause->Message()),
        ErrSharedRelaySuspectEscalated, *cause);
  out.retryAfter = in.now + kGiveUpRetryGate;
  return out;
}

}  // namespace wd::relay
