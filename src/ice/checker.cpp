#include "ice/checker.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace wd::ice {

namespace {

using stun::AttrType;
using stun::Class;
using stun::Message;
using stun::MessageType;
using stun::Method;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string IdHex(const stun::TransactionId& id) {
  std::string out;
  for (uint8_t b : id) out += fmt::format("{:02x}", b);
  return out;
}

bool SameAddress(const std::optional<AddrPort>& resolved, const AddrPort& addr) {
  return resolved && resolved->Unmap() == addr.Unmap();
}

// Two candidates at one transport address, such as two pairs' remote candidates the peer's
// agent speaks from.
bool SameTransportAddress(const Candidate& a, const Candidate& b) {
  return a.GetNetworkType() == b.GetNetworkType() && b.Resolved() &&
         SameAddress(a.Resolved(), *b.Resolved());
}

}  // namespace

Checker::Checker(CheckerConfig config, RandomSource& rng)
    : cfg_(std::move(config)),
      timers_{cfg_.checkInterval, cfg_.keepaliveInterval, cfg_.disconnectedTimeout,
              cfg_.failedTimeout},
      rng_(rng),
      log_(cfg_.logger ? cfg_.logger : SilentLogger()),
      tieBreaker_(cfg_.tieBreaker ? *cfg_.tieBreaker : rng.Uint64()) {}

void Checker::SetLocalCredentials(std::string ufrag, std::string pwd) {
  localUfrag_ = std::move(ufrag);
  localPwd_ = std::move(pwd);
}

void Checker::SetRemoteCredentials(std::string ufrag, std::string pwd) {
  remoteUfrag_ = std::move(ufrag);
  remotePwd_ = std::move(pwd);
}

Status Checker::Start(bool controlling, MonoTime now) {
  if (started_) return Fail(ErrMultipleStart);
  started_ = true;
  log_->Debugf("Started agent: isControlling? {}, remoteUfrag: \"{}\"", controlling, remoteUfrag_);
  controlling_.store(controlling);
  SetSelector(now);
  UpdateConnectionState(ConnectionState::kChecking);
  return Ok();
}

void Checker::SetSelector(MonoTime now) {
  selector_ = Selector{};
  selector_.controlling = controlling_.load();
  selector_.startTime = now;
}

// ---- Candidates and pairs ----

CandidatePairPtr Checker::AddPair(const CandidatePtr& local, const CandidatePtr& remote) {
  auto p = std::make_shared<CandidatePair>(++nextPairId_, local, remote, controlling_.load());
  checklist_.push_back(p);
  pairsById_[p->Id()] = p;
  return p;
}

CandidatePairPtr Checker::Find(const CandidatePtr& local, const CandidatePtr& remote) const {
  return FindPair(checklist_, *local, *remote);
}

CandidatePairPtr Checker::PairById(uint64_t id) const {
  auto it = pairsById_.find(id);
  return it == pairsById_.end() ? nullptr : it->second;
}

bool Checker::AddLocalCandidate(const CandidatePtr& c) {
  for (const auto& l : locals_)
    if (l->GetNetworkType() == c->GetNetworkType() && l->Equal(*c)) return false;
  locals_.push_back(c);
  for (const auto& r : remotes_)
    if (r->GetNetworkType() == c->GetNetworkType()) AddPair(c, r);
  return true;
}

bool Checker::AddRemoteCandidate(const CandidatePtr& c, MonoTime now) {
  (void)now;
  const NetworkType nt = c->GetNetworkType();
  for (const auto& r : remotes_)
    if (r->GetNetworkType() == nt && r->Equal(*c)) return true;

  if (c->Type() != CandidateType::kPeerReflexive) {
    std::vector<CandidatePtr> replaced;
    std::erase_if(remotes_, [&](const CandidatePtr& r) {
      if (r->GetNetworkType() != nt || r->Type() != CandidateType::kPeerReflexive ||
          !r->TransportAddressEqual(*c))
        return false;
      replaced.push_back(r);
      return true;
    });
    for (const auto& old : replaced) {
      if (c->LastReceived() == MonoTime{} && old->LastReceived() != MonoTime{})
        c->SetLastReceived(old->LastReceived());
      if (c->LastSent() == MonoTime{} && old->LastSent() != MonoTime{})
        c->SetLastSent(old->LastSent());
      const CandidatePairPtr selected = selected_.Load();
      for (auto& p : checklist_) {
        if (p->Remote() != old) continue;
        auto copy = p->CopyWithRemote(c);
        if (selector_.nominatedPair == p) selector_.nominatedPair = copy;
        const bool wasSelected = selected == p;
        p = copy;
        pairsById_[copy->Id()] = copy;
        if (wasSelected) SetSelectedPair(copy);
      }
      events_.push_back(RemoteCandidateReplaced{old, c});
    }
  }

  const bool limited = cfg_.maxRemoteCandidates > 0 || cfg_.maxRemotePeerReflexiveCandidates > 0;
  if (limited) {
    const auto total = static_cast<int64_t>(remotes_.size());
    const auto prflx = std::count_if(remotes_.begin(), remotes_.end(), [](const CandidatePtr& r) {
      return r->Type() == CandidateType::kPeerReflexive;
    });
    if ((cfg_.maxRemoteCandidates > 0 && total >= cfg_.maxRemoteCandidates) ||
        (cfg_.maxRemotePeerReflexiveCandidates > 0 && c->Type() == CandidateType::kPeerReflexive &&
         prflx >= cfg_.maxRemotePeerReflexiveCandidates)) {
      log_->Debugf("Rejecting remote candidate {}: configured remote candidate limit reached",
                   c->String());
      return false;
    }
  }

  remotes_.push_back(c);
  for (const auto& l : locals_)
    if (l->GetNetworkType() == nt && !Find(l, c)) AddPair(l, c);
  return true;
}

