#include "keeper/internal/peer_runner.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/select.h"
#include "keeper/errors.h"

namespace wd::keeper::internal {
namespace {

bool critical(const sessionEvent& ev) {
  return ev.Kind == sessionEventEstablished || ev.Kind == sessionEventEstablishFailed ||
         ev.Kind == sessionEventRestarted;
}

std::string pairKey(const ice::CandidatePtr& local, const ice::CandidatePtr& remote) {
  if (!local || !remote) return "";
  return fmt::format("{}|{}:{}|{}|{}:{}", ice::CandidateTypeString(local->Type()),
                     local->Address(), local->Port(), ice::CandidateTypeString(remote->Type()),
                     remote->Address(), remote->Port());
}

}  // namespace

// ---- mailbox ----

void sessionMailbox::Put(sessionEvent ev) {
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= capacity_) {
      auto oldest = std::find_if(events_.begin(), events_.end(),
                                 [](const sessionEvent& e) { return !critical(e); });
      if (oldest != events_.end()) {
        events_.erase(oldest);
      } else if (!critical(ev)) {
        return;  // only connected and failed events are queued: they matter more
      }
    }
    events_.push_back(std::move(ev));
  }
  wake_.Notify();
}

std::deque<sessionEvent> sessionMailbox::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(events_, {});
}

// ---- building ----

std::shared_ptr<peerRunner> peerRunner::New(PeerRef receiver, std::uint64_t incarnation,
                                            std::optional<Record> cached,
                                            std::shared_ptr<Signal> predecessor,
                                            std::shared_ptr<const peerRuntime> runtime) {
  std::shared_ptr<peerRunner> r(new peerRunner());
  r->rt_ = std::move(runtime);
  r->receiver_ = std::move(receiver);
  r->incarnation_ = incarnation;
  r->predecessor_ = std::move(predecessor);

  r->fetch_.Incarnation = incarnation;
  r->fetch_.Interval = r->rt_->FetchInterval;
  r->fetch_.Boost = r->rt_->RecoveryFetchBoostInterval;
  // The cached record counts as applied: an establishment that fails with it feeds it again.
  r->fetch_.Cached = cached;

  r->session_.Profile = r->rt_->profile;
  r->session_.AttemptBudget = r->rt_->AttemptBudget;
  r->session_.NominationWait = r->rt_->NominationWait;
  r->session_.GateDeadline = Duration(r->rt_->AttemptBudget.count() * 2 / 3);
  // Applied when the runner starts, after the own identity and the relay view, so that the
  // first establishment already uses the profile the relay view asks for.
  r->startRecord_ = std::move(cached);

  r->mailbox_ = std::make_shared<sessionMailbox>(64);
  if (r->rt_->subscribeIdentity) r->identityWake_ = r->rt_->subscribeIdentity();
  if (r->rt_->loadRelayView && r->rt_->subscribeRelayView) {
    r->relayWake_ = r->rt_->subscribeRelayView();
  }
  std::shared_ptr<sessionMailbox> mailbox = r->mailbox_;
  sessionAdapter::Announce announce;
  if (r->rt_->bindingAnnouncement) {
    announce = [fn = r->rt_->bindingAnnouncement, peer = r->receiver_](std::string_view username) {
      return fn(peer, username);
    };
  }
  r->adapter_ = std::make_unique<sessionAdapter>(
      r->rt_->agents, r->receiver_, r->gate_,
      [mailbox](sessionEvent ev) { mailbox->Put(std::move(ev)); }, *r->rt_->clock,
      std::move(announce));
  r->connSlot_ = std::make_shared<peerConnSlot>();
  r->handle_ = std::make_shared<PeerHandle>(r->connSlot_);
  return r;
}

peerRunner::~peerRunner() = default;

// ---- the run task ----

