// Construction, events, attempts and their commit, health and loss recovery, probes, hint
// re-emission, leases, release, snapshot and close.
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timer.h"
#include "relay/manager_internal.h"

namespace wd::relay {
namespace {

std::string FormatRFC3339(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ErrText(const std::optional<Error>& e) { return e ? e->Message() : "<nil>"; }

bool Monitorable(const sharedRelayTargetRuntime& rt) {
  return !rt.closed && rt.allocator &&
         (rt.state == GenState::Active || rt.state == GenState::Suspect);
}

}  // namespace

Error NewSharedRelayRecoveryExhaustedError(std::string serverAddr, WallTime notBefore,
                                           std::optional<Error> cause) {
  std::string msg = fmt::format("shared relay recovery exhausted for server {}, retry not before {}: {}",
                                serverAddr, FormatRFC3339(notBefore), ErrText(cause));
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::WithPayload(std::move(msg),
                            SharedRelayRecoveryExhaustedError{std::move(serverAddr), notBefore, cause},
                            std::move(causes));
}

Error cloneSharedRelayTerminalError(const Error& err) {
  if (const auto* g = As<SharedRelayRecoveryExhaustedError>(err))
    return NewSharedRelayRecoveryExhaustedError(g->ServerAddr, g->NotBefore, g->Cause);
  return err;
}

// ---- construction and small helpers ----

Result<std::unique_ptr<SharedRelayManager>> NewSharedRelayManager(
    const SharedRelayManagerConfig& config, SharedRelayManagerDeps deps) {
  auto coalesced = validateSharedRelayManagerConfig(&config);
  if (!coalesced) return Fail(coalesced.error());
  Clock& clock = deps.clock ? *deps.clock : SystemClock();
  auto impl = std::make_shared<SharedRelayManager::Impl>(clock, config.Profile);
  auto factory = config.LoggerFactory ? config.LoggerFactory : SilentLoggerFactory();
  impl->log = factory->NewLogger("shared-relay");
  if (!impl->log) impl->log = SilentLogger();
  impl->keys.active = config.Recovery.ActiveKey;
  impl->lineage = config.Recovery.NodeLineage;
  impl->store = config.Recovery.Store;
  impl->healthPollInterval = deps.healthPollInterval;
  if (deps.allocatorFactory) {
    impl->allocatorFactory = std::move(deps.allocatorFactory);
  } else {
    SharedRelayManager::Impl* raw = impl.get();
    impl->allocatorFactory = [raw](const sharedRelayTargetState& t, int ordinal) {
      return newTURNAllocator(t, ordinal, raw->profile, raw->clock, raw->log);
    };
  }
  for (auto& t : *coalesced) {
    impl->configs.push_back(std::make_unique<sharedRelayTargetState>(std::move(t)));
    auto rt = std::make_shared<sharedRelayTargetRuntime>(impl->configs.back().get());
    impl->targets.push_back(rt);
    impl->byKey.emplace(rt->config->key, rt);
  }
  return std::make_unique<SharedRelayManager>(std::move(impl));
}

SharedRelayManager::~SharedRelayManager() { impl_->abandon(); }

std::vector<std::string> SharedRelayManager::TargetKeys() const {
  std::vector<std::string> keys;
  for (const auto& rt : impl_->targets) keys.push_back(rt->config->key);
  return keys;
}

std::string SharedRelayManager::TargetURL(std::string_view key) const {
  auto rt = impl_->find(key);
  return rt ? rt->config->url.String() : std::string();
}

const SharedRelayProfile& SharedRelayManager::Profile() const { return impl_->profile; }

Result<std::shared_ptr<ice::PacketConn>> SharedRelayManager::LeaseLane(const Context& ctx,
                                                                       std::string_view key) {
  auto lease = impl_->acquireLease(ctx, key);
  if (!lease) return Fail(lease.error());
  return lease->lane;
}

ice::SharedRelayRemoteLimits SharedRelayManager::RemoteLimits() const {
  return {impl_->profile.MaxRemoteCandidates, impl_->profile.MaxRemotePeerReflexiveCandidates};
}

ice::TargetResultKind SharedRelayManager::ClassifyLeaseError(const Context& ctx, const Error& err,
                                                             bool agentClosed) const {
  return static_cast<ice::TargetResultKind>(classifySharedRelayLeaseError(ctx, err, agentClosed));
}

ice::TargetResultKind SharedRelayManager::ClassifyPublicationError(
    const Context& ctx, const Error& err, bool agentClosed, const Error& agentErrClosed) const {
  return static_cast<ice::TargetResultKind>(
      classifySharedRelayPublicationError(ctx, err, agentClosed, agentErrClosed));
}

Status SharedRelayManager::OnTargetEvent(
    std::function<void(const SharedRelayTargetEvent&)> consumer) {
  return impl_->onTargetEvent(std::move(consumer));
}
Status SharedRelayManager::Prepare(const Context& ctx) { return impl_->prepare(ctx); }
Status SharedRelayManager::ProbeTarget(const Context& ctx, std::string_view key) {
  return impl_->probeTarget(ctx, key);
}
Status SharedRelayManager::ReleaseTarget(std::string_view key) { return impl_->releaseTarget(key); }
Result<SharedRelayTargetSnapshot> SharedRelayManager::TargetSnapshot(std::string_view key) const {
  return impl_->targetSnapshot(key);
}
Status SharedRelayManager::Close() { return impl_->close(); }
Result<SharedRelayLease> SharedRelayManager::AcquireLease(const Context& ctx,
                                                          std::string_view key) {
  return impl_->acquireLease(ctx, key);
}

bool SharedRelayManager::Impl::isClosed() const {
  std::lock_guard lock(mu);
  return closed;
}

std::pair<Context, CancelFunc> SharedRelayManager::Impl::untilWall(const Context& parent,
                                                                   WallTime t) const {
  return WithTimeout(parent, std::chrono::duration_cast<Duration>(t - now()));
}

void SharedRelayManager::Impl::track(std::function<void()> fn) {
  recoveryWG.Spawn([fn = std::move(fn)] { fn(); });
}

std::shared_ptr<sharedRelayTargetRuntime> SharedRelayManager::Impl::find(
    std::string_view key) const {
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

std::string SharedRelayManager::Impl::serverAddr(const sharedRelayTargetRuntime& rt) const {
  const URI& u = rt.config->url;
  if (u.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", u.host, u.port);
  return fmt::format("{}:{}", u.host, u.port);
}

Duration SharedRelayManager::Impl::suspectBudget() const {
  if (profile.SuspectEscalationBudget > Duration::zero()) return profile.SuspectEscalationBudget;
  const Duration r = profile.AllocationRefreshInterval > Duration::zero()
                         ? profile.AllocationRefreshInterval
                         : profile.RecoveryDeadline;
  return profile.RecoveryDeadline + r + std::chrono::seconds(1);
}

// ---- events ----

bool SharedRelayManager::Impl::adoptableLocked(const sharedRelayTargetRuntime& rt) const {
  return rt.state == GenState::Active && !rt.lastHint.empty() && now() <= rt.hintExpiry;
}

void SharedRelayManager::Impl::emitTargetEventLocked(sharedRelayTargetRuntime& rt) {
  std::shared_ptr<sharedRelayEventNotifier> n;
  {
    std::lock_guard lock(eventsMu);
    n = events;
  }
  if (!n) return;
  sharedRelayEventTuple t{rt.state, adoptableLocked(rt), rt.generation, rt.relayedAddr,
                          rt.revision};
  if (rt.eventSeeded && t == rt.lastEvent) return;
  SharedRelayTargetEvent ev;
  ev.TargetKey = rt.config->key;
  ev.Initial = !rt.eventSeeded;
  ev.Previous = rt.eventSeeded ? rt.lastEvent.state : t.state;
  rt.lastEvent = t;
  rt.eventSeeded = true;
  ev.TransitionSeq = ++rt.transitionSeq;
  ev.State = t.state;
  ev.Adoptable = t.adoptable;
  ev.Generation = t.generation;
  ev.RelayedAddr = t.relayedAddr;
  ev.Revision = t.revision;
  n->enqueue(std::move(ev));
}

Status SharedRelayManager::Impl::onTargetEvent(
    std::function<void(const SharedRelayTargetEvent&)> consumer) {
  if (!consumer) return Fail(ErrSharedRelayEventConsumerRequired);
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(ErrSharedRelayManagerClosed);
    if (prepared) return Fail(ErrSharedRelayEventRegistrationAfterPrepare);
    std::lock_guard elock(eventsMu);
    if (events) return Fail(ErrSharedRelayEventConsumerRegistered);
    events = std::make_shared<sharedRelayEventNotifier>(std::move(consumer));
  }
  for (const auto& rt : targets) {
    std::lock_guard lock(rt->mu);
    emitTargetEventLocked(*rt);
  }
  return Ok();
}

// ---- establishment attempts ----

Status SharedRelayManager::Impl::prepare(const Context& ctx) {
  {
    std::lock_guard lock(mu);
    if (closed) return Fail(ErrSharedRelayManagerClosed);
    prepared = true;
  }
  startMonitor();
  std::vector<Status> results(targets.size());
  {
    TaskGroup group;
    for (std::size_t i = 0; i < targets.size(); ++i)
      group.Spawn([&, i] { results[i] = prepareTarget(ctx, targets[i]); });
    (void)group.Wait();  // the tasks return nothing; their results are in `results`
  }
  for (const Status& s : results)
    if (!s && Is(s.error(), ErrSharedRelayManagerClosed)) return Fail(ErrSharedRelayManagerClosed);
  for (const Status& s : results)
    if (!s) return s;
  return Ok();
}

Status SharedRelayManager::Impl::prepareTarget(
    const Context& ctx, const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  std::shared_ptr<sharedRelayAttempt> a;
  bool opened = false;
  {
    std::lock_guard lock(rt->mu);
    if (rt->closed) return Fail(ErrSharedRelayManagerClosed);
    if (rt->fencePendingEpoch != 0 || rt->state == GenState::Active) return Ok();
    if (rt->inflight) {
      a = rt->inflight;
    } else if (rt->state == GenState::None ||
               (rt->state == GenState::Suspect && !rt->allocator)) {
      a = std::make_shared<sharedRelayAttempt>();
      a->epoch = rt->fenceEpoch;
      rt->recoveryStartedAt = now();
      rt->recoveryDeadline = rt->recoveryStartedAt + profile.RecoveryDeadline;
      rt->inflight = a;
      opened = true;
    } else {
      return Ok();
    }
  }
  if (opened) {
    track([this, rt, a] {
      establishOutcome o = establishGeneration(background(), a->epoch, rt);
      commitEstablishment(rt, a, std::move(o), false);
    });
  }
  if (Status s = a->done.Wait(ctx); !s) return s;
  if (a->outcome.err && Is(*a->outcome.err, ErrSharedRelayManagerClosed))
    return Fail(*a->outcome.err);
  return Ok();
}

Status SharedRelayManager::Impl::joinAttempt(const Context& ctx,
                                             const std::shared_ptr<sharedRelayAttempt>& a) {
  if (!a) return Ok();
  if (Status s = a->done.Wait(ctx); !s) return s;
  if (a->outcome.err) return Fail(cloneSharedRelayTerminalError(*a->outcome.err));
  return Ok();
}

Error SharedRelayManager::Impl::giveUpTerminalError(const sharedRelayTargetRuntime& rt,
                                                    const Error& cause, bool firstActivation) {
  if (firstActivation && Is(cause, ErrSharedRelayBindUnavailable)) return cause;
  return NewSharedRelayRecoveryExhaustedError(serverAddr(rt), now() + kGiveUpRetryGate, cause);
}

void SharedRelayManager::Impl::commitEstablishment(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    const std::shared_ptr<sharedRelayAttempt>& a, establishOutcome o, bool recovery) {
  std::unique_lock lock(rt->mu);
  if (recovery) ++rt->recovery;
  const bool managerClosed = isClosed();
  if (rt->closed || managerClosed || a->epoch != rt->fenceEpoch) {
    if (rt->inflight == a) rt->inflight.reset();
    Error err = ErrSharedRelayManagerClosed;
    if (!rt->closed && !managerClosed) {
      err = Error::Wrap(fmt::format("{}: the generation was fenced during the establishment attempt",
                                    ErrSharedRelayGenerationMismatch.Message()),
                        ErrSharedRelayGenerationMismatch);
      if (rt->causeEpoch <= a->epoch) {
        rt->lastErr = err;
        rt->causeEpoch = a->epoch;
      }
    }
    const bool teardown = o.allocator || o.relayConn;
    if (teardown) {
      if (rt->laneTeardowns++ == 0) rt->laneTeardown = std::make_shared<Signal>();
    }
    a->outcome = establishOutcome{};
    a->outcome.err = err;
    a->done.Close();
    rt->changed.NotifyAll();
    lock.unlock();
    if (teardown) {
      teardownSharedRelayLane(o.allocator, o.relayConn);
      settleLaneTeardown(*rt);
    }
    return;
  }
  if (rt->inflight == a) rt->inflight.reset();
  rt->recoveryStartedAt = WallTime{};
  rt->recoveryDeadline = WallTime{};
  applyEstablishmentLocked(rt, o, recovery);
  a->outcome = o;
  a->outcome.allocator.reset();
  a->outcome.relayConn.reset();
  a->done.Close();
  rt->changed.NotifyAll();
}

void SharedRelayManager::Impl::applyEstablishmentLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, establishOutcome& o, bool resetLeases) {
  if (!o.err) {
    const std::optional<AddrPort> previous = rt->publicationApplied ? rt->relayedAddr : o.baseline;
    if (previous != o.relayedAddr) ++rt->revision;
    rt->publicationApplied = true;
    rt->retryAfter = WallTime{};
    rt->reestablishGateUntil = WallTime{};
    rt->state = GenState::Active;
    rt->conservativePublished = false;
    rt->generation = o.generation;
    rt->bindOrdinal = o.ordinal;
    rt->allocator = o.allocator;
    rt->relayConn = o.relayConn;
    rt->relayedAddr = o.relayedAddr;
    rt->lastErr.reset();
    rt->causeEpoch = rt->fenceEpoch;
    rt->lastHint = o.hintBytes;
    rt->hintExpiry = o.hintExpiry;
    if (resetLeases) rt->leases.clear();
    startRelayReaderLocked(rt);
    scheduleReEmitLocked(rt);
  } else if (o.terminalState == GenState::Suspect) {
    rt->state = GenState::Suspect;
    rt->allocator.reset();
    rt->relayConn.reset();
    rt->generation = o.generation;
    rt->lastErr = o.err;
    rt->causeEpoch = rt->fenceEpoch;
    if (!rt->publicationApplied) {
      if (o.hadPublished) rt->conservativePublished = true;
      if (!rt->relayedAddr) rt->relayedAddr = o.relayedAddr;
    }
  } else {
    applyTerminalEstablishmentLocked(*rt, o);
  }
  emitTargetEventLocked(*rt);
}

void SharedRelayManager::Impl::applyTerminalEstablishmentLocked(sharedRelayTargetRuntime& rt,
                                                                const establishOutcome& o) {
  const bool grows =
      rt.relayedAddr.has_value() ||
      (!rt.publicationApplied && (o.hadPublished || rt.conservativePublished || o.provenanceUnknown));
  if (grows) ++rt.revision;
  rt.publicationApplied = true;
  rt.conservativePublished = false;
  rt.state = o.terminalState;
  rt.generation = o.generation;
  rt.relayedAddr.reset();
  rt.lastErr = o.err;
  rt.causeEpoch = rt.fenceEpoch;
  if (o.err) {
    if (const auto* g = As<SharedRelayRecoveryExhaustedError>(*o.err)) {
      rt.retryAfter = g->NotBefore;
      rt.reestablishGateUntil = g->NotBefore;
    }
  }
}

// ---- health, loss recovery and probes ----

void SharedRelayManager::Impl::startMonitor() {
  std::lock_guard lock(mu);
  if (closed || monitorStarted) return;
  monitorStarted = true;
  monitor.Spawn([this](const Context& ctx) {
    Ticker ticker(clock, healthPollInterval);
    for (;;) {
      if (!ticker.Wait(ctx)) return;
      for (const auto& rt : targets) pollTargetHealth(rt);
    }
  });
}

void SharedRelayManager::Impl::pollTargetHealth(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  std::shared_ptr<sharedRelayAllocator> allocator;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(rt->mu);
    if (!Monitorable(*rt)) return;
    allocator = rt->allocator;
    generation = rt->generation;
  }
  evaluateTargetHealth(rt, allocator, generation);
}

void SharedRelayManager::Impl::evaluateTargetHealth(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    const std::shared_ptr<sharedRelayAllocator>& allocator, std::uint64_t generation) {
  const std::optional<turn::AllocationHealth> snap = allocator->AllocationHealth();
  std::unique_lock lock(rt->mu);
  if (rt->closed || rt->allocator != allocator || rt->generation != generation) return;
  const WallTime t = now();
  if (snap) {
    rt->permissions = snap->permissionCount;
    rt->permRefreshFailing = snap->permissionRefreshFailing;
    rt->lastPermRefreshErr = snap->lastPermissionRefreshErr;
    rt->lastRefreshErr = snap->lastRefreshErr;
  }
  if (snap && snap->confirmedLost) {
    log->Tracef("operation=relay-health target={} generation={} state=lost cause=confirmed",
                rt->config->key, rt->generation);
    rt->pendingRecoveryAnchor = t;
    if (!rt->leases.empty()) {
      rt->recoveryStartedAt = t;
      rt->recoveryDeadline = t + profile.RecoveryDeadline;
    }
    const fenceResult f = fenceLostGenerationWithCauseLocked(lock, rt, std::nullopt);
    if (f.hadLeases) {
      spawnLossRecoveryForEpoch(rt, f.epoch);
    } else {
      std::lock_guard relock(rt->mu);
      if (rt->fenceEpoch == f.epoch) rt->pendingRecoveryAnchor = WallTime{};
    }
    return;
  }
  if (snap && !snap->refreshFailing) {
    if (rt->state == GenState::Suspect) {
      log->Tracef("operation=relay-health target={} generation={} state=active elapsed={}",
                  rt->config->key, rt->generation,
                  FormatDuration(std::chrono::duration_cast<Duration>(t - rt->undecidedSince)));
    }
    rt->undecidedSince = WallTime{};
    if (rt->state == GenState::Suspect) {
      rt->state = GenState::Active;
      scheduleReEmitLocked(rt);
    }
    emitTargetEventLocked(*rt);
    return;
  }
  if (rt->state == GenState::Active) rt->state = GenState::Suspect;
  if (rt->undecidedSince == WallTime{}) {
    rt->undecidedSince = t;
    log->Tracef(
        "operation=relay-health target={} generation={} state=suspect elapsed=0s budget={} "
        "refresh_error_type={}",
        rt->config->key, rt->generation, FormatDuration(suspectBudget()),
        rt->lastRefreshErr ? "wd::Error" : "<nil>");
  }
  const Duration elapsed = std::chrono::duration_cast<Duration>(t - rt->undecidedSince);
  if (elapsed < suspectBudget()) {
    emitTargetEventLocked(*rt);
    return;
  }
  log->Tracef("operation=relay-health target={} generation={} state=lost cause=suspect-timeout "
              "elapsed={} budget={}",
              rt->config->key, rt->generation, FormatDuration(elapsed),
              FormatDuration(suspectBudget()));
  escalateUndecidedGenerationLocked(lock, rt, snap);
}

void SharedRelayManager::Impl::escalateUndecidedGenerationLocked(
    std::unique_lock<std::mutex>& lock, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    const std::optional<turn::AllocationHealth>& snap) {
  std::optional<Error> cause = snap ? snap->lastRefreshErr : errSharedRelayHealthUnavailable;
  Error err = ErrSharedRelaySuspectEscalated;
  if (cause)
    err = Error::Wrap(fmt::format("{}: {}", ErrSharedRelaySuspectEscalated.Message(),
                                  cause->Message()),
                      ErrSharedRelaySuspectEscalated, *cause);
  rt->retryAfter = now() + kGiveUpRetryGate;
  rt->reestablishGateUntil = rt->retryAfter;
  (void)fenceLostGenerationWithCauseLocked(lock, rt, err);  // no recovery here: it waits for demand
}

SharedRelayManager::Impl::fenceResult SharedRelayManager::Impl::fenceLostGenerationWithCauseLocked(
    std::unique_lock<std::mutex>& lock, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    std::optional<Error> cause) {
  ++rt->fenceEpoch;
  if (cause) {
    rt->lastErr = cause;
    rt->causeEpoch = rt->fenceEpoch;
  }
  rt->undecidedSince = WallTime{};
  rt->state = GenState::Lost;
  auto allocator = std::move(rt->allocator);
  auto conn = std::move(rt->relayConn);
  rt->allocator.reset();
  rt->relayConn.reset();
  rt->permissions = 0;
  rt->permRefreshFailing = false;
  rt->lastPermRefreshErr.reset();
  rt->lastRefreshErr.reset();
  stopReEmitLocked(*rt);
  fenceResult r;
  r.hadLeases = !rt->leases.empty();
  rt->leases.clear();
  emitTargetEventLocked(*rt);
  std::vector<std::shared_ptr<sharedRelayLane>> lanes;
  for (auto& [id, lane] : rt->lanes) lanes.push_back(lane);
  rt->lanes.clear();
  auto readerDone = std::move(rt->readerDone);
  rt->readerDone.reset();
  if (rt->laneTeardowns++ == 0) rt->laneTeardown = std::make_shared<Signal>();
  r.epoch = rt->fenceEpoch;
  lock.unlock();
  spawnLaneTeardown(rt, std::move(conn), std::move(allocator), std::move(lanes),
                    std::move(readerDone));
  return r;
}

void SharedRelayManager::Impl::spawnLaneTeardown(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, std::shared_ptr<sharedRelayConn> conn,
    std::shared_ptr<sharedRelayAllocator> allocator,
    std::vector<std::shared_ptr<sharedRelayLane>> lanes, std::shared_ptr<Signal> readerDone) {
  track([this, rt, conn, allocator, lanes, readerDone] {
    teardownSharedRelayLane(allocator, conn);
    for (const auto& lane : lanes) (void)lane->Close();  // a lane's Close never fails
    if (readerDone) readerDone->Wait();
    settleLaneTeardown(*rt);
  });
}

void SharedRelayManager::Impl::settleLaneTeardown(sharedRelayTargetRuntime& rt) {
  std::lock_guard lock(rt.mu);
  if (--rt.laneTeardowns == 0 && rt.laneTeardown) {
    rt.laneTeardown->Close();
    rt.laneTeardown.reset();
  }
  rt.changed.NotifyAll();
}

Status SharedRelayManager::Impl::recoverEstablishedTarget(
    const Context& ctx, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    std::optional<std::uint64_t> stamp) {
  std::shared_ptr<sharedRelayAttempt> a;
  sharedRelayReplacementPlan plan;
  bool opened = false;
  {
    std::lock_guard lock(rt->mu);
    if (rt->closed) return Fail(ErrSharedRelayManagerClosed);
    if (rt->fencePendingEpoch != 0 || (stamp && *stamp != rt->fenceEpoch) ||
        rt->state == GenState::Active)
      return Ok();
    if ((rt->state == GenState::Lost || rt->state == GenState::Replacing) && !rt->allocator) {
      if (rt->inflight) {
        a = rt->inflight;
      } else {
        a = std::make_shared<sharedRelayAttempt>();
        a->epoch = rt->fenceEpoch;
        rt->state = GenState::Replacing;
        WallTime anchor = now();
        if (rt->pendingRecoveryAnchor != WallTime{}) {
          anchor = rt->pendingRecoveryAnchor;
          rt->pendingRecoveryAnchor = WallTime{};
        }
        rt->recoveryStartedAt = anchor;
        rt->recoveryDeadline = anchor + profile.RecoveryDeadline;
        rt->inflight = a;
        emitTargetEventLocked(*rt);
        plan.previousGeneration = rt->generation;
        plan.attemptGeneration = rt->generation + 1;
        plan.startOrdinal = rt->bindOrdinal;
        plan.fenceFirst = true;
        plan.rotate = true;
        plan.hadPublished = rt->relayedAddr ? true : rt->conservativePublished;
        plan.baseline = rt->relayedAddr;
        plan.anchor = anchor;
        plan.barrier = rt->laneTeardown;
        opened = true;
      }
    } else {
      if (rt->lastErr) return Fail(cloneSharedRelayTerminalError(*rt->lastErr));
      return Ok();
    }
  }
  if (opened) track([this, rt, a, plan] { runRecovery(rt, a, plan); });
  return joinAttempt(ctx, a);
}

void SharedRelayManager::Impl::runRecovery(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                           const std::shared_ptr<sharedRelayAttempt>& a,
                                           sharedRelayReplacementPlan plan) {
  auto [ctx, cancel] = untilWall(background(), plan.anchor + profile.RecoveryDeadline);
  establishOutcome o;
  bool ready = true;
  if (plan.barrier) {
    if (Status s = plan.barrier->Wait(ctx); !s) {
      ready = false;
      Error why = Error::Wrap(
          fmt::format("the dead lane's teardown outlived the recovery deadline: {}", s.error()),
          s.error());
      o.err = giveUpTerminalError(*rt, why, false);
      o.terminalState = GenState::Lost;
      o.generation = plan.attemptGeneration;
      o.hadPublished = plan.hadPublished;
    }
  }
  if (ready) o = replacementLoop(ctx, a->epoch, rt, plan);
  cancel();
  commitEstablishment(rt, a, std::move(o), true);
}

void SharedRelayManager::Impl::spawnLossRecoveryForEpoch(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, std::uint64_t epoch) {
  if (isClosed()) return;
  track([this, rt, epoch] {
    (void)recoverEstablishedTarget(background(), rt, epoch);  // the outcome shows in the target
  });
}

Status SharedRelayManager::Impl::probeTarget(const Context& ctx, std::string_view key) {
  if (isClosed()) return Fail(ErrSharedRelayManagerClosed);
  auto rt = find(key);
  if (!rt) return Fail(ErrSharedRelayTargetUnknown);
  std::shared_ptr<sharedRelayProbe> p;
  std::shared_ptr<sharedRelayAllocator> allocator;
  std::uint64_t generation = 0;
  bool start = false;
  {
    std::lock_guard lock(rt->mu);
    if (rt->probe) {
      p = rt->probe;
    } else if (Monitorable(*rt)) {
      p = std::make_shared<sharedRelayProbe>();
      rt->probe = p;
      allocator = rt->allocator;
      generation = rt->generation;
      start = true;
    } else {
      return Fail(rt->closed ? ErrSharedRelayManagerClosed : ErrSharedRelayProbeUnavailable);
    }
  }
  auto settle = [rt](const std::shared_ptr<sharedRelayProbe>& probe, Status result) {
    std::lock_guard lock(rt->mu);
    if (rt->probe == probe) rt->probe.reset();
    probe->err = std::move(result);
    probe->done.Close();
  };
  if (start) {
    bool closedNow;
    {
      std::lock_guard lock(mu);
      closedNow = closed;
      if (!closedNow) {
        track([this, rt, p, allocator, generation, settle] {
          Status r = allocator->ProbeAllocation();
          evaluateTargetHealth(rt, allocator, generation);
          settle(p, std::move(r));
        });
      }
    }
    if (closedNow) settle(p, Fail(ErrSharedRelayManagerClosed));
  }
  if (Status s = p->done.Wait(ctx); !s) return s;
  return p->err;
}

// ---- hint re-emission ----

void SharedRelayManager::Impl::scheduleReEmitLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  Duration delay = std::chrono::duration_cast<Duration>(rt->hintExpiry - now()) -
                   (2 * profile.DurableAckTimeout + std::chrono::seconds(2));
  if (delay < std::chrono::seconds(1)) delay = std::chrono::seconds(1);
  scheduleReEmitAfterLocked(rt, delay);
}

