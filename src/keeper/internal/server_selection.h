// The server selector's pure part: ranking STUN and TURN servers by their health checks,
// choosing a STUN pair on two addresses and a TURN server, replacing failed servers, and the
// decision function that turns each input into a new state, one probe effect, events and a
// commit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "keeper/internal/net_types.h"

namespace wd::keeper::internal {

struct rankedServer {
  AddrPort server;
  bool responded = false;
  friend bool operator==(const rankedServer&, const rankedServer&) = default;
};

struct serverSelection {
  std::array<std::optional<AddrPort>, 2> STUN;  // primary first
  std::optional<AddrPort> TURN;
  std::vector<AddrPort> STUNFallbackServers;  // selected STUN servers that did not answer
  bool TURNFallback = false;                  // the TURN server was selected without answering
  std::vector<AddrPort> STUNReserve;          // the other STUN servers, best first
  std::vector<AddrPort> TURNReserve;          // the other TURN servers, best first
  SelectedServers Public() const { return SelectedServers{STUN, TURN}; }
  friend bool operator==(const serverSelection&, const serverSelection&) = default;
};

enum class selectorPhase : std::uint8_t {
  selectorPhaseNew = 0,
  selectorPhaseChecking = 1,
  selectorPhaseReady = 2,
  selectorPhaseRechecking = 3,
};

enum class selectorInputKind : std::uint8_t {
  selectorInputStart = 0,
  selectorInputHealthcheckDone = 1,
  selectorInputProbeSucceeded = 2,
  selectorInputProbeFailed = 3,
  selectorInputRecheckDone = 4,
  selectorInputTURNTerminal = 5,
  selectorInputTURNRecheckDone = 6,
};

enum class selectorEffectKind : std::uint8_t {
  selectorEffectNone = 0,
  selectorEffectHealthcheck = 1,
  selectorEffectRecheck = 2,
  selectorEffectTURNRecheck = 3,
};

enum class selectionKind : std::uint8_t {
  selectionNone = 0,
  selectionInitial = 1,  // to the server snapshot and the relay owner
  selectionSTUN = 2,     // to the server snapshot only
  selectionTURN = 3,     // answer to a TURN recheck: to the relay owner only
};

struct selectorState {
  selectorPhase Phase = selectorPhase::selectorPhaseNew;
  std::uint64_t Generation = 0;
  std::vector<AddrPort> ConfiguredSTUN;
  std::vector<AddrPort> ConfiguredTURN;
  std::optional<AddrPort> TURNHint;
  serverSelection Selection;
  std::map<AddrPort, std::uint8_t> Failures;
  std::optional<AddrPort> RecheckingServer;
  std::optional<Error> RecheckCause;
  std::uint64_t STUNRecheckGeneration = 0;
  std::uint64_t TURNRecheckGeneration = 0;
};

struct selectorInput {
  selectorInputKind Kind = selectorInputKind::selectorInputStart;
  std::uint64_t Generation = 0;
  std::optional<AddrPort> Server;
  std::optional<Error> Cause;
  std::vector<healthcheckResult> STUNResults;
  std::vector<healthcheckResult> TURNResults;
};

struct selectorEffect {
  selectorEffectKind Kind = selectorEffectKind::selectorEffectNone;
  std::uint64_t Generation = 0;
  std::vector<AddrPort> STUN;
  std::vector<AddrPort> TURN;
};

using selectorEvent = std::variant<ServerSelectionEvent, ServerFallbackEvent>;

struct serverSelectionCommit {
  serverSelection Selection;
  selectionKind Kind = selectionKind::selectionNone;
  std::uint64_t TURNToken = 0;
};

struct selectorDecision {
  selectorState State;
  selectorEffect Effect;
  std::vector<selectorEvent> Events;
  std::optional<serverSelectionCommit> Commit;
};

// Unmaps every IPv4-in-IPv6 address and drops repeats, keeping the first and the order.
std::vector<AddrPort> normalizedSTUNEndpoints(const std::vector<AddrPort>& servers);

// Responders by round-trip time (ties by configured position), then the silent ones in
// configured order.
std::vector<rankedServer> rankServers(const std::vector<AddrPort>& configured,
                                      const std::vector<healthcheckResult>& results);

serverSelection selectServers(const std::vector<AddrPort>& cfgSTUN,
                              const std::vector<AddrPort>& cfgTURN,
                              const std::vector<healthcheckResult>& stunResults,
                              const std::vector<healthcheckResult>& turnResults,
                              const std::optional<AddrPort>& turnHint);

std::optional<AddrPort> chooseSTUNReplacement(const std::array<std::optional<AddrPort>, 2>& pair,
                                              const AddrPort& failed,
                                              const std::vector<rankedServer>& ranked);

std::optional<AddrPort> chooseTURNReplacement(const std::optional<AddrPort>& current,
                                              const std::vector<rankedServer>& ranked);

// Pure: the caller's state is never changed.
selectorDecision decideServerSelector(const selectorState& state, const selectorInput& input);

}  // namespace wd::keeper::internal
