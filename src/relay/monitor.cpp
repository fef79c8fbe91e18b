// The health monitor, fences of lost generations, loss recovery and probes.
#include <fmt/format.h>

#include "base/text.h"
#include "base/timer.h"
#include "relay/manager_internal.h"

namespace wd::relay {
namespace {

// A target is watched only while it is open, holds an allocator and its generation is Active or
// Suspect, so both the poller and probes skip Lost and Replacing generations.
bool Monitorable(const sharedRelayTargetRuntime& rt) {
  return !rt.closed && rt.allocator &&
         (rt.state == GenState::Active || rt.state == GenState::Suspect);
}

}  // namespace

// Starts the poll loop at most once, and never after close. Each tick polls every target in turn,
// and the loop ends when the ticker's wait reports the context done.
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

// Takes a snapshot of the allocator and generation under the target's lock and evaluates outside
// it, so the allocator's health query never runs while rt->mu is held.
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
  // The health query runs before the lock is taken, so its result may describe a generation that
  // has since changed.
  const std::optional<turn::AllocationHealth> snap = allocator->AllocationHealth();
  std::unique_lock lock(rt->mu);
  // The snapshot is dropped if the target closed, or was fenced or replaced since the snapshot:
  // another allocator or generation means a different generation now stands.
  if (rt->closed || rt->allocator != allocator || rt->generation != generation) return;
  const WallTime t = now();
  // With no snapshot, the stored permission and refresh fields keep their previous values; only
  // decideTargetHealth sees that the snapshot is missing.
  if (snap) {
    rt->permissions = snap->permissionCount;
    rt->permRefreshFailing = snap->permissionRefreshFailing;
    rt->lastPermRefreshErr = snap->lastPermissionRefreshErr;
    rt->lastRefreshErr = snap->lastRefreshErr;
  }
  const Duration budget = suspectEscalationBudget(profile);
  const healthStep d =
      decideTargetHealth({rt->state, rt->undecidedSince, !rt->leases.empty(), snap, t, budget});
  switch (d.verdict) {
    case healthVerdict::confirmedLost: {
      log->Tracef("operation=relay-health target={} generation={} state=lost cause=confirmed",
                  rt->config->key, rt->generation);
      // The anchor records when the loss was seen, so a later recovery measures its deadline from
      // that moment rather than from when demand arrives.
      rt->pendingRecoveryAnchor = t;
      if (d.recoverNow) {
        rt->recoveryStartedAt = t;
        rt->recoveryDeadline = t + profile.RecoveryDeadline;
      }
      // The fence releases `lock`, so any later access to rt must retake rt->mu. Passing no cause
      // leaves lastErr as it was.
      const fenceResult f = fenceLostGenerationWithCauseLocked(lock, rt, std::nullopt);
      if (d.recoverNow) {
        // The recovery is bound to this fence's epoch and does nothing if another fence has
        // advanced fenceEpoch first.
        spawnLossRecoveryForEpoch(rt, f.epoch);
      } else {
        std::lock_guard relock(rt->mu);
        // The anchor is cleared only if no later fence has run, so the anchor of a newer fence
        // survives.
        if (rt->fenceEpoch == f.epoch) rt->pendingRecoveryAnchor = WallTime{};
      }
      return;
    }
    case healthVerdict::healthy:
      if (d.recovered) {
        log->Tracef("operation=relay-health target={} generation={} state=active elapsed={}",
                    rt->config->key, rt->generation, FormatDuration(d.elapsed));
      }
      rt->undecidedSince = d.undecidedSince;
      rt->state = d.state;
      // Re-emission is scheduled only when the decision reports a recovery, not on every healthy
      // poll.
      if (d.recovered) scheduleReEmitLocked(rt);
      emitTargetEventLocked(*rt);
      return;
    case healthVerdict::undecided:
    case healthVerdict::escalated:
      break;
  }
  // Logged once, when the suspect window opens; the refresh error is logged only by its presence.
  if (d.windowOpened) {
    log->Tracef(
        "operation=relay-health target={} generation={} state=suspect elapsed=0s budget={} "
        "refresh_error_type={}",
        rt->config->key, rt->generation, FormatDuration(budget),
        rt->lastRefreshErr ? "wd::Error" : "<nil>");
  }
  // An undecided target keeps its generation: the state and window are stored and an event is
  // emitted, but nothing is fenced.
  if (d.verdict == healthVerdict::undecided) {
    rt->state = d.state;
    rt->undecidedSince = d.undecidedSince;
    emitTargetEventLocked(*rt);
    return;
  }
  log->Tracef("operation=relay-health target={} generation={} state=lost cause=suspect-timeout "
              "elapsed={} budget={}",
              rt->config->key, rt->generation, FormatDuration(d.elapsed), FormatDuration(budget));
  // Escalated: the suspect window outlived the budget. Both the retry time and the re-establish
  // gate are set before fencing, and the fence records the cause in lastErr. No recovery is
  // spawned here.
  rt->retryAfter = d.retryAfter;
  rt->reestablishGateUntil = d.retryAfter;
  (void)fenceLostGenerationWithCauseLocked(lock, rt, d.fenceCause);  // recovery waits for demand
}

