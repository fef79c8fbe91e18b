/*
 * Runs the server selector as one owner loop. Each input goes through decideServerSelector, which
 * returns new state, an effect, events and possibly a commit. The owner turns effects into probe
 * batches on background workers, and workers hand their results back through the completion queue.
 * Each pass of run starts at most one STUN batch and one TURN recheck, then blocks in one Select.
 * That Select covers the context, the pending observation and commit sends, completions,
 * accounting batches, TURN recheck requests, rerank requests and a timer. Selector state is
 * changed only on the owner's thread; workers push completions and read settings, probe and log.
 */
#include "keeper/internal/server_selector.h"

#include <set>

#include "base/select.h"
#include "base/task_group.h"
#include "keeper/internal/diagnostics.h"

namespace wd::keeper::internal {

namespace {

// Upper bound on one idle wait; when the timer fires with nothing ready, run simply loops and
// tries to start work again.
constexpr Duration kIdle = std::chrono::hours(1);

// The name a STUN batch's probe lines go under.
std::string_view batchOperation(stunBatchReason reason) {
  // A degradation recheck has no case of its own and falls to the default name.
  switch (reason) {
    case stunBatchReason::stunStartup: return "startup-healthcheck";
    case stunBatchReason::stunRerank: return "stun-full-rerank";
    default: return "stun-fallback-healthcheck";
  }
}

// One worker result carried back to the owner. STUN batches fill batch, generation and rerank;
// TURN rechecks fill turnToken. Both kinds use turn for TURN results, but a STUN batch fills it
// only at startup.
struct selectorCompletion {
  stunBatch batch;
  selectorInputKind kind = selectorInputKind::selectorInputHealthcheckDone;
  std::uint64_t generation = 0;
  std::optional<stunRerankRequest> rerank;
  std::uint64_t turnToken = 0;
  std::vector<healthcheckResult> turn;
};

class selectorOwner {
 public:
  // configured_ holds only the normalized STUN list, so accounting results for TURN servers or
  // unknown servers are ignored later.
  selectorOwner(const Context& ctx, const selectorSettings& settings, probePort& probe,
                std::optional<AddrPort> turnHint, selectorOutputs out, selectorLinks links)
      : ctx_(ctx),
        clock_(ctx.clock()),
        settings_(settings),
        probe_(probe),
        out_(std::move(out)),
        links_(std::move(links)),
        log_(newDiagnosticLogger()),
        completions_(2),
        workers_(ctx) {
    state_.ConfiguredSTUN = normalizedSTUNEndpoints(settings.STUNServers);
    state_.ConfiguredTURN = normalizedSTUNEndpoints(settings.TURNServers);
    if (turnHint) state_.TURNHint = turnHint->Unmap();
    configured_.insert(state_.ConfiguredSTUN.begin(), state_.ConfiguredSTUN.end());
  }

  // Cancel, then wait, so no worker still uses this or pushes into completions_ while members are
  // destroyed.
  ~selectorOwner() {
    workers_.Cancel();
    (void)workers_.Wait();  // workers report nothing through their status
  }

  // If the start input's events cannot be sent, the owner stops before any probe runs. Work is
  // started before each wait, so effects produced during one pass are acted on at the top of the
  // next.
  void run() {
    if (!apply({selectorInputKind::selectorInputStart})) return;
    while (!ctx_.IsDone()) {
      startSTUNBatch();
      startTURNRecheck();
      if (!pass()) return;
    }
  }

 private:
  // One decision step; false when the owner must stop (its context ended during a send).
  bool apply(const selectorInput& in) {
    selectorDecision d = decideServerSelector(state_, in);
    state_ = std::move(d.State);
    switch (d.Effect.Kind) {
      case selectorEffectKind::selectorEffectHealthcheck:
        pendingSTUN_ = d.Effect;
        break;
      case selectorEffectKind::selectorEffectRecheck:
        // While a full rerank runs or waits, a recheck effect is discarded and the recheck fields
        // are reset to Ready. Otherwise the decision state would wait for a recheck that is never
        // started.
        if (fullRerankActive_ || pendingRerank_) {
          dropRecheck();
        } else {
          pendingSTUN_ = d.Effect;
        }
        break;
      case selectorEffectKind::selectorEffectTURNRecheck:
        pendingTURN_ = d.Effect;
        break;
      case selectorEffectKind::selectorEffectNone:
        break;
    }
    // A missing event sink counts as a failed send, so any event then ends the owner. Events go
    // out before the commit is staged.
    for (auto& e : d.Events)
      if (!out_.Events || !out_.Events(ctx_, std::move(e))) return false;
    if (d.Commit) {
      serverSelectionCommit c = std::move(*d.Commit);
      // The commit's kind follows the input: startup healthcheck gives Initial, a TURN recheck
      // gives TURN tagged with the token it ran for, and anything else gives STUN.
      if (in.Kind == selectorInputKind::selectorInputHealthcheckDone) {
        c.Kind = selectionKind::selectionInitial;
      } else if (in.Kind == selectorInputKind::selectorInputTURNRecheckDone) {
        c.Kind = selectionKind::selectionTURN;
        c.TURNToken = activeTURN_;
      } else {
        c.Kind = selectionKind::selectionSTUN;
      }
      commit(std::move(c));
    }
    return true;
  }

