// Relay decisions: whether the shared TURN relay is wanted, which server it uses, and when its
// manager is prepared, probed, released or replaced. decideRelay is pure: the relay owner feeds
// it one input at a time with the current monotonic time, carries out the one effect that comes
// back, publishes the new fact and forwards the events.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "keeper/events.h"
#include "keeper/internal/facts.h"
#include "keeper/services.h"

namespace wd::keeper::internal {

enum relayPhase : int {
  relayPhaseIdle = 0,     // relay not wanted
  relayPhaseHolding = 1,  // relay wanted
  relayPhaseClosed = 2,   // final
};

struct relayModeState {
  bool Known = false;  // some NAT fact has ever been defined
  bool Mode = false;   // the last defined verdict was symmetric
  friend bool operator==(const relayModeState&, const relayModeState&) = default;
};

// The relay manager's generation state of the target, as the keeper names it.
enum relayTargetState : int {
  relayTargetNone = 0,
  relayTargetActive = 1,
  relayTargetSuspect = 2,
  relayTargetLost = 3,
  relayTargetReplacing = 4,
  relayTargetClosed = 5,
};
// "none", "active", "suspect", "lost", "replacing", "closed"; "unknown" for anything else.
std::string_view relayTargetStateText(int state);

struct relayTargetEvent {
  bool Initial = false;        // the manager's first report of the target
  std::uint64_t Epoch = 0;     // which manager reported it
  std::uint64_t Seq = 0;       // the manager's transition sequence number
  std::optional<AddrPort> Server;
  int State = relayTargetNone;  // a relayTargetState, kept as the manager reported it
  std::uint64_t Generation = 0;
  std::optional<AddrPort> RelayedAddr;
  bool Adoptable = false;      // carried, not decided on
  std::uint64_t Revision = 0;  // carried, not decided on
  friend bool operator==(const relayTargetEvent&, const relayTargetEvent&) = default;
};

enum relayAttemptKind : int {
  relayAttemptNone = 0,
  relayAttemptPrepare = 1,
  relayAttemptSwap = 2,  // a candidate manager for another server
  relayAttemptRelease = 3,
};

struct relayProbeState {
  bool InFlight = false;
  std::optional<MonoTime> LastStartAt;  // none until the first probe
  bool Deferred = false;
  Duration MinInterval{};
  friend bool operator==(const relayProbeState&, const relayProbeState&) = default;
};

// All times are monotonic: a step of the wall clock neither holds a server back nor frees it.
struct relayState {
  relayPhase Phase = relayPhaseIdle;
  relayModeState Mode;
  bool NATDefined = false;  // the latest NAT fact was defined
  std::optional<AddrPort> Server;         // TURN server of the current manager
  std::optional<AddrPort> DesiredServer;  // TURN server of the latest selection
  bool Prepared = false;
  relayTargetEvent Target;
  relayFact Fact;
  relayAttemptKind Attempt = relayAttemptNone;
  std::optional<AddrPort> AttemptServer;
  bool AttemptCancelled = false;
  bool ReleasePending = false;
  bool RecoveryRelease = false;
  bool Retiring = false;
  std::map<AddrPort, bool> Tried;
  std::map<AddrPort, MonoTime> RetryAfter;
  bool AwaitingRecheck = false;
  bool Exhausted = false;
  std::optional<MonoTime> RetryAt;
  std::set<PeerRef> LeaseHolders;
  bool DeferredTerminal = false;
  std::uint64_t Recreations = 0;
  relayProbeState Probe;
};

// The initial state, with probes spaced by `probeMinInterval` (Config.RelayProbeMinInterval).
relayState newRelayState(Duration probeMinInterval);

enum relayInputKind : int {
  relayInputNATFact = 0,
  relayInputSelection = 1,
  relayInputTargetEvent = 2,
  relayInputAttemptDone = 3,
  relayInputProbeTrigger = 4,
  relayInputLeaseState = 5,
  relayInputProbeDone = 6,
  relayInputTick = 7,
  relayInputClose = 8,
  relayInputRetiredDone = 9,
};

struct relayLeaseState {
  PeerRef Peer;
  bool Holding = false;
};

struct relayInput {
  relayInputKind Kind = relayInputTick;
  MonoTime Now{};
  NATFact Fact;                          // NAT fact
  std::optional<AddrPort> Server;        // selection; attempt done
  relayTargetEvent Target;               // target event; NAT fact and prepare done (snapshot)
  std::optional<MonoTime> RetryAfter;    // give-up time from a snapshot or a refusal
  bool SuspectEscalated = false;         // NAT fact (snapshot)
  relayAttemptKind Attempt = relayAttemptNone;  // attempt done
  std::optional<Error> Err;              // attempt done; probe done
  relayLeaseState Lease;                 // lease report
};

enum relayEffectKind : int {
  relayEffectNone = 0,
  relayEffectPrepare = 1,         // prepare the current manager (Server)
  relayEffectRelease = 2,         // release the current manager's target
  relayEffectSwap = 3,            // build and prepare a manager for another server (Server)
  relayEffectRequestRecheck = 4,  // ask the server selector to recheck the TURN servers
  relayEffectProbe = 5,           // probe the current manager's target
  relayEffectScheduleTick = 6,    // nothing now; wake up at At
};

struct relayEffect {
  relayEffectKind Kind = relayEffectNone;
  std::optional<AddrPort> Server;
  std::optional<MonoTime> At;
  friend bool operator==(const relayEffect&, const relayEffect&) = default;
};

struct relayDecision {
  relayState State;
  relayEffect Effect;
  bool Recheck = false;            // ask for a TURN recheck even when the effect is another one
  std::optional<relayFact> Fact;   // the new fact, when it changed
  std::vector<Event> Events;       // RelayTargetEvent, SessionsRecreatedEvent, in order
};

// How long a server whose attempt was refused without a give-up time is held back.
inline constexpr Duration kRelayRefusalHoldOff = std::chrono::seconds(1);

relayDecision decideRelay(const relayState& state, const relayInput& in);
// Phase on, no probe in flight, and the last probe (if any) started at least MinInterval ago.
bool probeAdmitted(const relayState& state, MonoTime now);

}  // namespace wd::keeper::internal