CandidatePtr Checker::FindRemoteCandidate(NetworkType nt, const AddrPort& addr) const {
  for (const auto& r : remotes_)
    if (r->GetNetworkType() == nt && SameAddress(r->Resolved(), addr)) return r;
  return nullptr;
}

// A pair that failed because its checks went unanswered hears from the peer after all: the
// peer was not checking yet (it learnt of this session later, or came back with the same
// credentials). The pair is checked again from the start, with a triggered check at once
// (RFC 8445 section 7.3.1.4); left failed, no pass would ping it again and a controlling agent
// would never find a pair to nominate, while the peer's own checks on it succeed and the peer
// waits for a nomination until this agent's checking time-out.
void Checker::RetryFailedPair(CandidatePair& p) {
  if (TraceOn()) log_->Tracef("Request on failed pair {}, checking it again", p.String());
  p.bindingRequestCount = 0;
  SetPairState(p, CandidatePairState::kWaiting);
}

// What the selected pair's watch makes of the agent it names (JudgePeerAgent); true when the
// selection was given up.
//
// Replaced: the peer's program started again on its kept credentials and port. The new agent
// answers this agent's keepalives, so the pair would stay Connected for ever while the link above
// it, whose other end went with the old agent, carries nothing. The selection and every check
// result are given up and the checks run again from the start, with their whole time, with the
// new agent, candidates and credentials kept; the state goes back to Checking, which tells the
// agent's user to drop what it built on the old selection. The pair given up is the one to link
// on again as soon as it works, whoever answers there: a controlled side selects it at its first
// successful check and a controlling one nominates it as soon as a check of it is answered (a new
// agent that nominated it will not repeat that, and the old one, should this have been a loss,
// kept it selected and will not nominate again either); failed meanwhile, it is checked again
// once the peer is heard there (CheckAgainPairsHeard). The old agent is remembered: should it
// speak again, it was alive after all (TakeBackGiveUp).
//
// Back: the agent that took a newcomer's place back has been silent since, while the newcomer
// speaks: it was a dead agent's late request. The newcomer is the agent again, and the selection,
// made with it, stays.
bool Checker::JudgeSelectedPeerAgent(MonoTime now, bool linkSilent) {
  const CandidatePairPtr pair = selected_.Load();
  if (!pair) return false;
  const PeerAgentWatch watch = pair->peerAgents;
  switch (JudgePeerAgent(watch, now, PeerAgentLimitsFor(timers_), linkSilent)) {
    case PeerAgentVerdict::kKept:
      return false;
    case PeerAgentVerdict::kBack:
      log_->Infof("The peer's agent that took the selected pair back went silent, and the one it "
                  "displaced speaks: that one is the peer's agent again");
      pair->peerAgents = ReinstatePeerAgent(watch, *watch.newcomer, watch.newcomerHeard);
      return false;
    case PeerAgentVerdict::kReplaced:
      break;
  }
  log_->Infof("The peer's agent on the selected pair went silent and another speaks there: "
              "checking every pair again");
  givenUp_ = GivenUp{*watch.agent, pair->Id()};
  pending_.clear();
  for (const auto& p : checklist_) {
    p->bindingRequestCount = 0;
    p->nominated = false;
    p->nominateOnBindingSuccess = false;
    p->peerAgents = {};
    SetPairState(*p, CandidatePairState::kWaiting);
  }
  pair->peerAgents = SucceedPeerAgent(watch);
  pair->nominateOnBindingSuccess = true;
  SetSelectedPair(nullptr);
  SetSelector(now);
  // A give-up at a pass leaves the state at Checking for the next pass, which would otherwise go
  // on counting the checking time from the link's first checks.
  checkingStart_ = now;
  UpdateConnectionState(ConnectionState::kChecking);
  return true;
}

// Whether the selected pair is silent: the last pass found nothing heard there for the
// disconnected time-out (the state is Disconnected), and nothing has been heard since.
bool Checker::SelectedPairSilent(MonoTime now) const {
  const CandidatePairPtr sel = selected_.Load();
  if (!sel || state_.load() != ConnectionState::kDisconnected) return false;
  const MonoTime last = sel->Remote()->LastReceived();
  return last == MonoTime{} || now - last > timers_.disconnectedTimeout;
}

// The agent a selection was given up for speaks again, in a request that is no copy of one heard
// before. It is alive after all: its tie-breaker is not published, so only it (or someone on the
// path, who could do worse) sends it, and the newcomer that took its place was someone sending
// in the peer's name while a loss kept the agent silent. It is the agent at that address again,
// whoever took its place there a newcomer it has outlived, one that may have its place back
// should this request have been a dead agent's, late (JudgeSelectedPeerAgent). The pair it was
// linked on is checked at once, to be linked on again on the answer (JudgeSelectedPeerAgent): the
// agent kept its selection and will not nominate again.
void Checker::TakeBackGiveUp(const CandidatePtr& remote, MonoTime now) {
  const GivenUp g = *std::exchange(givenUp_, std::nullopt);
  log_->Infof("The peer's agent given up for speaks again: it is the peer's agent again");
  for (const auto& p : checklist_) {
    if (!SameTransportAddress(*p->Remote(), *remote)) continue;
    p->peerAgents = p->peerAgents.agent == g.agent
                        ? HearPeerAgent(p->peerAgents, g.agent, now)
                        : ReinstatePeerAgent(p->peerAgents, g.agent, now);
  }
  const CandidatePairPtr pair = PairById(g.pairId);
  if (!pair || selected_.Load() || cfg_.lite) return;
  pair->nominateOnBindingSuccess = true;
  if (pair->state == CandidatePairState::kFailed) RetryFailedPair(*pair);
  PingCandidate(pair->Local(), pair->Remote(), now);
}

