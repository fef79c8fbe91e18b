// The selector's pure part: ranking, selection, replacements and the decision table, with a
// replayed input sequence checked against its printed trace.
#include "keeper/internal/server_selection.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

// The fixtures are fixed literals, so the parse result is unwrapped directly.
AddrPort AP(const char* s) { return AddrPort::Parse(s).value(); }

// Every OK result carries the same mapped address; only Server, RTT and OK matter to ranking.
healthcheckResult Ok(const char* server, Duration rtt) {
  healthcheckResult r;
  r.Server = AP(server);
  r.Mapped = AP("203.0.113.9:4000");
  r.RTT = rtt;
  r.OK = true;
  return r;
}

// OK is never set here, and the expectations rank these servers as silent.
healthcheckResult Bad(const char* server) {
  healthcheckResult r;
  r.Server = AP(server);
  r.Cause = ErrTimeout;
  return r;
}

// A on X, B on X, C on Y.
const char* A = "198.51.100.1:3478";
const char* B = "198.51.100.1:3479";
const char* C = "198.51.100.2:3478";
// D sits on a third address, distinct from both X and Y.
const char* D = "198.51.100.3:3478";

TEST(RankServers, RespondersByRoundTripThenSilentInConfiguredOrder) {
  auto ranked = rankServers({AP(A), AP(B), AP(C), AP(D)},
                            {Ok(C, 5ms), Bad(A), Ok(D, 5ms), Ok(B, 1ms)});
  // B is fastest at 1ms, C and D follow, and A's timeout puts it last among the silent servers.
  std::vector<rankedServer> want = {{AP(B), true}, {AP(C), true}, {AP(D), true}, {AP(A), false}};
  EXPECT_EQ(ranked, want) << "equal RTTs keep the configured order (C before D)";
}