// Must be called with `lock` held and returns with it released. It advances fenceEpoch, marks the
// generation Lost, takes the allocator, connection, lanes and reader signal out of the target,
// clears leases and health fields and emits the event. The taken resources then go to a background
// teardown. A given cause is stamped with the new epoch in causeEpoch.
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
  // Read before the leases are cleared, so the caller learns whether the lost generation was in
  // use.
  r.hadLeases = !rt->leases.empty();
  rt->leases.clear();
  emitTargetEventLocked(*rt);
  std::vector<std::shared_ptr<sharedRelayLane>> lanes;
  for (auto& [id, lane] : rt->lanes) lanes.push_back(lane);
  rt->lanes.clear();
  auto readerDone = std::move(rt->readerDone);
  rt->readerDone.reset();
  // laneTeardowns counts teardowns still running; the first creates the signal that
  // settleLaneTeardown closes when the count returns to zero. Example: two fences in a row raise
  // the count to 2, and the signal closes only after the second teardown settles.
  if (rt->laneTeardowns++ == 0) rt->laneTeardown = std::make_shared<Signal>();
  r.epoch = rt->fenceEpoch;
  // Unlocked before spawning, so closing lanes and waiting on the reader never run under rt->mu.
  lock.unlock();
  spawnLaneTeardown(rt, std::move(conn), std::move(allocator), std::move(lanes),
                    std::move(readerDone));
  return r;
}

void SharedRelayManager::Impl::spawnLaneTeardown(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, std::shared_ptr<sharedRelayConn> conn,
    std::shared_ptr<sharedRelayAllocator> allocator,
    std::vector<std::shared_ptr<sharedRelayLane>> lanes, std::shared_ptr<Signal> readerDone) {
  // Steps run in order: the allocation and connection go first, then each lane closes, then the
  // old reader is awaited, and only then does the count drop.
  track([this, rt, conn, allocator, lanes, readerDone] {
    teardownSharedRelayLane(allocator, conn);
    for (const auto& lane : lanes) (void)lane->Close();  // a lane's Close never fails
    if (readerDone) readerDone->Wait();
    settleLaneTeardown(*rt);
  });
}

void SharedRelayManager::Impl::settleLaneTeardown(sharedRelayTargetRuntime& rt) {
  std::lock_guard lock(rt.mu);
  // Every settle wakes waiters on `changed`, but the barrier signal closes only when the last
  // overlapping teardown finishes.
  if (--rt.laneTeardowns == 0 && rt.laneTeardown) {
    rt.laneTeardown->Close();
    rt.laneTeardown.reset();
  }
  rt.changed.NotifyAll();
}

