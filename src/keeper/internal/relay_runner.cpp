#include "keeper/internal/relay_runner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/select.h"
#include "base/task_group.h"
#include "keeper/internal/diagnostics.h"
#include "keeper/errors.h"

namespace wd::keeper::internal {

void relayLeaseReports::Report(const PeerRef& peer, bool holding) {
  {
    std::lock_guard lock(mu_);
    pending_[peer] = holding;
  }
  wake_.Notify();
}

std::map<PeerRef, bool> relayLeaseReports::TakeAll() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

bool relayLeaseReports::Empty() {
  std::lock_guard lock(mu_);
  return pending_.empty();
}

namespace {

constexpr Duration kIdle = std::chrono::hours(1);
constexpr std::size_t kManagerEventCapacity = 64;
constexpr std::size_t kHeldEventLimit = 64;

enum class completionKind { attemptDone = 3, probeDone = 6, retireDone = 9 };

// Where the managers' delivery tasks put their events. Shared with every emit callback, so a
// manager that outlives the owner finds a queue, not freed memory.
struct eventHub {
  Queue<relayTargetEvent> events{kManagerEventCapacity};
  Token desync;
};

// One manager that was built or tried.
struct eventSource {
  std::uint64_t epoch = 0;
  AddrPort server = AddrPort(IPAddr::V4Unspecified(), 0);
  std::atomic<bool> overflow{false};
  std::uint64_t fenced = 0;  // events at or below this sequence number are stale
};

struct relayCompletion {
  completionKind kind = completionKind::attemptDone;
  relayAttemptKind attempt = relayAttemptNone;
  std::uint64_t operation = 0;
  std::optional<Error> err;
  relayControlPtr control;
  std::optional<AddrPort> server;
  std::uint64_t epoch = 0;
  std::optional<WallTime> retryAfter;
};

class relayOwner {
 public:
  relayOwner(const Context& ctx, const relaySettings& settings, relayFactory factory,
             relayInputs in, relayOutputs out)
      : ctx_(ctx),
        clock_(ctx.clock()),
        factory_(std::move(factory)),
        in_(in),
        out_(std::move(out)),
        state_(newRelayState(settings.ProbeMinInterval)),
        hub_(std::make_shared<eventHub>()),
        completions_(2),
        workers_(ctx) {}

  ~relayOwner() {
    if (!shutDown_) shutdown();
  }

  void run() {
    while (pass()) {
    }
    shutdown();
  }

 private:
  // ---- the main loop ----

  MonoTime wakeAt() const {
    const MonoTime now = clock_.Now();
    MonoTime wake = now + kIdle;
    const relayState& s = state_;
    if (s.Phase == relayPhaseHolding) {
      if (s.Attempt == relayAttemptNone && !s.ReleasePending && !s.Retiring && s.RetryAt)
        wake = std::clamp(*s.RetryAt, now, now + kIdle);
      if (s.Probe.Deferred && !s.Probe.InFlight) {
        MonoTime p = s.Probe.LastStartAt ? *s.Probe.LastStartAt + s.Probe.MinInterval : now;
        wake = std::min(wake, std::max(p, now));
      }
    }
    if (buildRetryAt_) wake = std::min(wake, std::max(*buildRetryAt_, now));
    return wake;
  }