bool Checker::RepeatedRequest(const stun::TransactionId& id) {
  const auto first = recentRequests_.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(recentCount_);
  if (std::find(first, last, id) != last) return true;
  recentRequests_[recentNext_] = id;
  recentNext_ = (recentNext_ + 1) % kRecentRequests;
  recentCount_ = std::min(recentCount_ + 1, kRecentRequests);
  return false;
}

// The agent behind a selection speaks from the selected pair's remote address, whichever of this
// agent's local candidates its datagrams are taken to have reached (one socket serves every
// address of this host), so every request from there counts for the selected pair. A request
// from anywhere else counts for its own pair only. The request is handled next, under the fresh
// selector when it told of a replacement. True when the request counts as hearing the peer where
// it came from: a request there of an agent other than the one behind the selection tells nothing
// of that agent, so it does not keep the selected pair from going Disconnected.
bool Checker::WatchPeerAgent(const CandidatePtr& local, const CandidatePtr& remote, uint64_t seen,
                             MonoTime now) {
  if (givenUp_ && givenUp_->agent == seen) {
    TakeBackGiveUp(remote, now);
    return true;
  }
  const CandidatePairPtr selected = selected_.Load();
  const bool fromSelected = selected && SameTransportAddress(*selected->Remote(), *remote);
  const CandidatePairPtr pair = fromSelected ? selected : Find(local, remote);
  if (!pair) return true;  // a pair this request makes starts watching at the next one
  const PeerAgentWatch before = pair->peerAgents;
  pair->peerAgents = HearPeerAgent(before, seen, now);
  if (!fromSelected) return true;
  (void)JudgeSelectedPeerAgent(now, SelectedPairSilent(now));  // acted on inside
  const CandidatePairPtr still = selected_.Load();
  if (!still) return true;
  if (still->peerAgents.agent == seen) return true;
  // The first word of a newcomer since the agent's last request: a check now tells whether the
  // path from there works (PeerAgentWatch::answered) without waiting for the next keepalive.
  if (before.agent && before.newcomerHeard <= before.agentHeard && !cfg_.lite)
    PingCandidate(still->Local(), still->Remote(), now, /*probe=*/true);
  return false;
}

// A pair selected before any request reached it (its peer's datagrams were taken to have reached
// another of this host's addresses) starts with what the freshest pair at its remote address has
// heard of the peer's agent.
void Checker::SeedPeerAgentWatch(CandidatePair& p) const {
  if (p.peerAgents.agent) return;
  for (const auto& q : checklist_) {
    if (!q->peerAgents.agent || !SameTransportAddress(*q->Remote(), *p.Remote())) continue;
    if (!p.peerAgents.agent || q->peerAgents.agentHeard > p.peerAgents.agentHeard)
      p.peerAgents = HearPeerAgent({}, *q->peerAgents.agent, q->peerAgents.agentHeard);
  }
}

void Checker::SetPairState(CandidatePair& p, CandidatePairState s) {
  if (p.state == s) return;
  p.state = s;
  events_.push_back(PairStateChanged{p.Id(), s});
}

// ---- Selection and state ----

void Checker::SetSelectedPair(const CandidatePairPtr& p) {
  if (!p) {
    selected_.Store(nullptr);
    log_->Trace("Unset selected candidate pair");
    return;
  }
  p->nominated = true;
  SeedPeerAgentWatch(*p);
  selected_.Store(p);
  if (TraceOn()) log_->Tracef("Set selected candidate pair: {}", p->String());
  // The selection is reported before the Connected it causes: the agent publishes the pair to
  // its data path when it acts on the selection, so a state handler woken by Connected finds it.
  events_.push_back(SelectedPairChanged{p});
  UpdateConnectionState(ConnectionState::kConnected);
}

void Checker::UpdateConnectionState(ConnectionState s) {
  if (state_.load() == s) return;
  ConnectionStateChanged ev{s, {}, {}};
  if (s == ConnectionState::kFailed) {
    checklist_.clear();
    pairsById_.clear();
    pending_.clear();
    givenUp_.reset();
    SetSelectedPair(nullptr);
    ev.droppedLocal = std::exchange(locals_, {});
    ev.droppedRemote = std::exchange(remotes_, {});
  }
  log_->Infof("Setting new connection state: {}", ConnectionStateString(s));
  state_.store(s);
  events_.push_back(std::move(ev));
}

void Checker::SetConnectionState(ConnectionState s) { UpdateConnectionState(s); }

Checker::Dropped Checker::Reset(MonoTime now) {
  Dropped dropped{std::exchange(locals_, {}), std::exchange(remotes_, {})};
  remoteUfrag_.clear();
  remotePwd_.clear();
  checklist_.clear();
  pairsById_.clear();
  pending_.clear();
  givenUp_.reset();
  SetSelectedPair(nullptr);
  SetSelector(now);
  if (state_.load() != ConnectionState::kNew) UpdateConnectionState(ConnectionState::kChecking);
  return dropped;
}

std::vector<OutboundStun> Checker::TakeOutbound() { return std::exchange(outbound_, {}); }
std::vector<CheckerEvent> Checker::TakeEvents() { return std::exchange(events_, {}); }

// ---- The check pass ----

Duration Checker::NextInterval() const {
  Duration interval = CheckTaskInterval(lastPassState_, timers_);
  // The answers may show the selection's agent gone before the next pass would come. (An instant
  // already past shortens nothing: the pass then gave its verdict.)
  if (const CandidatePairPtr sel = selected_.Load(); sel && lastPassAt_) {
    const auto due = PeerAgentReplacedByAnswersAt(sel->peerAgents, PeerAgentLimitsFor(timers_));
    if (due && *due > *lastPassAt_) interval = std::min(interval, *due - *lastPassAt_);
  }
  return interval;
}