void SharedRelayManager::Impl::scheduleReEmitAfterLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, Duration delay) {
  stopReEmitLocked(*rt);
  rt->reEmitDelay = delay;
  const std::uint64_t arming = ++rt->reEmitArming;
  std::weak_ptr<sharedRelayTargetRuntime> weak = rt;
  rt->reEmit = clock.Schedule(clock.Now() + delay, [this, weak, arming] {
    auto target = weak.lock();
    if (!target) return;
    reEmitTasks.Spawn([this, target, arming] {
      {
        std::lock_guard lock(target->mu);
        if (target->reEmitArming != arming) return;  // replaced or stopped meanwhile
        target->reEmit.reset();
      }
      reEmitTarget(target);
    });
  });
}

void SharedRelayManager::Impl::stopReEmitLocked(sharedRelayTargetRuntime& rt) {
  ++rt.reEmitArming;
  if (rt.reEmit) (void)clock.Cancel(*rt.reEmit);  // a call under way finds its arming stale
  rt.reEmit.reset();
}

void SharedRelayManager::Impl::reEmitTarget(const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  std::uint64_t epoch = 0, generation = 0;
  std::uint8_t ordinal = 0;
  std::optional<AddrPort> relayed;
  std::shared_ptr<sharedRelayAllocator> allocator;
  {
    std::lock_guard lock(rt->mu);
    if (rt->closed || rt->state != GenState::Active || !rt->allocator || !rt->relayedAddr) return;
    epoch = rt->fenceEpoch;
    generation = rt->generation;
    ordinal = rt->bindOrdinal;
    relayed = rt->relayedAddr;
    allocator = rt->allocator;
  }
  const auto snap = allocator->AllocationHealth();
  if (!snap) {
    std::lock_guard lock(rt->mu);
    if (!rt->closed && rt->state == GenState::Active)
      scheduleReEmitAfterLocked(rt, profile.DurableAckTimeout);
    return;
  }
  if (snap->confirmedLost) return;  // the monitor fences it
  auto gate = [rt, generation] {
    std::lock_guard lock(rt->mu);
    return !rt->closed && rt->state == GenState::Active && rt->generation == generation;
  };
  const AddrPort bind = rt->config->binds[ordinal];
  auto r = persistHint(background(), epoch, *rt, generation, ordinal, gate, bind, *relayed);
  if (!r && !Is(r.error(), errSharedRelayReEmitSuperseded)) {
    bool retry;
    {
      std::lock_guard lock(rt->mu);
      retry = now() + profile.DurableAckTimeout <= rt->hintExpiry;
    }
    if (retry) r = persistHint(background(), epoch, *rt, generation, ordinal, gate, bind, *relayed);
  }
  if (!r && Is(r.error(), errSharedRelayReEmitSuperseded)) return;

  std::lock_guard lock(rt->mu);
  emitTargetEventLocked(*rt);
  if (!rt->closed && rt->generation == generation &&
      (rt->state == GenState::Active || rt->state == GenState::Suspect)) {
    if (!r) {
      rt->lastErr = r.error();
      rt->causeEpoch = rt->fenceEpoch;
      if (!rt->reEmitWarn) {
        rt->reEmitWarn = true;
        log->Warnf("re-emitting the recovery hint for target {} failed: {}", rt->config->key,
                   r.error());
      }
      scheduleReEmitAfterLocked(rt, profile.DurableAckTimeout);
    } else {
      rt->lastErr.reset();
      rt->causeEpoch = rt->fenceEpoch;
      rt->lastHint = std::move(r->bytes);
      rt->hintExpiry = r->expiry;
      rt->reEmitWarn = false;
      if (rt->state == GenState::Active) scheduleReEmitLocked(rt);
    }
  }
  // At the end of the locked section: the new hint may have made the target adoptable again.
  emitTargetEventLocked(*rt);
}