  // One wait and its handling; false when the owner must stop.
  bool pass() {
    enum { kNone, kStop, kClose } outcome = kNone;
    Select sel;
    sel.OnDone(ctx_, [&] { outcome = kClose; });
    if (pendingRecheck_ && out_.TURNRecheck)
      sel.OnSendFrom(*out_.TURNRecheck, pendingRecheck_, [] {});
    sel.OnTimer(clock_, wakeAt(), [&] {
      if (!onTimer()) outcome = kStop;
    });
    sel.OnRecv(completions_, [&](std::optional<relayCompletion> c) {
      if (c && !onCompletion(std::move(*c))) outcome = kStop;
    });
    if (in_.ProbeTriggers)
      sel.OnToken(*in_.ProbeTriggers, [&] {
        if (!apply(input(relayInputProbeTrigger))) outcome = kStop;
      });
    if (in_.Leases)
      sel.OnToken(in_.Leases->wake(), [&] {
        if (!onLeases()) outcome = kStop;
      });
    sel.OnToken(hub_->desync, [&] {
      if (!onDesync()) outcome = kStop;
    });
    sel.OnRecv(hub_->events, [&](std::optional<relayTargetEvent> e) {
      if (e && !onManagerEvent(*e)) outcome = kStop;
    });
    if (in_.Selections)
      sel.OnRecv(*in_.Selections, [&](std::optional<serverSelectionCommit> c) {
        if (!c) {
          outcome = kStop;  // the selector is gone: shut down without a close input
        } else if (!onCommit(*c)) {
          outcome = kStop;
        }
      });
    if (in_.Facts)
      sel.OnRecv(*in_.Facts, [&](std::optional<NATFact> f) {
        if (f && !onNATFact(*f)) outcome = kStop;
      });
    sel.Wait();
    if (outcome == kNone && ctx_.IsDone()) outcome = kClose;
    if (outcome == kClose) {
      (void)apply(input(relayInputClose));  // the owner stops either way
      return false;
    }
    return outcome == kNone;
  }

  relayInput input(relayInputKind kind) const {
    relayInput in;
    in.Kind = kind;
    return in;
  }

  // A give-up time of the manager (wall clock) on the owner's monotonic clock.
  std::optional<MonoTime> monotonic(const std::optional<WallTime>& wall) const {
    if (!wall) return std::nullopt;
    return clock_.Now() + std::chrono::duration_cast<Duration>(*wall - clock_.WallNow());
  }

  bool onTimer() {
    const MonoTime now = clock_.Now();
    if (buildRetryAt_ && now >= *buildRetryAt_) {
      buildRetryAt_.reset();
      const AddrPort server = *pendingBuild_;
      if (!current_ && !buildFirst(server)) return true;
      if (current_) {
        relayInput in = input(relayInputSelection);
        in.Server = server;
        if (!apply(in)) return false;
      }
    }
    return apply(input(relayInputTick));
  }

  bool onLeases() {
    for (auto& [peer, holding] : in_.Leases->TakeAll()) {
      relayInput in = input(relayInputLeaseState);
      in.Lease = relayLeaseState{peer, holding};
      if (!apply(in)) return false;
    }
    return true;
  }

  bool onNATFact(const NATFact& f) {
    relayInput in = input(relayInputNATFact);
    in.Fact = f;
    if (!state_.NATDefined && f.Defined && state_.Exhausted && current_) {
      const relayTargetSnapshot snap = current_->Snapshot();
      in.Target = snap.Event;
      in.SuspectEscalated = snap.SuspectEscalated;
    }
    return apply(in);
  }

  bool onCommit(const serverSelectionCommit& c) {
    if (c.Kind == selectionKind::selectionTURN) {
      if (!state_.AwaitingRecheck || outstanding_ == 0 || c.TURNToken != outstanding_)
        return true;
      outstanding_ = 0;
      pendingRecheck_.reset();
    } else if (c.Kind != selectionKind::selectionInitial) {
      return true;  // reselections for STUN reasons do not concern the relay
    }
    const std::optional<AddrPort> server = c.Selection.TURN;
    if (!current_ && server) {
      buildRetryAt_.reset();
      if (!buildFirst(*server)) return true;
    }
    relayInput in = input(relayInputSelection);
    in.Server = server;
    return apply(in);
  }

  // Builds the first manager. A failure is logged and tried again after the hold-off, so one
  // failed construction does not leave the keeper without a relay for good.
  bool buildFirst(AddrPort server) {
    auto src = newSource(server);
    auto control = factory_(server, emitFor(src));
    if (!control) {
      logRelayConstruction(newDiagnosticLogger(), server, control.error());
      pendingBuild_ = server;
      buildRetryAt_ = clock_.Now() + kRelayRefusalHoldOff;
      return false;
    }
    pendingBuild_.reset();
    current_ = std::move(*control);
    currentSource_ = std::move(src);
    if (out_.ManagerCommitted) out_.ManagerCommitted(current_);
    return true;
  }

