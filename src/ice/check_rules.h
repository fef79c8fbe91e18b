// The decisions of connectivity checks and nomination, as pure functions of their inputs, so
// each can be tested by a table and the checker stays a thin driver around them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "ice/candidate.h"
#include "ice/connection_state.h"
#include "ice/pair.h"

namespace wd::ice {

// Requests older than this are forgotten; a later answer counts as unknown.
inline constexpr Duration kBindingRequestLifetime = std::chrono::seconds(4);

struct CheckTimers {
  Duration checkInterval{};
  Duration keepaliveInterval{};
  Duration disconnectedTimeout{};
  Duration failedTimeout{};
};

// How long the check task waits after a pass that ended in `previous` (none before the first
// pass): 2 s, shortened by the check interval (new, checking) or the keepalive interval
// (connected, disconnected), then by each of the two time-outs; zero values never shorten.
Duration CheckTaskInterval(std::optional<ConnectionState> previous, const CheckTimers& t);

// True when checking has lasted longer than disconnected + failed time-out.
bool CheckingTimedOut(Duration sinceCheckingStart, const CheckTimers& t);

// The state that watching the selected pair leads to, from the time since its remote was
// last heard (none: never heard) and the current state.
ConnectionState SelectedPairWatchState(std::optional<Duration> sinceLastReceived,
                                       const CheckTimers& t, ConnectionState current);

// What one request of the peer's agent `seen` (its tie-breaker) tells a pair's watch: the agent
// that speaks there, or another one, a newcomer. The agent speaking again shows it alive: a
// newcomer it had displaced has no claim on its place left, and only answers that come a
// keepalive interval after this request count (HearCheckAnswered).
PeerAgentWatch HearPeerAgent(const PeerAgentWatch& watch, uint64_t seen, MonoTime now);

// An answer to a check of this side's came from the pair's remote address at `now`. The watch
// keeps the first that came `keepalive` or more after the agent's last request: earlier, the
// agent's next keepalive may not have been sent yet.
PeerAgentWatch HearCheckAnswered(const PeerAgentWatch& watch, MonoTime now, Duration keepalive);

struct PeerAgentLimits {
  Duration silence;     // the agent has sent no request there for longer than this
  Duration answerWait;  // after an answer, a live agent heard there would have spoken within this
};
// Three keepalive intervals of silence; a keepalive interval and a quarter after an answer (a
// live agent sends a keepalive every interval; the quarter is room for its timer and the path).
// Both zero without keepalives.
PeerAgentLimits PeerAgentLimitsFor(const CheckTimers& t);

// What a selected pair's watch concludes about the agent it names.
enum class PeerAgentVerdict {
  kKept,      // it is the agent behind the selection
  kReplaced,  // it is gone and another agent speaks there: the selection has to be made again
  kBack,      // the newcomer it displaced has the place again; the selection stays
};
//
// A program started again on its kept credentials and port answers the old agent's keepalives
// as the old agent did, and only the tie-breaker of its requests tells it apart; its new agent
// knows nothing of the old one's nomination, nor of the DTLS and SCTP state above it. But the
// credentials are public (the records that carry them are), so anyone can send requests with a
// tie-breaker of their own; the replacement is taken only on evidence an outsider cannot make,
// and never where the loss of the agent's datagrams alone would leave the link as it is:
// - a newcomer was heard from the selected pair's remote address (the watch hears nothing
//   else): an outsider sends from an address of its own;
// - the agent the watch names has been silent there for longer than `silence` (a few of its
//   keepalives): a live agent keeps sending them, and nobody can silence it from outside;
// - the newcomer spoke after the agent's last request: a newcomer the agent has outlived since
//   (one request sent long before a loss, say) tells of no replacement;
// - and either the link is silent (`linkSilent`: a pass found nothing heard on the selected pair
//   for the disconnected time-out, requests of agents other than the one it names not counted,
//   and nothing has been heard since), so the loss alone takes the link down there and then, on
//   the same evidence and clock; or an answer to a check of this side's came from there
//   (`answered`: nobody off the path can make one) and the agent has not spoken in `answerWait`
//   since: the path was working, and a live agent would have sent a keepalive over it.
// A newcomer that was the agent until the agent took its place back has it back once it speaks
// and the agent has been silent for `answerWait`: the agent that took the place back was dead,
// its request late; a live one keeps sending keepalives. A zero `silence` changes nothing.
PeerAgentVerdict JudgePeerAgent(const PeerAgentWatch& watch, MonoTime now,
                                const PeerAgentLimits& limits, bool linkSilent);

// The instant from which the answers alone give the verdict kReplaced (JudgePeerAgent), when
// they will unless the agent speaks first: none without an answer or a newcomer heard after the
// agent. A pass then has to come no later than this, not a keepalive interval after it.
std::optional<MonoTime> PeerAgentReplacedByAnswersAt(const PeerAgentWatch& watch,
                                                     const PeerAgentLimits& limits);

// The watch once its newcomer has replaced its agent: the newcomer is the agent, heard when it
// was last heard, and nobody else is.
PeerAgentWatch SucceedPeerAgent(const PeerAgentWatch& watch);

// The watch once `agent`, heard at `heard`, has its place back from the agent the watch names
// (a give-up taken back, or a place given back): that one is the newcomer, with the claim to
// have the place back in turn.
PeerAgentWatch ReinstatePeerAgent(const PeerAgentWatch& watch, uint64_t agent, MonoTime heard);

// What one pass of pinging does with a pair.
enum class PingAction { kSkip, kFail, kPing };
PingAction PingDecision(CandidatePairState state, uint16_t bindingRequestCount,
                        uint16_t maxBindingRequests);

// A role conflict (both sides claim the same role): keep the role and answer 487, or switch.
// Under a selection the role is kept: the two sides agreed on their roles when they selected,
// and a request claiming otherwise can be built by anyone who read the published credentials;
// a switch there would set the two sides answering each other's keepalives with 487.
enum class RoleConflictOutcome { kKeepAndAnswer487, kSwitch };
RoleConflictOutcome ResolveRoleConflict(bool localControlling, uint64_t localTieBreaker,
                                        uint64_t remoteTieBreaker, bool hasSelected);

// The time a candidate type must wait from the start of the checks before a pair with it may be
// nominated.
struct AcceptanceWaits {
  Duration host{};
  Duration serverReflexive{};
  Duration peerReflexive{};
  Duration relay{};
};
// Nothing for a type that is none of the four (never nominatable; the caller logs it).
std::optional<bool> CandidateNominatable(CandidateType type, Duration sinceStart,
                                         const AcceptanceWaits& waits);

// The controlled side's renomination rule. `lastNomination` is updated when a value is
// accepted; a nomination without a value is always accepted.
bool ShouldAcceptNomination(std::optional<uint32_t>& lastNomination,
                            std::optional<uint32_t> value);

struct SwitchInputs {
  bool hasSelected = false;
  bool isSelected = false;  // the nominated pair is the selected one
  std::optional<uint32_t> nominationValue;
  uint64_t pairPriority = 0;
  uint64_t selectedPriority = 0;
  bool liteWithoutPriorityCheck = false;
};
// Controlled side, a nomination on a pair that has succeeded: switch the selected pair to it?
bool ShouldSwitchSelectedPair(const SwitchInputs& in);
// Controlled side, own check succeeded on a pair nominated before it had succeeded: select it?
// (Equal priority switches here, unlike ShouldSwitchSelectedPair.)
bool ShouldSelectOnBindingSuccess(const SwitchInputs& in);

// Controlling side, a success response: does it select the pair?
bool ControllingSelectsOnSuccess(bool requestHadUseCandidate, bool requestHadNominationValue,
                                 bool hasSelected);
// Controlling side, a success response to a plain check (no USE-CANDIDATE): does it nominate the
// pair at once, rather than leave the choice to the next pass? Only a pair to be selected again
// (`selectAgain`: the selection given up was on it), while nothing is selected and no nomination
// is on its way: the pair the two sides had linked on works again, and the peer may well have kept
// it selected all along.
bool ControllingNominatesOnSuccess(bool requestHadUseCandidate, bool hasSelected,
                                   bool nominationPending, bool selectAgain);

// A pair to be selected again (`selectAgain`) that failed while its peer was silent is checked
// again once the peer is heard at its remote address after the pair's last check (its data, say):
// the evidence on which a pass finds a selected pair Connected again.
bool CheckAgainOnceHeard(CandidatePairState state, bool selectAgain, MonoTime remoteHeard,
                         MonoTime lastChecked);

// The nomination attribute: a zero byte, then the low 24 bits of the value, big-endian.
std::array<uint8_t, 4> EncodeNominationValue(uint32_t value);
// Needs at least 4 bytes; the value is bytes 1 to 3.
std::optional<uint32_t> DecodeNominationValue(std::span<const uint8_t> value);

}  // namespace wd::ice