Duration Checker::RunPass(MonoTime now) {
  const ConnectionState s = state_.load();
  if (s == ConnectionState::kChecking) {
    if (lastPassState_ != ConnectionState::kChecking) checkingStart_ = now;
    if (CheckingTimedOut(now - checkingStart_, timers_)) {
      UpdateConnectionState(ConnectionState::kFailed);
    } else {
      ContactCandidates(now);
    }
  } else if (s != ConnectionState::kFailed) {
    ContactCandidates(now);
  }
  lastPassState_ = state_.load();
  lastPassAt_ = now;
  return NextInterval();
}

void Checker::PingAllCandidates(MonoTime now) {
  log_->Trace("Pinging all candidates");
  if (checklist_.empty())
    log_->Warn("Failed to ping without candidate pairs. Connection is not possible yet.");
  // A ping cannot change the checklist, so iterating it directly is safe.
  for (const auto& p : checklist_) {
    if (p->state == CandidatePairState::kWaiting) SetPairState(*p, CandidatePairState::kInProgress);
    switch (PingDecision(p->state, p->bindingRequestCount, cfg_.maxBindingRequests)) {
      case PingAction::kSkip:
        break;
      case PingAction::kFail:
        if (TraceOn()) log_->Tracef("Maximum requests reached for pair {}, marking it as failed", p->String());
        SetPairState(*p, CandidatePairState::kFailed);
        break;
      case PingAction::kPing:
        PingCandidate(p->Local(), p->Remote(), now);
        ++p->bindingRequestCount;
        break;
    }
  }
}

// A pass's watch of the selected pair: the state its silence leads to, unless the agent behind it
// turns out replaced, which gives the selection up instead. A give-up comes no earlier than this
// very silence takes the link down, or than answers show the agent is gone (JudgePeerAgent).
void Checker::WatchSelectedPair(MonoTime now) {
  const CandidatePairPtr sel = selected_.Load();
  if (!sel) return;
  const MonoTime last = sel->Remote()->LastReceived();
  std::optional<Duration> since;
  if (last != MonoTime{}) since = now - last;
  const ConnectionState watched = SelectedPairWatchState(since, timers_, state_.load());
  if (JudgeSelectedPeerAgent(now, watched != ConnectionState::kConnected)) return;
  UpdateConnectionState(watched);
}

// A pair to be selected again (the one a selection was given up on, or one the peer nominated
// before it worked) that failed while its peer was silent is checked at this pass once the peer is
// heard there again (its data, say): on the same evidence a pass finds a selected pair Connected
// again.
void Checker::CheckAgainPairsHeard() {
  for (const auto& p : checklist_)
    if (CheckAgainOnceHeard(p->state, p->nominateOnBindingSuccess, p->Remote()->LastReceived(),
                            p->LastRequestSentAt()))
      RetryFailedPair(*p);
}

void Checker::CheckKeepalive(MonoTime now) {
  const CandidatePairPtr sel = selected_.Load();
  if (sel && cfg_.keepaliveInterval != Duration::zero())
    PingCandidate(sel->Local(), sel->Remote(), now);
}

// ---- Selectors ----

bool Checker::IsNominatable(const Candidate& c, MonoTime now) const {
  auto r = CandidateNominatable(c.Type(), now - selector_.startTime, cfg_.acceptanceWaits);
  if (!r) {
    log_->Errorf("Invalid candidate type: {}", CandidateTypeString(c.Type()));
    return false;
  }
  return *r;
}

bool Checker::IsPairNominatable(const CandidatePair& p, MonoTime now) const {
  return IsNominatable(*p.Local(), now) && IsNominatable(*p.Remote(), now);
}

void Checker::ContactCandidates(MonoTime now) {
  // A new agent may have spoken from the selected pair's address only while it checked, before
  // the old one had been silent long enough; the passes watch the silence go on.
  WatchSelectedPair(now);
  const bool hasSelected = selected_.Load() != nullptr;
  if (!hasSelected) CheckAgainPairsHeard();
  if (selector_.controlling) {
    if (!hasSelected) {
      if (selector_.nominatedPair) {
        NominatePair(selector_.nominatedPair, now);
        return;
      }
      auto best = BestValidPair(checklist_);
      if (best && IsPairNominatable(*best, now)) {
        if (TraceOn())
          log_->Tracef("Nominatable pair found, nominating ({}, {})", best->Local()->String(),
                       best->Remote()->String());
        best->nominated = true;
        selector_.nominatedPair = best;
        NominatePair(best, now);
        return;
      }
      PingAllCandidates(now);
      return;
    }
    log_->Trace("Checking keepalive");
    CheckKeepalive(now);
    if (TraceOn())
      log_->Tracef("Automatic renomination check skipped: automaticRenomination={}, "
                   "enableRenomination={}",
                   false, cfg_.enableRenomination);
    return;
  }
  // A lite controlled agent neither checks nor keeps alive; it only watches.
  if (cfg_.lite) return;
  if (!hasSelected) {
    PingAllCandidates(now);
    return;
  }
  log_->Trace("Checking keepalive");
  CheckKeepalive(now);
}

void Checker::CallBindingRequestHandler(const Message& m, const CandidatePtr& local,
                                        const CandidatePtr& remote, const CandidatePairPtr& pair) {
  if (!cfg_.bindingRequestHandler) return;
  if (!cfg_.bindingRequestHandler(m, local, remote, pair)) return;
  if (cfg_.lite) SetPairState(*pair, CandidatePairState::kSucceeded);
  SetSelectedPair(pair);
}

