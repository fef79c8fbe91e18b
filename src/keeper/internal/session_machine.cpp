#include "keeper/internal/session_machine.h"

#include <algorithm>

namespace wd::keeper::internal {
namespace {

bool bothPresent(const sessionState& s) { return s.Own.has_value() && s.Peer.has_value(); }

// Equal parts make both sides controlling: each side then runs as the controlling agent and
// the ICE role conflict rules settle it.
bool ownSideControls(const ownIdentity& own, const Record& peer) {
  return !std::lexicographical_compare(own.UfragPart.begin(), own.UfragPart.end(),
                                       peer.UfragPart.begin(), peer.UfragPart.end());
}

}  // namespace

void applySessionRecords(sessionDecision& d, MonoTime now) {
  sessionState& s = d.State;
  if (!bothPresent(s)) return;
  switch (s.Phase) {
    case sessionPhaseIdle: {
      s.Phase = sessionPhaseEstablishing;
      s.Generation++;
      s.Controlling = ownSideControls(*s.Own, *s.Peer);
      auto [local, remote] = sessionUfrags(s.Own->UfragPart, s.Peer->UfragPart);
      d.Establish = sessionEstablish{s.Controlling, s.Profile, std::move(local), s.Own->Password,
                                     std::move(remote), s.Peer->Password, *s.Peer};
      return;
    }
    case sessionPhaseEstablishing:
      // The agent being built keeps going; the records are applied once it is up.
      s.PendingRecords = true;
      return;
    case sessionPhaseEstablished:
    case sessionPhaseRecovering:
      s.Gated = false;
      startSessionAttempt(d, now);
      return;
    case sessionPhaseClosed:
      return;
  }
}

void startSessionAttempt(sessionDecision& d, MonoTime now) {
  sessionState& s = d.State;
  if (!bothPresent(s)) return;
  s.Phase = sessionPhaseRecovering;
  s.AttemptGeneration++;
  s.AttemptStartedAt = now;
  auto [local, remote] = sessionUfrags(s.Own->UfragPart, s.Peer->UfragPart);
  d.RestartStep = sessionRestartStep{s.AttemptGeneration, false,           s.Profile,
                                     std::move(local),    s.Own->Password, std::move(remote),
                                     s.Peer->Password,    *s.Peer,         true,
                                     now + s.NominationWait};
}

void decideSessionRelayView(sessionDecision& d, const sessionState& before,
                            const sessionInput& in) {
  sessionState& s = d.State;
  s.RelayMode = in.RelayMode;
  s.RelayExhausted = in.RelayExhausted;

  sessionProfile profile;
  if (in.RelayMode) {
    profile = in.RelayExhausted ? sessionProfileHostOnly : sessionProfileRelay;
  } else {
    // Static mode starts at host-only and stays there; leaving an exhausted relay mode returns
    // to the direct profile.
    profile = (before.Profile != sessionProfileHostOnly || before.RelayMode) ? sessionProfileDirect
                                                                             : sessionProfileHostOnly;
  }
  bool profileChanged = profile != before.Profile;
  s.Profile = profile;

  bool generationChanged = in.RelayMode && in.RelayGeneration != 0 &&
                           in.RelayGeneration != before.AppliedRelayGeneration;
  if (in.RelayMode) {
    if (in.RelayGeneration != 0) s.AppliedRelayGeneration = in.RelayGeneration;
  } else {
    s.AppliedRelayGeneration = 0;
  }
  bool stranded = !in.RelayMode && s.LocalPairRelay;
  bool exhaustedChanged = in.RelayExhausted != before.RelayExhausted;

  bool substantive = profileChanged || generationChanged || stranded || exhaustedChanged;
  if (!substantive && !in.RelayTerminal) return;
  if (!in.RelayMode) s.Gated = false;
  if (s.Phase == sessionPhaseEstablishing && profileChanged) {
    // The agent being built gathers for the old profile: a direct one started before this
    // side knew it sits behind a symmetric NAT cannot reach the peer, and an agent built
    // before the shared relay manager existed can never gather a relay candidate, whatever
    // later restarts ask of it. It is replaced by a new establishment with the new profile
    // (one that waits for the relay manager), with the same credentials.
    s.Phase = sessionPhaseIdle;
    s.PendingRecords = false;
    d.CloseSession = true;
    d.DisarmPermit = true;
    applySessionRecords(d, in.Now);
    return;
  }
  if (s.Phase == sessionPhaseIdle || s.Phase == sessionPhaseEstablishing ||
      s.Phase == sessionPhaseClosed) {
    return;
  }
  if (!substantive && !s.Gated) return;
  s.Gated = false;
  startSessionAttempt(d, in.Now);
}

bool sessionStepCurrent(const sessionState& s, const sessionRestartStep& step) {
  // A primary-establishment step carries records the agent has not had yet: always carried out.
  if (step.PrimaryEstablishment) return true;
  return s.Phase == sessionPhaseRecovering && step.AttemptGeneration == s.AttemptGeneration;
}

sessionDecision decideSession(const sessionState& state, const sessionInput& in) {
  sessionDecision d;
  d.State = state;
  sessionState& s = d.State;

  if (s.Phase == sessionPhaseClosed) {
    s.Gated = false;
    return d;
  }
  if (in.Kind == sessionInputClose) {
    d.DisarmPermit = true;
    d.CloseSession = s.Phase != sessionPhaseIdle;
    s.Phase = sessionPhaseClosed;
    s.Gated = false;
    return d;
  }

  switch (in.Kind) {
    case sessionInputOwnRecord:
      if (!in.Own) break;
      s.Own = in.Own;
      applySessionRecords(d, in.Now);
      break;
    case sessionInputPeerRecord:
      if (!in.Peer) break;
      // An equal record is news only in phase idle, where an establishment failed with it: the
      // runner feeds the cached record again so that a transient local failure is retried.
      if (s.Peer && sameRecordSet(*s.Peer, *in.Peer) && s.Phase != sessionPhaseIdle) break;
      s.Peer = in.Peer;
      applySessionRecords(d, in.Now);
      break;
    case sessionInputEstablishDone:
      if (s.Phase != sessionPhaseEstablishing || in.Generation != s.Generation) break;
      s.Phase = sessionPhaseEstablished;
      if (s.PendingRecords) {
        s.PendingRecords = false;
        startSessionAttempt(d, in.Now);
      }
      break;
    case sessionInputEstablishFailed:
      if (s.Phase != sessionPhaseEstablishing || in.Generation != s.Generation) break;
      s.Phase = sessionPhaseIdle;
      s.PendingRecords = false;
      d.CloseSession = true;
      d.DisarmPermit = true;
      break;
    case sessionInputStartRecovery:
      switch (s.Phase) {
        case sessionPhaseEstablishing:
          s.PendingRecords = false;
          startSessionAttempt(d, in.Now);
          break;
        case sessionPhaseEstablished:
          if (s.RelayMode && s.LocalPairRelay) {
            d.ProbeTarget = true;
            s.Gated = true;
            s.GateExpiresAt = in.Now + s.GateDeadline;
          } else {
            startSessionAttempt(d, in.Now);
          }
          break;
        default:
          break;
      }
      break;
    case sessionInputStopRecovery:
      s.Gated = false;
      if (s.Phase == sessionPhaseRecovering) {
        s.Phase = sessionPhaseEstablished;
        d.DisarmPermit = true;
      }
      break;
    case sessionInputAttemptTick:
      if (s.Gated) {
        if (in.Now < s.GateExpiresAt) break;
        s.Gated = false;
        startSessionAttempt(d, in.Now);
      } else if (s.Phase == sessionPhaseRecovering &&
                 in.Now >= s.AttemptStartedAt + s.AttemptBudget) {
        startSessionAttempt(d, in.Now);
      }
      break;
    case sessionInputAttemptFailed:
      if (s.Phase == sessionPhaseRecovering && in.AttemptGeneration == s.AttemptGeneration) {
        startSessionAttempt(d, in.Now);
      }
      break;
    case sessionInputAttemptConnected:
      if (s.Phase == sessionPhaseRecovering && in.AttemptGeneration == s.AttemptGeneration) {
        s.Phase = sessionPhaseEstablished;
        d.DisarmPermit = true;
      }
      break;
    case sessionInputRelayView:
      decideSessionRelayView(d, state, in);
      break;
    case sessionInputApplyPendingRecords:
      if (s.Phase != sessionPhaseEstablishing || !s.PendingRecords || !bothPresent(s)) break;
      s.PendingRecords = false;
      {
        auto [local, remote] = sessionUfrags(s.Own->UfragPart, s.Peer->UfragPart);
        d.RestartStep = sessionRestartStep{s.AttemptGeneration, true,    s.Profile,
                                           std::move(local),    s.Own->Password,
                                           std::move(remote),   s.Peer->Password,
                                           *s.Peer,             false,   MonoTime{}};
      }
      break;
    case sessionInputClose:
      break;
  }
  return d;
}

}  // namespace wd::keeper::internal