// ---- leases ----

Result<SharedRelayLease> SharedRelayManager::Impl::acquireLease(const Context& ctx,
                                                                std::string_view key) {
  if (isClosed()) return Fail(ErrSharedRelayManagerClosed);
  if (auto e = ctx.Err()) return Fail(*e);
  auto rt = find(key);
  if (!rt) return Fail(ErrSharedRelayTargetUnknown);
  pollTargetHealth(rt);

  std::shared_ptr<sharedRelayAttempt> wait;
  bool recoveryDue = false;
  auto tryOnce = [&]() -> Result<SharedRelayLease> {
    std::lock_guard lock(rt->mu);
    wait.reset();
    recoveryDue = false;
    if (rt->closed) return Fail(ErrSharedRelayManagerClosed);
    if (rt->state == GenState::Active && rt->relayConn && rt->relayedAddr) {
      const std::uint64_t id = ++rt->nextLease;
      rt->leases.insert(id);
      auto lane = std::make_shared<sharedRelayLane>(rt, id, rt->relayConn, *rt->relayedAddr,
                                                    static_cast<std::size_t>(profile.InboundQueuePackets));
      rt->lanes[id] = lane;
      return SharedRelayLease{id, rt->generation, lane};
    }
    const std::string st = SharedRelayGenerationStateString(rt->state);
    Error err = rt->lastErr
                    ? Error::Wrap(fmt::format("{}: generation state {}: {}",
                                              ErrSharedRelayLeaseUnavailable.Message(), st,
                                              rt->lastErr->Message()),
                                  ErrSharedRelayLeaseUnavailable,
                                  cloneSharedRelayTerminalError(*rt->lastErr))
                    : Error::Wrap(fmt::format("{}: generation state {}",
                                              ErrSharedRelayLeaseUnavailable.Message(), st),
                                  ErrSharedRelayLeaseUnavailable);
    if (rt->inflight) {
      wait = rt->inflight;
    } else {
      recoveryDue = (rt->state == GenState::Lost || rt->state == GenState::Replacing) &&
                    !rt->allocator && now() >= rt->reestablishGateUntil;
    }
    return Fail(err);
  };

  auto first = tryOnce();
  if (first) return first;
  if (!wait && !recoveryDue) return first;
  Status s = wait ? joinAttempt(ctx, wait) : recoverEstablishedTarget(ctx, rt, std::nullopt);
  if (!s && Is(s.error(), ErrSharedRelayManagerClosed)) return Fail(ErrSharedRelayManagerClosed);
  if (auto e = ctx.Err()) return Fail(*e);
  return tryOnce();
}