void Checker::SelectorHandleBindingRequest(const Message& m, const CandidatePtr& local,
                                           const CandidatePtr& remote, MonoTime now) {
  if (selector_.controlling)
    ControllingHandleBindingRequest(m, local, remote, now);
  else
    ControlledHandleBindingRequest(m, local, remote, now);
}

void Checker::ControllingHandleBindingRequest(const Message& m, const CandidatePtr& local,
                                              const CandidatePtr& remote, MonoTime now) {
  SendBindingSuccess(m, local, remote);
  auto pair = Find(local, remote);
  if (!pair) {
    AddPair(local, remote)->UpdateRequestReceived(now);
    return;
  }
  pair->UpdateRequestReceived(now);
  if (pair->state == CandidatePairState::kFailed) {
    RetryFailedPair(*pair);
    PingCandidate(local, remote, now);  // the triggered check; passes go on from here
  }
  if (pair->state == CandidatePairState::kSucceeded && !selector_.nominatedPair &&
      !selected_.Load()) {
    auto best = BestAvailablePair(checklist_);
    if (!best) {
      log_->Trace("No best pair available");
    } else if (best == pair && IsPairNominatable(*pair, now)) {
      if (TraceOn())
        log_->Tracef("The candidate ({}, {}) is the best candidate available, marking it as "
                     "nominated",
                     local->String(), remote->String());
      selector_.nominatedPair = pair;
      NominatePair(pair, now);
    }
  }
  CallBindingRequestHandler(m, local, remote, pair);
}

void Checker::ControlledHandleBindingRequest(const Message& m, const CandidatePtr& local,
                                             const CandidatePtr& remote, MonoTime now) {
  auto pair = Find(local, remote);
  if (!pair) pair = AddPair(local, remote);
  pair->UpdateRequestReceived(now);
  // Its triggered check follows below, as for any pair that has not succeeded.
  if (pair->state == CandidatePairState::kFailed) RetryFailedPair(*pair);

  const bool useCandidate = m.Has(AttrType::kUseCandidate);
  std::optional<uint32_t> value;
  if (auto raw = m.Get(static_cast<AttrType>(cfg_.nominationAttribute))) {
    value = DecodeNominationValue(*raw);
    if (value) log_->Tracef("Received nomination with value {}", *value);
  }

  if (useCandidate || value) {
    const std::optional<uint32_t> before = selector_.lastNomination;
    if (!ShouldAcceptNomination(selector_.lastNomination, value)) {
      log_->Tracef("Rejecting nomination value {} (current is {})", *value, *before);
      log_->Trace("Rejecting nomination request due to renomination rules");
      SendBindingSuccess(m, local, remote);
      return;
    }
    if (value) log_->Tracef("Accepting nomination with value {}", *value);
    if (cfg_.lite) SetPairState(*pair, CandidatePairState::kSucceeded);
    if (pair->state == CandidatePairState::kSucceeded) {
      const CandidatePairPtr sel = selected_.Load();
      SwitchInputs in;
      in.hasSelected = sel != nullptr;
      in.isSelected = sel == pair;
      in.nominationValue = value;
      in.pairPriority = pair->Priority();
      in.selectedPriority = sel ? sel->Priority() : 0;
      in.liteWithoutPriorityCheck = cfg_.lite && !cfg_.enableUseCandidateCheckPriority;
      if (ShouldSwitchSelectedPair(in)) {
        if (value && sel && sel != pair)
          log_->Debugf("Accepting renomination to pair {} (nomination value: {})", pair->String(),
                       *value);
        if (TraceOn()) log_->Tracef("Accepting nomination for pair {}", pair->String());
        SetSelectedPair(pair);
      } else if (TraceOn()) {
        log_->Tracef("Ignore nominate new pair {}, already nominated pair {}", pair->String(),
                     sel ? sel->String() : std::string());
      }
    } else {
      pair->nominateOnBindingSuccess = true;
    }
  }

  SendBindingSuccess(m, local, remote);
  if (!cfg_.lite && (pair->state != CandidatePairState::kSucceeded || !selected_.Load()))
    PingCandidate(local, remote, now);
  CallBindingRequestHandler(m, local, remote, pair);
}

// False for the answer to a probe (WatchPeerAgent): the selected pair's silence is judged without
// it, as the loss of the peer's datagrams alone would leave it; any other counts as hearing the
// peer there.
bool Checker::SelectorHandleSuccessResponse(const Message& m, const CandidatePtr& local,
                                            const CandidatePtr& remote, const AddrPort& source,
                                            MonoTime now) {
  auto ctx = HandleSuccessCommon(m, local, remote, source, now);
  if (!ctx) return true;
  const CandidatePairPtr& pair = ctx->pair;
  const CandidatePairPtr sel = selected_.Load();
  if (sel && SameTransportAddress(*sel->Remote(), *remote))
    sel->peerAgents = HearCheckAnswered(sel->peerAgents, now, timers_.keepaliveInterval);
  if (selector_.controlling) {
    if (ControllingSelectsOnSuccess(ctx->request.isUseCandidate,
                                    ctx->request.nominationValue.has_value(), sel != nullptr)) {
      if (ctx->request.nominationValue)
        log_->Infof("Renomination success response received for pair {} (nomination value: {}), "
                    "switching to this pair",
                    pair->String(), *ctx->request.nominationValue);
      SetSelectedPair(pair);
    } else if (ControllingNominatesOnSuccess(ctx->request.isUseCandidate, sel != nullptr,
                                             selector_.nominatedPair != nullptr,
                                             pair->nominateOnBindingSuccess)) {
      if (TraceOn()) log_->Tracef("The pair given up works again, nominating {}", pair->String());
      pair->nominated = true;
      selector_.nominatedPair = pair;
      NominatePair(pair, now);
    }
  } else if (pair->nominateOnBindingSuccess) {
    SwitchInputs in;
    in.hasSelected = sel != nullptr;
    in.isSelected = sel == pair;
    in.pairPriority = pair->Priority();
    in.selectedPriority = sel ? sel->Priority() : 0;
    in.liteWithoutPriorityCheck = cfg_.lite && !cfg_.enableUseCandidateCheckPriority;
    if (ShouldSelectOnBindingSuccess(in)) {
      SetSelectedPair(pair);
    } else if (sel && sel != pair && TraceOn()) {
      log_->Tracef("Ignore nominate new pair {}, already nominated pair {}", pair->String(),
                   sel->String());
    }
  }
  pair->UpdateRoundTripTime(ctx->rtt, now);
  return !ctx->request.probe;
}

