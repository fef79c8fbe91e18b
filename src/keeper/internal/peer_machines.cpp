#include "keeper/internal/peer_machines.h"

namespace wd::keeper::internal {
namespace {

void spawnFetchCall(fetchDecision& d) {
  fetchState& s = d.State;
  s.Generation++;
  s.InFlight = true;
  s.InFlightGeneration = s.Generation;
  s.SignalPending = false;
  d.SpawnCall = true;
}

void scheduleFetch(fetchState& s, MonoTime now, Duration interval) {
  MonoTime at = now + interval;
  if (!s.NextFetchAt || at < *s.NextFetchAt) s.NextFetchAt = at;
}

void applyFetchCompletion(fetchDecision& d, const fetchInput& in, bool cycling) {
  fetchState& s = d.State;
  if (in.Err) {
    d.Events.push_back(fetchFailure{*in.Err});
    if (cycling) scheduleFetch(s, in.Now, s.Interval);
    return;
  }
  if (!in.Record || in.Record->IsZero()) {
    Duration interval = s.Interval;
    if (cycling && s.DisruptionCycle && s.BoostTicks < 2 &&
        in.Now < s.CycleStartAt + 2 * s.Boost) {
      interval = s.Boost;
      s.BoostTicks++;
    }
    if (cycling) scheduleFetch(s, in.Now, interval);
    return;
  }
  if (Status v = validatePeerRecord(*in.Record); !v) {
    d.Events.push_back(fetchFailure{v.error()});
    if (cycling) scheduleFetch(s, in.Now, s.Interval);
    return;
  }
  if (!s.Cached || !sameRecordSet(*s.Cached, *in.Record)) {
    s.Cached = *in.Record;
    s.RecordVersion++;
    s.RefeedAt.reset();  // the new record starts its own establishment
    d.ApplyRecord = *in.Record;
  }
  if (cycling) scheduleFetch(s, in.Now, s.Interval);
}

}  // namespace

fetchDecision decideFetch(const fetchState& state, const fetchInput& in) {
  fetchDecision d;
  d.State = state;
  fetchState& s = d.State;

  if (s.Phase == fetchPhaseClosed || in.Kind == fetchInputClose) {
    s.Phase = fetchPhaseClosed;
    s.SignalPending = false;
    s.NextFetchAt.reset();
    s.RefeedAt.reset();
    if (in.Kind == fetchInputDone && s.InFlight && in.Generation == s.InFlightGeneration) {
      s.InFlight = false;
    }
    return d;
  }

  switch (in.Kind) {
    case fetchInputStart:
      // A disruption during a running cycle gets no fresh cycle and no boost.
      if (s.Phase == fetchPhaseActive && s.Incarnation == in.Incarnation) break;
      s.Phase = fetchPhaseActive;
      s.Incarnation = in.Incarnation;
      s.CycleStartAt = in.Now;
      s.DisruptionCycle = in.Disruption;
      s.BoostTicks = 0;
      s.NextFetchAt.reset();
      if (s.InFlight) {
        s.SignalPending = true;
      } else {
        spawnFetchCall(d);
      }
      break;
    case fetchInputStop:
      s.Phase = fetchPhaseIdle;
      s.SignalPending = false;
      s.NextFetchAt.reset();
      s.RefeedAt.reset();
      break;
    case fetchInputTick:
      if (s.RefeedAt && in.Now >= *s.RefeedAt) {
        s.RefeedAt.reset();
        if (s.Cached) {
          d.ApplyRecord = *s.Cached;
          d.Refeed = true;
        }
      }
      if (s.Phase == fetchPhaseActive && !s.InFlight && s.NextFetchAt && in.Now >= *s.NextFetchAt) {
        s.NextFetchAt.reset();
        spawnFetchCall(d);
      }
      break;
    case fetchInputSignal:
      if (s.Phase != fetchPhaseActive) break;
      if (s.InFlight) {
        s.SignalPending = true;
      } else {
        spawnFetchCall(d);
      }
      break;
    case fetchInputDone: {
      if (!s.InFlight || in.Generation != s.InFlightGeneration) break;
      bool cycling = s.Phase == fetchPhaseActive;
      s.InFlight = false;
      if (in.Incarnation == s.Incarnation) applyFetchCompletion(d, in, cycling);
      if (s.SignalPending && s.Phase == fetchPhaseActive && !s.InFlight) spawnFetchCall(d);
      break;
    }
    case fetchInputEstablishFailed:
      if (s.Cached) s.RefeedAt = in.Now + s.Interval;
      break;
    case fetchInputClose:
      break;
  }
  return d;
}

livenessDecision decideLiveness(const livenessState& state, const livenessInput& in) {
  livenessDecision d;
  d.State = state;
  livenessState& s = d.State;
  if (s.Phase == livenessPhaseClosed || in.Kind == livenessInputClose) {
    s.Phase = livenessPhaseClosed;
    return d;
  }
  if (in.Generation != s.Generation) return d;

  auto isUp = [](ConnectionState c) {
    return c == ConnectionState::kConnected || c == ConnectionState::kCompleted;
  };
  auto isDown = [](ConnectionState c) {
    return c == ConnectionState::kFailed || c == ConnectionState::kDisconnected;
  };
  bool stable = s.Known && isUp(s.Last);
  bool down = s.Known && isDown(s.Last);
  switch (in.Kind) {
    case livenessInputRestart:
      s.Restarting = true;
      return d;
    case livenessInputRestarted:
      // The restart took the agent back to checking, whatever was reported before it: the state
      // read now is judged from there, and up means the attempt connected even when the last
      // state reported was up as well.
      s.Restarting = false;
      stable = false;
      down = false;
      break;
    default:
      // While the restart runs, a report may be of a state the restart undoes (a connection
      // among them): taken as a recovery, it would end the attempt and leave the restarted
      // agent checking with no attempt to watch it.
      if (s.Restarting || (s.Known && in.State == s.Last)) return d;
      break;
  }
  if (!(s.Known && in.State == s.Last)) d.Transition = livenessTransition{in.State};
  s.Known = true;
  s.Last = in.State;
  d.StartDisruption = (isDown(in.State) && stable) || (in.State == ConnectionState::kFailed && !down);
  d.StopCycles = isUp(in.State) && !stable;
  return d;
}

}  // namespace wd::keeper::internal
