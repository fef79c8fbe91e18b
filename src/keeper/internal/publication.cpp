/*
 * Keeps a published advertisement in step with the desired candidate lines. decidePublication is a
 * pure step that takes the state and one input and returns the new state, at most one effect and
 * at most one event; publicationOwner is the single loop that feeds it. The owner turns NAT, relay
 * and host facts into desired content. It runs each persist or publish on a worker that reports
 * back through a one-slot completion queue, and drives retries with a timer. New content is
 * persisted before it is published, a restored record is published directly, and a completion
 * whose generation or phase no longer matches is ignored.
 */
#include "keeper/internal/publication.h"

#include <utility>

#include "base/select.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "keeper/errors.h"
#include "keeper/host_strategy.h"

namespace wd::keeper::internal {

// ---- the decision ----

namespace {

// A call is needed when an earlier publish may or may not have landed, or when the current lines
// differ, as a set, from the published ones.
bool publicationCallNeeded(const publicationReconcilerState& s) {
  return s.Uncertain || !recordLinesSetEqual(s.CurrentLines, s.PublishedLines);
}

void startPersistNew(publicationReconcilerState& s, publicationEffect& e) {
  s.Phase = publicationPhasePersisting;
  // The new generation makes any later completion of earlier work stale.
  ++s.Generation;
  e = publicationEffect{.Kind = publicationEffectPersistNew,
                        .Generation = s.Generation,
                        .Lines = s.CurrentLines,
                        .Symmetric = s.CurrentSymmetric,
                        .RelayServer = s.CurrentRelayServer};
}

void persistIfNeeded(publicationReconcilerState& s, publicationEffect& e) {
  // Uncomputable content never starts a persist.
  if (s.CurrentComputable && publicationCallNeeded(s)) startPersistNew(s, e);
}

void scheduleRetry(publicationDecision& d, MonoTime now, const Error& cause) {
  publicationReconcilerState& s = d.State;
  s.Phase = publicationPhaseBackoff;
  ++s.Attempt;
  s.RetryAt = now + publishRetryDelay(s.RetryBase, s.RetryCap, s.Attempt);
  d.Effect = publicationEffect{.Kind = publicationEffectScheduleRetry, .At = s.RetryAt};
  d.Event = PublishFailedEvent{cause};
}

Error causeOf(const publicationInput& in) {
  return in.Cause.value_or(Error::New("keeper: publication failed"));
}

void decidePersistDone(publicationDecision& d, const publicationInput& in) {
  publicationReconcilerState& s = d.State;
  // A failed persist leaves no snapshot to republish, so the retry starts over from the current
  // content.
  if (in.Cause || !in.Snapshot) {
    s.RetrySnapshot.reset();
    scheduleRetry(d, in.Now, causeOf(in));
    return;
  }
  // What the store now holds; closeRepair compares it with the published lines.
  s.LastPersistedLines = in.Snapshot->State.CandidateLines;
  // A repair write only restores the store; afterwards the current content is weighed afresh from
  // idle.
  if (in.Snapshot->Repair) {
    s.Phase = publicationPhaseIdle;
    persistIfNeeded(s, d.Effect);
    return;
  }
  // Content unchanged while persisting: the persisted snapshot is published under the persist's
  // own generation.
  if (s.CurrentComputable && recordLinesSetEqual(in.Snapshot->State.CandidateLines, s.CurrentLines)) {
    s.Phase = publicationPhasePublishing;
    d.Effect = publicationEffect{
        .Kind = publicationEffectPublish, .Generation = s.Generation, .Snapshot = in.Snapshot};
    return;
  }
  // Content moved on during the persist, so a new snapshot is minted rather than publishing a
  // stale one.
  if (s.CurrentComputable && publicationCallNeeded(s)) {
    startPersistNew(s, d.Effect);
  } else if (s.PublishedSnapshot && !s.Uncertain) {
    auto repair = std::make_shared<publicationSnapshot>(*s.PublishedSnapshot);
    repair->Repair = true;
    repair->Replay = false;
    s.Phase = publicationPhasePersisting;
    ++s.Generation;
    d.Effect = publicationEffect{
        .Kind = publicationEffectPersistRepair, .Generation = s.Generation, .Snapshot = repair};
  } else {
    s.Phase = publicationPhaseIdle;
  }
}

void decidePublishDone(publicationDecision& d, const publicationInput& in) {
  publicationReconcilerState& s = d.State;
  if (in.Cause) {
    // A failed publish may still have reached the publisher, so Uncertain forces a later call even
    // when the lines match, and the same snapshot is kept to retry.
    s.Uncertain = true;
    s.RetrySnapshot = in.Snapshot;
    scheduleRetry(d, in.Now, *in.Cause);
    return;
  }
  s.Uncertain = false;
  s.Attempt = 0;
  s.RetrySnapshot.reset();
  // A replayed snapshot only confirms the publisher; its lines were already taken as published on
  // restore, so no PublicationEvent is raised.
  if (in.Snapshot && !in.Snapshot->Replay) {
    s.PublishedLines = in.Snapshot->State.CandidateLines;
    s.PublishedSnapshot = in.Snapshot;
    d.Event = PublicationEvent{in.Snapshot->State.CandidateLines};
  }
  s.Phase = publicationPhaseIdle;
  persistIfNeeded(s, d.Effect);
}

void decideRetry(publicationDecision& d) {
  publicationReconcilerState& s = d.State;
  // A retry snapshot whose lines no longer match the content is dropped; Uncertain stays set, so
  // the persist below still runs.
  if (s.RetrySnapshot && s.CurrentComputable &&
      !recordLinesSetEqual(s.CurrentLines, s.RetrySnapshot->State.CandidateLines)) {
    s.RetrySnapshot.reset();
  }
  if (s.RetrySnapshot) {
    s.Phase = publicationPhasePublishing;
    // A fresh generation makes a late completion of the failed attempt stale.
    ++s.Generation;
    d.Effect = publicationEffect{
        .Kind = publicationEffectPublish, .Generation = s.Generation, .Snapshot = s.RetrySnapshot};
    return;
  }
  s.Phase = publicationPhaseIdle;
  persistIfNeeded(s, d.Effect);
}

}  // namespace

// Doubles base once per attempt after the first, then caps. With a 1 s base and a 30 s cap,
// attempt 1 gives 1 s, attempt 3 gives 4 s, and attempt 6 reaches 32 s and is capped to 30 s.
Duration publishRetryDelay(Duration base, Duration cap, std::uint64_t n) {
  Duration d = base;
  for (std::uint64_t i = 1; i < n && d < cap; ++i) {
    // Saturates at Duration::max instead of overflowing.
    d = d > Duration::max() / 2 ? Duration::max() : d * 2;
  }
  return std::min(d, cap);
}

publicationDecision decidePublication(publicationReconcilerState state,
                                      const publicationInput& in) {
  publicationDecision d{.State = std::move(state)};
  publicationReconcilerState& s = d.State;
  // Closed is terminal: every input returns the state unchanged, with no effect and no event.
  if (s.Phase == publicationPhaseClosed) return d;
  switch (in.Kind) {
    case publicationInputDesired:
      s.CurrentLines = in.Lines;
      s.CurrentSymmetric = in.Symmetric;
      s.CurrentRelayServer = in.RelayServer;
      s.CurrentComputable = in.Computable;
      // Outside idle the content is only stored; it is weighed when the running work completes or
      // the retry fires.
      if (s.Phase == publicationPhaseIdle) persistIfNeeded(s, d.Effect);
      break;
    case publicationInputRestored:
      // The restored lines count as both published and persisted, and the snapshot is republished
      // at once.
      if (!in.Snapshot) break;
      s.PublishedLines = in.Snapshot->State.CandidateLines;
      s.LastPersistedLines = in.Snapshot->State.CandidateLines;
      s.PublishedSnapshot = in.Snapshot;
      s.Phase = publicationPhasePublishing;
      ++s.Generation;
      d.Effect = publicationEffect{
          .Kind = publicationEffectPublish, .Generation = s.Generation, .Snapshot = in.Snapshot};
      break;
    case publicationInputPersistDone:
      // Drops completions of superseded work.
      if (in.Generation == s.Generation && s.Phase == publicationPhasePersisting) {
        decidePersistDone(d, in);
      }
      break;
    case publicationInputPublishDone:
      if (in.Generation == s.Generation && s.Phase == publicationPhasePublishing) {
        decidePublishDone(d, in);
      }
      break;
    case publicationInputRetryTick:
      // A tick outside backoff or before RetryAt does nothing.
      if (s.Phase == publicationPhaseBackoff && in.Now >= s.RetryAt) decideRetry(d);
      break;
    case publicationInputClose:
      s.Phase = publicationPhaseClosed;
      break;
  }
  return d;
}

Result<publicationSnapshotPtr> mintPublicationSnapshot(const std::vector<std::string>& lines,
                                                       bool symmetric,
                                                       const std::optional<AddrPort>& relayServer,
                                                       RandomSource& random) {
  // Every minted snapshot draws fresh credentials; unparsable lines fail the mint.
  auto snap = std::make_shared<publicationSnapshot>();
  snap->State.UfragPart = generateUfragPart(random);
  snap->State.Password = generatePassword(random);
  auto candidates = parseCandidateLines(lines);
  if (!candidates) return Fail(candidates.error());
  snap->State.CandidateLines = lines;
  snap->State.IsSymmetric = symmetric;
  snap->State.RelayServer = relayServer;
  snap->Record = Record{snap->State.UfragPart, snap->State.Password, std::move(*candidates)};
  return publicationSnapshotPtr(std::move(snap));
}

Result<publicationSnapshotPtr> restoredSnapshot(const publicationState& state) {
  auto candidates = parseCandidateLines(state.CandidateLines);
  if (!candidates) return Fail(candidates.error());
  auto snap = std::make_shared<publicationSnapshot>();
  snap->State = state;
  snap->Record = Record{state.UfragPart, state.Password, std::move(*candidates)};
  // Marks the snapshot as replayed, so its publish completion raises no PublicationEvent.
  snap->Replay = true;
  return publicationSnapshotPtr(std::move(snap));
}

NATFact publicationNATProjection(const publicationSnapshot& snapshot) {
  // A symmetric NAT gives a defined fact with no mapping. Otherwise the first server-reflexive
  // candidate decides: a bad address or port yields an undefined fact without looking further.
  if (snapshot.State.IsSymmetric) return NATFact{.Defined = true, .IsSymmetric = true};
  for (const auto& c : snapshot.Record.Candidates) {
    if (!c || c->Type() != ice::CandidateType::kServerReflexive) continue;
    auto ip = IPAddr::Parse(c->Address());
    if (!ip || c->Port() < 1 || c->Port() > 65535) return NATFact{};
    return NATFact{.Defined = true,
                   .Mapped = AddrPort(ip->Unmap(), static_cast<std::uint16_t>(c->Port()))};
  }
  return NATFact{};
}

// The name tables are indexed by the enum values and must follow their order. For example, a first
// failed publish in generation 4 with a 1 s base gives "publish-done(g4,failed) -> backoff g4
// schedule-retry(+1s) PublishFailedEvent".
std::string formatPublicationStep(const publicationInput& in, const publicationDecision& d) {
  static constexpr const char* kInputs[] = {"content", "restored", "persist-done",
                                            "publish-done", "retry", "close"};
  static constexpr const char* kPhases[] = {"idle", "persisting", "publishing", "backoff",
                                            "closed"};
  static constexpr const char* kEffects[] = {"none", "persist-new", "persist-repair", "publish",
                                             "schedule-retry"};
  std::string out = kInputs[in.Kind];
  if (in.Kind == publicationInputPersistDone || in.Kind == publicationInputPublishDone) {
    out += fmt::format("(g{}{})", in.Generation, in.Cause ? ",failed" : "");
  } else if (in.Kind == publicationInputDesired) {
    out += fmt::format("({} lines{})", in.Lines.size(), in.Computable ? "" : ",uncomputable");
  }
  out += fmt::format(" -> {} g{} {}", kPhases[d.State.Phase], d.State.Generation,
                     kEffects[d.Effect.Kind]);
  if (d.Effect.Kind == publicationEffectScheduleRetry) {
    out += fmt::format("(+{}s)", std::chrono::duration_cast<std::chrono::seconds>(
                                     d.Effect.At - in.Now).count());
  }
  if (d.Event) out += fmt::format(" {}", EventName(*d.Event));
  return out;
}

// ---- the owner ----

namespace {

// A worker's report, turned back into a persist-done or publish-done input.
struct completion {
  publicationInputKind Kind = publicationInputPersistDone;
  std::uint64_t Generation = 0;
  publicationSnapshotPtr Snapshot;
  std::optional<Error> Cause;
};

// The password and the encoded ufrag part, which are redacted from any error a worker reports.
std::vector<std::string> secretsOf(const publicationSnapshot& s) {
  return {s.State.Password, encodeUfragPart(s.State.UfragPart)};
}

class publicationOwner {
 public:
  publicationOwner(const Context& ctx, const publicationSettings& settings,
                   std::vector<IPAddr> hosts, Latest<NATFact>& natFacts,
                   Latest<relayFact>& relayFacts, Latest<std::vector<IPAddr>>& hostFacts,
                   publicationPorts ports, publicationOutputs outputs)
      : ctx_(ctx),
        clock_(ctx.clock()),
        settings_(settings),
        hosts_(normalizeHostAddrs(std::move(hosts))),
        natFacts_(natFacts),
        relayFacts_(relayFacts),
        hostFacts_(hostFacts),
        ports_(ports),
        outputs_(std::move(outputs)),
        workers_(Context::Background(clock_)),
        timer_(clock_) {
    // Kept in the state so the pure decision can compute retry delays.
    state_.RetryBase = settings.RetryBase;
    state_.RetryCap = settings.RetryCap;
  }

