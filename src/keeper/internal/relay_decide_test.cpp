/*
 * Tests decideRelay as a pure step function. Small builders make one relayInput of each kind, and
 * driver feeds them in order, carrying each decision's State into the next call as the relay owner
 * does. The table test builds a start state per case by feeding inputs, applies one more input,
 * and compares the returned effect exactly before running the case's own checks. Further tests
 * follow a network recovery across several inputs, check the target state names, and render every
 * decision of a whole relay life as text to compare against one expected trace.
 */
#include "keeper/internal/relay_decide.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "keeper/errors.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

// Two TURN servers that selections switch between; the server printed in each line of the replay
// trace is one of these two.
const AddrPort kA = *AddrPort::Parse("203.0.113.1:3478");
const AddrPort kB = *AddrPort::Parse("203.0.113.2:3478");
// Same host as kA on another port; target() puts it on every active event, so committed facts
// carry it as the relayed address.
const AddrPort kRelayed = *AddrPort::Parse("203.0.113.1:50000");
// Base time one hour after the clock's zero; every input time is an offset from it, and describe
// prints times relative to it.
const MonoTime t0 = MonoTime(std::chrono::hours(1));

// With defined=false this models a NAT fact that went undefined; the table expects that to keep
// the phase and the remembered symmetric verdict.
relayInput natFact(MonoTime now, bool defined, bool symmetric) {
  relayInput in;
  in.Kind = relayInputNATFact;
  in.Now = now;
  in.Fact.Defined = defined;
  in.Fact.IsSymmetric = symmetric;
  return in;
}
relayInput selection(MonoTime now, AddrPort server) {
  relayInput in;
  in.Kind = relayInputSelection;
  in.Now = now;
  in.Server = server;
  return in;
}
// Only active targets get a relayed address; generation defaults to 1, and an Initial event in
// state none is expected to change nothing.
relayTargetEvent target(int state, std::uint64_t generation = 1, bool initial = false) {
  relayTargetEvent ev;
  ev.State = state;
  ev.Generation = generation;
  ev.Initial = initial;
  if (state == relayTargetActive) ev.RelayedAddr = kRelayed;
  return ev;
}
// retryAfter is the give-up time: a loss that carries one is handled as terminal, while a loss
// without one is left to the manager.
relayInput targetEvent(MonoTime now, relayTargetEvent ev, std::optional<MonoTime> retryAfter = {}) {
  relayInput in;
  in.Kind = relayInputTargetEvent;
  in.Now = now;
  in.Target = ev;
  in.RetryAfter = retryAfter;
  return in;
}
// snapshot stands for the target state read after a prepare; the default is a none-state event,
// which the table expects to schedule another prepare in 1 s.
relayInput done(MonoTime now, relayAttemptKind kind, std::optional<AddrPort> server,
                std::optional<Error> err = {}, std::optional<MonoTime> retryAfter = {},
                relayTargetEvent snapshot = {}) {
  relayInput in;
  in.Kind = relayInputAttemptDone;
  in.Now = now;
  in.Attempt = kind;
  in.Server = server;
  in.Err = err;
  in.RetryAfter = retryAfter;
  in.Target = snapshot;
  return in;
}
relayInput simple(relayInputKind kind, MonoTime now) {
  relayInput in;
  in.Kind = kind;
  in.Now = now;
  return in;
}
// The tests use a default PeerRef as their single peer.
relayInput lease(MonoTime now, PeerRef peer, bool holding) {
  relayInput in;
  in.Kind = relayInputLeaseState;
  in.Now = now;
  in.Lease = {std::move(peer), holding};
  return in;
}

// Feeds inputs in order, keeping the state, as the relay owner does.
struct driver {
  // The 5 s probe interval is what the probe cases count against: a start at t0 admits the next
  // one no earlier than t0 + 5s.
  relayState state = newRelayState(5s);
  relayDecision last;
  // Effects are never carried out here; completions are fed by hand, so a test controls their
  // order and timing.
  relayDecision feed(const relayInput& in) {
    last = decideRelay(state, in);
    state = last.State;
    return last;
  }
};

