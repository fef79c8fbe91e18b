// The health decision of a target's generation: one pure step from what the health poll read to
// the generation's next state, taken under the target's lock by the manager, which then carries
// out the effects (the fence, the lane teardown, the recovery, events and traces).
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "relay/config.h"
#include "relay/events.h"
#include "turn/allocation.h"

namespace wd::relay {

inline const Error ErrSharedRelaySuspectEscalated =
    Error::New("shared relay undecided window outlived the suspect escalation budget");
inline const Error errSharedRelayHealthUnavailable =
    Error::New("shared relay allocation health snapshot unavailable");

// After a give-up, how long a target waits before a lease request may start its recovery.
inline constexpr Duration kGiveUpRetryGate = std::chrono::seconds(120);

// How long a generation may stay undecided (suspect) before it counts as lost: the profile's
// budget, or when that is zero the recovery deadline plus one refresh interval (the recovery
// deadline again when there is none) plus one health poll.
Duration suspectEscalationBudget(const SharedRelayProfile& profile);

// What the step reads: the monitored generation (active or suspect) and the health snapshot,
// none when the TURN client holds no allocation at the moment.
struct healthReading {
  SharedRelayGenerationState state = SharedRelayGenerationState::Active;
  WallTime undecidedSince{};  // zero: no undecided window is open
  bool hasLeases = false;
  std::optional<turn::AllocationHealth> snapshot;
  WallTime now{};
  Duration budget{};
};

enum class healthVerdict {
  healthy,        // the refresh holds: a suspect generation is active again
  undecided,      // no snapshot or a failing refresh, within the budget
  confirmedLost,  // the server no longer knows the allocation: fence without a cause
  escalated,      // undecided past the budget: fence with the escalation error
};

struct healthStep {
  healthVerdict verdict = healthVerdict::healthy;
  // The state and undecided window after the step; a fenced generation is lost with no window.
  SharedRelayGenerationState state = SharedRelayGenerationState::Active;
  WallTime undecidedSince{};
  bool windowOpened = false;  // the undecided window opened with this reading
  bool recovered = false;     // suspect became active: the hint re-emission is scheduled again
  Duration elapsed{};         // the undecided window's length (healthy after suspect, undecided,
                              // escalated)
  // Escalated: the error the fence records, and the time before which no recovery starts.
  std::optional<Error> fenceCause;
  WallTime retryAfter{};
  // Confirmed loss while agents held leases: recovery starts at once, anchored at the reading.
  bool recoverNow = false;
};

healthStep decideTargetHealth(const healthReading& in);

}  // namespace wd::relay