Status Checker::RenominateCandidate(const CandidatePtr& local, const CandidatePtr& remote,
                                    MonoTime now) {
  if (!controlling_.load()) return Fail(ErrOnlyControllingAgentCanRenominate);
  if (!cfg_.enableRenomination) return Fail(ErrRenominationNotEnabled);
  auto pair = Find(local, remote);
  if (!pair) return Fail(ErrCandidatePairNotFound);
  const uint32_t value = cfg_.nominationValueGenerator ? cfg_.nominationValueGenerator() : 0;
  if (value != 0)
    log_->Tracef("Sending renomination request from {} to {} with nomination value {}",
                 local->String(), remote->String(), value);
  auto m = BuildBindingRequest(local, true, value != 0 ? std::optional(value) : std::nullopt);
  if (!m) return Fail("failed to build nomination request");
  SendBindingRequest(*m, local, remote, now);
  return Ok();
}

// ---- Inbound ----

bool Checker::HandleInboundDatagram(std::span<const uint8_t> datagram, const CandidatePtr& local,
                                    const AddrPort& source, MonoTime now) {
  auto m = Message::Decode(datagram);
  if (!m) return false;
  HandleInbound(*m, local, source, now);
  return true;
}

void Checker::HandleInbound(const Message& m, const CandidatePtr& local, const AddrPort& source,
                            MonoTime now) {
  if (!local) return;
  const MessageType t = m.Type();
  if (t.method != Method::kBinding ||
      (t.cls != Class::kRequest && t.cls != Class::kIndication && t.cls != Class::kSuccess &&
       t.cls != Class::kError)) {
    if (TraceOn())
      log_->Tracef("Unhandled STUN from {} to {} class({}) method({})", source.String(),
                   local->String(), static_cast<int>(t.cls), stun::MethodString(t.method));
    return;
  }
  CandidatePtr remote = FindRemoteCandidate(local->GetNetworkType(), source);
  if (t.cls == Class::kRequest) {
    bool heard = false;
    remote = HandleInboundRequest(m, local, remote, source, now, heard);
    if (!heard) return;
  } else if (t.cls == Class::kSuccess) {
    if (!HandleInboundResponse(m, local, remote, source, now)) return;
  } else if (t.cls == Class::kError) {
    if (!HandleInboundErrorResponse(m, local, remote, source, now)) return;
  }
  if (remote) remote->SetLastReceived(now);
}

CandidatePtr Checker::HandleInboundRequest(const Message& m, const CandidatePtr& local,
                                           CandidatePtr remote, const AddrPort& source,
                                           MonoTime now, bool& heard) {
  heard = false;
  if (TraceOn())
    log_->Tracef("Inbound STUN (Request) from {} to {}, useCandidate: {}", source.String(),
                 local->String(), m.Has(AttrType::kUseCandidate));
  auto username = m.GetText(AttrType::kUsername);
  const std::string expected = localUfrag_ + ":" + remoteUfrag_;
  if (!username || *username != expected) {
    log_->Warnf("Discard request with wrong username from ({}), {}", source.String(),
                username ? "username mismatch" : username.error().Message());
    return nullptr;
  }
  if (auto st = m.VerifyIntegrity(Bytes(localPwd_)); !st) {
    log_->Warnf("Discard request with broken integrity from ({}), {}", source.String(),
                st.error().Message());
    return nullptr;
  }
  // A copy of a request heard before (late, repeated or replayed) tells nothing new: whatever it
  // claims (a role, a nomination, its agent's life) was taken from the first copy, or belongs to
  // an agent long gone.
  if (RepeatedRequest(m.Id())) {
    if (remote) SendBindingSuccess(m, local, remote);
    return remote;
  }

  if (!remote) {
    const AddrPort src = source.Unmap();
    const bool udp = IsUdp(local->GetNetworkType());
    const NetworkType nt = udp ? (src.Addr().Is4() ? NetworkType::kUdp4 : NetworkType::kUdp6)
                               : (src.Addr().Is4() ? NetworkType::kTcp4 : NetworkType::kTcp6);
    CandidatePeerReflexiveConfig pc;
    pc.network = std::string(NetworkTypeString(nt));
    pc.address = src.Addr().String();
    pc.port = src.Port();
    pc.component = local->Component();
    if (auto prio = m.GetUint32(AttrType::kPriority)) pc.priority = *prio;
    auto c = NewCandidatePeerReflexive(pc);
    if (!c) {
      log_->Errorf("Failed to create new remote prflx candidate ({})", c.error().Message());
      return nullptr;
    }
    log_->Debugf("Adding a new peer-reflexive candidate: {} ", source.String());
    if (!AddRemoteCandidate(*c, now)) return nullptr;
    remote = *c;
    events_.push_back(PeerReflexiveLearnt{remote, local});
  }

  std::optional<bool> remoteControlling;
  uint64_t remoteTieBreaker = 0;
  if (m.Has(AttrType::kIceControlling)) {
    if (auto v = m.GetUint64(AttrType::kIceControlling)) {
      remoteControlling = true;
      remoteTieBreaker = *v;
    }
  } else if (m.Has(AttrType::kIceControlled)) {
    if (auto v = m.GetUint64(AttrType::kIceControlled)) {
      remoteControlling = false;
      remoteTieBreaker = *v;
    }
  }
  const bool counts =
      !remoteControlling ||
      WatchPeerAgent(local, remote, remoteTieBreaker, now);
  if (!remoteControlling || *remoteControlling != controlling_.load()) {
    SelectorHandleBindingRequest(m, local, remote, now);
    heard = counts;
    return remote;
  }
  HandleRoleConflict(m, local, remote, remoteTieBreaker, now);
  return remote;
}