// The state after a symmetric fact, a selection of A and a prepare that made the target active.
driver holdingActiveOnA() {
  // The prepare completion alone publishes nothing (see the replay trace); the following active
  // event commits the fact with generation 1.
  driver d;
  d.feed(natFact(t0, true, true));
  d.feed(selection(t0, kA));
  d.feed(done(t0, relayAttemptPrepare, kA, {}, {}, target(relayTargetActive)));
  d.feed(targetEvent(t0, target(relayTargetActive)));
  return d;
}

// An ordinary error, which the table expects to count as a refusal (server marked tried and held
// back), unlike a wrapped errRelayCandidateSuperseded.
const Error kRefused = Error::New("manager closed");

// effect is compared with ==, so Server and At must match too; check defaults to a no-op.
struct Case {
  const char* name;
  std::function<driver()> start;
  relayInput in;
  relayEffect effect;
  std::function<void(const relayDecision&)> check = [](const relayDecision&) {};
};

TEST(DecideRelay, Table) {
  auto fresh = [] { return driver(); };
  auto holdingNoServer = [] {
    driver d;
    d.feed(natFact(t0, true, true));
    return d;
  };
  auto preparingA = [] {
    driver d;
    d.feed(natFact(t0, true, true));
    d.feed(selection(t0, kA));
    return d;
  };
  // The lease holder goes straight into the state without a lease input, so the terminal loss asks
  // for a recheck at once instead of being deferred.
  auto lostWithGiveUpA = [] {
    // A terminal loss with a give-up 2 minutes ahead while a peer holds a lease: recheck asked.
    driver d = holdingActiveOnA();
    d.state.LeaseHolders.insert(PeerRef());
    d.feed(targetEvent(t0, target(relayTargetLost), t0 + 2min));
    return d;
  };
  // A new selection while active on A starts a swap: attempt Swap with Server still A until the
  // candidate succeeds.
  auto swappingToB = [] {
    driver d = holdingActiveOnA();
    d.feed(selection(t0, kB));
    return d;
  };

  // Every start function builds its own driver, so no case sees another's state.
  const Case cases[] = {
      {"close then anything: unchanged",
       [] {
         // After close, even a selection of another server leaves DesiredServer at A and yields no
         // effect and no events.
         driver d = holdingActiveOnA();
         d.feed(simple(relayInputClose, t0));
         return d;
       },
       selection(t0, kB), {},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Phase, relayPhaseClosed);
         EXPECT_EQ(d.State.DesiredServer, kA);
         EXPECT_TRUE(d.Events.empty());
       }},
      {"first symmetric fact without a selection: phase on, nothing to do", fresh,
       natFact(t0, true, true), {},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Phase, relayPhaseHolding);
         EXPECT_TRUE(d.State.Mode.Known && d.State.Mode.Mode);
       }},
      {"then the first selection prepares", holdingNoServer, selection(t0, kA),
       {relayEffectPrepare, kA, {}},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Attempt, relayAttemptPrepare);
         EXPECT_EQ(d.State.AttemptServer, kA);
         EXPECT_TRUE(d.State.Prepared);
       }},
      {"selection while off only remembers the server", fresh, selection(t0, kA), {},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Server, kA);
         EXPECT_EQ(d.State.DesiredServer, kA);
       }},
      {"not symmetric while a prepare is in flight cancels and releases", preparingA,
       natFact(t0, true, false), {relayEffectRelease, kA, {}},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Phase, relayPhaseIdle);
         EXPECT_TRUE(d.State.AttemptCancelled);
         EXPECT_TRUE(d.State.ReleasePending);
         EXPECT_EQ(d.State.Attempt, relayAttemptPrepare);  // the prepare's completion is awaited
         EXPECT_TRUE(d.Events.empty());  // the fact was already all zero
         EXPECT_FALSE(d.Fact);
       }},
      {"not symmetric while active publishes the zero fact once", holdingActiveOnA,
       natFact(t0, true, false), {relayEffectRelease, kA, {}},
       [](const relayDecision& d) {
         ASSERT_EQ(d.Events.size(), 1u);
         const auto* ev = std::get_if<RelayTargetEvent>(&d.Events[0]);
         ASSERT_NE(ev, nullptr);
         EXPECT_FALSE(ev->Active);
         EXPECT_EQ(d.Fact, relayFact{});
         EXPECT_EQ(d.State.Attempt, relayAttemptRelease);
       }},
      {"undefined fact after a symmetric one keeps the phase", holdingActiveOnA,
       natFact(t0, false, false), {},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Phase, relayPhaseHolding);
         EXPECT_FALSE(d.State.NATDefined);
         EXPECT_TRUE(d.State.Mode.Mode);
       }},
      {"same server after a recheck with its give-up ahead: exhausted until then", lostWithGiveUpA,
       selection(t0 + 1s, kA), {relayEffectScheduleTick, {}, t0 + 2min},
       [](const relayDecision& d) {
         // A was already tried and its give-up is 2 minutes ahead, so the selector answering A
         // again exhausts the relay until then; the fact changes only in Exhausted because the
         // loss already cleared Active.
         EXPECT_TRUE(d.State.Exhausted);
         EXPECT_EQ(d.State.RetryAt, t0 + 2min);
         relayFact onlyExhausted;
         onlyExhausted.Exhausted = true;
         EXPECT_EQ(d.Fact, onlyExhausted);
       }},
      {"terminal loss while active and no lease held: deferred", holdingActiveOnA,
       targetEvent(t0, target(relayTargetLost), t0 + 2min), {},
       [](const relayDecision& d) {
         // No lease holder here: deferred instead.
         EXPECT_TRUE(d.State.DeferredTerminal);
         EXPECT_FALSE(d.State.AwaitingRecheck);
         // The give-up time is recorded for A even though the recheck request waits for a lease
         // holder.
         EXPECT_EQ(d.State.RetryAfter.at(kA), t0 + 2min);
         EXPECT_FALSE(d.Fact->Active);
       }},
      {"first lease report then requests the deferred recheck",
       [] {
         // Same loss as the previous case, with no lease holder, so it is deferred; the first
         // holding report then asks for the recheck on A.
         driver d = holdingActiveOnA();
         d.feed(targetEvent(t0, target(relayTargetLost), t0 + 2min));
         return d;
       },
       lease(t0, PeerRef(), true), {relayEffectRequestRecheck, kA, {}},
       [](const relayDecision& d) {
         EXPECT_FALSE(d.State.DeferredTerminal);
         EXPECT_TRUE(d.State.AwaitingRecheck);
         EXPECT_TRUE(d.State.Tried.at(kA));
       }},
      {"lost without give-up time: the manager still works on it", holdingActiveOnA,
       targetEvent(t0, target(relayTargetLost)), {},
       [](const relayDecision& d) {
         EXPECT_FALSE(d.State.AwaitingRecheck);
         EXPECT_FALSE(d.State.Fact.Active);
       }},
      {"initial none report changes nothing", holdingActiveOnA,
       targetEvent(t0, target(relayTargetNone, 0, true)), {},
       [](const relayDecision& d) { EXPECT_TRUE(d.Events.empty()); }},
      {"refused candidate without give-up: held back 1 s", swappingToB,
       done(t0, relayAttemptSwap, kB, kRefused), {relayEffectScheduleTick, {}, t0 + 1s},
       [](const relayDecision& d) {
         // No give-up time, so the hold-off applies: t0 + kRelayRefusalHoldOff = t0 + 1s. Recheck
         // is set alongside a ScheduleTick effect, which is why it is a separate flag.
         EXPECT_EQ(d.State.RetryAfter.at(kB), t0 + 1s);
         EXPECT_TRUE(d.State.Tried.at(kB));
         EXPECT_TRUE(d.Recheck);
         EXPECT_TRUE(d.State.AwaitingRecheck);
       }},
      // A prepare refused at once without a give-up time waits the same hold-off before the
      // next prepare (as a closed manager refuses every prepare at once, it would spin).
      {"refused prepare without give-up: next prepare after the hold-off", preparingA,
       done(t0, relayAttemptPrepare, kA, kRefused), {relayEffectScheduleTick, {}, t0 + 1s},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.RetryAfter.at(kA), t0 + 1s);
         EXPECT_TRUE(d.State.Tried.at(kA));
         EXPECT_TRUE(d.Recheck);
         EXPECT_EQ(d.State.Attempt, relayAttemptNone);
       }},
      {"superseded candidate marks nothing", swappingToB,
       done(t0, relayAttemptSwap, kB, Error::Wrap("swap: x", errRelayCandidateSuperseded)),
       {relayEffectSwap, kB, {}},
       [](const relayDecision& d) {
         EXPECT_FALSE(d.State.Tried.contains(kB));
         EXPECT_FALSE(d.Recheck);
       }},
      {"completion of another attempt kind is stale", preparingA,
       done(t0, relayAttemptSwap, kA), {},
       [](const relayDecision& d) { EXPECT_EQ(d.State.Attempt, relayAttemptPrepare); }},
      {"completion for another server is stale", preparingA,
       done(t0, relayAttemptPrepare, kB), {},
       [](const relayDecision& d) { EXPECT_EQ(d.State.Attempt, relayAttemptPrepare); }},
      {"successful candidate switches the manager", swappingToB, done(t0, relayAttemptSwap, kB), {},
       [](const relayDecision& d) {
         // Retiring stays set until RetiredDone arrives for the old manager; Recreations counts
         // each switch and comes with a SessionsRecreatedEvent.
         EXPECT_EQ(d.State.Server, kB);
         EXPECT_TRUE(d.State.Retiring);
         EXPECT_EQ(d.State.Recreations, 1u);
         ASSERT_EQ(d.Events.size(), 1u);
         EXPECT_TRUE(std::holds_alternative<SessionsRecreatedEvent>(d.Events[0]));
       }},
      {"successful candidate no longer desired: no switch",
       [] {
         // The switch back to A makes B's later success stale, so no recreation is counted.
         driver d = holdingActiveOnA();
         d.feed(selection(t0, kB));
         d.feed(selection(t0, kA));  // back to A while B's candidate runs
         return d;
       },
       done(t0, relayAttemptSwap, kB), {},
       [](const relayDecision& d) {
         EXPECT_EQ(d.State.Server, kA);
         EXPECT_EQ(d.State.Recreations, 0u);
         EXPECT_TRUE(d.Events.empty());
       }},
      {"prepare done with the target still none: wake in 1 s", preparingA,
       done(t0, relayAttemptPrepare, kA, {}, {}, target(relayTargetNone)),
       {relayEffectScheduleTick, {}, t0 + 1s},
       [](const relayDecision& d) { EXPECT_EQ(d.State.RetryAt, t0 + 1s); }},
      {"prepare done closed: recheck", preparingA,
       done(t0, relayAttemptPrepare, kA, {}, {}, target(relayTargetClosed)),
       {relayEffectRequestRecheck, kA, {}},
       [](const relayDecision& d) { EXPECT_TRUE(d.State.AwaitingRecheck); }},
      {"active target commits the fact", preparingA, targetEvent(t0, target(relayTargetActive, 7)),
       {},
       [](const relayDecision& d) {
         relayFact want;
         want.Active = true;
         want.RelayedAddr = kRelayed;
         want.Generation = 7;
         want.Server = kA;
         EXPECT_EQ(d.Fact, want);
         ASSERT_EQ(d.Events.size(), 1u);
         // The fifth field stays false: this is an ordinary event, not a report after lost events.
         EXPECT_EQ(std::get<RelayTargetEvent>(d.Events[0]),
                   (RelayTargetEvent{true, kRelayed, 7, false, false}));
       }},
      {"probe 3 s after the last start is deferred",
       [] {
         // Probe started at t0 and finished at t0 + 1s; a trigger at t0 + 3s is 2 s short of the 5
         // s interval, so it is only marked deferred.
         driver d = holdingActiveOnA();
         d.feed(simple(relayInputProbeTrigger, t0));
         d.feed(simple(relayInputProbeDone, t0 + 1s));
         return d;
       },
       simple(relayInputProbeTrigger, t0 + 3s), {},
       [](const relayDecision& d) { EXPECT_TRUE(d.State.Probe.Deferred); }},
      {"the tick 5 s after that start begins it",
       [] {
         // t0 + 5s is exactly LastStartAt + MinInterval; the interval is "at least", so the
         // deferred probe starts on this tick.
         driver d = holdingActiveOnA();
         d.feed(simple(relayInputProbeTrigger, t0));
         d.feed(simple(relayInputProbeDone, t0 + 1s));
         d.feed(simple(relayInputProbeTrigger, t0 + 3s));
         return d;
       },
       simple(relayInputTick, t0 + 5s), {relayEffectProbe, kA, {}},
       [](const relayDecision& d) {
         EXPECT_TRUE(d.State.Probe.InFlight);
         EXPECT_FALSE(d.State.Probe.Deferred);
         EXPECT_EQ(d.State.Probe.LastStartAt, t0 + 5s);
       }},
      {"probes never overlap",
       [] {
         // The first probe never finishes, so a trigger 10 s later, well past the interval, is
         // still deferred.
         driver d = holdingActiveOnA();
         d.feed(simple(relayInputProbeTrigger, t0));
         return d;
       },
       simple(relayInputProbeTrigger, t0 + 10s), {},
       [](const relayDecision& d) { EXPECT_TRUE(d.State.Probe.Deferred); }},
      {"probe trigger while off does nothing", fresh, simple(relayInputProbeTrigger, t0), {},
       [](const relayDecision& d) { EXPECT_FALSE(d.State.Probe.Deferred); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    driver d = tc.start();
    // Called directly, not through feed; each case checks only this one decision.
    const relayDecision got = decideRelay(d.state, tc.in);
    // The effect kind is printed on mismatch because the enum has no text form.
    EXPECT_EQ(got.Effect, tc.effect) << "effect kind " << got.Effect.Kind;
    tc.check(got);
  }
}