// Each case gives configured lists, results and a hint. In the hint cases D at 9ms beats C at 1ms
// because D answered, while a silent D falls back to index 0, which is C.
TEST(SelectServers, Cases) {
  struct Case {
    const char* name;
    std::vector<AddrPort> stun, turn;
    std::vector<healthcheckResult> stunResults, turnResults;
    std::optional<AddrPort> hint;
    serverSelection want;
  } cases[] = {
      {"address diversity picks C over the faster B",
       {AP(A), AP(B), AP(C)}, {}, {Ok(A, 1ms), Ok(B, 2ms), Ok(C, 3ms)}, {}, {},
       {{AP(A), AP(C)}, {}, {}, false, {AP(B)}, {}}},
      {"a silent server on another address still wins and is a fallback",
       {AP(A), AP(B), AP(C)}, {}, {Ok(A, 1ms), Ok(B, 2ms), Bad(C)}, {}, {},
       {{AP(A), AP(C)}, {}, {AP(C)}, false, {AP(B)}, {}}},
      {"all on one address: the two best",
       {AP(A), AP(B)}, {}, {Ok(B, 1ms), Ok(A, 2ms)}, {}, {},
       {{AP(B), AP(A)}, {}, {}, false, {}, {}}},
      {"one server: no secondary",
       {AP(A)}, {}, {Ok(A, 1ms)}, {}, {}, {{AP(A), std::nullopt}, {}, {}, false, {}, {}}},
      {"nothing answers: configured order, every selected server a fallback",
       {AP(A), AP(B), AP(C)}, {AP(D), AP(C)}, {}, {}, {},
       {{AP(A), AP(C)}, AP(D), {AP(A), AP(C)}, true, {AP(B)}, {AP(C)}}},
      {"an answering hint wins over a faster server",
       {}, {AP(C), AP(D)}, {}, {Ok(C, 1ms), Ok(D, 9ms)}, AP(D),
       {{}, AP(D), {}, false, {}, {AP(C)}}},
      {"a silent hint loses to the fastest answering server",
       {}, {AP(C), AP(D)}, {}, {Ok(C, 1ms), Bad(D)}, AP(D),
       {{}, AP(C), {}, false, {}, {AP(D)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectServers(c.stun, c.turn, c.stunResults, c.turnResults, c.hint), c.want)
        << c.name;
  }
}

// The mapped form of A and the trailing A both unmap to A, so both are dropped.
TEST(Normalize, UnmapsAndDropsRepeats) {
  EXPECT_EQ(normalizedSTUNEndpoints({AP(A), AP("[::ffff:198.51.100.1]:3478"), AP(C), AP(A)}),
            (std::vector<AddrPort>{AP(A), AP(C)}));
}

TEST(Replacements, Cases) {
  const std::array<std::optional<AddrPort>, 2> pair = {AP(A), AP(C)};
  // A failed; the survivor C is on Y, so a responder on Y is skipped.
  EXPECT_EQ(chooseSTUNReplacement(pair, AP(A), {{AP("198.51.100.2:9"), true}, {AP(D), true}}),
            AP(D));
  // The only candidate never answered, so nothing replaces A.
  EXPECT_EQ(chooseSTUNReplacement(pair, AP(A), {{AP(D), false}}), std::nullopt);
  EXPECT_EQ(chooseSTUNReplacement(pair, AP(D), {{AP(B), true}}), std::nullopt) << "not in pair";
  // C is the current server, so it is skipped even though it answered.
  EXPECT_EQ(chooseTURNReplacement(AP(C), {{AP(C), true}, {AP(D), true}}), AP(D));
  EXPECT_EQ(chooseTURNReplacement(AP(C), {{AP(D), false}}), std::nullopt);
}

// Prints the fixture servers as letters to keep traces short; any other address falls back to
// String().
std::string Name(const std::optional<AddrPort>& a) {
  if (!a) return "-";
  if (*a == AP(A)) return "A";
  if (*a == AP(B)) return "B";
  if (*a == AP(C)) return "C";
  if (*a == AP(D)) return "D";
  return a->String();
}

// Prints the phase and effect kind as their enum numbers, the effect lists as s: and t:, the
// events, the commit with only its STUN reserve, and every failure count in map order.
std::string Trace(const selectorDecision& d) {
  std::string s = fmt::format("phase={} gen={} effect={}", static_cast<int>(d.State.Phase),
                              d.State.Generation, static_cast<int>(d.Effect.Kind));
  for (const auto& a : d.Effect.STUN) s += " s:" + Name(a);
  for (const auto& a : d.Effect.TURN) s += " t:" + Name(a);
  for (const auto& e : d.Events) {
    if (auto* sel = std::get_if<ServerSelectionEvent>(&e)) {
      s += fmt::format(" sel({},{},{})", Name(sel->Selection.STUN[0]),
                       Name(sel->Selection.STUN[1]), Name(sel->Selection.TURN));
    } else {
      const auto& f = std::get<ServerFallbackEvent>(e);
      s += fmt::format(" fallback({}{}->{}{})", f.TURN ? "turn " : "", Name(f.Failed),
                       Name(f.Replacement), f.Cause ? " cause" : "");
    }
  }
  if (d.Commit) {
    const auto& c = d.Commit->Selection;
    s += fmt::format(" commit({},{},{} reserve", Name(c.STUN[0]), Name(c.STUN[1]), Name(c.TURN));
    for (const auto& r : c.STUNReserve) s += " " + Name(r);
    s += ")";
  }
  for (const auto& [srv, n] : d.State.Failures) s += fmt::format(" fail[{}]={}", Name(srv), n);
  return s;
}

// Only Kind and Generation are set; the other fields keep their defaults.
selectorInput In(selectorInputKind k, std::uint64_t gen = 0) { return {k, gen}; }
selectorInput Fail(const char* server) {
  selectorInput in{selectorInputKind::selectorInputProbeFailed};
  in.Server = AP(server);
  in.Cause = ErrTimeout;
  return in;
}
selectorInput Success(const char* server) {
  selectorInput in{selectorInputKind::selectorInputProbeSucceeded};
  in.Server = AP(server);
  return in;
}

TEST(DecideServerSelector, ReplayPrintsTheExpectedTrace) {
  using K = selectorInputKind;
  selectorState s;
  s.ConfiguredSTUN = {AP(A), AP(B), AP(C), AP(D)};
  s.ConfiguredTURN = {AP(C), AP(D)};
  // A at 1ms is primary; B shares A's IP, so C becomes secondary; D is silent and joins B in the
  // reserve. For TURN, C answers and D does not, so C is chosen.
  selectorInput initial = In(K::selectorInputHealthcheckDone, 1);
  initial.STUNResults = {Ok(A, 1ms), Ok(B, 2ms), Ok(C, 3ms), Bad(D)};
  initial.TURNResults = {Ok(C, 3ms), Bad(D)};
  selectorInput recheck = In(K::selectorInputRecheckDone, 2);
  // B and D tie at 1ms and B ranks first, but B shares the surviving A's IP, so D replaces C.
  recheck.STUNResults = {Ok(B, 1ms), Ok(D, 1ms)};
  selectorInput turnDone = In(K::selectorInputTURNRecheckDone, 3);
  // D is the only server in the TURN reserve, and because it answers, it replaces C.
  turnDone.TURNResults = {Ok(D, 1ms)};

  // The steps run in order, each fed the previous decision's state, so the early steps check that
  // inputs arriving before the initial selection change nothing.
  std::vector<std::pair<std::string, selectorInput>> steps = {
      {"start", In(K::selectorInputStart)},
      {"start again", In(K::selectorInputStart)},
      {"failure during the initial check", Fail(A)},
      {"turn request during the initial check", In(K::selectorInputTURNTerminal)},
      {"stale initial results", In(K::selectorInputHealthcheckDone, 7)},
      {"initial results", initial},
      {"fail C", Fail(C)},
      {"fail C", Fail(C)},
      {"success C clears", Success(C)},
      {"fail D (not selected)", Fail(D)},
      {"fail C", Fail(C)},
      {"fail C", Fail(C)},
      {"fail C third", Fail(C)},
      {"fail C while rechecking", Fail(C)},
      {"turn request", In(K::selectorInputTURNTerminal)},
      {"turn request while one is out", In(K::selectorInputTURNTerminal)},
      {"stale recheck results", In(K::selectorInputRecheckDone, 9)},
      {"recheck results", recheck},
      {"turn results", turnDone},
  };
  // Generation reaches 3 when the TURN recheck starts while the STUN recheck still carries 2, and
  // the answer stamped 2 still lands. C's count rises to 4 during the recheck, and the counts for
  // C and D both vanish once D replaces C.
  const std::vector<std::string> want = {
      "start: phase=1 gen=1 effect=1 s:A s:B s:C s:D t:C t:D",
      "start again: phase=1 gen=1 effect=0",
      "failure during the initial check: phase=1 gen=1 effect=0",
      "turn request during the initial check: phase=1 gen=1 effect=0",
      "stale initial results: phase=1 gen=1 effect=0",
      "initial results: phase=2 gen=1 effect=0 sel(A,C,C) commit(A,C,C reserve B D)",
      "fail C: phase=2 gen=1 effect=0 fail[C]=1",
      "fail C: phase=2 gen=1 effect=0 fail[C]=2",
      "success C clears: phase=2 gen=1 effect=0",
      "fail D (not selected): phase=2 gen=1 effect=0",
      "fail C: phase=2 gen=1 effect=0 fail[C]=1",
      "fail C: phase=2 gen=1 effect=0 fail[C]=2",
      "fail C third: phase=3 gen=2 effect=2 s:B s:D fail[C]=3",
      "fail C while rechecking: phase=3 gen=2 effect=0 fail[C]=4",
      "turn request: phase=3 gen=3 effect=3 t:D fail[C]=4",
      "turn request while one is out: phase=3 gen=3 effect=0 fail[C]=4",
      "stale recheck results: phase=3 gen=3 effect=0 fail[C]=4",
      "recheck results: phase=2 gen=3 effect=0 sel(A,D,C) fallback(C->D cause) "
      "commit(A,D,C reserve B C)",
      "turn results: phase=2 gen=3 effect=0 sel(A,D,D) fallback(turn C->D) "
      "commit(A,D,D reserve B C)",
  };
  std::vector<std::string> got;
  for (const auto& [name, in] : steps) {
    const selectorState before = s;
    selectorDecision d = decideServerSelector(s, in);
    // Only the failure map is compared; this checks that the decision works on its own copy.
    EXPECT_EQ(s.Failures, before.Failures) << "the caller's state is never changed";
    got.push_back(name + ": " + Trace(d));
    // Applying the returned state is left to the caller.
    s = d.State;
  }
  EXPECT_EQ(got, want);
}

TEST(DecideServerSelector, Cases) {
  using K = selectorInputKind;
  // This state is built directly rather than replayed, so Generation 4 and A's two failures are
  // set by hand.
  selectorState ready;
  ready.Phase = selectorPhase::selectorPhaseReady;
  ready.Generation = 4;
  ready.Selection.STUN = {AP(A), AP(C)};
  ready.Selection.TURN = AP(C);
  ready.Failures[AP(A)] = 2;

  // Same pair, an empty reserve, and a STUN recheck stamped 5 outstanding for A.
  selectorState twoOnly = ready;  // nothing in reserve
  twoOnly.Phase = selectorPhase::selectorPhaseRechecking;
  twoOnly.STUNRecheckGeneration = 5;
  twoOnly.RecheckingServer = AP(A);
  twoOnly.Failures[AP(A)] = 3;

  // Here C is the failed server and D is in the reserve.
  selectorState secondaryFailed = twoOnly;
  secondaryFailed.RecheckingServer = AP(C);
  secondaryFailed.Selection.STUNReserve = {AP(D)};
  selectorInput recheck5 = In(K::selectorInputRecheckDone, 5);
  recheck5.STUNResults = {Ok(D, 1ms)};

  // A TURN recheck stamped 5 is outstanding, and the matching answer below carries no results.
  selectorState turnOut = ready;
  turnOut.TURNRecheckGeneration = 5;
  selectorInput turnSilent = In(K::selectorInputTURNRecheckDone, 5);

  struct Case {
    const char* name;
    selectorState state;
    selectorInput input;
    std::string want;
  } cases[] = {
      {"third failure starts a recheck of an empty reserve", ready, Fail(A),
       "phase=3 gen=5 effect=2 fail[A]=3"},
      {"recheck with an empty reserve replaces nothing and counting restarts", twoOnly,
       In(K::selectorInputRecheckDone, 5), "phase=2 gen=4 effect=0"},
      {"a replaced secondary keeps the primary in slot 1", secondaryFailed, recheck5,
       "phase=2 gen=4 effect=0 sel(A,D,C) fallback(C->D) commit(A,D,C reserve C) fail[A]=3"},
      {"a TURN recheck nobody answers still commits the unchanged server", turnOut, turnSilent,
       "phase=2 gen=4 effect=0 commit(A,C,C reserve) fail[A]=2"},
      {"success for any server clears its count", ready, Success(A), "phase=2 gen=4 effect=0"},
  };
  // In the third case D replaces secondary C. fail[A]=3 survives because only the failed and
  // replacement counts are erased, and no cause prints because RecheckCause is unset. The second
  // case keeps gen 4 because a recheck answer never advances Generation.
  for (const auto& c : cases) EXPECT_EQ(Trace(decideServerSelector(c.state, c.input)), c.want)
      << c.name;
}

}  // namespace
}  // namespace wd::keeper::internal
