// Construction, events, establishment attempts and their commit, release, snapshot and close.
// The health monitor, fences and loss recovery are in monitor.cpp (their decision in health.cpp),
// hint re-emission in reemit.cpp, leases and lanes in lease.cpp, adoption, replacement and
// persistence in establish.cpp.
#include <fmt/format.h>

#include "relay/manager_internal.h"

namespace wd::relay {

// ---- construction and small helpers ----

Result<std::unique_ptr<SharedRelayManager>> NewSharedRelayManager(
    const SharedRelayManagerConfig& config, SharedRelayManagerDeps deps) {
  // Validation yields the coalesced target list. On failure nothing else is built, so no logger,
  // clock or allocator factory is touched.
  auto coalesced = validateSharedRelayManagerConfig(&config);
  if (!coalesced) return Fail(coalesced.error());
  // A null clock in the deps falls back to the process system clock; tests pass their own.
  Clock& clock = deps.clock ? *deps.clock : SystemClock();
  auto impl = std::make_shared<SharedRelayManager::Impl>(clock, config.Profile);
  auto factory = config.LoggerFactory ? config.LoggerFactory : SilentLoggerFactory();
  impl->log = factory->NewLogger("shared-relay");
  // A factory that hands back no logger still leaves `log` usable, so later code never checks it
  // for null.
  if (!impl->log) impl->log = SilentLogger();
  impl->keys.active = config.Recovery.ActiveKey;
  impl->lineage = config.Recovery.NodeLineage;
  impl->store = config.Recovery.Store;
  impl->healthPollInterval = deps.healthPollInterval;
  if (deps.allocatorFactory) {
    impl->allocatorFactory = std::move(deps.allocatorFactory);
  } else {
    // The default factory is stored inside `impl`, so it captures a raw pointer: a shared_ptr
    // capture would make `impl` own itself. It reads the profile, clock and log at call time.
    SharedRelayManager::Impl* raw = impl.get();
    impl->allocatorFactory = [raw](const sharedRelayTargetState& t, int ordinal) {
      return newTURNAllocator(t, ordinal, raw->profile, raw->clock, raw->log);
    };
  }
  // Each state sits behind a unique_ptr, so the pointer handed to the runtime stays valid when
  // `configs` grows. `targets` keeps the configured order for Prepare and Close; `byKey` serves
  // lookups.
  for (auto& t : *coalesced) {
    impl->configs.push_back(std::make_unique<sharedRelayTargetState>(std::move(t)));
    auto rt = std::make_shared<sharedRelayTargetRuntime>(impl->configs.back().get());
    impl->targets.push_back(rt);
    impl->byKey.emplace(rt->config->key, rt);
  }
  return std::make_unique<SharedRelayManager>(std::move(impl));
}

// Runs after Close too; by then `closing` is set, so abandon only stops the monitor and waits for
// tracked tasks, leaving Close's detach or deallocation and records as they are.
SharedRelayManager::~SharedRelayManager() { impl_->abandon(); }

std::vector<std::string> SharedRelayManager::TargetKeys() const {
  std::vector<std::string> keys;
  for (const auto& rt : impl_->targets) keys.push_back(rt->config->key);
  return keys;
}

std::string SharedRelayManager::TargetURL(std::string_view key) const {
  auto rt = impl_->find(key);
  // An unknown key yields an empty string rather than an error.
  return rt ? rt->config->url.String() : std::string();
}

const SharedRelayProfile& SharedRelayManager::Profile() const { return impl_->profile; }

Result<std::shared_ptr<ice::PacketConn>> SharedRelayManager::LeaseLane(const Context& ctx,
                                                                       std::string_view key) {
  auto lease = impl_->acquireLease(ctx, key);
  if (!lease) return Fail(lease.error());
  // Only the lane reaches the agent; the lease id and generation are dropped, and closing the lane
  // is how the lease is given back.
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

// Turns an absolute wall deadline into a timeout from now(). For example, a deadline 3s after now
// gives a 3s timeout on top of the parent's own limit.
std::pair<Context, CancelFunc> SharedRelayManager::Impl::untilWall(const Context& parent,
                                                                   WallTime t) const {
  return WithTimeout(parent, std::chrono::duration_cast<Duration>(t - now()));
}

// Work spawned here joins `recoveryWG`, which close and abandon wait on after fencing the targets.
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

// ---- events ----

bool SharedRelayManager::Impl::adoptableLocked(const sharedRelayTargetRuntime& rt) const {
  // The hint counts as fresh through the instant of `hintExpiry` itself (<=), and an empty hint is
  // never adoptable.
  return rt.state == GenState::Active && !rt.lastHint.empty() && now() <= rt.hintExpiry;
}

void SharedRelayManager::Impl::emitTargetEventLocked(sharedRelayTargetRuntime& rt) {
  // The notifier pointer is copied under `eventsMu` so enqueueing does not hold that lock. With no
  // consumer nothing is recorded and `eventSeeded` stays false, so the first event after
  // registration is marked Initial.
  std::shared_ptr<sharedRelayEventNotifier> n;
  {
    std::lock_guard lock(eventsMu);
    n = events;
  }
  if (!n) return;
  sharedRelayEventTuple t{rt.state, adoptableLocked(rt), rt.generation, rt.relayedAddr,
                          rt.revision};
  // Only a change in state, adoptability, generation, address or revision produces an event.
  // `transitionSeq` advances only for emitted events, so consumers see 1, 2, 3… without gaps or
  // repeats.
  if (rt.eventSeeded && t == rt.lastEvent) return;
  SharedRelayTargetEvent ev;
  ev.TargetKey = rt.config->key;
  ev.Initial = !rt.eventSeeded;
  // An initial event reports its own state as Previous, since there is nothing before it.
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
    // The lock order is `mu`, then `eventsMu`. A consumer is refused once prepare has set
    // `prepared`, and at most one consumer is ever installed.
    std::lock_guard lock(mu);
    if (closed) return Fail(ErrSharedRelayManagerClosed);
    if (prepared) return Fail(ErrSharedRelayEventRegistrationAfterPrepare);
    std::lock_guard elock(eventsMu);
    if (events) return Fail(ErrSharedRelayEventConsumerRegistered);
    events = std::make_shared<sharedRelayEventNotifier>(std::move(consumer));
  }
  // The initial events are emitted after `mu` is released, each under its target's own lock, as
  // every other emission is.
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
    // `prepared` is set before any attempt starts, which closes event registration for good, even
    // if this prepare later fails on ctx.
    prepared = true;
  }
  startMonitor();
  std::vector<Status> results(targets.size());
  {
    // Targets are prepared in parallel; each task writes only its own slot. The by-reference
    // captures stay valid because the group is waited on before this scope ends.
    TaskGroup group;
    for (std::size_t i = 0; i < targets.size(); ++i)
      group.Spawn([&, i] { results[i] = prepareTarget(ctx, targets[i]); });
    (void)group.Wait();  // the tasks return nothing; their results are in `results`
  }
  // A closed-manager failure wins over any other. Otherwise the first failing target in
  // configuration order decides, typically the caller's ctx ending while waiting.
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
    // A pending fence or a live generation needs no attempt here; prepare returns at once.
    if (rt->fencePendingEpoch != 0 || rt->state == GenState::Active) return Ok();
    // A second caller, or a recovery already running, is joined rather than duplicated.
    if (rt->inflight) {
      a = rt->inflight;
    } else if (rt->state == GenState::None ||
               (rt->state == GenState::Suspect && !rt->allocator)) {
      a = std::make_shared<sharedRelayAttempt>();
      // The attempt remembers the epoch it started under. commitEstablishment voids its result if
      // any fence has raised `fenceEpoch` meanwhile.
      a->epoch = rt->fenceEpoch;
      rt->recoveryStartedAt = now();
      // For example, with RecoveryDeadline at 10s the snapshot shows a deadline 10s after the
      // recorded start.
      rt->recoveryDeadline = rt->recoveryStartedAt + profile.RecoveryDeadline;
      rt->inflight = a;
      opened = true;
    } else {
      return Ok();
    }
  }
  if (opened) {
    // The attempt runs on the background context as tracked work, so a caller's ctx that ends only
    // stops that caller's wait. The establishment itself continues and commits.
    track([this, rt, a] {
      establishOutcome o = establishGeneration(background(), a->epoch, rt);
      commitEstablishment(rt, a, std::move(o), false);
    });
  }
  // A ctx failure returns while the attempt keeps running; other waiters still get its outcome.
  if (Status s = a->done.Wait(ctx); !s) return s;
  // Establishment errors other than closure are not returned; they live in the target's state,
  // lastErr and events.
  if (a->outcome.err && Is(*a->outcome.err, ErrSharedRelayManagerClosed))
    return Fail(*a->outcome.err);
  return Ok();
}