// Recovery path: exhausted on A, the NAT fact drops and returns symmetric with an escalated loss
// of the same generation, and the expected answer is a release that clears the server's hold
// instead of waiting out the give-up.
TEST(DecideRelay, NetworkRecoveryReleasesAnEscalatedLoss) {
  // Exhausted on A after a terminal loss and the selector's answer, then the NAT fact goes
  // undefined and comes back symmetric with the escalated loss of the same generation.
  driver d = holdingActiveOnA();
  d.state.LeaseHolders.insert(PeerRef());
  d.feed(targetEvent(t0, target(relayTargetLost, 1), t0 + 2min));
  d.feed(selection(t0 + 1s, kA));
  ASSERT_TRUE(d.state.Exhausted);
  d.feed(natFact(t0 + 2s, false, false));
  relayInput back = natFact(t0 + 3s, true, true);
  // SuspectEscalated and Target model the current manager's snapshot, taken when a defined fact
  // returns while exhausted.
  back.SuspectEscalated = true;
  back.Target = target(relayTargetLost, 1);
  relayDecision r = d.feed(back);
  EXPECT_EQ(r.Effect, (relayEffect{relayEffectRelease, kA, {}}));
  EXPECT_TRUE(r.State.RecoveryRelease);
  // Its completion forgets the server's give-up time instead of waiting 2 minutes; the manager
  // recovers the released target by itself and its activation is published at once.
  r = d.feed(done(t0 + 4s, relayAttemptRelease, kA));
  EXPECT_EQ(r.Effect, relayEffect{});
  EXPECT_FALSE(r.State.Exhausted);
  EXPECT_FALSE(r.State.RetryAt);
  EXPECT_FALSE(r.State.RetryAfter.contains(kA));
  EXPECT_FALSE(r.State.Tried.contains(kA));
  // A new generation, 2, is published at once, without a fresh prepare.
  r = d.feed(targetEvent(t0 + 5s, target(relayTargetActive, 2)));
  ASSERT_TRUE(r.Fact);
  EXPECT_TRUE(r.Fact->Active);
  EXPECT_EQ(r.Fact->Generation, 2u);
}

