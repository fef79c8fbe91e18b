// Persistence and fences, adoption and replacement.
#include <fmt/format.h>

#include "base/text.h"
#include "crypto/compare.h"
#include "relay/manager_internal.h"
#include "stun/message.h"
#include "turn/errors.h"

namespace wd::relay {
namespace {

// The result's message is the sentinel's text followed by the cause. Is matches both
// ErrSharedRelayDurableAckFailed and the original cause.
Error DurableAckFailed(const Error& cause) {
  return Error::Wrap(fmt::format("{}: {}", ErrSharedRelayDurableAckFailed.Message(), cause),
                     ErrSharedRelayDurableAckFailed, cause);
}

}  // namespace

// 437 is TURN's Allocation Mismatch response code. A mismatch may arrive as the turn sentinel or
// as a raw STUN error response, and callers treat both as a sign that the allocation is gone and a
// fresh one is needed.
bool isSharedRelayAllocationMismatch(const Error& err) {
  if (Is(err, turn::ErrAllocationMismatch)) return true;
  const auto* resp = As<stun::ErrorResponse>(err);
  return resp && resp->code == 437;
}

// Either pointer may be null. The connection is closed before the allocator, so its deallocation
// can still go out through the allocator's socket.
void teardownSharedRelayLane(const std::shared_ptr<sharedRelayAllocator>& allocator,
                             const std::shared_ptr<sharedRelayConn>& conn) {
  if (conn) (void)conn->Close();  // a deallocation nobody waits for; its failure changes nothing
  if (allocator) allocator->Close();
}

// Prefers leaving the server-side allocation alive. If detaching fails, or there is no allocator,
// it falls back to a full teardown, which deallocates instead.
void detachSharedRelayLane(const std::shared_ptr<sharedRelayAllocator>& allocator,
                           const std::shared_ptr<sharedRelayConn>& conn) {
  if (!allocator) {
    teardownSharedRelayLane(allocator, conn);
    return;
  }
  if (auto d = allocator->DetachAllocation(); !d) {
    teardownSharedRelayLane(allocator, conn);
    return;
  }
  // After a successful detach, closing the connection sends nothing, so the allocation stays on
  // the server for later adoption through its hint.
  if (conn) (void)conn->Close();  // detached: sends nothing
  allocator->Close();
}

// ---- persistence ----

Status SharedRelayManager::Impl::acquirePersistSlot(const Context& ctx,
                                                    sharedRelayTargetRuntime& rt) {
  // A context that is already done fails at once, without waiting on the slot.
  if (auto e = ctx.Err()) return Fail(DurableAckFailed(*e));
  // Pushing one item into the target's persistSlot queue waits until there is room or ctx ends.
  // Every store call for the target goes through this slot.
  if (Status s = rt.persistSlot.Push(ctx, 1); !s) return Fail(DurableAckFailed(s.error()));
  return Ok();
}

// Pops the item pushed by acquirePersistSlot. It must be called exactly once for each successful
// acquire, or later store calls for the target stay blocked.
void SharedRelayManager::Impl::releasePersistSlot(sharedRelayTargetRuntime& rt) {
  (void)rt.persistSlot.TryPop();
}

Result<std::optional<std::vector<std::uint8_t>>> SharedRelayManager::Impl::loadTargetState(
    const Context& ctx, sharedRelayTargetRuntime& rt) {
  // A failed acquire returns without a release, because nothing was pushed.
  if (Status s = acquirePersistSlot(ctx, rt); !s) return Fail(s.error());
  auto r = store->LoadTargetState(ctx, rt.config->key);
  releasePersistSlot(rt);
  return r;
}

Status SharedRelayManager::Impl::persistDurable(const Context& ctx, sharedRelayTargetRuntime& rt,
                                                std::span<const std::uint8_t> bytes) {
  // Each store write gets its own DurableAckTimeout limit, even when ctx allows longer.
  auto [c, cancel] = WithTimeout(ctx, profile.DurableAckTimeout);
  Status s = store->PersistTargetState(c, rt.config->key, bytes);
  cancel();
  if (!s) return Fail(DurableAckFailed(s.error()));
  return Ok();
}

// Steps happen in this order. First the slot is taken. Then the gate is checked. Then, under
// rt.mu, the target must not be closed and epoch must still equal fenceEpoch. Then the record is
// written outside the lock. Only a confirmed write advances durableFrontier.
Status SharedRelayManager::Impl::persistGenerationRecord(const Context& ctx,
                                                         sharedRelayTargetRuntime& rt,
                                                         std::uint64_t epoch,
                                                         std::uint64_t generation,
                                                         std::span<const std::uint8_t> bytes,
                                                         const std::function<bool()>& gate) {
  if (Status s = acquirePersistSlot(ctx, rt); !s) return s;
  // Releases the slot on every return below, including the early error returns.
  struct SlotGuard {
    Impl* m;
    sharedRelayTargetRuntime& rt;
    ~SlotGuard() { m->releasePersistSlot(rt); }
  } guard{this, rt};
  // The gate lets the caller abandon the write once it holds the slot, before anything reaches the
  // store.
  if (gate && !gate()) return Fail(errSharedRelayReEmitSuperseded);
  {
    std::lock_guard lock(rt.mu);
    if (rt.closed)
      return Fail(Error::Wrap(fmt::format("{}: the durable record arrived after the closing decision",
                                          ErrSharedRelayManagerClosed.Message()),
                              ErrSharedRelayManagerClosed));
    // A fence decision made since the caller took its epoch means the record belongs to a
    // superseded writer, so it is not written.
    if (epoch != rt.fenceEpoch)
      return Fail(Error::Wrap(
          fmt::format("{}: the record's writer was superseded by a fence decision",
                      ErrSharedRelayGenerationMismatch.Message()),
          ErrSharedRelayGenerationMismatch));
  }
  // The store call runs without rt.mu held, so a slow store does not block other users of the
  // lock.
  if (Status s = persistDurable(ctx, rt, bytes); !s) return s;
  std::lock_guard lock(rt.mu);
  // max keeps the frontier from moving backwards if a lower generation's write completes later.
  rt.durableFrontier = std::max(rt.durableFrontier, generation);
  rt.unfencedLoss = 0;
  return Ok();
}

// Builds a hint for the given generation and bind, signs it with the active key, and persists it
// through persistGenerationRecord. The returned expiry is worked out from the same floored issue
// time that was stored.
Result<SharedRelayManager::Impl::persistedHint> SharedRelayManager::Impl::persistHint(
    const Context& ctx, std::uint64_t epoch, sharedRelayTargetRuntime& rt, std::uint64_t generation,
    std::uint8_t ordinal, const std::function<bool()>& gate, AddrPort localBind,
    AddrPort relayedAddr) {
  sharedRelayHintRecord h;
  h.targetKey = rt.config->key;
  h.lineage = lineage;
  h.generation = generation;
  h.bindOrdinal = ordinal;
  h.localBind = localBind;
  h.credentialTag = sharedRelayCredentialTag(rt.config->url, rt.config->realm, keys.active.Key);
  h.relayedAddr = relayedAddr;
  // issuedAt is floored to whole seconds, and the expiry below floors HintValidity as well. For
  // example, issued at 100.7s with a validity of 600.5s gives issuedAt 100s and expiry 700s.
  h.issuedAt = std::chrono::floor<std::chrono::seconds>(now());
  h.validity = profile.HintValidity;
  auto bytes = emitSharedRelayHint(h, keys.active);
  if (!bytes) return Fail(bytes.error());
  if (Status s = persistGenerationRecord(ctx, rt, epoch, generation, *bytes, gate); !s)
    return Fail(s.error());
  persistedHint out;
  out.bytes = std::move(*bytes);
  out.expiry = WallTime(h.issuedAt) + std::chrono::floor<std::chrono::seconds>(profile.HintValidity);
  return out;
}

Status SharedRelayManager::Impl::persistTombstoneRecord(const Context& ctx, std::uint64_t epoch,
                                                        sharedRelayTargetRuntime& rt,
                                                        std::uint64_t oldGeneration,
                                                        std::uint64_t newGeneration) {
  // The tombstone records a move from oldGeneration to newGeneration. It is persisted under
  // newGeneration, so the durable frontier advances to the new generation.
  auto bytes = emitSharedRelayTombstone({rt.config->key, lineage, oldGeneration, newGeneration},
                                        keys.active);
  if (!bytes) return Fail(bytes.error());
  return persistGenerationRecord(ctx, rt, epoch, newGeneration, *bytes, {});
}

// The tombstone write is bounded by the wall-clock deadline, not by a caller context. The pending
// marker is cleared only if it still belongs to this epoch. Recovery timing and the Lost
// transition apply only if no later fence has replaced this epoch.
Status SharedRelayManager::Impl::persistInvalidationFence(
    const std::shared_ptr<sharedRelayTargetRuntime>& rt, std::uint64_t epoch,
    std::uint64_t generation, WallTime deadline) {
  Status s;
  {
    auto [ctx, cancel] = untilWall(background(), deadline);
    s = persistTombstoneRecord(ctx, epoch, *rt, generation, generation + 1);
    cancel();
  }
  std::lock_guard lock(rt->mu);
  if (rt->fencePendingEpoch == epoch) rt->fencePendingEpoch = 0;
  if (rt->fenceEpoch == epoch) {
    rt->recoveryStartedAt = WallTime{};
    rt->recoveryDeadline = WallTime{};
    rt->pendingRecoveryAnchor = WallTime{};
    // A failed fence on an open target ends recovery as Lost at the unchanged generation, with a
    // retry gate of kGiveUpRetryGate from now, and emits the target event under the same lock.
    if (!s && !rt->closed) {
      establishOutcome o;
      o.terminalState = GenState::Lost;
      o.generation = generation;
      o.err = NewSharedRelayRecoveryExhaustedError(serverAddr(*rt), now() + kGiveUpRetryGate,
                                                   s.error());
      applyTerminalEstablishmentLocked(*rt, o);
      emitTargetEventLocked(*rt);
    }
  }
  return s;
}

// Writes a final tombstone from the durable frontier, or from unfencedLoss if nothing is durable,
// to the next generation. When both are 0, nothing is written and the result is success.
Status SharedRelayManager::Impl::persistClosingFence(sharedRelayTargetRuntime& rt) {
  auto [ctx, cancel] = WithTimeout(background(), profile.DurableAckTimeout);
  if (Status s = acquirePersistSlot(ctx, rt); !s) return s;
  std::uint64_t old;
  {
    std::lock_guard lock(rt.mu);
    old = rt.durableFrontier != 0 ? rt.durableFrontier : rt.unfencedLoss;
  }
  Status result;
  if (old != 0) {
    auto bytes = emitSharedRelayTombstone({rt.config->key, lineage, old, old + 1}, keys.active);
    // The write gets a fresh DurableAckTimeout of its own, based on background(), rather than what
    // is left of the slot wait's timeout.
    result = bytes ? persistDurable(background(), rt, *bytes) : Fail(bytes.error());
  }
  releasePersistSlot(rt);
  return result;
}

// ---- adoption and replacement ----

Result<std::shared_ptr<sharedRelayConn>> SharedRelayManager::Impl::runLaneOp(
    const Context& ctx, const std::shared_ptr<sharedRelayAllocator>& allocator,
    std::function<Result<std::shared_ptr<sharedRelayConn>>()> op, bool& lateOwned) {
  // Runs op in a tracked task and waits for its result on ctx. When ctx ends first, the allocator
  // is handed to a cleanup task and lateOwned is set. A caller seeing lateOwned must not close the
  // allocator itself.
  lateOwned = false;
  using R = Result<std::shared_ptr<sharedRelayConn>>;
  // Capacity 1 is enough because the task pushes exactly once, so TryPush never drops the result.
  auto results = std::make_shared<Queue<R>>(1);
  track([results, op = std::move(op)] { (void)results->TryPush(op()); });  // room for the one
  auto r = results->Pop(ctx);
  if (r) return std::move(*r);
  // The operation outlived the context: end it and dispose of whatever it still yields; the
  // allocator is the late task's from here on. The
  // client goes first so the operation fails quickly; a late relayed connection is closed while
  // the socket is still open, so its deallocation can still reach the server; the socket last.
  track([this, results, allocator] {
    allocator->CloseClient();
    // Waiting on background() means the cleanup waits for op to finish however long it takes, so a
    // late relayed connection is never left open.
    auto late = results->Pop(background());
    if (late && *late && **late) (void)(**late)->Close();  // nobody waits for the deallocation
    allocator->Close();
  });
  lateOwned = true;
  return Fail(r.error());
}

// Runs the release in a tracked task and waits for it only until ctx ends. This bounds how long a
// failing establishment is held up by cleanup.
void SharedRelayManager::Impl::boundedLaneRelease(const Context& ctx, std::function<void()> action) {
  auto done = std::make_shared<Signal>();
  track([done, action = std::move(action)] {
    action();
    done->Close();
  });
  (void)done->Wait(ctx);  // the release goes on in the background either way
}

// The whole establishment, from load to allocation and persistence, is bounded by
// RecoveryDeadline. The path is chosen by what the store holds: corrupt text or an unknown record
// leads to a rotating replacement. Any other load error gives up with provenance unknown and state
// None. No record means a first activation. A hint is adopted, and a tombstone resumes from its
// new generation.
establishOutcome SharedRelayManager::Impl::establishGeneration(
    const Context& parent, std::uint64_t epoch,
    const std::shared_ptr<sharedRelayTargetRuntime>& rt) {
  auto [ctx, cancel] = WithTimeout(parent, profile.RecoveryDeadline);
  sharedRelayReplacementPlan unreadable;
  unreadable.hadPublished = true;
  unreadable.rotate = true;

  auto rec = loadTargetState(ctx, *rt);
  establishOutcome o;
  if (!rec) {
    if (Is(rec.error(), ErrBase64Corrupt)) {
      // Undecodable text is an unreadable record: it heals through a new generation instead of
      // failing every establishment for ever.
      log->Warnf("shared relay record of target {} is not decodable: {}", rt->config->key,
                 rec.error());
      o = replacementLoop(ctx, epoch, rt, unreadable);
    } else {
      o.provenanceUnknown = true;
      o.terminalState = GenState::None;
      o.err = Error::Wrap(fmt::format("{}: load: {}", ErrSharedRelayDurableAckFailed.Message(),
                                      rec.error()),
                          ErrSharedRelayDurableAckFailed, rec.error());
    }
  } else if (!*rec || (*rec)->empty()) {
    sharedRelayReplacementPlan first;
    first.firstActivation = true;
    o = replacementLoop(ctx, epoch, rt, first);
  } else {
    const std::vector<std::uint8_t>& bytes = **rec;
    // The record kind is read from byte 1, but only when the record is at least a header long. A
    // shorter record is read as kind 0.
    const std::uint8_t kind = bytes.size() >= kSharedRelayRecordHeaderSize ? bytes[1] : 0;
    if (kind == kSharedRelayRecordHint) {
      o = establishFromHint(ctx, epoch, rt, bytes);
    } else if (kind == kSharedRelayRecordTombstone) {
      o = establishFromTombstone(ctx, epoch, rt, bytes);
    } else {
      o = replacementLoop(ctx, epoch, rt, unreadable);
    }
  }
  cancel();
  return o;
}

establishOutcome SharedRelayManager::Impl::establishFromTombstone(
    const Context& ctx, std::uint64_t epoch, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    std::span<const std::uint8_t> record) {
  // If the tombstone fails to parse, or names another target or lineage, replacement starts again
  // from generation 1. Otherwise it continues at the tombstone's newGeneration, which avoids
  // reusing generations already fenced off.
  std::uint64_t next = 1;
  if (auto t = parseSharedRelayTombstone(record, keys);
      t && t->targetKey == rt->config->key && t->lineage == lineage)
    next = t->newGeneration;
  sharedRelayReplacementPlan plan;
  plan.attemptGeneration = next;
  plan.hadPublished = true;
  plan.rotate = true;
  return replacementLoop(ctx, epoch, rt, plan);
}

// Tries to re-adopt the allocation named by a stored hint. The hint is used only if it parses and
// is unexpired, and if its key, lineage and ordinal match, its local bind equals the configured
// bind in unmapped form, and its credential tag matches in constant time. Any mismatch treats the
// record as unreadable.
establishOutcome SharedRelayManager::Impl::establishFromHint(
    const Context& ctx, std::uint64_t epoch, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    std::span<const std::uint8_t> record) {
  const sharedRelayTargetState& cfg = *rt->config;
  auto h = parseSharedRelayHint(record, now(), keys);
  bool usable = false;
  if (h) {
    const auto tag = sharedRelayCredentialTag(cfg.url, cfg.realm, keys.active.Key);
    usable = h->targetKey == cfg.key && h->lineage == lineage && h->bindOrdinal < cfg.binds.size() &&
             h->localBind == cfg.binds[h->bindOrdinal].Unmap() &&
             crypto::ConstantTimeEqual(h->credentialTag, tag);
  }
  if (!usable) {
    sharedRelayReplacementPlan unreadable;
    unreadable.hadPublished = true;
    unreadable.rotate = true;
    return replacementLoop(ctx, epoch, rt, unreadable);
  }
  const std::uint64_t g = h->generation;
  const int ord = h->bindOrdinal;
  // Used when the outcome cannot be decided. It reports Suspect at the hint's generation and
  // relayed address, without fencing, so a later attempt can still adopt the same allocation.
  auto undecided = [&](const Error& err) {
    establishOutcome o;
    o.terminalState = GenState::Suspect;
    o.hadPublished = true;
    o.generation = g;
    o.relayedAddr = h->relayedAddr;
    o.err = err;
    return o;
  };
  // Fences generation g to g+1 before allocating, so the old hint can no longer be adopted. The
  // hint's relayed address is carried along as the baseline.
  auto replaceFrom = [&](int start) {
    sharedRelayReplacementPlan plan;
    plan.previousGeneration = g;
    plan.attemptGeneration = g + 1;
    plan.startOrdinal = start;
    plan.fenceFirst = true;
    plan.hadPublished = true;
    plan.rotate = true;
    plan.baseline = h->relayedAddr;
    return replacementLoop(ctx, epoch, rt, plan);
  };

  auto allocator = allocatorFactory(cfg, ord);
  if (!allocator) {
    // An unavailable bind moves on to the next ordinal. Any other factory error leaves the outcome
    // undecided.
    if (Is(allocator.error(), ErrSharedRelayBindUnavailable)) return replaceFrom(ord + 1);
    return undecided(allocator.error());
  }
  std::shared_ptr<sharedRelayAllocator> a = *allocator;
  const AddrPort relayed = h->relayedAddr;
  bool lateOwned = false;
  auto conn =
      runLaneOp(ctx, a, [a, relayed] { return a->AdoptAllocation(relayed); }, lateOwned);
  if (!conn) {
    if (!lateOwned) boundedLaneRelease(ctx, [a] { a->Close(); });
    // A mismatch means the server no longer has the allocation, so a fresh one is tried on the
    // same bind. Other errors, such as timeouts, leave it undecided.
    if (isSharedRelayAllocationMismatch(conn.error())) return replaceFrom(ord);
    return undecided(conn.error());
  }
  std::shared_ptr<sharedRelayConn> c = *conn;
  // Re-persists the hint at the same generation g with a fresh issuedAt, which extends its
  // validity for the adopted allocation.
  auto ph = persistHint(ctx, epoch, *rt, g, static_cast<std::uint8_t>(ord), {}, cfg.binds[ord],
                        relayed);
  if (!ph) {
    // The lane is detached rather than torn down, so the server allocation survives for another
    // adoption attempt.
    boundedLaneRelease(ctx, [a, c] { detachSharedRelayLane(a, c); });
    // Once the old hint has expired it can never be adopted again, so the failure becomes Lost
    // instead of Suspect.
    if (now() > WallTime(h->issuedAt) + h->validity) {
      establishOutcome o;
      o.err = giveUpTerminalError(*rt, ph.error(), false);
      o.terminalState = GenState::Lost;
      o.hadPublished = true;
      o.generation = g;
      return o;
    }
    return undecided(ph.error());
  }
  establishOutcome o;
  o.allocator = a;
  o.relayConn = c;
  // Prefers the connection's own address in unmapped form, and falls back to the address from the
  // hint.
  o.relayedAddr = c->LocalAddr() ? c->LocalAddr()->Unmap() : relayed;
  o.generation = g;
  o.ordinal = static_cast<std::uint8_t>(ord);
  o.baseline = o.relayedAddr;
  o.hadPublished = true;
  o.hintBytes = std::move(ph->bytes);
  o.hintExpiry = ph->expiry;
  return o;
}

// Tries one bind after another. Before each allocation it writes a fence tombstone from previous
// to attempt when the plan asks for one. For example, from hint generation 5 with 2 binds: fence
// 5→6 and allocate on ordinal 0. On a mismatch, fence 6→7 and try ordinal 1. On a second mismatch,
// ordinal 2 is out of range, so the result is Lost at generation 7.
establishOutcome SharedRelayManager::Impl::replacementLoop(
    const Context& ctx, std::uint64_t epoch, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    const sharedRelayReplacementPlan& plan) {
  const int binds = static_cast<int>(rt->config->binds.size());
  int ordinal = plan.startOrdinal;
  std::uint64_t previous = plan.previousGeneration;
  std::uint64_t attempt = plan.attemptGeneration;
  bool fence = plan.fenceFirst;
  std::optional<Error> lastFailure;
  auto giveUp = [&](Error err, std::uint64_t generation) {
    establishOutcome o;
    o.err = std::move(err);
    // A first activation gives up in state None, because nothing was ever published. Running out
    // of binds below still forces Lost.
    o.terminalState = plan.firstActivation ? GenState::None : GenState::Lost;
    o.generation = generation;
    o.hadPublished = plan.hadPublished;
    return o;
  };
  for (;;) {
    if (ordinal >= binds) {
      establishOutcome o = giveUp(
          NewSharedRelayRecoveryExhaustedError(serverAddr(*rt), now() + kGiveUpRetryGate, lastFailure),
          attempt);
      o.terminalState = GenState::Lost;
      return o;
    }
    if (fence) {
      if (Status s = persistTombstoneRecord(ctx, epoch, *rt, previous, attempt); !s)
        return giveUp(giveUpTerminalError(*rt, s.error(), plan.firstActivation), previous);
    }
    bool bindUnavailable = false;
    establishOutcome o = allocateOnBind(ctx, epoch, rt, ordinal, attempt, bindUnavailable);
    if (!o.err) {
      o.baseline = plan.baseline;
      o.hadPublished = plan.hadPublished;
      return o;
    }
    lastFailure = o.err;
    // The loop moves on only after an allocation mismatch, or after an unavailable bind when the
    // plan allows rotation. Any other error, or an ended context, gives up at the current attempt.
    const bool rotates =
        isSharedRelayAllocationMismatch(*o.err) || (plan.rotate && bindUnavailable);
    if (ctx.IsDone() || !rotates)
      return giveUp(giveUpTerminalError(*rt, *o.err, plan.firstActivation), attempt);
    fence = true;
    previous = attempt;
    ++attempt;
    ++ordinal;
  }
}

// Creates the allocator for this ordinal, allocates through runLaneOp, and persists a hint for the
// new relayed address at this generation. Every failure after allocation tears the lane down
// fully, deallocating on the server. bindUnavailable is set only when the factory itself fails.
establishOutcome SharedRelayManager::Impl::allocateOnBind(
    const Context& ctx, std::uint64_t epoch, const std::shared_ptr<sharedRelayTargetRuntime>& rt,
    int ordinal, std::uint64_t generation, bool& bindUnavailable) {
  establishOutcome o;
  o.generation = generation;
  auto made = allocatorFactory(*rt->config, ordinal);
  if (!made) {
    bindUnavailable = Is(made.error(), ErrSharedRelayBindUnavailable);
    o.err = made.error();
    return o;
  }
  std::shared_ptr<sharedRelayAllocator> a = *made;
  bool lateOwned = false;
  auto conn = runLaneOp(ctx, a, [a] { return a->Allocate(); }, lateOwned);
  if (!conn) {
    if (!lateOwned) boundedLaneRelease(ctx, [a] { a->Close(); });
    o.err = conn.error();
    return o;
  }
  std::shared_ptr<sharedRelayConn> c = *conn;
  auto addr = c->LocalAddr();
  if (!addr) {
    // Without a relayed address no hint can be written, so the new allocation is released.
    boundedLaneRelease(ctx, [a, c] { teardownSharedRelayLane(a, c); });
    o.err = Error::New("shared relay relayed connection has no UDP address");
    return o;
  }
  // The address is unmapped, so the hint and the outcome hold it in IPv4 form.
  const AddrPort relayed = addr->Unmap();
  auto ph = persistHint(ctx, epoch, *rt, generation, static_cast<std::uint8_t>(ordinal), {},
                        rt->config->binds[ordinal], relayed);
  if (!ph) {
    boundedLaneRelease(ctx, [a, c] { teardownSharedRelayLane(a, c); });
    o.err = ph.error();
    return o;
  }
  o.allocator = a;
  o.relayConn = c;
  o.relayedAddr = relayed;
  o.ordinal = static_cast<std::uint8_t>(ordinal);
  o.hintBytes = std::move(ph->bytes);
  o.hintExpiry = ph->expiry;
  return o;
}

}  // namespace wd::relay