// ---- release, snapshot, close ----

Status SharedRelayManager::Impl::releaseTarget(std::string_view key) {
  if (isClosed()) return Fail(ErrSharedRelayManagerClosed);
  auto rt = find(key);
  if (!rt) return Fail(ErrSharedRelayTargetUnknown);
  std::unique_lock lock(rt->mu);
  (void)rt->changed.Wait(lock, background(), [&] { return !rt->inflight; });  // never cancelled
  if (rt->closed) return Fail(ErrSharedRelayManagerClosed);
  if (rt->state == GenState::None) return Ok();
  rt->reestablishGateUntil = WallTime{};
  if ((rt->state == GenState::Lost || rt->state == GenState::Replacing) &&
      rt->unfencedLoss == 0 && rt->generation < rt->durableFrontier) {
    ++rt->fenceEpoch;
    rt->pendingRecoveryAnchor = WallTime{};
    rt->recoveryStartedAt = WallTime{};
    rt->recoveryDeadline = WallTime{};
    return Ok();
  }
  const std::uint64_t g = rt->generation;
  rt->fencePendingEpoch = rt->fenceEpoch + 1;
  const WallTime deadline = now() + profile.RecoveryDeadline;
  rt->unfencedLoss = g;
  const fenceResult f = fenceLostGenerationWithCauseLocked(lock, rt, std::nullopt);
  return persistInvalidationFence(rt, f.epoch, g, deadline);
}