  void run(std::optional<publicationState> restored) {
    (void)timer_.Reset(std::chrono::hours(1));
    if (restored) {
      if (auto snap = restoredSnapshot(*restored)) {
        // The restored record's NAT view stands in until a defined fact arrives; an undefined
        // projection is discarded.
        lastDefinedNAT_ = publicationNATProjection(**snap);
        if (!lastDefinedNAT_->Defined) lastDefinedNAT_.reset();
        if (outputs_.CredentialsCommitted) {
          outputs_.CredentialsCommitted((*snap)->State.UfragPart, (*snap)->State.Password);
        }
        apply(publicationInput{.Kind = publicationInputRestored, .Now = clock_.Now(),
                               .Snapshot = *snap});
      }
    }
    // Runs after the restore, so the desired content finds the publishing phase and waits for that
    // publish to complete.
    recompute();
    loop();
    shutDown();
  }

 private:
  void loop() {
    for (;;) {
      bool stop = false;
      Select sel;
      sel.OnDone(ctx_, [&] { stop = true; });
      if (!natClosed_) sel.OnRecv(natFacts_, [&](std::optional<NATFact> f) { takeNAT(f); });
      if (!relayClosed_) {
        sel.OnRecv(relayFacts_, [&](std::optional<relayFact> f) { takeRelay(f); });
      }
      if (!hostClosed_) {
        sel.OnRecv(hostFacts_, [&](std::optional<std::vector<IPAddr>> f) { takeHosts(f); });
      }
      sel.OnRecv(completions_, [&](std::optional<completion> c) {
        if (!c) return;
        drainFacts();
        apply(inputOf(*c));
      });
      sel.OnTimer(timer_, [&] {
        drainFacts();
        apply(publicationInput{.Kind = publicationInputRetryTick, .Now = clock_.Now()});
      });
      sel.Wait();
      if (stop) return;
    }
  }