void peerRunner::run(const Context& ctx) {
  ctx_ = ctx;
  tasks_ = std::make_unique<TaskGroup>(ctx);
  if (predecessor_) {
    bool ended = false;
    Select sel;
    sel.OnSignal(*predecessor_, [] {});
    sel.OnDone(ctx, [&] { ended = true; });
    sel.Wait();
    if (ended) {
      exitCleanup();
      return;
    }
  }

  applyFetch(fetchInput{.Kind = fetchInputStart, .Incarnation = incarnation_, .Now = now()});
  applyOwnIdentity();
  applyRelayView();
  if (startRecord_) {
    applySession(sessionInput{.Kind = sessionInputPeerRecord,
                              .Peer = std::exchange(startRecord_, std::nullopt), .Now = now()});
  }

  for (bool stop = false; !stop;) {
    Select sel;
    sel.OnTimer(*rt_->clock, wakeAt(), [&] {
      applyFetch(fetchInput{.Kind = fetchInputTick, .Now = now()});
      applySession(sessionInput{.Kind = sessionInputAttemptTick, .Now = now()});
    });
    sel.OnToken(signalWake_,
                [&] { applyFetch(fetchInput{.Kind = fetchInputSignal, .Now = now()}); });
    if (relayWake_) sel.OnToken(*relayWake_, [&] { applyRelayView(); });
    if (identityWake_) sel.OnToken(*identityWake_, [&] { applyOwnIdentity(); });
    sel.OnRecv(actuatorDone_, [&](std::optional<actuatorResult> r) {
      if (r) applyActuatorResult(*r);
    });
    sel.OnToken(mailbox_->wake(), [&] {
      for (const sessionEvent& ev : mailbox_->TakeAll()) applySessionEvent(ev);
    });
    sel.OnRecv(fetchDone_, [&](std::optional<fetchCompletion> c) {
      if (!c) return;
      applyFetch(fetchInput{.Kind = fetchInputDone, .Generation = c->Generation,
                            .Incarnation = c->Incarnation, .Record = std::move(c->Record),
                            .Err = std::move(c->Err), .Now = now()});
    });
    sel.OnDone(ctx, [&] { stop = true; });
    sel.Wait();
  }

  applyFetch(fetchInput{.Kind = fetchInputClose, .Now = now()});
  applySession(sessionInput{.Kind = sessionInputClose, .Now = now()});
  exitCleanup();
}

MonoTime peerRunner::wakeAt() const {
  MonoTime t = now();
  MonoTime at = t + std::chrono::hours(1);
  auto bound = [&](MonoTime m) { at = std::min(at, std::max(m, t)); };
  if (fetch_.NextFetchAt) bound(*fetch_.NextFetchAt);
  if (fetch_.RefeedAt) bound(*fetch_.RefeedAt);
  if (session_.Phase == sessionPhaseRecovering) {
    bound(session_.AttemptStartedAt + session_.AttemptBudget);
  }
  if (session_.Gated) bound(session_.GateExpiresAt);
  return at;
}

void peerRunner::exitCleanup() {
  (void)adapter_->Close();  // the runner is ending; nothing is left to report a close error to
  if (tasks_) (void)tasks_->Wait();  // the tasks return no status of their own
  (void)adapter_->Close();  // closes an agent built by an operation that was still running
  // A completion that the loop never took: its record is still news for the next runner.
  if (auto c = fetchDone_.TryPop(); c && c->Record) cacheIfValid(*c->Record, true);
  if (identityWake_ && rt_->unsubscribeIdentity) rt_->unsubscribeIdentity(identityWake_);
  if (relayWake_ && rt_->unsubscribeRelayView) rt_->unsubscribeRelayView(relayWake_);
  if (sawSessionState_ && rt_->events) {
    // Always delivered: the projector drains the events queue until after every owner ended.
    (void)rt_->events->Push(Context::Background(),
                            PeerSessionStateEvent{receiver_, ConnectionState::kClosed});
  }
}

// ---- events ----

void peerRunner::emit(Event ev) {
  if (!rt_->events) return;
  // Dropped when the runner's context ends first.
  (void)rt_->events->Push(ctx_, std::move(ev));
}

void peerRunner::emitPeerFailure(const Error& err) {
  Error e = err;
  if (appliedIdentity_) {
    e = redactSecrets(err, {appliedIdentity_->Password, encodeUfragPart(appliedIdentity_->UfragPart)});
  }
  emit(PeerFetchFailedEvent{receiver_, e});
}

// ---- fetch ----