  void dropRecheck() {
    state_.Phase = selectorPhase::selectorPhaseReady;
    state_.STUNRecheckGeneration = 0;
    state_.RecheckingServer.reset();
    state_.RecheckCause.reset();
  }

  // Initial and STUN commits bump revision_ and publish the STUN pair. STUN commits stop there;
  // Initial and TURN commits replace pendingCommit_, so only the latest waits for the relay owner.
  void commit(serverSelectionCommit c) {
    c.Selection = state_.Selection;
    if (c.Kind == selectionKind::selectionInitial || c.Kind == selectionKind::selectionSTUN) {
      ++revision_;
      if (links_.Servers) links_.Servers(state_.Selection.STUN);
    }
    if (c.Kind == selectionKind::selectionSTUN) return;
    pendingCommit_ = std::move(c);
  }

  void startSTUNBatch() {
    // Only one STUN batch at a time, and none while the previous observation is still unsent. This
    // keeps observations one per batch and in order.
    if (stunBusy_ || pendingObservation_) return;
    const MonoTime now = clock_.Now();
    selectorEffect effect;
    stunBatchReason reason;
    std::optional<stunRerankRequest> rerank;
    // A due rerank wins over a pending effect but never interrupts a Checking phase. It drops the
    // pending effect and any recheck, then probes every configured STUN server under generation 0.
    if (pendingRerank_ && now >= retryAt_ &&
        state_.Phase != selectorPhase::selectorPhaseChecking) {
      rerank = std::exchange(pendingRerank_, std::nullopt);
      pendingSTUN_.reset();
      dropRecheck();
      effect = {selectorEffectKind::selectorEffectRecheck, 0, state_.ConfiguredSTUN, {}};
      reason = stunBatchReason::stunRerank;
    } else if (pendingSTUN_) {
      effect = std::move(*std::exchange(pendingSTUN_, std::nullopt));
      reason = effect.Kind == selectorEffectKind::selectorEffectHealthcheck
                   ? stunBatchReason::stunStartup
                   : stunBatchReason::stunDegradation;
    } else {
      return;
    }
    stunBatch batch;
    batch.Owner = "selector";
    // operation_ numbers batches for diagnostics. Revision stamps the selection the batch ran
    // against, so accounting for it can be recognised as stale later.
    batch.Operation = ++operation_;
    batch.Reason = reason;
    batch.Revision = revision_;
    batch.Started = now;
    batch.StartedAt = clock_.WallNow();
    fullRerankActive_ = reason == stunBatchReason::stunRerank;
    stunBusy_ = true;
    workers_.Spawn([this, effect = std::move(effect), batch = std::move(batch),
                    rerank](const Context& c) mutable { stunWorker(c, effect, batch, rerank); });
  }

  // At startup the TURN servers are probed in the same batch as the STUN servers. Results are then
  // split by membership: a server on both lists lands in both batch.Results and done.turn.
  void stunWorker(const Context& c, const selectorEffect& effect, stunBatch batch,
                  std::optional<stunRerankRequest> rerank) {
    const bool startup = batch.Reason == stunBatchReason::stunStartup;
    std::vector<AddrPort> servers = effect.STUN;
    if (startup) {
      servers.insert(servers.end(), effect.TURN.begin(), effect.TURN.end());
      servers = normalizedSTUNEndpoints(servers);
    }
    const healthcheckDiagnostic diagnostics{.log = log_,
                                            .operation = batchOperation(batch.Reason),
                                            .generation = batch.Operation,
                                            .owner = "selector",
                                            .kind = stunReasonName(batch.Reason),
                                            .phase = "healthcheck"};
    auto results = probeServersParallelObserved(c, probe_, settings_.HealthcheckDeadline, servers,
                                                diagnostics);
    const std::set<AddrPort> stunSet(effect.STUN.begin(), effect.STUN.end());
    const std::set<AddrPort> turnSet(effect.TURN.begin(), effect.TURN.end());
    selectorCompletion done;
    for (const auto& r : results) {
      if (stunSet.count(r.Server)) batch.Results.push_back(r);
      if (startup && turnSet.count(r.Server)) done.turn.push_back(r);
    }
    batch.Completed = clock_.Now();
    batch.CompletedAt = clock_.WallNow();
    done.batch = std::move(batch);
    done.kind = startup ? selectorInputKind::selectorInputHealthcheckDone
                        : selectorInputKind::selectorInputRecheckDone;
    done.generation = effect.Generation;
    done.rerank = rerank;
    // Gives up only when the owner's context ends.
    (void)completions_.Push(c, std::move(done));
  }