  std::shared_ptr<eventSource> newSource(AddrPort server) {
    auto src = std::make_shared<eventSource>();
    src->epoch = ++managers_;
    src->server = server;
    return src;
  }

  relayEmit emitFor(const std::shared_ptr<eventSource>& src) {
    return [hub = hub_, src](const relayTargetEvent& e) {
      relayTargetEvent stamped = e;
      stamped.Epoch = src->epoch;
      stamped.Server = src->server;
      if (!hub->events.TryPush(std::move(stamped))) {
        src->overflow.store(true);
        hub->desync.Notify();
      }
    };
  }

  // ---- manager events ----

  bool onManagerEvent(const relayTargetEvent& e) {
    if (currentSource_ && e.Epoch == currentSource_->epoch) return currentEvent(e);
    if (candSource_ && e.Epoch == candSource_->epoch) {
      if (candLost_) return true;
      if (held_.size() >= kHeldEventLimit) {
        held_.clear();
        candLost_ = true;
        return true;
      }
      held_.push_back(e);
    }
    return true;  // an old or abandoned manager
  }

  bool currentEvent(const relayTargetEvent& e) {
    if (currentSource_->fenced != 0 && e.Seq <= currentSource_->fenced) return true;
    relayInput in = input(relayInputTargetEvent);
    in.Target = e;
    const bool terminalState =
        e.State == relayTargetLost || e.State == relayTargetClosed ||
        (e.State == relayTargetNone && state_.Prepared);
    if (!e.Initial && state_.Phase == relayPhaseHolding && terminalState && current_)
      in.RetryAfter = monotonic(current_->Snapshot().RetryAfter);
    return apply(in);
  }

  bool onDesync() {
    if (candSource_ && candSource_->overflow.exchange(false)) {
      candLost_ = true;
      held_.clear();
    }
    if (currentSource_ && currentSource_->overflow.exchange(false) && current_)
      return resynchronise();
    return true;
  }

  // Takes the current manager's state from a snapshot as a target event and fences off its
  // events up to the snapshot's; the snapshot, or none when the owner must stop.
  std::optional<relayTargetSnapshot> applyFencedSnapshot() {
    relayTargetSnapshot snap = current_->Snapshot();
    currentSource_->fenced = std::max(currentSource_->fenced, snap.Event.Seq);
    relayInput in = input(relayInputTargetEvent);
    in.Target = snap.Event;
    in.Target.Epoch = currentSource_->epoch;
    in.Target.Server = currentSource_->server;
    in.RetryAfter = monotonic(snap.RetryAfter);
    if (!apply(in)) return std::nullopt;
    return snap;
  }

  // Events of the current manager were lost: its state comes from a snapshot, events up to the
  // snapshot's are fenced off, and the projector is told that events were skipped.
  bool resynchronise() {
    if (!applyFencedSnapshot()) return false;
    const relayFact& f = state_.Fact;
    return send(Event(RelayTargetEvent{f.Active, f.RelayedAddr, f.Generation, f.Exhausted, true}));
  }

  // ---- applying an input ----

  bool send(Event e) {
    return !out_.Events || static_cast<bool>(out_.Events(ctx_, std::move(e)));
  }