void peerRunner::applyFetch(fetchInput in) {
  fetchDecision d = decideFetch(fetch_, in);
  fetch_ = d.State;
  for (const fetchFailure& f : d.Events) emitPeerFailure(f.Err);
  if (d.ApplyRecord) {
    if (!d.Refeed && rt_->cacheRecord) rt_->cacheRecord(receiver_, *d.ApplyRecord);
    applySession(sessionInput{.Kind = sessionInputPeerRecord, .Peer = std::move(d.ApplyRecord),
                              .Now = now()});
  }
  if (d.SpawnCall) spawnFetch(fetch_.InFlightGeneration, fetch_.Incarnation);
}

void peerRunner::spawnFetch(std::uint64_t generation, std::uint64_t incarnation) {
  tasks_->Spawn([this, generation, incarnation](const Context& ctx) {
    Result<Record> got = receiver_->ReceiveIfUpdated();
    fetchCompletion c{.Generation = generation, .Incarnation = incarnation};
    if (!got) {
      c.Err = got.error();
    } else if (!got->IsZero()) {
      c.Record = *got;
    }
    std::optional<Record> fetched = c.Record;
    if (Status s = fetchDone_.Push(ctx, std::move(c)); !s && fetched) {
      // The runner is stopping: the record is still news for its next incarnation.
      cacheIfValid(*fetched, false);
    }
  });
}

void peerRunner::cacheIfValid(const Record& r, bool onRunTask) {
  if (!rt_->cacheRecord || !validatePeerRecord(r)) return;
  // Only the run task may read the fetch state; a repeated report is harmless.
  if (onRunTask && fetch_.Cached && sameRecordSet(*fetch_.Cached, r)) return;
  rt_->cacheRecord(receiver_, r);
}

// ---- identity and relay view ----

void peerRunner::applyOwnIdentity() {
  if (!rt_->loadIdentity) return;
  std::optional<ownIdentity> id = rt_->loadIdentity();
  if (!id || (appliedIdentity_ && *appliedIdentity_ == *id)) return;
  appliedIdentity_ = id;
  applySession(sessionInput{.Kind = sessionInputOwnRecord, .Own = id, .Now = now()});
}

void peerRunner::applyRelayView() {
  if (!rt_->loadRelayView) return;
  relayView v = rt_->loadRelayView();
  if (v == appliedRelay_) return;
  appliedRelay_ = v;
  applySession(sessionInput{.Kind = sessionInputRelayView, .Now = now(), .RelayMode = v.Mode,
                            .RelayGeneration = v.Generation, .RelayTerminal = v.Terminal,
                            .RelayExhausted = v.Exhausted});
}

// ---- session ----

void peerRunner::applySession(sessionInput in) {
  sessionDecision d = decideSession(session_, in);
  session_ = d.State;
  if (d.DisarmPermit) gate_.disarm();
  if (d.ProbeTarget && rt_->probeTrigger) rt_->probeTrigger();
  if (d.CloseSession) {
    pendingRecycle_ = true;
    pendingStep_.reset();
    pendingEstablish_.reset();
  }
  if (rt_->relayLeaseReport) {
    if (d.Establish) {
      rt_->relayLeaseReport(receiver_, d.Establish->Profile == sessionProfileRelay);
    } else if (d.RestartStep) {
      rt_->relayLeaseReport(receiver_, d.RestartStep->Profile == sessionProfileRelay);
    } else if (d.CloseSession) {
      rt_->relayLeaseReport(receiver_, false);
    }
  }
  if (d.Establish) {
    liveness_ = livenessState{.Phase = livenessPhaseOpen, .Generation = session_.Generation};
    const sessionEstablish& e = *d.Establish;
    // The peer's agent may already be connected with these same credentials (this runner
    // replaced one that was removed): it then keeps checking the old pair and never nominates
    // again, so a controlled agent adopts a validated pair after the nomination wait, as in a
    // recovery attempt, instead of waiting for its failure time-out.
    if (e.Controlling) {
      gate_.disarm();
    } else {
      gate_.arm(now() + rt_->NominationWait);
    }
    pendingEstablish_ = establishParams{
        .Generation = session_.Generation,
        .Controlling = e.Controlling,
        .Profile = e.Profile,
        .LocalUfrag = e.LocalUfrag,
        .LocalPassword = e.LocalPassword,
        .RemoteUfrag = e.RemoteUfrag,
        .RemotePassword = e.RemotePassword,
        .Remote = e.Remote.Candidates,
        .STUNServers = rt_->loadServers ? rt_->loadServers() : STUNPair{},
    };
  }
  startPendingLifecycle();
  if (d.RestartStep) startRecoveryStep(*d.RestartStep);
  applyPendingRecords();
}