  void startTURNRecheck() {
    // No TURN recheck starts while a commit is still unsent. activeTURN_ records which request
    // this run answers, so the completion can tell whether a newer one arrived meanwhile.
    if (turnBusy_ || !pendingTURN_ || pendingCommit_) return;
    activeTURN_ = latestTURN_;
    selectorEffect effect = std::move(*std::exchange(pendingTURN_, std::nullopt));
    const std::uint64_t token = activeTURN_;
    turnBusy_ = true;
    workers_.Spawn([this, effect = std::move(effect), token](const Context& c) {
      selectorCompletion done;
      done.kind = selectorInputKind::selectorInputTURNRecheckDone;
      done.generation = effect.Generation;
      done.turnToken = token;
      const healthcheckDiagnostic diagnostics{.log = log_,
                                              .operation = "turn-fallback-healthcheck",
                                              .generation = effect.Generation,
                                              .owner = "selector",
                                              .kind = "turn",
                                              .phase = "healthcheck"};
      done.turn = probeServersParallelObserved(c, probe_, settings_.HealthcheckDeadline,
                                               effect.TURN, diagnostics);
      (void)completions_.Push(c, std::move(done));  // gives up only with the owner's context
    });
  }

  // One wait; false when the owner must stop.
  bool pass() {
    bool stop = false;
    // When a rerank waits and STUN is idle, the wake time is retryAt_. For a fresh request
    // retryAt_ is the zero time, so the timer is already due and the next loop starts the rerank.
    MonoTime wake = clock_.Now() + kIdle;
    if (pendingRerank_ && !stunBusy_ && !pendingObservation_) wake = retryAt_;
    Select sel;
    sel.OnDone(ctx_, [&] { stop = true; });
    if (pendingObservation_ && links_.Observations)
      sel.OnSendFrom(*links_.Observations, pendingObservation_, [] {});
    if (pendingCommit_ && out_.Commits) sel.OnSendFrom(*out_.Commits, pendingCommit_, [] {});
    sel.OnRecv(completions_, [&](std::optional<selectorCompletion> c) {
      if (c) stop = !onCompletion(std::move(*c));
    });
    if (links_.Accounting)
      sel.OnRecv(*links_.Accounting, [&](std::optional<stunBatch> b) {
        if (b) stop = !onAccounting(*b);
      });
    if (links_.TURNRechecks)
      sel.OnRecv(*links_.TURNRechecks, [&](std::optional<turnRecheckRequest> r) {
        // Requests whose tokens do not increase are dropped. While a recheck runs, only
        // latestTURN_ moves; onCompletion then sees the mismatch and asks for another run.
        if (!r || r->Token <= latestTURN_) return;
        latestTURN_ = r->Token;
        if (!turnBusy_) stop = !apply({selectorInputKind::selectorInputTURNTerminal});
      });
    if (links_.Reranks)
      sel.OnRecv(*links_.Reranks, [&](std::optional<stunRerankRequest> r) {
        // A newer token both records the request and schedules it immediately by clearing
        // retryAt_.
        if (!r || (latestRerank_ && r->Token <= latestRerank_->Token)) return;
        latestRerank_ = *r;
        pendingRerank_ = *r;
        retryAt_ = MonoTime{};
      });
    sel.OnTimer(clock_, wake, [] {});
    sel.Wait();
    return !stop && !ctx_.IsDone();
  }

  bool onAccounting(const stunBatch& b) {
    // Batches stamped with an older revision describe a superseded selection and are skipped
    // whole.
    if (b.Revision != revision_) return true;
    for (const auto& r : b.Results) {
      if (!configured_.count(r.Server)) continue;
      if (r.Cause && Is(*r.Cause, ErrCanceled)) continue;
      selectorInput in;
      in.Server = r.Server;
      if (r.OK) {
        in.Kind = selectorInputKind::selectorInputProbeSucceeded;
      } else {
        auto it = state_.Failures.find(r.Server);
        // A server whose failure count already stands at 255 is not fed another failure.
        if (it != state_.Failures.end() && it->second == 255) continue;
        in.Kind = selectorInputKind::selectorInputProbeFailed;
        in.Cause = r.Cause;
      }
      // Processing stops at the first apply that fails; the remaining results are dropped.
      if (!apply(in)) return false;
    }
    return true;
  }