  // `prepare` is set for a prepare's completion, with the snapshot taken after it when one was.
  bool apply(relayInput in, std::optional<const relayTargetSnapshot*> prepare = std::nullopt) {
    in.Now = clock_.Now();
    relayDecision d = decideRelay(state_, in);
    if (prepare && d.Effect.Kind == relayEffectScheduleTick && d.Effect.At) {
      const int shown = *prepare ? (*prepare)->Event.State : state_.Target.State;
      logRelayPreparationRetry(newDiagnosticLogger(),
                               in.Server.value_or(AddrPort(IPAddr::V4Unspecified(), 0)),
                               relayTargetStateText(shown), *d.Effect.At - in.Now);
    }
    state_ = std::move(d.State);
    if (state_.AttemptCancelled && attemptCancel_) (*attemptCancel_)();
    if (d.Fact && out_.Facts) sendLatestFact(*out_.Facts, *d.Fact);
    for (auto& e : d.Events)
      if (!send(std::move(e))) return false;
    commitView();
    if (!state_.AwaitingRecheck) {
      outstanding_ = 0;
      pendingRecheck_.reset();
    }
    if (d.Recheck || d.Effect.Kind == relayEffectRequestRecheck) requestRecheck();
    carryOut(d.Effect);
    return true;
  }

  void commitView() {
    if (!out_.View) return;
    const relayView v{state_.Phase == relayPhaseHolding, state_.Exhausted, state_.Fact.Generation,
                      !state_.Fact.Active, state_.Recreations};
    if (viewCommitted_ && v == view_) return;
    out_.View->commit(v);
    view_ = v;
    viewCommitted_ = true;
  }

  void requestRecheck() {
    if (!out_.TURNRecheck) {
      if (out_.Recheck) out_.Recheck->Notify();
      return;
    }
    if (outstanding_ != 0) return;  // one request at a time
    outstanding_ = ++recheckSeq_;
    pendingRecheck_ = turnRecheckRequest{outstanding_};
  }

  void carryOut(const relayEffect& effect) {
    switch (effect.Kind) {
      case relayEffectPrepare: startPrepare(effect.Server); break;
      case relayEffectRelease: startRelease(effect.Server); break;
      case relayEffectSwap:
        if (effect.Server) startCandidate(*effect.Server);
        break;
      case relayEffectProbe: startProbe(); break;
      default: break;  // a recheck is already requested; a wake is the next pass's timer
    }
  }

  Context newAttempt() {
    auto [actx, cancel] = WithCancel(ctx_);
    attemptCancel_ = std::move(cancel);
    return actx;
  }

  void startPrepare(std::optional<AddrPort> server) {
    const Context actx = newAttempt();
    const std::uint64_t op = ++operation_;
    spawn([this, actx, op, server, control = current_] {
      relayCompletion c{completionKind::attemptDone, relayAttemptPrepare, op};
      c.server = server;
      if (control) {
        if (Status s = control->Prepare(actx); !s) c.err = s.error();
      }
      return c;
    });
  }

  // Release and probe have no control to act on before the first manager is built: then they
  // report success, as a prepare does.
  void startRelease(std::optional<AddrPort> server) {
    const std::uint64_t op = operation_;
    spawn([op, server, control = current_] {
      relayCompletion c{completionKind::attemptDone, relayAttemptRelease, op};
      c.server = server;
      if (control) {
        if (Status s = control->Release(); !s) c.err = s.error();
      }
      return c;
    });
  }

  void startProbe() {
    const std::uint64_t op = operation_;
    spawn([this, op, control = current_] {
      relayCompletion c{completionKind::probeDone, relayAttemptNone, op};
      if (control) {
        if (Status s = control->Probe(ctx_); !s) c.err = s.error();
      }
      return c;
    });
  }

  void startCandidate(AddrPort server) {
    candSource_ = newSource(server);
    held_.clear();
    candLost_ = false;
    const Context actx = newAttempt();
    const std::uint64_t op = ++operation_;
    spawn([this, actx, op, src = candSource_, emit = emitFor(candSource_)] {
      relayCompletion c{completionKind::attemptDone, relayAttemptSwap, op};
      c.server = src->server;
      c.epoch = src->epoch;
      auto control = factory_(src->server, emit);
      if (!control) {
        c.err = control.error();
        return c;
      }
      const Status prepared = (*control)->Prepare(actx);
      if (!prepared || actx.IsDone()) {
        dispose(*control);
        c.err = actx.IsDone() ? errRelayCandidateSuperseded : prepared.error();
        return c;
      }
      const relayTargetSnapshot snap = (*control)->Snapshot();
      if (snap.Event.State == relayTargetActive) {
        c.control = std::move(*control);
        return c;
      }
      dispose(*control);
      c.err = inactive(snap.Event.State);
      c.retryAfter = snap.RetryAfter;
      return c;
    });
  }