  void shutDown() {
    (void)workers_.Wait();  // workers report through the completion queue, never by status
    // Reports that arrive after the loop has stopped are folded into the state only for their
    // events and the final state; their effects are not executed.
    while (auto c = completions_.TryPop()) {
      publicationDecision d = decidePublication(state_, inputOf(*c));
      state_ = std::move(d.State);
      if (d.Event) emit(std::move(*d.Event));
    }
    closeRepair();
    (void)timer_.Stop();
  }

  // A store left holding an advertisement that was persisted but never published is set back
  // to the one actually published.
  void closeRepair() {
    // Skipped when the published state is in doubt, a retry is pending, or nothing was ever
    // published.
    if (state_.Uncertain || state_.RetrySnapshot || !state_.PublishedSnapshot) return;
    if (recordLinesSetEqual(state_.LastPersistedLines, state_.PublishedLines)) return;
    auto bytes = encodePublicationState(state_.PublishedSnapshot->State);
    if (!bytes || !ports_.Store) return;
    // A fresh background context with its own 2 s limit, since ctx has already ended.
    auto [ctx, cancel] = WithTimeout(Context::Background(clock_), std::chrono::seconds(2));
    // Best effort at shut-down: the next start replays whatever the store holds.
    (void)ports_.Store->PersistTargetState(ctx, kPublicationStateKey, *bytes);
    cancel();
  }