void Checker::HandleRoleConflict(const Message& m, const CandidatePtr& local,
                                 const CandidatePtr& remote, uint64_t remoteTieBreaker,
                                 MonoTime now) {
  const bool controlling = controlling_.load();
  log_->Warnf("Role conflict local and remote same role({}), localIsGreaterOrEqual({})",
              RoleString(controlling ? Role::kControlling : Role::kControlled),
              tieBreaker_ >= remoteTieBreaker);
  if (ResolveRoleConflict(controlling, tieBreaker_, remoteTieBreaker,
                          selected_.Load() != nullptr) ==
      RoleConflictOutcome::kKeepAndAnswer487) {
    Message resp(MessageType{Method::kBinding, Class::kError}, m.Id());
    resp.AddErrorCode(487, "Role Conflict");
    resp.AddIntegrity(Bytes(localPwd_));
    resp.AddFingerprint();
    SendStun(resp, local, remote);
    return;
  }
  SwitchRole(now);
}

bool Checker::HandleInboundResponse(const Message& m, const CandidatePtr& local,
                                    const CandidatePtr& remote, const AddrPort& source,
                                    MonoTime now) {
  if (auto st = m.VerifyIntegrity(Bytes(remotePwd_)); !st) {
    log_->Warnf("Discard success response with broken integrity from ({}), {}", source.String(),
                st.error().Message());
    return false;
  }
  if (!remote) {
    log_->Warnf("Discard success message from ({}), no such remote", source.String());
    return false;
  }
  return SelectorHandleSuccessResponse(m, local, remote, source, now);
}

std::optional<Checker::PendingRequest> Checker::TakePendingRequest(const Message& m,
                                                                   const CandidatePtr& local,
                                                                   const AddrPort& source,
                                                                   MonoTime now) {
  InvalidatePendingBindingRequests(now);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const PendingRequest& r) { return r.transactionId == m.Id(); });
  if (it == pending_.end()) {
    if (selector_.controlling)
      log_->Warnf("Discard success response from ({}), unknown TransactionID 0x{}",
                  source.String(), IdHex(m.Id()));
    else
      log_->Warnf("Discard message from ({}), unknown TransactionID 0x{}", source.String(),
                  IdHex(m.Id()));
    return std::nullopt;
  }
  PendingRequest req = std::move(*it);
  pending_.erase(it);
  if (local->GetNetworkType() != req.networkType ||
      source.Unmap() != req.destination.Unmap()) {
    log_->Debugf("Discard message: transaction source and destination does not match "
                 "expected({}), actual({})",
                 req.destination.String(), source.String());
    return std::nullopt;
  }
  return req;
}

std::optional<Checker::SuccessContext> Checker::HandleSuccessCommon(const Message& m,
                                                                   const CandidatePtr& local,
                                                                   const CandidatePtr& remote,
                                                                   const AddrPort& source,
                                                                   MonoTime now) {
  auto req = TakePendingRequest(m, local, source, now);
  if (!req) return std::nullopt;
  const Duration rtt = now - req->timestamp;
  auto pair = Find(req->source, remote);
  if (!pair) {
    log_->Error("Success response from invalid candidate pair");
    return std::nullopt;
  }
  if (TraceOn())
    log_->Tracef("Inbound STUN (SuccessResponse) from {} to {}", remote->String(),
                 local->String());
  SetPairState(*pair, CandidatePairState::kSucceeded);
  if (TraceOn()) log_->Tracef("Found valid candidate pair: {}", pair->String());
  return SuccessContext{pair, std::move(*req), rtt};
}

// An error response to one of this agent's checks. A role conflict (487) says the peer kept the
// role this agent's request claimed: this agent takes the other one and checks the pair again
// at once (RFC 8445 section 7.2.5.1). Left unread, two agents that both claim a role and each
// keep it fail every check they send each other until both have failed. Under a selection the
// role stays, as for a conflicting request, and so does the pair's state. A conflict answered
// after the role changed already switches nothing; the pair is checked again in the new role.
bool Checker::HandleInboundErrorResponse(const Message& m, const CandidatePtr& local,
                                         const CandidatePtr& remote, const AddrPort& source,
                                         MonoTime now) {
  if (auto st = m.VerifyIntegrity(Bytes(remotePwd_)); !st) {
    log_->Warnf("Discard error response with broken integrity from ({}), {}", source.String(),
                st.error().Message());
    return false;
  }
  if (!remote) return false;
  auto req = TakePendingRequest(m, local, source, now);
  if (!req) return false;
  auto code = m.GetErrorCode();
  if (!code || code->code != 487) {
    log_->Debugf("Error response {} from ({}) to a check", code ? code->code : 0,
                 source.String());
    return true;
  }
  auto pair = Find(req->source, remote);
  if (selected_.Load() || !pair) return true;
  if (req->controlling == controlling_.load()) {
    log_->Infof("Role conflict answered by the peer: switching to {}",
                RoleString(req->controlling ? Role::kControlled : Role::kControlling));
    SwitchRole(now);
  }
  pair->bindingRequestCount = 0;
  SetPairState(*pair, CandidatePairState::kWaiting);
  PingCandidate(pair->Local(), pair->Remote(), now);
  return true;
}

