// The connectivity-check core of an ICE agent: the checklist of candidate pairs, the check
// passes, the Binding requests and answers, the requests awaiting a response, peer-reflexive
// learning, role conflicts, nomination by the pair selector of the agent's role, the selected
// pair, its keepalives and the connection state that its liveness drives.
//
// No I/O and no clock of its own: the agent hands in the time, the inbound STUN messages with
// the local candidate and source address they came on, and a random source (the CSPRNG in
// production: transaction IDs and the tie-breaker must not be guessable). The core hands back
// the STUN messages to send and the events to act on. Everything runs on the agent's one loop;
// only SelectedPair(), State(), IsControlling() and the pairs' counters may be read elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/addr.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_leveled.h"
#include "base/random.h"
#include "base/shared_slot.h"
#include "ice/candidate.h"
#include "ice/check_rules.h"
#include "ice/connection_state.h"
#include "ice/pair.h"
#include "stun/message.h"

namespace wd::ice {

inline const Error ErrMultipleStart = Error::New("attempted to start agent twice");
inline const Error ErrOnlyControllingAgentCanRenominate =
    Error::New("only controlling agent can renominate");
inline const Error ErrRenominationNotEnabled = Error::New("renomination is not enabled");
inline const Error ErrCandidatePairNotFound = Error::New("candidate pair not found");

struct CheckerConfig {
  uint16_t maxBindingRequests = 7;
  Duration checkInterval = std::chrono::milliseconds(200);
  Duration keepaliveInterval = std::chrono::seconds(2);
  Duration disconnectedTimeout = std::chrono::seconds(5);
  Duration failedTimeout = std::chrono::seconds(25);
  AcceptanceWaits acceptanceWaits{Duration::zero(), std::chrono::milliseconds(500),
                                  std::chrono::seconds(1), std::chrono::seconds(2)};
  int maxRemoteCandidates = 0;               // 0: no limit
  int maxRemotePeerReflexiveCandidates = 0;  // 0: no limit
  bool lite = false;
  bool enableUseCandidateCheckPriority = false;
  bool enableRenomination = false;
  std::function<uint32_t()> nominationValueGenerator;  // renomination values; none gives 0
  uint16_t nominationAttribute = 0xC001;
  std::optional<uint64_t> tieBreaker;  // none: drawn from the random source
  // Called for requests that reach the selector; true selects the pair.
  std::function<bool(const stun::Message& request, const CandidatePtr& local,
                     const CandidatePtr& remote, const CandidatePairPtr& pair)>
      bindingRequestHandler;
  // An extra attribute for every Binding request built, given its USERNAME value.
  std::function<std::optional<std::pair<stun::AttrType, std::vector<uint8_t>>>(
      std::string_view username)>
      bindingRequestExtra;
  std::shared_ptr<LeveledLogger> logger;  // none: silent
};

// A STUN message to send from `local` to `remote` (at `destination`, its resolved address).
struct OutboundStun {
  CandidatePtr local;
  CandidatePtr remote;
  AddrPort destination;
  std::vector<uint8_t> bytes;
};

// The connection state changed. On Failed the checker has already emptied its checklist and
// candidate lists; the candidates it dropped are listed so the agent can close them.
struct ConnectionStateChanged {
  ConnectionState state;
  std::vector<CandidatePtr> droppedLocal;
  std::vector<CandidatePtr> droppedRemote;
};
// A pair was selected (again, or in place of another); each selection is reported, ahead of
// the Connected state change it may cause.
struct SelectedPairChanged {
  CandidatePairPtr pair;
};
struct PairStateChanged {
  uint64_t pairId;
  CandidatePairState state;
};
// A request from an unknown address taught a remote candidate; it is admitted and paired.
// The agent requests a check pass, as for any added remote candidate.
struct PeerReflexiveLearnt {
  CandidatePtr remote;
  CandidatePtr local;
};
// A signalled candidate took the place of a peer-reflexive one with the same address; local
// candidates that cache remote addresses swap them.
struct RemoteCandidateReplaced {
  CandidatePtr oldRemote;
  CandidatePtr newRemote;
};
// A role conflict switched this agent's role.
struct RoleChanged {
  bool controlling;
};
using CheckerEvent = std::variant<ConnectionStateChanged, SelectedPairChanged, PairStateChanged,
                                  PeerReflexiveLearnt, RemoteCandidateReplaced, RoleChanged>;

class Checker {
 public:
  // `rng` must outlive the checker.
  Checker(CheckerConfig config, RandomSource& rng);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  void SetLocalCredentials(std::string ufrag, std::string pwd);
  void SetRemoteCredentials(std::string ufrag, std::string pwd);
  // The waits before a pair may be nominated; the next nomination decision uses them, measured
  // from the same start of the checks.
  void SetAcceptanceWaits(const AcceptanceWaits& waits) { cfg_.acceptanceWaits = waits; }

  // Fixes the role, installs the selector of the role and enters Checking. The caller runs a
  // pass at once (a forced contact). A second call fails with ErrMultipleStart.
  Status Start(bool controlling, MonoTime now);