Result<SharedRelayTargetSnapshot> SharedRelayManager::Impl::targetSnapshot(
    std::string_view key) const {
  if (isClosed()) return Fail(ErrSharedRelayManagerClosed);
  auto rt = find(key);
  if (!rt) return Fail(ErrSharedRelayTargetUnknown);
  std::lock_guard lock(rt->mu);
  SharedRelayTargetSnapshot s;
  s.TargetKey = rt->config->key;
  s.TransitionSeq = rt->transitionSeq;
  s.State = rt->state;
  s.Adoptable = adoptableLocked(*rt);
  s.Generation = rt->generation;
  s.RelayedAddr = rt->relayedAddr;
  s.Revision = rt->revision;
  s.Leases = static_cast<int>(rt->leases.size());
  s.Permissions = rt->permissions;
  s.LastRefreshError = rt->lastRefreshErr;
  s.PermissionRefreshFailing = rt->permRefreshFailing;
  s.LastPermissionRefreshError = rt->lastPermRefreshErr;
  s.DemuxDropsUnroutable = rt->demuxDropsUnroutable.load();
  s.DemuxDropsQueueFull = rt->demuxDropsQueueFull.load();
  s.DemuxDropsOversize = rt->demuxDropsOversize.load();
  s.RecoveryCycles = rt->recovery;
  s.RecoveryStartedAt = rt->recoveryStartedAt;
  s.RecoveryDeadline = rt->recoveryDeadline;
  s.RetryAfter = rt->retryAfter;
  if (rt->lastErr) s.LastError = cloneSharedRelayTerminalError(*rt->lastErr);
  return s;
}

