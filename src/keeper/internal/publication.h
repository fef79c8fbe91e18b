// The publication owner: keeps the local record published and durably stored. A pure decision
// (decidePublication) turns the owner's state and one input into a new state, at most one
// effect and at most one event; worker tasks run the effects and come back as inputs tagged
// with the generation they were started for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/latest.h"
#include "base/random.h"
#include "keeper/events.h"
#include "keeper/internal/facts.h"
#include "keeper/internal/projector.h"
#include "keeper/internal/publication_state.h"
#include "keeper/record.h"
#include "keeper/services.h"

namespace wd::keeper::internal {

// One advertisement. State and Record carry the same credentials; Record's candidates are the
// parsed State.CandidateLines. Never changed once built, so workers and events share it.
struct publicationSnapshot {
  publicationState State;
  keeper::Record Record;
  bool Replay = false;  // restored at start-up
  bool Repair = false;  // a copy of the published advertisement written back to the store
};
using publicationSnapshotPtr = std::shared_ptr<const publicationSnapshot>;

enum publicationPhase : int {
  publicationPhaseIdle = 0,
  publicationPhasePersisting = 1,
  publicationPhasePublishing = 2,
  publicationPhaseBackoff = 3,
  publicationPhaseClosed = 4,
};

struct publicationReconcilerState {
  publicationPhase Phase = publicationPhaseIdle;
  // Bumped when a persist starts and when a replay or retry publish starts; a publish that
  // follows its own persist keeps that persist's value.
  std::uint64_t Generation = 0;
  std::vector<std::string> CurrentLines;
  bool CurrentSymmetric = false;
  std::optional<AddrPort> CurrentRelayServer;
  bool CurrentComputable = false;
  std::vector<std::string> PublishedLines;
  publicationSnapshotPtr PublishedSnapshot;
  std::vector<std::string> LastPersistedLines;
  bool Uncertain = false;  // the last publish failed: what the ledger holds is in doubt
  publicationSnapshotPtr RetrySnapshot;
  MonoTime RetryAt{};
  std::uint64_t Attempt = 0;  // failures since the last successful publish
  Duration RetryBase{};
  Duration RetryCap{};
};

enum publicationInputKind : int {
  publicationInputDesired = 0,
  publicationInputRestored = 1,
  publicationInputPersistDone = 2,
  publicationInputPublishDone = 3,
  publicationInputRetryTick = 4,
  publicationInputClose = 5,
};

struct publicationInput {
  publicationInputKind Kind = publicationInputDesired;
  std::uint64_t Generation = 0;
  MonoTime Now{};
  std::vector<std::string> Lines;
  bool Symmetric = false;
  std::optional<AddrPort> RelayServer;
  bool Computable = false;
  publicationSnapshotPtr Snapshot;
  std::optional<Error> Cause;
};

enum publicationEffectKind : int {
  publicationEffectNone = 0,
  publicationEffectPersistNew = 1,
  publicationEffectPersistRepair = 2,
  publicationEffectPublish = 3,
  publicationEffectScheduleRetry = 4,
};

struct publicationEffect {
  publicationEffectKind Kind = publicationEffectNone;
  std::uint64_t Generation = 0;
  std::vector<std::string> Lines;
  bool Symmetric = false;
  std::optional<AddrPort> RelayServer;
  publicationSnapshotPtr Snapshot;
  MonoTime At{};
};

struct publicationDecision {
  publicationReconcilerState State;
  publicationEffect Effect;
  std::optional<keeper::Event> Event;  // PublicationEvent or PublishFailedEvent
};

// Pure: never blocks, starts nothing.
publicationDecision decidePublication(publicationReconcilerState state,
                                      const publicationInput& input);

// min(base * 2^(n-1), cap), doubling without overflow; n >= 1.
Duration publishRetryDelay(Duration base, Duration cap, std::uint64_t n);

// Fresh credentials (ufrag part, then password) and the lines parsed into candidates.
Result<publicationSnapshotPtr> mintPublicationSnapshot(const std::vector<std::string>& lines,
                                                       bool symmetric,
                                                       const std::optional<AddrPort>& relayServer,
                                                       RandomSource& random);
// The stored advertisement, marked Replay; an error when its lines do not parse.
Result<publicationSnapshotPtr> restoredSnapshot(const publicationState& state);
// The NAT verdict an advertisement was made under.
NATFact publicationNATProjection(const publicationSnapshot& snapshot);

// One line per step of a replay, for tests and diagnostics: the input, the phase and
// generation after it, the effect and the event.
std::string formatPublicationStep(const publicationInput& input, const publicationDecision& d);

// ---- the owner task ----

struct publicationSettings {
  Duration RetryBase = std::chrono::seconds(1);
  Duration RetryCap = std::chrono::seconds(30);
  std::optional<AddrPort> StaticExternal;
  std::uint16_t DirectPort = 0;
  RandomSource* Random = nullptr;  // the CSPRNG in the product
};

struct publicationPorts {
  keeper::Store* Store = nullptr;
  LocalPeerPublisher* Publisher = nullptr;
};

struct publicationOutputs {
  EventQueue* Events = nullptr;
  // Runs on the owner task before the PublicationEvent is sent; the keeper hands the
  // credentials to its engine and then to the own-identity snapshot.
  std::function<void(const UfragBytes&, const std::string&)> CredentialsCommitted;
};

// Runs until ctx ends; then waits for its worker, settles what they reported, and writes the
// published advertisement back to the store when the store was left holding another one.
// Time is ctx's clock.
void runPublication(const Context& ctx, const publicationSettings& settings,
                    std::optional<publicationState> restored, std::vector<IPAddr> initialHosts,
                    Latest<NATFact>& natFacts, Latest<relayFact>& relayFacts,
                    Latest<std::vector<IPAddr>>& hostFacts, publicationPorts ports,
                    publicationOutputs outputs);

}  // namespace wd::keeper::internal