  // Adds a local candidate and pairs it with every remote of its network type. False when an
  // equal local candidate is there already (the caller closes the duplicate).
  bool AddLocalCandidate(const CandidatePtr& c);
  // Adds a remote candidate: an equal one is already known (true, nothing changes); a
  // non-peer-reflexive one replaces peer-reflexive ones at its address (pairs keep id, counters
  // and priority; nomination and selection move to the copies); the limits may refuse it
  // (false); otherwise it is appended and paired with the local candidates not paired with it.
  bool AddRemoteCandidate(const CandidatePtr& c, MonoTime now);

  // One STUN message decoded by `local`'s receive loop, from `source`.
  void HandleInbound(const stun::Message& m, const CandidatePtr& local, const AddrPort& source,
                     MonoTime now);
  // Decodes a datagram and hands it to HandleInbound; false when it is not a STUN message.
  bool HandleInboundDatagram(std::span<const uint8_t> datagram, const CandidatePtr& local,
                             const AddrPort& source, MonoTime now);
  // For a data datagram: the remote candidate at `source` (marked heard), or nullptr.
  CandidatePtr ValidateNonStunTraffic(const CandidatePtr& local, const AddrPort& source,
                                      MonoTime now);

  // One check pass. Returns how long to wait before the next pass unless one is forced earlier.
  Duration RunPass(MonoTime now);
  // The wait that follows the last pass (before any pass: the first interval).
  Duration NextInterval() const;

  // Controlling agent only: nominate (local, remote) again with a nomination value.
  Status RenominateCandidate(const CandidatePtr& local, const CandidatePtr& remote, MonoTime now);

  // Restart in place: forgets pairs, pending requests, selection and candidates (returned for
  // closing), clears the remote credentials, installs a fresh selector of the current role and
  // goes to Checking unless the state is New.
  struct Dropped {
    std::vector<CandidatePtr> local;
    std::vector<CandidatePtr> remote;
  };
  Dropped Reset(MonoTime now);
  // New (after a restart before the start) and Closed come from the agent; Failed tears down.
  void SetConnectionState(ConnectionState s);

  std::vector<OutboundStun> TakeOutbound();
  std::vector<CheckerEvent> TakeEvents();

  // ---- Reading.
  CandidatePairPtr SelectedPair() const { return selected_.Load(); }
  ConnectionState State() const { return state_.load(); }
  bool IsControlling() const { return controlling_.load(); }
  uint64_t TieBreaker() const { return tieBreaker_; }
  const std::vector<CandidatePairPtr>& Pairs() const { return checklist_; }
  CandidatePairPtr PairById(uint64_t id) const;
  const std::vector<CandidatePtr>& LocalCandidates() const { return locals_; }
  const std::vector<CandidatePtr>& RemoteCandidates() const { return remotes_; }
  CandidatePtr FindRemoteCandidate(NetworkType nt, const AddrPort& addr) const;
  CandidatePairPtr GetBestAvailableCandidatePair() const { return BestAvailablePair(checklist_); }
  CandidatePairPtr GetBestValidCandidatePair() const { return BestValidPair(checklist_); }
  size_t PendingRequestCount() const { return pending_.size(); }

 private:
  struct PendingRequest {
    MonoTime timestamp;
    stun::TransactionId transactionId;
    AddrPort destination;
    NetworkType networkType;
    bool isUseCandidate;
    std::optional<uint32_t> nominationValue;
    CandidatePtr source;
    bool controlling;  // the role the request claimed
    bool probe;        // sent on a newcomer's first word (WatchPeerAgent)
  };
  // The selector's state: the controlling side's nomination, the controlled side's last
  // accepted nomination value. A fresh one per start, role switch and restart.
  struct Selector {
    bool controlling = false;
    MonoTime startTime{};
    CandidatePairPtr nominatedPair;
    std::optional<uint32_t> lastNomination;
  };
  struct SuccessContext {
    CandidatePairPtr pair;
    PendingRequest request;
    Duration rtt;
  };

  void SetSelector(MonoTime now);
  CandidatePairPtr AddPair(const CandidatePtr& local, const CandidatePtr& remote);
  CandidatePairPtr Find(const CandidatePtr& local, const CandidatePtr& remote) const;
  void SetPairState(CandidatePair& p, CandidatePairState s);
  void RetryFailedPair(CandidatePair& p);
  bool WatchPeerAgent(const CandidatePtr& local, const CandidatePtr& remote, uint64_t seen,
                      MonoTime now);
  bool JudgeSelectedPeerAgent(MonoTime now, bool linkSilent);
  bool SelectedPairSilent(MonoTime now) const;
  void SeedPeerAgentWatch(CandidatePair& p) const;
  void TakeBackGiveUp(const CandidatePtr& remote, MonoTime now);
  bool RepeatedRequest(const stun::TransactionId& id);
  void SwitchRole(MonoTime now);
  void SetSelectedPair(const CandidatePairPtr& p);
  void UpdateConnectionState(ConnectionState s);

