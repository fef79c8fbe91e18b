/*
 * Pure decision rules for the ICE connectivity checker, each working only on its arguments and
 * returning a value; only ShouldAcceptNomination writes through a reference. The timer rules
 * derive the check task's wait and the selected pair's state from CheckTimers. PeerAgentWatch
 * values pass through HearPeerAgent, HearCheckAnswered, SucceedPeerAgent and ReinstatePeerAgent,
 * each returning a new watch for the caller to store. JudgePeerAgent and
 * PeerAgentReplacedByAnswersAt read that watch with the limits from PeerAgentLimitsFor. The
 * remaining rules decide pings, role conflicts, nomination and selection, and code the 24-bit
 * nomination value.
 */
#include "ice/check_rules.h"

#include <algorithm>

namespace wd::ice {

namespace {
// Only ever lowers the interval. A zero duration means the timer is unset and is skipped.
void Shorten(Duration& interval, Duration by) {
  if (by != Duration::zero() && by < interval) interval = by;
}
}  // namespace

// Example: previous kChecking, check interval 200 ms, disconnected 5 s, failed 25 s gives 200 ms.
// With no previous state only the two time-outs can shorten the 2 s, and here they do not.
Duration CheckTaskInterval(std::optional<ConnectionState> previous, const CheckTimers& t) {
  Duration interval = std::chrono::seconds(2);
  if (previous) {
    switch (*previous) {
      case ConnectionState::kNew:
      case ConnectionState::kChecking:
        Shorten(interval, t.checkInterval);
        break;
      case ConnectionState::kConnected:
      case ConnectionState::kDisconnected:
        Shorten(interval, t.keepaliveInterval);
        break;
      // Any other state keeps the 2 s base, subject only to the time-outs below.
      default:
        break;
    }
  }
  Shorten(interval, t.disconnectedTimeout);
  Shorten(interval, t.failedTimeout);
  return interval;
}

// Strictly longer, so reaching the sum exactly is not yet a time-out. With both time-outs zero,
// any positive elapsed time counts.
bool CheckingTimedOut(Duration sinceCheckingStart, const CheckTimers& t) {
  return sinceCheckingStart > t.disconnectedTimeout + t.failedTimeout;
}

ConnectionState SelectedPairWatchState(std::optional<Duration> sinceLastReceived,
                                       const CheckTimers& t, ConnectionState current) {
  const Duration d = t.disconnectedTimeout;
  const Duration f = t.failedTimeout;
  // Never heard counts as longer than any time-out.
  auto longerThan = [&](Duration limit) { return !sinceLastReceived || *sinceLastReceived > limit; };
  // The failed limit is tested first and only when a failed time-out is set. A connected pair
  // first goes to kDisconnected and fails on a later pass, unless the disconnected time-out is
  // zero. Example: d 5 s, f 25 s, 31 s silent while connected gives kDisconnected; the next pass,
  // now disconnected, gives kFailed.
  if (f != Duration::zero() && longerThan(d + f)) {
    if (d == Duration::zero() || current == ConnectionState::kDisconnected ||
        current == ConnectionState::kFailed)
      return ConnectionState::kFailed;
    return ConnectionState::kDisconnected;
  }
  if (d != Duration::zero() && longerThan(d)) return ConnectionState::kDisconnected;
  return ConnectionState::kConnected;
}

// The first request ever heard makes its sender the agent, starting from an empty watch. When the
// agent speaks again, its time is refreshed and both the newcomer's earlier-agent claim and any
// kept answer are cleared. A different newcomer replaces the previous one and loses that claim;
// the same newcomer keeps it.
PeerAgentWatch HearPeerAgent(const PeerAgentWatch& watch, uint64_t seen, MonoTime now) {
  PeerAgentWatch next = watch;
  if (!watch.agent) {
    next = PeerAgentWatch{};
    next.agent = seen;
  }
  if (*next.agent == seen) {
    next.agentHeard = now;
    next.newcomerWasAgent = false;
    next.answered.reset();
    return next;
  }
  if (next.newcomer != seen) {
    next.newcomer = seen;
    next.newcomerWasAgent = false;
  }
  next.newcomerHeard = now;
  return next;
}

// Only the first qualifying answer is kept. Later answers leave `answered` as it was until
// HearPeerAgent clears it.
PeerAgentWatch HearCheckAnswered(const PeerAgentWatch& watch, MonoTime now, Duration keepalive) {
  PeerAgentWatch next = watch;
  if (watch.agent && !watch.answered && now - watch.agentHeard >= keepalive) next.answered = now;
  return next;
}

// Example: keepalive 2 s gives silence 6 s and answerWait 2.5 s.
PeerAgentLimits PeerAgentLimitsFor(const CheckTimers& t) {
  return PeerAgentLimits{3 * t.keepaliveInterval, t.keepaliveInterval + t.keepaliveInterval / 4};
}

namespace {
// Whether the watch has anything to judge: a newcomer heard since the agent last spoke.
bool Contested(const PeerAgentWatch& watch, const PeerAgentLimits& limits) {
  // A zero `silence` makes the watch uncontested, which is how keepalive-less setups never judge.
  return watch.agent && watch.newcomer && limits.silence > Duration::zero() &&
         watch.newcomerHeard > watch.agentHeard;
}
}  // namespace

// kBack is tested before the silence limit, because it needs only answerWait. Example with limits
// 6 s / 2.5 s: agent heard at 0, newcomer at 1, answer at 3, now 7. The agent has been silent 7 >
// 6 and the answer is 4 > 2.5 old, giving kReplaced.
PeerAgentVerdict JudgePeerAgent(const PeerAgentWatch& watch, MonoTime now,
                                const PeerAgentLimits& limits, bool linkSilent) {
  if (!Contested(watch, limits)) return PeerAgentVerdict::kKept;
  const Duration silent = now - watch.agentHeard;
  if (watch.newcomerWasAgent && silent > limits.answerWait) return PeerAgentVerdict::kBack;
  if (silent <= limits.silence) return PeerAgentVerdict::kKept;
  const bool heardOver = watch.answered && now - *watch.answered > limits.answerWait;
  return linkSilent || heardOver ? PeerAgentVerdict::kReplaced : PeerAgentVerdict::kKept;
}

// With the example above, the latest instant of the two is 6 s, so the verdict comes one tick
// later.
std::optional<MonoTime> PeerAgentReplacedByAnswersAt(const PeerAgentWatch& watch,
                                                     const PeerAgentLimits& limits) {
  if (!watch.answered || !Contested(watch, limits)) return std::nullopt;
  // Both waits are exceeded, not met: the first instant past the later one.
  return std::max(watch.agentHeard + limits.silence, *watch.answered + limits.answerWait) +
         Duration(1);
}

// A fresh watch is built, so any answer and earlier-agent claim are dropped along with the old
// agent.
PeerAgentWatch SucceedPeerAgent(const PeerAgentWatch& watch) {
  if (!watch.newcomer) return watch;
  PeerAgentWatch next;
  next.agent = watch.newcomer;
  next.agentHeard = watch.newcomerHeard;
  return next;
}

// When `agent` already is the named agent, the result has no newcomer.
PeerAgentWatch ReinstatePeerAgent(const PeerAgentWatch& watch, uint64_t agent, MonoTime heard) {
  PeerAgentWatch next;
  next.agent = agent;
  next.agentHeard = heard;
  if (watch.agent && *watch.agent != agent) {
    next.newcomer = watch.agent;
    next.newcomerHeard = watch.agentHeard;
    next.newcomerWasAgent = true;
  }
  return next;
}

// Only waiting and in-progress pairs are pinged. A count equal to the maximum still pings; one
// more fails. With a maximum of 7: 7 pings, 8 fails.
PingAction PingDecision(CandidatePairState state, uint16_t bindingRequestCount,
                        uint16_t maxBindingRequests) {
  if (state != CandidatePairState::kWaiting && state != CandidatePairState::kInProgress)
    return PingAction::kSkip;
  if (bindingRequestCount > maxBindingRequests) return PingAction::kFail;
  return PingAction::kPing;
}

// Controlling keeps its role when its tie-breaker is greater or equal; controlled keeps it only
// when its own is smaller. Example: controlling, local 5 and remote 9 gives kSwitch.
RoleConflictOutcome ResolveRoleConflict(bool localControlling, uint64_t localTieBreaker,
                                        uint64_t remoteTieBreaker, bool hasSelected) {
  if (hasSelected) return RoleConflictOutcome::kKeepAndAnswer487;
  const bool keep = localControlling ? localTieBreaker >= remoteTieBreaker
                                     : localTieBreaker < remoteTieBreaker;
  return keep ? RoleConflictOutcome::kKeepAndAnswer487 : RoleConflictOutcome::kSwitch;
}

// Waits are inclusive: a pair becomes nominatable at exactly the wait.
std::optional<bool> CandidateNominatable(CandidateType type, Duration sinceStart,
                                         const AcceptanceWaits& waits) {
  switch (type) {
    case CandidateType::kHost: return sinceStart >= waits.host;
    case CandidateType::kServerReflexive: return sinceStart >= waits.serverReflexive;
    case CandidateType::kPeerReflexive: return sinceStart >= waits.peerReflexive;
    case CandidateType::kRelay: return sinceStart >= waits.relay;
    default: return std::nullopt;
  }
}

// Values must rise strictly: after 3, a value of 3 is refused and 4 is accepted and stored.
bool ShouldAcceptNomination(std::optional<uint32_t>& lastNomination,
                            std::optional<uint32_t> value) {
  if (!value) return true;
  if (lastNomination && *lastNomination >= *value) return false;
  lastNomination = value;
  return true;
}

// The order of the tests matters: being the selected pair blocks a switch even when a nomination
// value is present. Equal priority does not switch.
bool ShouldSwitchSelectedPair(const SwitchInputs& in) {
  if (!in.hasSelected) return true;
  if (in.isSelected) return false;
  if (in.nominationValue) return true;
  if (in.liteWithoutPriorityCheck) return true;
  return in.pairPriority > in.selectedPriority;
}

// The same order as above, but equal priority selects.
bool ShouldSelectOnBindingSuccess(const SwitchInputs& in) {
  if (!in.hasSelected) return true;
  if (in.isSelected) return false;
  if (in.liteWithoutPriorityCheck) return true;
  return in.pairPriority >= in.selectedPriority;
}

bool ControllingSelectsOnSuccess(bool requestHadUseCandidate, bool requestHadNominationValue,
                                 bool hasSelected) {
  if (!requestHadUseCandidate) return false;
  return requestHadNominationValue || !hasSelected;
}

bool ControllingNominatesOnSuccess(bool requestHadUseCandidate, bool hasSelected,
                                   bool nominationPending, bool selectAgain) {
  return selectAgain && !requestHadUseCandidate && !hasSelected && !nominationPending;
}

bool CheckAgainOnceHeard(CandidatePairState state, bool selectAgain, MonoTime remoteHeard,
                         MonoTime lastChecked) {
  return selectAgain && state == CandidatePairState::kFailed && remoteHeard > lastChecked;
}

// The top byte is dropped: 0x01020304 encodes as {0, 2, 3, 4}.
std::array<uint8_t, 4> EncodeNominationValue(uint32_t value) {
  return {0, static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// Byte 0 is ignored, as is anything past byte 3.
std::optional<uint32_t> DecodeNominationValue(std::span<const uint8_t> value) {
  if (value.size() < 4) return std::nullopt;
  return (uint32_t{value[1]} << 16) | (uint32_t{value[2]} << 8) | value[3];
}

}  // namespace wd::ice