TEST(DecideRelay, TargetStateText) {
  // 6 and -1 fall outside the enum and map to "unknown".
  const std::pair<int, const char*> cases[] = {{0, "none"},     {1, "active"},    {2, "suspect"},
                                               {3, "lost"},     {4, "replacing"}, {5, "closed"},
                                               {6, "unknown"},  {-1, "unknown"}};
  for (auto [v, text] : cases) EXPECT_EQ(relayTargetStateText(v), text);
}

// Phase, attempt and effect kind print as their enum numbers, times as whole milliseconds after
// base, and absent values as "-"; events follow in emitted order, with "[?]" for any other event
// type.
std::string describe(const relayDecision& d, MonoTime base) {
  auto at = [&](const std::optional<MonoTime>& t) {
    return t ? fmt::format("+{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(*t - base).count())
             : std::string("-");
  };
  auto addr = [](const std::optional<AddrPort>& a) { return a ? a->String() : std::string("-"); };
  std::string s = fmt::format("phase={} attempt={} server={} effect={}", int(d.State.Phase),
                              int(d.State.Attempt), addr(d.State.Server), int(d.Effect.Kind));
  if (d.Effect.Server) s += " on " + addr(d.Effect.Server);
  if (d.Effect.At) s += " at " + at(d.Effect.At);
  if (d.Recheck) s += " recheck";
  if (d.State.Exhausted) s += " exhausted";
  for (const Event& e : d.Events) {
    if (const auto* r = std::get_if<RelayTargetEvent>(&e))
      s += fmt::format(" [relay active={} gen={} exhausted={}]", r->Active, r->Generation,
                       r->Exhausted);
    else
      s += std::holds_alternative<SessionsRecreatedEvent>(e) ? " [SessionsRecreatedEvent]" : " [?]";
  }
  return s;
}

// A whole relay life: on, a manager that refuses at once, recovery, loss, a switch, off.
TEST(DecideRelay, ReplayTrace) {
  driver d;
  // The refusal at +10ms holds A back until +1010ms; the early tick does nothing, and the selector
  // naming A again marks it exhausted without moving the wake; the hold-off tick prepares again;
  // the none result at +1100ms wakes at +2100ms; the loss with a lease held asks for a recheck;
  // selecting B swaps; and the final non-symmetric fact releases B.
  const std::pair<const char*, relayInput> script[] = {
      {"symmetric", natFact(t0, true, true)},
      {"select A", selection(t0, kA)},
      {"prepare refused", done(t0 + 10ms, relayAttemptPrepare, kA, kRefused)},
      {"tick early", simple(relayInputTick, t0 + 500ms)},
      {"selector answers A", selection(t0 + 600ms, kA)},
      {"tick at hold-off", simple(relayInputTick, t0 + 1010ms)},
      {"prepare ok, none", done(t0 + 1100ms, relayAttemptPrepare, kA, {}, {}, target(relayTargetNone))},
      {"tick", simple(relayInputTick, t0 + 2100ms)},
      {"prepare ok, active", done(t0 + 2200ms, relayAttemptPrepare, kA, {}, {}, target(relayTargetActive, 3))},
      {"target active", targetEvent(t0 + 2200ms, target(relayTargetActive, 3))},
      {"lease", lease(t0 + 3s, PeerRef(), true)},
      {"target lost, give-up", targetEvent(t0 + 9s, target(relayTargetLost, 3), t0 + 129s)},
      {"select B", selection(t0 + 10s, kB)},
      {"candidate B ok", done(t0 + 11s, relayAttemptSwap, kB)},
      {"retired", simple(relayInputRetiredDone, t0 + 12s)},
      {"B active", targetEvent(t0 + 12s, target(relayTargetActive, 1))},
      {"not symmetric", natFact(t0 + 20s, true, false)},
      {"release done", done(t0 + 21s, relayAttemptRelease, kB)},
  };
  std::string trace;
  for (const auto& [name, in] : script) trace += fmt::format("{}: {}\n", name, describe(d.feed(in), t0));
  // Numbers are enum values: phase 1 holding, attempt 1 prepare, 2 swap, 3 release, effect 1
  // prepare, 2 release, 3 swap, 4 recheck, 6 scheduled tick.
  EXPECT_EQ(trace,
            "symmetric: phase=1 attempt=0 server=- effect=0\n"
            "select A: phase=1 attempt=1 server=203.0.113.1:3478 effect=1 on 203.0.113.1:3478\n"
            "prepare refused: phase=1 attempt=0 server=203.0.113.1:3478 effect=6 at +1010ms recheck\n"
            "tick early: phase=1 attempt=0 server=203.0.113.1:3478 effect=0\n"
            "selector answers A: phase=1 attempt=0 server=203.0.113.1:3478 effect=6 at +1010ms exhausted"
            " [relay active=false gen=0 exhausted=true]\n"
            "tick at hold-off: phase=1 attempt=1 server=203.0.113.1:3478 effect=1 on 203.0.113.1:3478"
            " exhausted\n"
            "prepare ok, none: phase=1 attempt=0 server=203.0.113.1:3478 effect=6 at +2100ms\n"
            "tick: phase=1 attempt=1 server=203.0.113.1:3478 effect=1 on 203.0.113.1:3478\n"
            "prepare ok, active: phase=1 attempt=0 server=203.0.113.1:3478 effect=0\n"
            "target active: phase=1 attempt=0 server=203.0.113.1:3478 effect=0"
            " [relay active=true gen=3 exhausted=false]\n"
            "lease: phase=1 attempt=0 server=203.0.113.1:3478 effect=0\n"
            "target lost, give-up: phase=1 attempt=0 server=203.0.113.1:3478 effect=4 on"
            " 203.0.113.1:3478 [relay active=false gen=0 exhausted=false]\n"
            "select B: phase=1 attempt=2 server=203.0.113.1:3478 effect=3 on 203.0.113.2:3478\n"
            "candidate B ok: phase=1 attempt=0 server=203.0.113.2:3478 effect=0 [SessionsRecreatedEvent]\n"
            // B's manager was built and prepared by the candidate: nothing more to do.
            "retired: phase=1 attempt=0 server=203.0.113.2:3478 effect=0\n"
            "B active: phase=1 attempt=0 server=203.0.113.2:3478 effect=0"
            " [relay active=true gen=1 exhausted=false]\n"
            "not symmetric: phase=0 attempt=3 server=203.0.113.2:3478 effect=2 on 203.0.113.2:3478"
            " [relay active=false gen=0 exhausted=false]\n"
            "release done: phase=0 attempt=0 server=203.0.113.2:3478 effect=0\n");
}

}  // namespace
}  // namespace wd::keeper::internal
