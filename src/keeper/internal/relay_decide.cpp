/*
 * A pure decision step for the relay owner: decideRelay takes the current state and one input and
 * returns a decision with the new state, at most one effect, and any fact change with its events.
 * The caller must feed the returned state into the next call and report each effect's outcome back
 * as an input. An outcome comes back as attempt-done, probe-done or retired-done, or as a tick
 * when a scheduled time arrives. Only one prepare, swap or release attempt is tracked at a time,
 * through Attempt and AttemptServer, and resume picks the next one. Once the phase is closed,
 * every input is ignored.
 */
#include "keeper/internal/relay_decide.h"

#include <algorithm>

#include "keeper/errors.h"

namespace wd::keeper::internal {

// Names of the target states; any other int reads as unknown.
std::string_view relayTargetStateText(int state) {
  switch (state) {
    case relayTargetNone: return "none";
    case relayTargetActive: return "active";
    case relayTargetSuspect: return "suspect";
    case relayTargetLost: return "lost";
    case relayTargetReplacing: return "replacing";
    case relayTargetClosed: return "closed";
    default: return "unknown";
  }
}

// Only the probe interval is set; every other field keeps its default.
relayState newRelayState(Duration probeMinInterval) {
  relayState s;
  s.Probe.MinInterval = probeMinInterval;
  return s;
}

// A probe is admitted only while holding, with none in flight, and either none started yet or
// MinInterval passed since the last start. For example, with a 30s interval and the last start at
// 100s, probes are admitted from 130s on, inclusive.
bool probeAdmitted(const relayState& s, MonoTime now) {
  if (s.Phase != relayPhaseHolding || s.Probe.InFlight) return false;
  return !s.Probe.LastStartAt || now >= *s.Probe.LastStartAt + s.Probe.MinInterval;
}

namespace {

// An empty key or a missing entry yields nullopt.
std::optional<MonoTime> lookup(const std::map<AddrPort, MonoTime>& m,
                               const std::optional<AddrPort>& key) {
  if (!key) return std::nullopt;
  auto it = m.find(*key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool triedAt(const std::map<AddrPort, bool>& m, const std::optional<AddrPort>& key) {
  if (!key) return false;
  auto it = m.find(*key);
  return it != m.end() && it->second;
}

// An unset time never holds anything back; a set time holds back until now reaches it.
bool before(MonoTime now, const std::optional<MonoTime>& t) { return t && now < *t; }

// One pass of the decision: the state being changed and what goes out with it.
class relayPass {
 public:
  // The state is copied into the decision, so the caller's state is left untouched. `in_` is only
  // a reference, so the input must outlive the pass.
  relayPass(const relayState& state, const relayInput& in) : in_(in) { d_.State = state; }

  // A closed phase absorbs every input, including another Close. RetiredDone lifts the block that
  // a finished swap put on resume.
  relayDecision run() {
    if (s().Phase == relayPhaseClosed) return std::move(d_);
    switch (in_.Kind) {
      case relayInputNATFact: natFact(); break;
      case relayInputSelection: selection(); break;
      case relayInputTargetEvent: targetEvent(); break;
      case relayInputAttemptDone: attemptDone(); break;
      case relayInputProbeTrigger: probeTrigger(); break;
      case relayInputLeaseState: leaseReport(); break;
      case relayInputProbeDone: probeDone(); break;
      case relayInputTick: tick(); break;
      case relayInputClose: s().Phase = relayPhaseClosed; break;
      case relayInputRetiredDone:
        s().Retiring = false;
        resume();
        break;
      default: break;
    }
    return std::move(d_);
  }

 private:
  relayState& s() { return d_.State; }
  MonoTime now() const { return in_.Now; }
  bool on() { return s().Phase == relayPhaseHolding; }

  // Each call replaces the previous effect in this pass. attemptDone relies on this when it reads
  // back what resume chose.
  void effect(relayEffectKind kind, std::optional<AddrPort> server = {},
              std::optional<MonoTime> at = {}) {
    d_.Effect = relayEffect{kind, server, at};
  }

  // An unchanged fact emits nothing. A changed one is both stored and published with a relay
  // event.
  void commit(const relayFact& f) {
    if (f == s().Fact) return;
    s().Fact = f;
    d_.Fact = f;
    d_.Events.push_back(Event(RelayTargetEvent{f.Active, f.RelayedAddr, f.Generation, f.Exhausted, false}));
  }
  // The inactive fact keeps the Exhausted flag, so a give-up stays visible after the relay goes
  // down.
  relayFact inactiveFact() {
    relayFact f;
    f.Exhausted = s().Fact.Exhausted;
    return f;
  }
  // Drops the server's hold-off and tried mark, and clears the recheck, exhausted and deferred
  // flags even when no server is given.
  void forget(const std::optional<AddrPort>& server) {
    if (server) {
      s().RetryAfter.erase(*server);
      s().Tried.erase(*server);
    }
    s().AwaitingRecheck = false;
    s().Exhausted = false;
    s().DeferredTerminal = false;
  }
  void requestRecheck(const std::optional<AddrPort>& server) {
    if (server) s().Tried[*server] = true;
    s().AwaitingRecheck = true;
    effect(relayEffectRequestRecheck, server);
  }
  void startProbe() {
    s().Probe.InFlight = true;
    s().Probe.LastStartAt = now();
    s().Probe.Deferred = false;
    effect(relayEffectProbe, s().Server);
  }

  // Returns without an effect while not holding, when an attempt or release is pending, while
  // retiring, or with no server. For the current server, it skips a preparation that is active or
  // already prepared with a live target. Otherwise it waits for the later of the server's hold-off
  // and RetryAt, then prepares. A different desired server is swapped to once that server's own
  // hold-off has passed.
  void resume() {
    relayState& st = s();
    if (!on() || st.Attempt != relayAttemptNone || st.ReleasePending || st.Retiring || !st.Server)
      return;
    const AddrPort target = st.DesiredServer ? *st.DesiredServer : *st.Server;
    if (target == *st.Server) {
      if (st.Fact.Active ||
          (st.Prepared && st.Target.State != relayTargetNone && st.Target.State != relayTargetSuspect))
        return;
      std::optional<MonoTime> w = lookup(st.RetryAfter, st.Server);
      // For example, a hold-off until 50s and RetryAt 70s make it wait until 70s.
      if (st.RetryAt && (!w || *st.RetryAt > *w)) w = st.RetryAt;
      if (before(now(), w)) {
        st.RetryAt = w;
        effect(relayEffectScheduleTick, {}, w);
        return;
      }
      // Prepared is set before the attempt, so that a later non-initial none event counts as
      // terminal.
      st.Prepared = true;
      st.RetryAt.reset();
      st.Attempt = relayAttemptPrepare;
      st.AttemptServer = st.Server;
      effect(relayEffectPrepare, st.Server);
      return;
    }
    const std::optional<MonoTime> w = lookup(st.RetryAfter, target);
    if (before(now(), w)) {
      st.RetryAt = w;
      effect(relayEffectScheduleTick, {}, w);
      return;
    }
    st.RetryAt.reset();
    st.Attempt = relayAttemptSwap;
    st.AttemptServer = target;
    effect(relayEffectSwap, target);
  }

  // An undefined verdict keeps the last known mode but clears NATDefined. newlySymmetric means a
  // defined symmetric verdict that follows an undefined one.
  void natFact() {
    relayState& st = s();
    const bool oldDefined = st.NATDefined;
    const bool oldKnown = st.Mode.Known;
    const NATFact& f = in_.Fact;
    const bool m = f.Defined ? f.IsSymmetric : st.Mode.Mode;
    st.Mode.Known = oldKnown || f.Defined;
    st.Mode.Mode = m;
    st.NATDefined = f.Defined;
    const bool newlySymmetric = !oldDefined && f.Defined && f.IsSymmetric;

    // With a suspect target, a regained symmetric verdict asks for a probe instead of changing
    // anything else.
    if (newlySymmetric && on() && st.Target.State == relayTargetSuspect) {
      probeTrigger();
      return;
    }
    // Recovery release: while exhausted and held back, with no attempt pending, the manager
    // escalates the suspicion and reports the same lost generation the state holds. The target is
    // then released. RecoveryRelease makes a successful release forget the hold-off.
    if (newlySymmetric && on() && st.Exhausted && st.Attempt == relayAttemptNone &&
        !st.ReleasePending && !st.Retiring && !st.AwaitingRecheck &&
        st.Server == st.DesiredServer && before(now(), st.RetryAt) && in_.SuspectEscalated &&
        in_.Target.State == relayTargetLost && st.Target.State == relayTargetLost &&
        in_.Target.Generation == st.Target.Generation) {
      st.ReleasePending = true;
      st.RecoveryRelease = true;
      st.Attempt = relayAttemptRelease;
      st.AttemptServer = st.Server;
      effect(relayEffectRelease, st.Server);
      return;
    }
    // The verdict is ignored when no verdict has ever been defined and this one is not either, or
    // when the phase already matches the mode.
    if ((!f.Defined && !oldKnown) || (oldKnown && m == on())) return;
    if (m) {
      if (st.Phase == relayPhaseIdle) {
        st.Phase = relayPhaseHolding;
        resume();
      }
      return;
    }
    if (!on()) return;
    // Leaving holding clears the retry state. A prepare or swap still in flight is marked
    // cancelled, and a release is issued once even then. Attempt keeps the in-flight kind, which
    // is why release completion is matched by ReleasePending.
    st.Phase = relayPhaseIdle;
    st.AwaitingRecheck = false;
    st.Exhausted = false;
    st.Probe.Deferred = false;
    st.RetryAt.reset();
    st.Tried.clear();
    if (st.Attempt == relayAttemptPrepare || st.Attempt == relayAttemptSwap)
      st.AttemptCancelled = true;
    if (!st.ReleasePending) {
      st.ReleasePending = true;
      if (st.Attempt == relayAttemptNone) {
        st.Attempt = relayAttemptRelease;
        st.AttemptServer = st.Server;
      }
      effect(relayEffectRelease, st.Server);
    }
    commit(relayFact{});
  }

  // An empty selection is ignored. The first selection also becomes the current server, and a swap
  // toward any other server is cancelled. If a recheck returns the same tried server while its
  // hold-off runs, the relay is exhausted: a tick is set for the hold-off's end and an exhausted
  // fact is published. For example, a hold-off until 90s checked at 60s gives a tick at 90s.
  void selection() {
    relayState& st = s();
    if (!in_.Server) return;
    const AddrPort server = *in_.Server;
    const std::optional<AddrPort> oldDesired = st.DesiredServer;
    st.DesiredServer = server;
    if (!st.Server) st.Server = server;
    if (oldDesired != server) st.RetryAt.reset();
    if (st.Attempt == relayAttemptSwap && st.AttemptServer != server) st.AttemptCancelled = true;
    if (!on()) return;
    const bool wasAwaiting = st.AwaitingRecheck;
    st.AwaitingRecheck = false;
    const std::optional<MonoTime> ra = lookup(st.RetryAfter, st.Server);
    if (wasAwaiting && server == st.Server && triedAt(st.Tried, st.Server) && ra) {
      if (now() < *ra) {
        st.Exhausted = true;
        st.RetryAt = ra;
        effect(relayEffectScheduleTick, {}, ra);
        relayFact f;
        f.Exhausted = true;
        commit(f);
        return;
      }
      st.Exhausted = false;
      st.RetryAt.reset();
    }
    resume();
  }

  // Every event is recorded as the target. An active event clears all give-up state and publishes
  // an active fact, using the event's server if it has one. Suspect, replacing and unknown states
  // are only recorded.
  void targetEvent() {
    relayState& st = s();
    const relayTargetEvent& ev = in_.Target;
    st.Target = ev;
    switch (ev.State) {
      case relayTargetActive: {
        st.Exhausted = st.DeferredTerminal = st.AwaitingRecheck = false;
        if (!st.DesiredServer || st.DesiredServer == st.Server) st.RetryAt.reset();
        st.Tried.clear();
        if (st.Server) st.RetryAfter.erase(*st.Server);
        relayFact f;
        f.Active = true;
        f.RelayedAddr = ev.RelayedAddr;
        f.Generation = ev.Generation;
        f.Server = ev.Server ? ev.Server : st.Server;
        commit(f);
        return;
      }
      case relayTargetNone:
      case relayTargetLost:
      case relayTargetClosed: break;
      default: return;  // suspect, replacing and unknown values
    }
    // The manager's initial none report changes nothing.
    if (ev.State == relayTargetNone && ev.Initial) return;
    // Only while holding, a lost or closed event, or a none event after a preparation, ends the
    // target.
    const bool terminal = !ev.Initial && on() &&
                          (ev.State == relayTargetLost || ev.State == relayTargetClosed ||
                           (ev.State == relayTargetNone && st.Prepared));
    if (!terminal) {
      commit(inactiveFact());
      return;
    }
    if (!in_.RetryAfter && (ev.State == relayTargetNone || ev.State == relayTargetLost)) {
      // The manager still works on it: no give-up time yet.
      if ((ev.State == relayTargetLost || lookup(st.RetryAfter, st.Server)) &&
          (!st.DesiredServer || st.DesiredServer == st.Server))
        st.RetryAt.reset();
      forget(st.Server);
      commit(inactiveFact());
      return;
    }
    // The give-up time becomes the server's hold-off; a terminal event without one erases it.
    if (st.Server) {
      if (in_.RetryAfter)
        st.RetryAfter[*st.Server] = *in_.RetryAfter;
      else
        st.RetryAfter.erase(*st.Server);
    }
    // An active relay with no lease holders defers the recheck until a lease reports holding.
    if (st.Fact.Active && st.LeaseHolders.empty()) {
      st.DeferredTerminal = true;
    } else {
      if (st.Server) st.Tried[*st.Server] = true;
      if (st.Attempt == relayAttemptNone && !st.AwaitingRecheck) requestRecheck(st.Server);
    }
    commit(inactiveFact());
  }

  // A release is matched by ReleasePending rather than Attempt, since it can run while a cancelled
  // prepare or swap still occupies Attempt. A successful recovery release under a defined verdict
  // forgets the hold-off, so resume prepares again at once.
  void attemptDone() {
    relayState& st = s();
    if (in_.Attempt == relayAttemptRelease && st.ReleasePending) {
      const bool wasRecovery = st.RecoveryRelease;
      st.ReleasePending = false;
      st.RecoveryRelease = false;
      if (st.Attempt == relayAttemptRelease) {
        st.Attempt = relayAttemptNone;
        st.AttemptServer.reset();
      }
      if (wasRecovery && !in_.Err && st.NATDefined && on()) {
        forget(st.Server);
        st.RetryAt.reset();
      }
      resume();
      return;
    }
    // Ignored when no attempt is pending, the kind differs, or the server differs from the one
    // attempted.
    if (st.Attempt == relayAttemptNone || st.Attempt != in_.Attempt ||
        (in_.Server && in_.Server != st.AttemptServer))
      return;  // stale
    const relayAttemptKind kind = st.Attempt;
    const std::optional<AddrPort> oldServer = st.AttemptServer;
    const bool wasCancelled = st.AttemptCancelled;
    st.Attempt = relayAttemptNone;
    st.AttemptServer.reset();
    st.AttemptCancelled = false;

    // A superseded error is not a refusal. Any other error marks the server tried and records its
    // hold-off. For example, a prepare refused at 10s without a give-up time holds the server
    // until 10s plus kRelayRefusalHoldOff.
    const bool refused = in_.Err && !Is(*in_.Err, errRelayCandidateSuperseded);
    if (refused) {
      const std::optional<AddrPort> server = oldServer ? oldServer : st.Server;
      if (server) {
        st.Tried[*server] = true;
        std::optional<MonoTime> r = in_.RetryAfter;
        // A refusal without a give-up time holds the server back briefly, so a manager that
        // fails at once (a closed one) is not prepared again in a tight loop.
        if (!r && (kind == relayAttemptSwap || kind == relayAttemptPrepare))
          r = now() + kRelayRefusalHoldOff;
        if (r) st.RetryAfter[*server] = *r;
      }
    }
    // A failed, cancelled or out-of-phase attempt only resumes. A refusal additionally waits on
    // the selector's recheck.
    if (in_.Err || wasCancelled || !on()) {
      if (!on()) return;
      resume();
      if (refused) {
        st.AwaitingRecheck = true;
        d_.Recheck = true;
        // A wake keeps the hold-off's timer; Recheck asks for the recheck alongside it.
        const relayEffectKind k = d_.Effect.Kind;
        if (k != relayEffectPrepare && k != relayEffectSwap && k != relayEffectScheduleTick)
          effect(relayEffectRequestRecheck, oldServer);
      }
      return;
    }
    switch (kind) {
      // If the swapped-to server is still desired, it becomes current and Retiring blocks resume
      // until RetiredDone arrives; otherwise resume heads for the new choice.
      case relayAttemptSwap:
        if (!st.DesiredServer || st.DesiredServer == oldServer) {
          st.Server = oldServer;
          st.Prepared = true;
          st.Retiring = true;
          st.Exhausted = false;
          st.RetryAt.reset();
          ++st.Recreations;
          d_.Events.push_back(Event(SessionsRecreatedEvent{}));
        } else {
          resume();
        }
        return;
      case relayAttemptRelease:
        resume();
        return;
      case relayAttemptPrepare:
        preparationOutcome();
        if (st.DesiredServer && st.DesiredServer != st.Server) resume();
        return;
      default: return;
    }
  }

  // The give-up time, or its absence, updates the server's hold-off. Active, or lost still in
  // recovery, forgets the server. None or suspect without a give-up time retries after the refusal
  // hold-off unless the relay is active. Replacing only clears RetryAt. Closed, or any give-up,
  // asks for a recheck unless one is deferred or awaited.
  void preparationOutcome() {
    relayState& st = s();
    if (!on()) return;
    if (st.Server) {
      if (in_.RetryAfter)
        st.RetryAfter[*st.Server] = *in_.RetryAfter;
      else
        st.RetryAfter.erase(*st.Server);
    }
    const bool giveUp = in_.RetryAfter.has_value();
    switch (in_.Target.State) {
      case relayTargetActive:
        forget(st.Server);
        st.RetryAt.reset();
        return;
      case relayTargetLost:
        if (!giveUp) {
          forget(st.Server);
          st.RetryAt.reset();
          return;
        }
        break;
      case relayTargetNone:
      case relayTargetSuspect:
        if (!giveUp) {
          forget(st.Server);
          if (!st.Fact.Active) {
            st.RetryAt = now() + kRelayRefusalHoldOff;
            effect(relayEffectScheduleTick, {}, st.RetryAt);
          }
          return;
        }
        break;
      case relayTargetClosed: break;
      case relayTargetReplacing:
        st.RetryAt.reset();
        return;
      default: return;
    }
    if (!st.DeferredTerminal && !st.AwaitingRecheck) requestRecheck(st.Server);
  }

  // A probe that is not admitted yet is marked deferred; probeDone or tick starts it later.
  void probeTrigger() {
    if (!on()) return;
    if (probeAdmitted(s(), now()))
      startProbe();
    else
      s().Probe.Deferred = true;
  }

  // LeaseHolders is the set of peers currently holding a lease. A holding report turns a deferred
  // terminal event into a recheck request.
  void leaseReport() {
    relayState& st = s();
    const relayLeaseState& lease = in_.Lease;
    if (lease.Holding)
      st.LeaseHolders.insert(lease.Peer);
    else
      st.LeaseHolders.erase(lease.Peer);
    if (lease.Holding && st.DeferredTerminal && on()) {
      st.DeferredTerminal = false;
      if (st.Attempt == relayAttemptNone && !st.AwaitingRecheck) requestRecheck(st.Server);
    }
  }

  // A stray completion is ignored; a deferred probe starts at once if it is admitted now.
  void probeDone() {
    relayState& st = s();
    if (!st.Probe.InFlight) return;
    st.Probe.InFlight = false;
    if (st.Probe.Deferred && probeAdmitted(st, now())) startProbe();
  }

  // A deferred probe takes priority over the retry. A due RetryAt is cleared and resumed, and a
  // lost target stops counting as exhausted.
  void tick() {
    relayState& st = s();
    if (!on()) return;
    if (st.Probe.Deferred && probeAdmitted(st, now())) {
      startProbe();
      return;
    }
    if (st.Attempt != relayAttemptNone || !st.RetryAt || now() < *st.RetryAt) return;
    st.RetryAt.reset();
    if (st.Target.State == relayTargetLost) st.Exhausted = false;
    resume();
  }

  const relayInput& in_;
  relayDecision d_;
};

}  // namespace

// Each call runs a fresh pass over a copy of `state`.
relayDecision decideRelay(const relayState& state, const relayInput& in) {
  return relayPass(state, in).run();
}

}  // namespace wd::keeper::internal
