// The two small machines of a peer runner besides the session machine: the record fetch cycle
// and liveness (the agent's connection state seen as disruptions and recoveries). Both pure.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "keeper/events.h"
#include "keeper/record.h"

namespace wd::keeper::internal {

// ---- Record fetch ----

enum fetchPhase : std::uint8_t {
  fetchPhaseIdle = 0,
  fetchPhaseActive = 1,  // cycling: fetching until the session is connected
  fetchPhaseClosed = 2,
};

struct fetchState {
  fetchPhase Phase = fetchPhaseIdle;
  std::uint64_t Incarnation = 0;
  bool InFlight = false;
  std::uint64_t InFlightGeneration = 0;
  std::uint64_t Generation = 0;  // counts fetch calls
  bool SignalPending = false;
  MonoTime CycleStartAt{};
  bool DisruptionCycle = false;
  int BoostTicks = 0;
  std::optional<MonoTime> NextFetchAt;
  std::optional<Record> Cached;  // the last applied record
  std::uint64_t RecordVersion = 0;
  Duration Interval = std::chrono::seconds(5);
  Duration Boost = std::chrono::seconds(2);
  // When the cached record is fed to the session again after an establishment failed.
  std::optional<MonoTime> RefeedAt;
};

enum fetchInputKind : std::uint8_t {
  fetchInputStart = 0,
  fetchInputStop = 1,
  fetchInputTick = 2,
  fetchInputSignal = 3,
  fetchInputDone = 4,
  fetchInputClose = 5,
  // An establishment failed: feed the cached record again one Interval from now, so a transient
  // local failure (agent build, gathering, candidates, dialing) does not end the peer for good.
  fetchInputEstablishFailed = 6,
};

struct fetchInput {
  fetchInputKind Kind = fetchInputStart;
  std::uint64_t Generation = 0;
  std::uint64_t Incarnation = 0;
  bool Disruption = false;
  std::optional<keeper::Record> Record;  // a completion's record; none for a failure or a zero record
  std::optional<Error> Err;
  MonoTime Now{};
};

// Reported by the machine; the runner turns it into PeerFetchFailedEvent.
struct fetchFailure {
  Error Err;
};

struct fetchDecision {
  fetchState State;
  bool SpawnCall = false;
  std::optional<Record> ApplyRecord;
  // ApplyRecord is the cached record fed again (not news for membership's cache).
  bool Refeed = false;
  std::vector<fetchFailure> Events;
};

struct fetchCompletion {
  std::uint64_t Generation = 0;
  std::uint64_t Incarnation = 0;
  std::optional<keeper::Record> Record;
  std::optional<Error> Err;
};

fetchDecision decideFetch(const fetchState& state, const fetchInput& input);

// ---- Liveness ----

enum livenessPhase : std::uint8_t { livenessPhaseOpen = 0, livenessPhaseClosed = 1 };

struct livenessState {
  livenessPhase Phase = livenessPhaseOpen;
  std::uint64_t Generation = 0;  // the session generation watched
  bool Known = false;
  ConnectionState Last = ConnectionState::kNew;
  bool Restarting = false;  // the agent is being restarted in place
};

enum livenessInputKind : std::uint8_t {
  livenessInputState = 0,
  livenessInputClose = 1,
  // The runner restarts the agent in place. Until that is done, what the agent reports may
  // have come before the restart, which undoes it: such states are set aside.
  livenessInputRestart = 2,
  // The restart is done; State is the agent's state read after it.
  livenessInputRestarted = 3,
};

struct livenessInput {
  livenessInputKind Kind = livenessInputState;
  std::uint64_t Generation = 0;
  ConnectionState State = ConnectionState::kNew;
};

struct livenessTransition {
  ConnectionState State = ConnectionState::kNew;
};

struct livenessDecision {
  livenessState State;
  std::optional<livenessTransition> Transition;
  bool StartDisruption = false;
  bool StopCycles = false;
};

livenessDecision decideLiveness(const livenessState& state, const livenessInput& input);

}  // namespace wd::keeper::internal