Status SharedRelayManager::Impl::close() {
  {
    std::unique_lock lock(mu);
    if (closing) {
      lock.unlock();
      closeDone.Wait();
      lock.lock();
      return closeErr;
    }
    closing = true;
    closed = true;
  }
  monitor.Cancel();
  (void)monitor.Wait();  // the monitor returns nothing that could fail
  std::vector<Error> failures;
  for (const auto& rt : targets) {
    if (Status s = closeTarget(rt); !s)
      failures.push_back(Error::Wrap(fmt::format("target {}: {}", rt->config->key, s.error()),
                                     s.error()));
  }
  (void)recoveryWG.Wait();  // tracked tasks return nothing that could fail
  {
    std::lock_guard lock(eventsMu);
    if (events) events->close();
  }
  Status result = failures.empty() ? Ok() : Fail(Error::Join(std::move(failures)));
  {
    std::lock_guard lock(mu);
    closeErr = result;
  }
  closeDone.Close();
  return result;
}

Status SharedRelayManager::Impl::closeTarget(const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  std::unique_lock lock(rt->mu);
  (void)rt->changed.Wait(lock, background(),  // never cancelled
                         [&] { return !rt->inflight && rt->laneTeardowns == 0; });
  if (rt->closed) return Ok();
  rt->closed = true;
  ++rt->fenceEpoch;
  const bool adoptable = adoptableLocked(*rt) && rt->unfencedLoss == 0 &&
                         rt->durableFrontier == rt->generation;
  auto allocator = std::move(rt->allocator);
  auto conn = std::move(rt->relayConn);
  rt->allocator.reset();
  rt->relayConn.reset();
  stopReEmitLocked(*rt);
  rt->state = GenState::Closed;
  emitTargetEventLocked(*rt);
  std::vector<std::shared_ptr<sharedRelayLane>> lanes;
  for (auto& [id, lane] : rt->lanes) lanes.push_back(lane);
  rt->lanes.clear();
  auto readerDone = std::move(rt->readerDone);
  rt->readerDone.reset();
  lock.unlock();

  if (adoptable) {
    detachSharedRelayLane(allocator, conn);
  } else {
    teardownSharedRelayLane(allocator, conn);
  }
  for (const auto& lane : lanes) (void)lane->Close();  // a lane's Close never fails
  if (readerDone) readerDone->Wait();
  if (adoptable) return Ok();
  return persistClosingFence(*rt);
}