  // Dispatch.
  CandidatePtr HandleInboundRequest(const stun::Message& m, const CandidatePtr& local,
                                    CandidatePtr remote, const AddrPort& source, MonoTime now,
                                    bool& heard);
  bool HandleInboundResponse(const stun::Message& m, const CandidatePtr& local,
                             const CandidatePtr& remote, const AddrPort& source, MonoTime now);
  bool HandleInboundErrorResponse(const stun::Message& m, const CandidatePtr& local,
                                  const CandidatePtr& remote, const AddrPort& source, MonoTime now);
  // The request a response answers, taken off the pending list; none when the response is for
  // no request of ours to its source.
  std::optional<PendingRequest> TakePendingRequest(const stun::Message& m,
                                                   const CandidatePtr& local,
                                                   const AddrPort& source, MonoTime now);
  void HandleRoleConflict(const stun::Message& m, const CandidatePtr& local,
                          const CandidatePtr& remote, uint64_t remoteTieBreaker, MonoTime now);
  std::optional<SuccessContext> HandleSuccessCommon(const stun::Message& m,
                                                    const CandidatePtr& local,
                                                    const CandidatePtr& remote,
                                                    const AddrPort& source, MonoTime now);

  // Selectors.
  void ContactCandidates(MonoTime now);
  void SelectorHandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                                    const CandidatePtr& remote, MonoTime now);
  void ControllingHandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                                       const CandidatePtr& remote, MonoTime now);
  void ControlledHandleBindingRequest(const stun::Message& m, const CandidatePtr& local,
                                      const CandidatePtr& remote, MonoTime now);
  bool SelectorHandleSuccessResponse(const stun::Message& m, const CandidatePtr& local,
                                     const CandidatePtr& remote, const AddrPort& source,
                                     MonoTime now);
  bool IsNominatable(const Candidate& c, MonoTime now) const;
  bool IsPairNominatable(const CandidatePair& p, MonoTime now) const;
  void CallBindingRequestHandler(const stun::Message& m, const CandidatePtr& local,
                                 const CandidatePtr& remote, const CandidatePairPtr& pair);

  // Building blocks of a pass.
  void PingAllCandidates(MonoTime now);
  void WatchSelectedPair(MonoTime now);
  void CheckKeepalive(MonoTime now);
  void CheckAgainPairsHeard();

  // Sending.
  void PingCandidate(const CandidatePtr& local, const CandidatePtr& remote, MonoTime now,
                     bool probe = false);
  void NominatePair(const CandidatePairPtr& pair, MonoTime now);
  std::optional<stun::Message> BuildBindingRequest(const CandidatePtr& local, bool useCandidate,
                                                   std::optional<uint32_t> nominationValue);
  void SendBindingRequest(const stun::Message& m, const CandidatePtr& local,
                          const CandidatePtr& remote, MonoTime now, bool probe = false);
  void SendBindingSuccess(const stun::Message& request, const CandidatePtr& local,
                          const CandidatePtr& remote);
  void SendStun(const stun::Message& m, const CandidatePtr& local, const CandidatePtr& remote);
  void InvalidatePendingBindingRequests(MonoTime now);

  bool TraceOn() const { return log_->Enabled(Level::kTrace); }

  CheckerConfig cfg_;
  CheckTimers timers_;
  RandomSource& rng_;
  std::shared_ptr<LeveledLogger> log_;
  uint64_t tieBreaker_;
  std::atomic<bool> controlling_{false};
  std::atomic<ConnectionState> state_{ConnectionState::kNew};
  SharedSlot<CandidatePair> selected_;
  bool started_ = false;

  std::string localUfrag_, localPwd_, remoteUfrag_, remotePwd_;
  std::vector<CandidatePtr> locals_;
  std::vector<CandidatePtr> remotes_;
  std::vector<CandidatePairPtr> checklist_;
  std::unordered_map<uint64_t, CandidatePairPtr> pairsById_;
  uint64_t nextPairId_ = 0;
  std::vector<PendingRequest> pending_;
  Selector selector_;
  // The agent of the peer's that a selection was given up for last, and that selection's pair:
  // the agent speaking again shows it is alive after all.
  struct GivenUp {
    uint64_t agent;
    uint64_t pairId;
  };
  std::optional<GivenUp> givenUp_;
  // The transaction IDs of the latest requests heard, the oldest overwritten first: a request
  // heard again (a copy, late or replayed) is answered and changes nothing.
  static constexpr size_t kRecentRequests = 256;
  std::array<stun::TransactionId, kRecentRequests> recentRequests_{};
  size_t recentNext_ = 0;
  size_t recentCount_ = 0;

  // The check task's own memory: the state at the end of the last pass and when checking began.
  std::optional<ConnectionState> lastPassState_;
  std::optional<MonoTime> lastPassAt_;
  MonoTime checkingStart_{};

  std::vector<OutboundStun> outbound_;
  std::vector<CheckerEvent> events_;
};

}  // namespace wd::ice