  static publicationInput inputOf(const completion& c) {
    return publicationInput{.Kind = c.Kind,
                            .Generation = c.Generation,
                            .Snapshot = c.Snapshot,
                            .Cause = c.Cause};
  }

  void takeNAT(const std::optional<NATFact>& f) {
    if (!f) {
      natClosed_ = true;
      return;
    }
    nat_ = *f;
    if (f->Defined) lastDefinedNAT_ = *f;
    recompute();
  }
  void takeRelay(const std::optional<relayFact>& f) {
    if (!f) {
      relayClosed_ = true;
      return;
    }
    relay_ = *f;
    recompute();
  }
  void takeHosts(const std::optional<std::vector<IPAddr>>& f) {
    if (!f) {
      hostClosed_ = true;
      return;
    }
    hosts_ = normalizeHostAddrs(*f);
    recompute();
  }

  // Facts that arrived with a completion or the timer are taken in first, so the decision
  // sees the newest content.
  void drainFacts() {
    for (bool any = true; any;) {
      any = false;
      // The comma operator takes the fact and marks progress; the loop repeats until none of the
      // three sources has anything new.
      if (auto f = natFacts_.TryTake()) takeNAT(f), any = true;
      if (auto f = relayFacts_.TryTake()) takeRelay(f), any = true;
      if (auto f = hostFacts_.TryTake()) takeHosts(f), any = true;
    }
  }