void SharedRelayManager::Impl::abandon() {
  bool wasClosing;
  {
    std::lock_guard lock(mu);
    wasClosing = closing;
    closed = true;
  }
  monitor.Cancel();
  (void)monitor.Wait();  // returns nothing that could fail
  if (!wasClosing) {
    // As a crash leaves things: sockets closed, allocations and records left as they are.
    for (const auto& rt : targets) {
      std::shared_ptr<sharedRelayAllocator> allocator;
      std::vector<std::shared_ptr<sharedRelayLane>> lanes;
      {
        std::lock_guard lock(rt->mu);
        rt->closed = true;
        ++rt->fenceEpoch;
        allocator = std::move(rt->allocator);
        rt->allocator.reset();
        rt->relayConn.reset();
        stopReEmitLocked(*rt);
        for (auto& [id, lane] : rt->lanes) lanes.push_back(lane);
        rt->lanes.clear();
      }
      if (allocator) allocator->Close();
      for (const auto& lane : lanes) (void)lane->Close();  // never fails
    }
  }
  (void)recoveryWG.Wait();  // returns nothing that could fail
}

SharedRelayManager::Impl::~Impl() {
  for (const auto& rt : targets) {
    std::optional<Clock::TimerId> id;
    {
      std::lock_guard lock(rt->mu);
      ++rt->reEmitArming;
      id = rt->reEmit;
      rt->reEmit.reset();
    }
    if (id) (void)clock.CancelAndWait(*id);  // a call under way spawns into reEmitTasks
  }
  (void)reEmitTasks.Wait();  // returns nothing that could fail
}

}  // namespace wd::relay