void peerRunner::applySessionEvent(const sessionEvent& ev) {
  switch (ev.Kind) {
    case sessionEventEstablished:
      if (ev.Generation != session_.Generation || !ev.Conn) return;
      conn_.Conn = ev.Conn;
      conn_.ConnGeneration = ev.Generation;
      connSlot_->Store(std::make_shared<const peerConnView>(conn_));
      if (!connReady_) {
        connReady_ = true;
        emit(PeerConnReadyEvent{receiver_});
      }
      applySession(sessionInput{.Kind = sessionInputEstablishDone, .Generation = ev.Generation,
                                .Now = now()});
      return;
    case sessionEventEstablishFailed:
      if (ev.Generation != session_.Generation || session_.Phase != sessionPhaseEstablishing) {
        return;
      }
      emitPeerFailure(ev.Err.value_or(Error::New("keeper: establishment failed")));
      applyFetch(fetchInput{.Kind = fetchInputEstablishFailed, .Now = now()});
      applySession(sessionInput{.Kind = sessionInputEstablishFailed, .Generation = ev.Generation,
                                .Now = now()});
      return;
    case sessionEventState:
      applyLiveness(livenessInput{livenessInputState, ev.Generation, ev.State});
      return;
    case sessionEventRestarted:
      applyLiveness(livenessInput{livenessInputRestarted, ev.Generation, ev.State});
      startPendingStep();
      return;
    case sessionEventSelectedPair: {
      if (ev.Generation != session_.Generation) return;
      session_.LocalPairRelay = ev.LocalPair && ev.LocalPair->Type() == ice::CandidateType::kRelay;
      // Before the repeat check: a new generation may select the pair the previous one had.
      conn_.PairGeneration = ev.Generation;
      conn_.PairRemote = ev.RemotePair ? ev.RemotePair->Resolved() : std::optional<AddrPort>();
      connSlot_->Store(std::make_shared<const peerConnView>(conn_));
      std::string key = pairKey(ev.LocalPair, ev.RemotePair);
      if (key == lastPair_) return;
      lastPair_ = key;
      emit(PeerSelectedPairEvent{receiver_, ev.LocalPair, ev.RemotePair});
      return;
    }
  }
}

void peerRunner::applyLiveness(const livenessInput& in) {
  livenessDecision d = decideLiveness(liveness_, in);
  liveness_ = d.State;
  if (d.Transition) {
    sawSessionState_ = true;
    emit(PeerSessionStateEvent{receiver_, d.Transition->State});
  }
  if (d.StartDisruption) {
    applyFetch(fetchInput{.Kind = fetchInputStart, .Incarnation = incarnation_,
                          .Disruption = true, .Now = now()});
    applySession(sessionInput{.Kind = sessionInputStartRecovery, .Now = now()});
  }
  if (d.StopCycles) {
    applyFetch(fetchInput{.Kind = fetchInputStop, .Now = now()});
    applySession(sessionInput{.Kind = sessionInputStopRecovery, .Now = now()});
  }
}

// ---- actuator ----

void peerRunner::startPendingLifecycle() {
  if (actuatorBusy_ || (!pendingRecycle_ && !pendingEstablish_)) return;
  bool recycle = std::exchange(pendingRecycle_, false);
  std::optional<establishParams> params = std::exchange(pendingEstablish_, std::nullopt);
  std::uint64_t generation = params ? params->Generation : 0;
  runOperation(0, generation, [this, recycle, params](const Context& ctx) mutable -> Status {
    if (recycle) {
      if (Status s = adapter_->Recycle(); !s) return s;
    }
    if (!params) return Ok();
    // Only a relayed session needs the shared relay manager, and it waits for it a bounded
    // time: the manager may never come (no TURN server answers).
    if (params->Profile == sessionProfileRelay && rt_->relayManagerReady) {
      enum { kReady, kEnded, kTimedOut } outcome = kReady;
      Select sel;
      sel.OnSignal(*rt_->relayManagerReady, [&] { outcome = kReady; });
      sel.OnDone(ctx, [&] { outcome = kEnded; });
      sel.OnTimer(*rt_->clock, now() + rt_->RelayManagerWait, [&] { outcome = kTimedOut; });
      sel.Wait();
      if (outcome == kEnded) return Fail(ctx.Err().value_or(ErrCanceled));
      if (outcome == kTimedOut) return Fail(errRelayManagerNotReady);
      if (rt_->loadServers) params->STUNServers = rt_->loadServers();
    }
    return adapter_->Establish([this](std::function<void()> fn) { tasks_->Spawn(std::move(fn)); },
                               *params);
  });
}