void Checker::SwitchRole(MonoTime now) {
  const bool controlling = !controlling_.load();
  controlling_.store(controlling);
  SetSelector(now);
  events_.push_back(RoleChanged{controlling});
}

// ---- Sending ----

std::optional<Message> Checker::BuildBindingRequest(const CandidatePtr& local, bool useCandidate,
                                                    std::optional<uint32_t> nominationValue) {
  stun::TransactionId id;
  rng_.Fill(id);
  Message m(MessageType{Method::kBinding, Class::kRequest}, id);
  const std::string username = remoteUfrag_ + ":" + localUfrag_;
  m.AddText(AttrType::kUsername, username);
  if (useCandidate) m.AddFlag(AttrType::kUseCandidate);
  m.AddUint64(controlling_.load() ? AttrType::kIceControlling : AttrType::kIceControlled,
              tieBreaker_);
  m.AddUint32(AttrType::kPriority, local->Priority());
  if (cfg_.bindingRequestExtra) {
    if (auto extra = cfg_.bindingRequestExtra(username)) m.Add(extra->first, extra->second);
  }
  if (nominationValue) {
    const auto v = EncodeNominationValue(*nominationValue);
    m.Add(static_cast<AttrType>(cfg_.nominationAttribute), v);
  }
  m.AddIntegrity(Bytes(remotePwd_));
  m.AddFingerprint();
  return m;
}

void Checker::PingCandidate(const CandidatePtr& local, const CandidatePtr& remote, MonoTime now,
                            bool probe) {
  auto m = BuildBindingRequest(local, false, std::nullopt);
  if (!m) {
    log_->Error(controlling_.load() ? "failed to build binding request for ping (controlling)"
                                    : "failed to build binding request for ping (controlled)");
    return;
  }
  SendBindingRequest(*m, local, remote, now, probe);
}

void Checker::NominatePair(const CandidatePairPtr& pair, MonoTime now) {
  auto m = BuildBindingRequest(pair->Local(), true, std::nullopt);
  if (!m) {
    log_->Error("failed to build binding request for nomination");
    return;
  }
  if (TraceOn())
    log_->Tracef("Ping STUN (nominate candidate pair) from {} to {}", pair->Local()->String(),
                 pair->Remote()->String());
  SendBindingRequest(*m, pair->Local(), pair->Remote(), now);
}

void Checker::SendBindingRequest(const Message& m, const CandidatePtr& local,
                                 const CandidatePtr& remote, MonoTime now, bool probe) {
  if (TraceOn()) log_->Tracef("Ping STUN from {} to {}", local->String(), remote->String());
  std::optional<uint32_t> value;
  if (auto raw = m.Get(static_cast<AttrType>(cfg_.nominationAttribute)))
    value = DecodeNominationValue(*raw);
  InvalidatePendingBindingRequests(now);
  if (remote->Resolved()) {
    pending_.push_back(PendingRequest{now, m.Id(), *remote->Resolved(), remote->GetNetworkType(),
                                      m.Has(AttrType::kUseCandidate), value, local,
                                      m.Has(AttrType::kIceControlling), probe});
  }
  if (auto pair = Find(local, remote))
    pair->UpdateRequestSent(now);
  else if (TraceOn())
    log_->Warnf("Failed to find pair for add binding request from {} to {}", local->String(),
                remote->String());
  SendStun(m, local, remote);
}

void Checker::SendBindingSuccess(const Message& request, const CandidatePtr& local,
                                 const CandidatePtr& remote) {
  const auto& addr = remote->Resolved();
  if (!addr) {
    log_->Warnf("Failed to parse address: {}; error: {}", remote->Address(), "unresolved");
    return;
  }
  Message resp(MessageType{Method::kBinding, Class::kSuccess}, request.Id());
  resp.AddXorAddress(AttrType::kXorMappedAddress, addr->Unmap());
  resp.AddIntegrity(Bytes(localPwd_));
  resp.AddFingerprint();
  if (auto pair = Find(local, remote))
    pair->UpdateResponseSent();
  else
    log_->Warnf("Failed to find pair for add binding response from {} to {}", local->String(),
                remote->String());
  SendStun(resp, local, remote);
}

void Checker::SendStun(const Message& m, const CandidatePtr& local, const CandidatePtr& remote) {
  if (!remote->Resolved()) {
    if (TraceOn())
      log_->Tracef("Failed to send STUN message: {}", "remote candidate has no address");
    return;
  }
  auto bytes = m.Bytes();
  outbound_.push_back(
      OutboundStun{local, remote, *remote->Resolved(), std::vector<uint8_t>(bytes.begin(), bytes.end())});
}

void Checker::InvalidatePendingBindingRequests(MonoTime now) {
  const size_t before = pending_.size();
  std::erase_if(pending_, [&](const PendingRequest& r) {
    return now - r.timestamp >= kBindingRequestLifetime;
  });
  if (const size_t dropped = before - pending_.size(); dropped > 0)
    log_->Tracef("Discarded {} binding requests because they expired", dropped);
}

CandidatePtr Checker::ValidateNonStunTraffic(const CandidatePtr& local, const AddrPort& source,
                                             MonoTime now) {
  CandidatePtr remote = FindRemoteCandidate(local->GetNetworkType(), source);
  if (remote) remote->SetLastReceived(now);
  return remote;
}

}  // namespace wd::ice