  static Error inactive(int state) {
    return Error::Wrap(fmt::format("{}: {}", errRelayCandidateInactive.Message(),
                                   relayTargetStateText(state)),
                       errRelayCandidateInactive);
  }

  // While the keeper shuts down a disposed control is only closed, never released.
  void dispose(const relayControlPtr& control) {
    if (!ctx_.IsDone()) (void)control->Release();  // the control is closed next either way
    (void)control->Close();  // nothing is left to do with a control that fails to close
  }

  // Runs `job` on a worker and hands its completion to the owner, or, once the owner has
  // stopped, closes the control it carries.
  template <class Job>
  void spawn(Job job) {
    workers_.Spawn([this, job = std::move(job)]() mutable {
      std::optional<relayCompletion> done = job();
      if (!done) return;
      Select sel;
      sel.OnSendFrom(completions_, done, [] {});
      sel.OnSignal(stopped_, [] {});
      sel.Wait();
      if (done && done->control) (void)done->control->Close();  // the owner is gone
    });
  }

  // Disposes of a control on a worker; `report`, when given, is its completion.
  void spawnDispose(relayControlPtr control, std::optional<relayCompletion> report) {
    spawn([this, control = std::move(control), report = std::move(report)]() mutable {
      dispose(control);
      return report;
    });
  }

  // ---- completions ----

  bool onCompletion(relayCompletion c) {
    if (ctx_.IsDone()) {
      (void)apply(input(relayInputClose));  // the owner stops either way
      if (c.control) (void)c.control->Close();  // nothing more can be done with it
      return false;
    }
    const bool attempt = c.kind == completionKind::attemptDone &&
                         (c.attempt == relayAttemptPrepare || c.attempt == relayAttemptSwap);
    if (attempt) {
      if (c.operation != operation_ || c.attempt != state_.Attempt) {
        if (c.control) spawnDispose(c.control, std::nullopt);  // stale: nothing else happens
        return true;
      }
      if (attemptCancel_) (*attemptCancel_)();
      attemptCancel_.reset();
    }
    if (c.attempt == relayAttemptSwap && c.kind == completionKind::attemptDone) {
      if (c.control) return candidateReady(std::move(c));
      candSource_.reset();
      held_.clear();
      candLost_ = false;
    }
    return applyCompletion(c);
  }

  bool applyCompletion(const relayCompletion& c) {
    relayInput in;
    switch (c.kind) {
      case completionKind::attemptDone: in.Kind = relayInputAttemptDone; break;
      case completionKind::probeDone: in.Kind = relayInputProbeDone; break;
      case completionKind::retireDone: in.Kind = relayInputRetiredDone; break;
    }
    in.Attempt = c.attempt;
    in.Err = c.err;
    in.Server = c.server;
    in.RetryAfter = monotonic(c.retryAfter);
    const bool on = state_.Phase == relayPhaseHolding;
    if (c.kind == completionKind::attemptDone && c.attempt == relayAttemptRelease && !c.err &&
        state_.RecoveryRelease && current_) {
      const auto recovered = applyFencedSnapshot();
      if (!recovered) return false;
      logRelayNetworkRecovery(newDiagnosticLogger(), recovered->Event.Generation);
    }
    if (c.kind != completionKind::attemptDone || c.attempt != relayAttemptPrepare) return apply(in);
    std::optional<relayTargetSnapshot> snap;
    if (state_.AttemptCancelled) {
      in.Err.reset();  // a cancelled prepare is never a refusal
    } else if (!c.err && on && current_) {
      snap = current_->Snapshot();
      in.Target = snap->Event;
      in.RetryAfter = monotonic(snap->RetryAfter);
    }
    return apply(in, snap ? &*snap : nullptr);
  }