  void recompute() {
    NATFact projected = nat_;
    // An undefined NAT fact falls back to the last defined one, so losing the NAT view for a
    // moment does not withdraw the mapped candidate.
    if (!projected.Defined && lastDefinedNAT_) projected = *lastDefinedNAT_;
    RecordContentInput in{.StaticExternal = settings_.StaticExternal,
                          .HostAddrs = hosts_,
                          .DirectPort = settings_.DirectPort,
                          .NATDefined = projected.Defined,
                          .IsSymmetric = projected.IsSymmetric,
                          .Mapped = projected.Mapped,
                          .RelayActive = relay_.Active,
                          .RelayedAddr = relay_.RelayedAddr,
                          .RelayExhausted = relay_.Exhausted};
    auto content = desiredRecordContent(in);
    if (!content) return;  // the previous content stays
    // Empty content is still passed to the decision, which records it, but it starts no persist.
    bool computable = content->has_value() && !(*content)->Candidates.empty();
    publicationInput input{.Kind = publicationInputDesired,
                           .Now = clock_.Now(),
                           .Symmetric = projected.IsSymmetric,
                           .RelayServer = relay_.Active ? relay_.Server : std::nullopt,
                           .Computable = computable};
    if (content->has_value()) input.Lines = marshalCandidates((*content)->Candidates);
    apply(input);
  }

  void apply(publicationInput input) {
    // Overwrites any timestamp the caller set.
    input.Now = clock_.Now();
    publicationDecision d = decidePublication(state_, input);
    state_ = std::move(d.State);
    if (d.Event) emit(std::move(*d.Event));
    execute(d.Effect);
  }

  void emit(Event e) {
    // PublishedSnapshot was set by the decision that produced this event, so these are the
    // credentials just published.
    if (std::holds_alternative<PublicationEvent>(e) && outputs_.CredentialsCommitted &&
        state_.PublishedSnapshot) {
      outputs_.CredentialsCommitted(state_.PublishedSnapshot->State.UfragPart,
                                    state_.PublishedSnapshot->State.Password);
    }
    if (!outputs_.Events) return;
    // The projector keeps taking events until every owner has returned, so this wait ends.
    (void)outputs_.Events->Push(Context::Background(clock_), std::move(e));
  }