// Joins or opens a replacement attempt. It returns Ok without work while a fence is pending, when
// `stamp` names an epoch other than the current fence, or when the target is Active. A Lost or
// Replacing target without an allocator joins the attempt in flight or opens one. Any other state
// returns the stored terminal error, or Ok if there is none.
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
        // A pending anchor from the loss is consumed once and wins over the current time. Example:
        // loss at 10 s, demand at 25 s, a 30 s RecoveryDeadline gives a deadline of 40 s, not 55
        // s.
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
        // Counts as published when an address is published now, and otherwise falls back to
        // conservativePublished.
        plan.hadPublished = rt->relayedAddr ? true : rt->conservativePublished;
        plan.baseline = rt->relayedAddr;
        plan.anchor = anchor;
        // The replacement must wait for the old lanes' teardown, which this signal marks.
        plan.barrier = rt->laneTeardown;
        opened = true;
      }
    } else {
      if (rt->lastErr) return Fail(cloneSharedRelayTerminalError(*rt->lastErr));
      return Ok();
    }
  }
  // Only the caller that opened the attempt starts recovery; every caller, joiners included, waits
  // on the same attempt.
  if (opened) track([this, rt, a, plan] { runRecovery(rt, a, plan); });
  return joinAttempt(ctx, a);
}

void SharedRelayManager::Impl::runRecovery(const std::shared_ptr<sharedRelayTargetRuntime>& rt,
                                           const std::shared_ptr<sharedRelayAttempt>& a,
                                           sharedRelayReplacementPlan plan) {
  // The context ends at the same anchor-based deadline stored in recoveryDeadline.
  auto [ctx, cancel] = untilWall(background(), plan.anchor + profile.RecoveryDeadline);
  establishOutcome o;
  bool ready = true;
  if (plan.barrier) {
    // If the old teardown does not finish before the deadline, the outcome becomes a terminal Lost
    // without running the replacement loop.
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
  // Runs on every path, so the attempt always settles and its joiners wake.
  commitEstablishment(rt, a, std::move(o), true);
}

// The epoch stamp keeps this recovery from acting on a fence that came later.
void SharedRelayManager::Impl::spawnLossRecoveryForEpoch(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, std::uint64_t epoch) {
  if (isClosed()) return;
  track([this, rt, epoch] {
    (void)recoverEstablishedTarget(background(), rt, epoch);  // the outcome shows in the target
  });
}

// Concurrent callers for one target share one probe: the first creates and starts it, later
// callers wait on it. A target that cannot be watched fails with the closed or the unavailable
// error.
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
  // Clears rt->probe only if it still points at this probe, stores the result and closes `done` to
  // wake every waiter.
  auto settle = [rt](const std::shared_ptr<sharedRelayProbe>& probe, Status result) {
    std::lock_guard lock(rt->mu);
    if (rt->probe == probe) rt->probe.reset();
    probe->err = std::move(result);
    probe->done.Close();
  };
  if (start) {
    bool closedNow;
    {
      // Closure is checked under the manager's lock, so no task is tracked after close; a closed
      // manager settles the probe at once so waiters never hang.
      std::lock_guard lock(mu);
      closedNow = closed;
      if (!closedNow) {
        track([this, rt, p, allocator, generation, settle] {
          Status r = allocator->ProbeAllocation();
          // After the probe, a full health evaluation runs against the same allocator and
          // generation, going through the same path as a poll.
          evaluateTargetHealth(rt, allocator, generation);
          settle(p, std::move(r));
        });
      }
    }
    if (closedNow) settle(p, Fail(ErrSharedRelayManagerClosed));
  }
  // If the caller's context ends first, its error is returned while the probe keeps running for
  // the other waiters.
  if (Status s = p->done.Wait(ctx); !s) return s;
  return p->err;
}

}  // namespace wd::relay