void peerRunner::startRecoveryStep(const sessionRestartStep& step) {
  if (step.ArmPermit) {
    gate_.arm(step.PermitNotBefore);
  } else {
    gate_.disarm();
  }
  // A step waits for the actuator, and for the state the last one left the agent in: judged
  // without it, the step may be for an attempt that has already connected.
  if (actuatorBusy_ || liveness_.Restarting) {
    pendingStep_ = step;
    return;
  }
  recoveryStepParams p{
      .Generation = session_.Generation,
      .RelayAcceptanceMinWait =
          step.PrimaryEstablishment ? Duration::zero() : rt_->RecoveryRelayAcceptanceMinWait,
      .Profile = step.Profile,
      .LocalUfrag = step.LocalUfrag,
      .LocalPassword = step.LocalPassword,
      .RemoteUfrag = step.RemoteUfrag,
      .RemotePassword = step.RemotePassword,
      .Remote = step.Remote.Candidates,
      .STUNServers = rt_->loadServers ? rt_->loadServers() : STUNPair{},
  };
  // What the agent reports until the step is done may predate the restart, which undoes it;
  // the state the adapter reads once the step is done counts instead (sessionEventRestarted).
  applyLiveness(livenessInput{livenessInputRestart, session_.Generation});
  runOperation(step.AttemptGeneration, 0,
               [this, p](const Context&) { return adapter_->ApplyRecoveryStep(p); });
}

void peerRunner::startPendingStep() {
  if (actuatorBusy_ || liveness_.Restarting || !pendingStep_) return;
  sessionRestartStep step = std::move(*pendingStep_);
  pendingStep_.reset();
  // Its attempt ended while it waited (the agent came back): carried out, it would restart a
  // connected agent with no attempt left to watch it.
  if (sessionStepCurrent(session_, step)) startRecoveryStep(step);
}

void peerRunner::runOperation(std::uint64_t attempt, std::uint64_t establishment,
                              std::function<Status(const Context&)> op) {
  actuatorBusy_ = true;
  tasks_->Spawn([this, attempt, establishment, op = std::move(op)](const Context& ctx) {
    Status s = op(ctx);
    actuatorResult r{attempt, establishment, std::nullopt};
    if (!s) r.Err = s.error();
    (void)actuatorDone_.Push(ctx, std::move(r));  // dropped once the runner is ending
  });
}

void peerRunner::applyActuatorResult(const actuatorResult& r) {
  actuatorBusy_ = false;
  if (r.Err) {
    if (r.EstablishmentGeneration != 0) {
      applySessionEvent(sessionEvent{.Kind = sessionEventEstablishFailed,
                                     .Generation = r.EstablishmentGeneration, .Err = r.Err});
    } else {
      emitPeerFailure(*r.Err);
    }
  }
  if (actuatorBusy_) return;
  startPendingLifecycle();
  if (actuatorBusy_) return;
  if (pendingStep_) {
    startPendingStep();  // now, or once the last step's state is in
  } else if (!r.Err || r.EstablishmentGeneration != 0) {
    applyPendingRecords();
  } else {
    applySession(sessionInput{.Kind = sessionInputAttemptFailed,
                              .AttemptGeneration = r.AttemptGeneration, .Now = now()});
  }
}

void peerRunner::applyPendingRecords() {
  if (actuatorBusy_ || session_.Phase != sessionPhaseEstablishing || !session_.PendingRecords) {
    return;
  }
  applySession(sessionInput{.Kind = sessionInputApplyPendingRecords, .Now = now()});
}

}  // namespace wd::keeper::internal