  void execute(const publicationEffect& e) {
    switch (e.Kind) {
      case publicationEffectNone:
        return;
      case publicationEffectPersistNew: {
        auto snap = mintPublicationSnapshot(e.Lines, e.Symmetric, e.RelayServer, *settings_.Random);
        if (!snap) {
          // No worker runs in this phase, so the queue has room.
          (void)completions_.TryPush(completion{publicationInputPersistDone, state_.Generation,
                                                nullptr, snap.error()});
          return;
        }
        startPersist(e.Generation, *snap);
        return;
      }
      case publicationEffectPersistRepair:
        startPersist(e.Generation, e.Snapshot);
        return;
      case publicationEffectPublish:
        startPublish(e.Generation, e.Snapshot);
        return;
      case publicationEffectScheduleRetry:
        (void)timer_.ResetAt(e.At);
        return;
    }
  }

  void startPersist(std::uint64_t generation, publicationSnapshotPtr snap) {
    // The write runs under ctx_, so ending ctx can cut it short; that comes back as a failed
    // completion.
    workers_.Spawn([this, generation, snap = std::move(snap)] {
      std::optional<Error> cause;
      auto bytes = encodePublicationState(snap->State);
      if (!bytes) {
        cause = bytes.error();
      } else if (!ports_.Store) {
        cause = ErrConfigStoreMissing;
      } else if (Status s = ports_.Store->PersistTargetState(ctx_, kPublicationStateKey, *bytes);
                 !s) {
        cause = s.error();
      }
      if (cause) cause = redactSecrets(*cause, secretsOf(*snap));
      (void)completions_.Push(Context::Background(clock_),
                              completion{publicationInputPersistDone, generation, snap, cause});
    });
  }

  void startPublish(std::uint64_t generation, publicationSnapshotPtr snap) {
    workers_.Spawn([this, generation, snap = std::move(snap)] {
      std::optional<Error> cause;
      if (!ports_.Publisher) {
        cause = ErrConfigPublisherMissing;
      } else if (Status s = ports_.Publisher->PublishIfUpdated(snap->Record); !s) {
        cause = redactSecrets(s.error(), secretsOf(*snap));
      }
      (void)completions_.Push(Context::Background(clock_),
                              completion{publicationInputPublishDone, generation, snap, cause});
    });
  }

  const Context ctx_;
  Clock& clock_;
  const publicationSettings settings_;
  std::vector<IPAddr> hosts_;
  Latest<NATFact>& natFacts_;
  Latest<relayFact>& relayFacts_;
  Latest<std::vector<IPAddr>>& hostFacts_;
  publicationPorts ports_;
  publicationOutputs outputs_;

  // Read and written only by the loop and, after the workers are joined, by shutDown; workers see
  // only their captured snapshot.
  publicationReconcilerState state_;
  NATFact nat_;
  // The most recent defined NAT fact, kept as a fallback for recompute.
  std::optional<NATFact> lastDefinedNAT_;
  relayFact relay_;
  bool natClosed_ = false;
  bool relayClosed_ = false;
  bool hostClosed_ = false;
  // With one slot, a worker's report waits until the loop has taken the previous one.
  Queue<completion> completions_{1};
  TaskGroup workers_;
  Timer timer_;
};

}  // namespace

// Runs the owner on the caller's thread until ctx ends and shut-down is complete.
void runPublication(const Context& ctx, const publicationSettings& settings,
                    std::optional<publicationState> restored, std::vector<IPAddr> initialHosts,
                    Latest<NATFact>& natFacts, Latest<relayFact>& relayFacts,
                    Latest<std::vector<IPAddr>>& hostFacts, publicationPorts ports,
                    publicationOutputs outputs) {
  publicationOwner owner(ctx, settings, std::move(initialHosts), natFacts, relayFacts, hostFacts,
                         ports, std::move(outputs));
  owner.run(std::move(restored));
}

}  // namespace wd::keeper::internal
