// Hint re-emission: a fresh hint for the active generation shortly before the stored one expires.
#include "relay/manager_internal.h"

namespace wd::relay {

void SharedRelayManager::Impl::scheduleReEmitLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  // Leaves twice DurableAckTimeout plus 2 s before expiry, room for a persist and its one retry.
  // With expiry 600 s away and a 10 s timeout the timer fires after 578 s; with expiry 5 s away
  // the delay is negative and is floored to 1 s.
  Duration delay = std::chrono::duration_cast<Duration>(rt->hintExpiry - now()) -
                   (2 * profile.DurableAckTimeout + std::chrono::seconds(2));
  if (delay < std::chrono::seconds(1)) delay = std::chrono::seconds(1);
  scheduleReEmitAfterLocked(rt, delay);
}

void SharedRelayManager::Impl::scheduleReEmitAfterLocked(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, Duration delay) {
  // Cancels any pending timer first, so a target has at most one armed re-emission.
  stopReEmitLocked(*rt);
  rt->reEmitDelay = delay;
  // Each arming gets a new number. The spawned task runs the re-emission only if the target's
  // number still matches when it takes the target lock.
  const std::uint64_t arming = ++rt->reEmitArming;
  std::weak_ptr<sharedRelayTargetRuntime> weak = rt;
  // The timer holds the target only weakly, so a target dropped in the meantime costs nothing. The
  // actual work is moved off the clock callback onto reEmitTasks.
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
  // Bumped before cancelling, so a callback that already fired and is waiting for the lock finds
  // its arming stale.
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
    // Only an open, active target with an allocator and a relayed address is re-emitted. Its
    // values are copied so the persist below runs without the lock.
    if (rt->closed || rt->state != GenState::Active || !rt->allocator || !rt->relayedAddr) return;
    epoch = rt->fenceEpoch;
    generation = rt->generation;
    ordinal = rt->bindOrdinal;
    relayed = rt->relayedAddr;
    allocator = rt->allocator;
  }
  const auto snap = allocator->AllocationHealth();
  // With no health report yet, the attempt is repeated after one DurableAckTimeout while the
  // target stays open and active.
  if (!snap) {
    std::lock_guard lock(rt->mu);
    if (!rt->closed && rt->state == GenState::Active)
      scheduleReEmitAfterLocked(rt, profile.DurableAckTimeout);
    return;
  }
  if (snap->confirmedLost) return;  // the monitor fences it
  // Handed to persistHint as the condition the target must still meet: open, active and at the
  // generation read above.
  auto gate = [rt, generation] {
    std::lock_guard lock(rt->mu);
    return !rt->closed && rt->state == GenState::Active && rt->generation == generation;
  };
  const AddrPort bind = rt->config->binds[ordinal];
  auto r = persistHint(background(), epoch, *rt, generation, ordinal, gate, bind, *relayed);
  // A failure other than being superseded is retried once, and only if a whole DurableAckTimeout
  // still fits before the stored hint expires.
  if (!r && !Is(r.error(), errSharedRelayReEmitSuperseded)) {
    bool retry;
    {
      std::lock_guard lock(rt->mu);
      retry = now() + profile.DurableAckTimeout <= rt->hintExpiry;
    }
    if (retry) r = persistHint(background(), epoch, *rt, generation, ordinal, gate, bind, *relayed);
  }
  // Superseded returns without recording an error or rescheduling anything.
  if (!r && Is(r.error(), errSharedRelayReEmitSuperseded)) return;

  std::lock_guard lock(rt->mu);
  emitTargetEventLocked(*rt);
  // A Suspect target still records the outcome, but on success only an Active one schedules the
  // next re-emission.
  if (!rt->closed && rt->generation == generation &&
      (rt->state == GenState::Active || rt->state == GenState::Suspect)) {
    if (!r) {
      rt->lastErr = r.error();
      rt->causeEpoch = rt->fenceEpoch;
      // Warns once per run of failures; a success clears the flag, so the next failure warns
      // again.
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

}  // namespace wd::relay