Status SharedRelayManager::Impl::joinAttempt(const Context& ctx,
                                             const std::shared_ptr<sharedRelayAttempt>& a) {
  if (!a) return Ok();
  if (Status s = a->done.Wait(ctx); !s) return s;
  // Each joiner receives `cloneSharedRelayTerminalError` of the stored error rather than the
  // stored error itself.
  if (a->outcome.err) return Fail(cloneSharedRelayTerminalError(*a->outcome.err));
  return Ok();
}

Error SharedRelayManager::Impl::giveUpTerminalError(const sharedRelayTargetRuntime& rt,
                                                    const Error& cause, bool firstActivation) {
  // Only a first activation whose bind is unavailable keeps the cause as it is. Every other
  // give-up is wrapped with a NotBefore of now + kGiveUpRetryGate, which
  // applyTerminalEstablishmentLocked copies into `retryAfter` and `reestablishGateUntil`.
  if (firstActivation && Is(cause, ErrSharedRelayBindUnavailable)) return cause;
  return NewSharedRelayRecoveryExhaustedError(serverAddr(rt), now() + kGiveUpRetryGate, cause);
}

void SharedRelayManager::Impl::commitEstablishment(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    const std::shared_ptr<sharedRelayAttempt>& a, establishOutcome o, bool recovery) {
  std::unique_lock lock(rt->mu);
  // Recovery cycles are counted even when the result below is voided.
  if (recovery) ++rt->recovery;
  // This takes `mu` while `rt->mu` is held, so any path locking both must take the target's lock
  // first.
  const bool managerClosed = isClosed();
  // A voided attempt cannot change the target's state. Its joiners get either a closed error or a
  // generation mismatch.
  if (rt->closed || managerClosed || a->epoch != rt->fenceEpoch) {
    if (rt->inflight == a) rt->inflight.reset();
    Error err = ErrSharedRelayManagerClosed;
    if (!rt->closed && !managerClosed) {
      err = Error::Wrap(fmt::format("{}: the generation was fenced during the establishment attempt",
                                    ErrSharedRelayGenerationMismatch.Message()),
                        ErrSharedRelayGenerationMismatch);
      // A mismatch becomes `lastErr` only if no cause from a later epoch is already recorded.
      if (rt->causeEpoch <= a->epoch) {
        rt->lastErr = err;
        rt->causeEpoch = a->epoch;
      }
    }
    const bool teardown = o.allocator || o.relayConn;
    // The teardown is counted before the lock is released, so closeTarget's wait for
    // `laneTeardowns == 0` cannot pass it. The first one in a batch creates the signal.
    if (teardown) {
      if (rt->laneTeardowns++ == 0) rt->laneTeardown = std::make_shared<Signal>();
    }
    // The shared outcome is replaced whole, so joiners never see the allocator or socket that is
    // being torn down.
    a->outcome = establishOutcome{};
    a->outcome.err = err;
    a->done.Close();
    rt->changed.NotifyAll();
    // The TURN teardown runs without the target's lock, as every network operation here does.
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
  // The target now owns the allocator and socket through applyEstablishmentLocked, so the copy
  // handed to joiners drops them.
  a->outcome.allocator.reset();
  a->outcome.relayConn.reset();
  a->done.Close();
  rt->changed.NotifyAll();
}

void SharedRelayManager::Impl::applyEstablishmentLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, establishOutcome& o, bool resetLeases) {
  if (!o.err) {
    // The revision moves only when the published address changes. Before any publication is
    // applied, the baseline from the establishment stands in, so an adoption of the same address
    // keeps revision 0.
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
    // A recovered generation starts with no leases; leases from the lost one are dropped.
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
  // Every branch ends with an event, which deduplication suppresses when nothing visible changed.
  emitTargetEventLocked(*rt);
}

void SharedRelayManager::Impl::applyTerminalEstablishmentLocked(sharedRelayTargetRuntime& rt,
                                                                const establishOutcome& o) {
  // The revision grows when an address is withdrawn, or when one may have been published without
  // ever being applied, known or not.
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
  // An unfenced generation already below the durable frontier needs no new record. Raising the
  // epoch voids late results and clears the recovery clock.
  if ((rt->state == GenState::Lost || rt->state == GenState::Replacing) &&
      rt->unfencedLoss == 0 && rt->generation < rt->durableFrontier) {
    ++rt->fenceEpoch;
    rt->pendingRecoveryAnchor = WallTime{};
    rt->recoveryStartedAt = WallTime{};
    rt->recoveryDeadline = WallTime{};
    return Ok();
  }
  const std::uint64_t g = rt->generation;
  // While `fencePendingEpoch` is non-zero, prepareTarget opens no attempt.
  rt->fencePendingEpoch = rt->fenceEpoch + 1;
  const WallTime deadline = now() + profile.RecoveryDeadline;
  rt->unfencedLoss = g;
  const fenceResult f = fenceLostGenerationWithCauseLocked(lock, rt, std::nullopt);
  // The record is written with the epoch the fence returned, and the deadline taken before
  // fencing.
  return persistInvalidationFence(rt, f.epoch, g, deadline);
}

Result<SharedRelayTargetSnapshot> SharedRelayManager::Impl::targetSnapshot(
    std::string_view key) const {
  if (isClosed()) return Fail(ErrSharedRelayManagerClosed);
  auto rt = find(key);
  if (!rt) return Fail(ErrSharedRelayTargetUnknown);
  // All fields are read under one lock, so the snapshot is consistent with a single moment. The
  // drop counters are atomics and are read with load().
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
    // A second or concurrent Close waits for the first to finish and returns its status, which
    // makes Close idempotent.
    if (closing) {
      lock.unlock();
      closeDone.Wait();
      lock.lock();
      return closeErr;
    }
    closing = true;
    closed = true;
  }
  // The monitor stops before any target closes, so it starts no new probe or recovery against a
  // closing target.
  monitor.Cancel();
  (void)monitor.Wait();  // the monitor returns nothing that could fail
  std::vector<Error> failures;
  // Targets close one after another. Each failure is prefixed with its key and the failures are
  // joined, so one target's error does not stop the rest.
  for (const auto& rt : targets) {
    if (Status s = closeTarget(rt); !s)
      failures.push_back(Error::Wrap(fmt::format("target {}: {}", rt->config->key, s.error()),
                                     s.error()));
  }
  (void)recoveryWG.Wait();  // tracked tasks return nothing that could fail
  {
    std::lock_guard lock(eventsMu);
    // The notifier closes only after every target has emitted its Closed event and tracked work
    // has ended, so the Closed events are queued before it stops.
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
  // The raised epoch voids any result that arrives after this point.
  ++rt->fenceEpoch;
  // Detaching is chosen only when the hint is fresh, no loss is unfenced and the durable record is
  // for this generation. The allocation then stays alive at the server for the next run, and no
  // record is written.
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
  // The reader is waited on only after its socket and lanes are closed, so its wait can end.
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
  // Every other case deallocates and then writes a closing fence.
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
  // When Close was already under way or done, abandon only stops tasks.
  if (!wasClosing) {
    // As a crash leaves things: sockets closed, allocations and records left as they are.
    for (const auto& rt : targets) {
      std::shared_ptr<sharedRelayAllocator> allocator;
      std::vector<std::shared_ptr<sharedRelayLane>> lanes;
      {
        std::lock_guard lock(rt->mu);
        // The socket is dropped and the allocator closed, but nothing is deallocated or persisted,
        // so a hint stored earlier stays adoptable by the next run.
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
      // The timer id is taken under the lock and cancelled outside it. reEmitTasks is waited on
      // only after every timer is cancelled, so tasks spawned by a callback already running are
      // included.
      ++rt->reEmitArming;
      id = rt->reEmit;
      rt->reEmit.reset();
    }
    if (id) (void)clock.CancelAndWait(*id);  // a call under way spawns into reEmitTasks
  }
  (void)reEmitTasks.Wait();  // returns nothing that could fail
}

}  // namespace wd::relay
