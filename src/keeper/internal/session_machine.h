// The ICE session machine of one peer: when to build an agent (an establishment), when to
// restart it in place with fresh credentials (a recovery attempt), when to discard it, which
// candidate kinds the session uses and when the relay target is probed before a restart.
// decideSession is pure: the runner hands in the time and carries out what it decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "keeper/record.h"
#include "keeper/internal/facts.h"

namespace wd::keeper::internal {

enum sessionPhase : std::uint8_t {
  sessionPhaseIdle = 0,
  sessionPhaseEstablishing = 1,
  sessionPhaseEstablished = 2,
  sessionPhaseRecovering = 3,  // a recovery attempt runs on the connected or establishing agent
  sessionPhaseClosed = 4,
};

enum sessionProfile : std::uint8_t {
  sessionProfileHostOnly = 0,
  sessionProfileDirect = 1,  // host and server-reflexive
  sessionProfileRelay = 2,   // host and relay
};

struct sessionState {
  sessionPhase Phase = sessionPhaseIdle;
  sessionProfile Profile = sessionProfileHostOnly;
  std::uint64_t Generation = 0;         // counts establishments
  std::uint64_t AttemptGeneration = 0;  // counts recovery attempts
  MonoTime AttemptStartedAt{};
  std::optional<ownIdentity> Own;
  std::optional<Record> Peer;
  bool Controlling = false;
  bool PendingRecords = false;  // records arrived while establishing
  Duration AttemptBudget = std::chrono::seconds(3);
  Duration NominationWait = std::chrono::seconds(2);
  bool RelayMode = false;
  bool RelayExhausted = false;
  std::uint64_t AppliedRelayGeneration = 0;
  bool LocalPairRelay = false;  // the selected pair's local candidate is a relay candidate
  bool Gated = false;           // a restart is held back while the relay target is probed
  MonoTime GateExpiresAt{};
  Duration GateDeadline = std::chrono::seconds(2);
};

enum sessionInputKind : std::uint8_t {
  sessionInputOwnRecord = 0,
  sessionInputPeerRecord = 1,
  sessionInputEstablishDone = 2,
  sessionInputEstablishFailed = 3,
  sessionInputStartRecovery = 4,
  sessionInputStopRecovery = 5,
  sessionInputAttemptTick = 6,
  sessionInputAttemptFailed = 7,
  sessionInputAttemptConnected = 8,  // part of the machine; the keeper never raises it
  sessionInputRelayView = 9,
  sessionInputClose = 10,
  sessionInputApplyPendingRecords = 11,
};

struct sessionInput {
  sessionInputKind Kind = sessionInputOwnRecord;
  std::uint64_t Generation = 0;
  std::uint64_t AttemptGeneration = 0;
  std::optional<ownIdentity> Own;
  std::optional<Record> Peer;
  MonoTime Now{};
  bool RelayMode = false;
  std::uint64_t RelayGeneration = 0;
  bool RelayTerminal = false;
  bool RelayExhausted = false;
};

struct sessionEstablish {
  bool Controlling = false;
  sessionProfile Profile = sessionProfileHostOnly;
  std::string LocalUfrag;
  std::string LocalPassword;
  std::string RemoteUfrag;
  std::string RemotePassword;
  Record Remote;
};

struct sessionRestartStep {
  std::uint64_t AttemptGeneration = 0;
  bool PrimaryEstablishment = false;
  sessionProfile Profile = sessionProfileHostOnly;
  std::string LocalUfrag;
  std::string LocalPassword;
  std::string RemoteUfrag;
  std::string RemotePassword;
  Record Remote;
  bool ArmPermit = false;
  MonoTime PermitNotBefore{};
};

struct sessionDecision {
  sessionState State;
  std::optional<sessionEstablish> Establish;
  bool DisarmPermit = false;
  std::optional<sessionRestartStep> RestartStep;
  bool ProbeTarget = false;
  bool CloseSession = false;
};

sessionDecision decideSession(const sessionState& state, const sessionInput& input);

// Whether a restart step that waited (for the actuator, or for the state the last step left the
// agent in) still serves the session: a recovery attempt's step only while that attempt runs. Carried out after its attempt ended (the agent
// came back meanwhile), it would restart a connected agent with no attempt to watch it.
bool sessionStepCurrent(const sessionState& state, const sessionRestartStep& step);

// The parts of decideSession, each working on a decision whose State is already a copy.
void applySessionRecords(sessionDecision& d, MonoTime now);
void startSessionAttempt(sessionDecision& d, MonoTime now);
void decideSessionRelayView(sessionDecision& d, const sessionState& before,
                            const sessionInput& input);

}  // namespace wd::keeper::internal