  bool onCompletion(selectorCompletion c) {
    if (c.kind == selectorInputKind::selectorInputTURNRecheckDone) {
      turnBusy_ = false;
      if (c.turnToken == latestTURN_) {
        selectorInput in{selectorInputKind::selectorInputTURNRecheckDone, c.generation};
        in.TURNResults = std::move(c.turn);
        return apply(in);
      }
      // A newer request arrived meanwhile: it gets a recheck of its own.
      state_.TURNRecheckGeneration = 0;
      return apply({selectorInputKind::selectorInputTURNTerminal});
    }
    fullRerankActive_ = false;
    bool ok = true;
    if (c.batch.Reason == stunBatchReason::stunRerank) {
      // Rerank results are evaluated only if they answer the latest request and started after its
      // After time. Any other rerank batch is still sent as an observation, but it changes
      // nothing.
      if (c.rerank && latestRerank_ && c.rerank->Token == latestRerank_->Token &&
          c.batch.Started > latestRerank_->After) {
        ok = evaluateRerank(c.batch);
      }
    } else {
      selectorInput in{c.kind, c.generation};
      in.STUNResults = c.batch.Results;
      in.TURNResults = std::move(c.turn);
      ok = apply(in);
    }
    // Every STUN batch becomes an observation paired with the selection and revision after its
    // effects. Clearing stunBusy_ lets the next batch start once the observation is sent.
    pendingObservation_ = selectorObservation{std::move(c.batch), state_.Selection, revision_};
    stunBusy_ = false;
    return ok;
  }

  bool evaluateRerank(const stunBatch& batch) {
    const serverSelection fresh =
        selectServers(state_.ConfiguredSTUN, {}, batch.Results, {}, std::nullopt);
    // The fresh selection is built from this batch alone. If it needs fallbacks or has no second
    // STUN server, the latest request is retried after ProbeInterval.
    if (!fresh.STUNFallbackServers.empty() || !fresh.STUN[1]) {
      pendingRerank_ = latestRerank_;
      retryAt_ = clock_.Now() + settings_.ProbeInterval;
      return true;
    }
    const auto oldPair = state_.Selection.STUN;
    state_.Selection.STUN = fresh.STUN;
    state_.Selection.STUNReserve = fresh.STUNReserve;
    state_.Selection.STUNFallbackServers.clear();
    state_.Failures.clear();
    // std::array compares element by element, so swapping {A,B} to {B,A} counts as a change and is
    // committed. Failures are cleared either way.
    if (fresh.STUN == oldPair) return true;
    commit({state_.Selection, selectionKind::selectionSTUN});
    return !out_.Events ||
           static_cast<bool>(out_.Events(ctx_, ServerSelectionEvent{state_.Selection.Public()}));
  }

  Context ctx_;
  Clock& clock_;
  selectorSettings settings_;
  probePort& probe_;
  selectorOutputs out_;
  selectorLinks links_;
  const diagnosticLogger log_;  // taken once, when the owner starts
  Queue<selectorCompletion> completions_;

  selectorState state_;
  // Set of normalized configured STUN endpoints; used only to filter accounting results.
  std::set<AddrPort> configured_;
  std::uint64_t revision_ = 0;
  std::uint64_t operation_ = 0;
  std::optional<stunRerankRequest> latestRerank_;
  std::optional<stunRerankRequest> pendingRerank_;
  MonoTime retryAt_{};
  std::uint64_t latestTURN_ = 0;
  // Token of the TURN recheck currently running or last started.
  std::uint64_t activeTURN_ = 0;
  bool stunBusy_ = false;
  bool turnBusy_ = false;
  bool fullRerankActive_ = false;
  std::optional<selectorEffect> pendingSTUN_;
  std::optional<selectorEffect> pendingTURN_;
  // An observation that has been staged but not yet sent; while it is set, no new STUN batch
  // starts.
  std::optional<selectorObservation> pendingObservation_;
  std::optional<serverSelectionCommit> pendingCommit_;
  TaskGroup workers_;  // last: joined before the queues above go
};

}  // namespace

// Blocks until the owner stops. Leaving the scope cancels and joins every worker before the queues
// it uses go away.
void runServerSelector(const Context& ctx, const selectorSettings& settings, probePort& probe,
                       std::optional<AddrPort> turnHint, selectorOutputs out,
                       selectorLinks links) {
  selectorOwner owner(ctx, settings, probe, turnHint, std::move(out), std::move(links));
  owner.run();
}

}  // namespace wd::keeper::internal