  // A candidate manager came back prepared: adopt it unless the switch went stale or it is no
  // longer active; otherwise dispose of it and report why.
  bool candidateReady(relayCompletion c) {
    const bool stale = state_.Phase != relayPhaseHolding || state_.AttemptCancelled ||
                       c.server != state_.AttemptServer || c.server != state_.DesiredServer;
    std::optional<relayTargetSnapshot> snap;
    if (!stale) {
      snap = c.control->Snapshot();
      if (snap->Event.State == relayTargetActive) return adopt(std::move(c));
    }
    candSource_.reset();
    held_.clear();
    candLost_ = false;
    relayCompletion report{completionKind::attemptDone, relayAttemptSwap, ++operation_};
    report.server = c.server;
    report.epoch = c.epoch;
    if (stale) {
      report.err = errRelayCandidateSuperseded;
    } else {
      report.err = inactive(snap->Event.State);
      report.retryAfter = snap->RetryAfter;
    }
    spawnDispose(std::move(c.control), std::move(report));
    return true;
  }

  bool adopt(relayCompletion c) {
    relayControlPtr old = std::exchange(current_, c.control);
    currentSource_ = std::exchange(candSource_, nullptr);
    const bool overflow = currentSource_->overflow.exchange(false);
    std::vector<relayTargetEvent> held = std::exchange(held_, {});
    const bool lost = std::exchange(candLost_, false);
    if (out_.ManagerCommitted) out_.ManagerCommitted(current_);
    relayInput in = input(relayInputAttemptDone);
    in.Attempt = relayAttemptSwap;
    in.Server = c.server;
    if (!apply(in)) return false;
    if (old) {
      spawn([old] {
        (void)old->Release();  // the old manager is closed next either way
        (void)old->Close();    // and is not used again
        return relayCompletion{completionKind::retireDone, relayAttemptNone};
      });
    }
    if ((lost || overflow) && !resynchronise()) return false;
    for (const auto& e : held)
      if (!onManagerEvent(e)) return false;
    return true;
  }

  // ---- shut-down ----

  void shutdown() {
    shutDown_ = true;
    if (attemptCancel_) (*attemptCancel_)();
    stopped_.Close();
    (void)workers_.Wait();  // workers report through completions, not their status
    completions_.Close();
    while (auto c = completions_.TryPop())
      if (c->control) (void)c->control->Close();  // nothing more can be done with it
    if (current_) (void)current_->Close();  // the manager writes its closing records
  }

  Context ctx_;
  Clock& clock_;
  relayFactory factory_;
  relayInputs in_;
  relayOutputs out_;
  relayState state_;
  std::shared_ptr<eventHub> hub_;
  Queue<relayCompletion> completions_;
  Signal stopped_;

  relayControlPtr current_;
  std::shared_ptr<eventSource> currentSource_;
  std::shared_ptr<eventSource> candSource_;
  std::vector<relayTargetEvent> held_;
  bool candLost_ = false;
  std::optional<AddrPort> pendingBuild_;
  std::optional<MonoTime> buildRetryAt_;

  std::uint64_t operation_ = 0;
  std::uint64_t managers_ = 0;
  std::uint64_t recheckSeq_ = 0;
  std::uint64_t outstanding_ = 0;
  std::optional<turnRecheckRequest> pendingRecheck_;
  std::optional<CancelFunc> attemptCancel_;
  relayView view_;
  bool viewCommitted_ = false;
  bool shutDown_ = false;
  TaskGroup workers_;  // last: joined before the queues above go
};

}  // namespace

void runRelay(const Context& ctx, const relaySettings& settings, relayFactory factory,
              relayInputs in, relayOutputs out) {
  relayOwner owner(ctx, settings, std::move(factory), in, std::move(out));
  owner.run();
}

}  // namespace wd::keeper::internal
