#include "keeper/internal/peer_machines.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "keeper/internal/peer_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using testing::PeerRecord;

const MonoTime T0{};
long Ms(MonoTime t) { return long(std::chrono::duration_cast<std::chrono::milliseconds>(t - T0).count()); }

// Drives the fetch machine like a runner whose fetches answer at once: every spawned call is
// completed with `answer(callNumber)` 10 ms later, and ticks arrive at NextFetchAt (or RefeedAt).
struct FetchDriver {
  fetchState s;
  std::vector<std::string> trace;
  int applied = 0, refed = 0, failures = 0;

  void Apply(const fetchDecision& d, MonoTime now, const char* what) {
    s = d.State;
    if (d.ApplyRecord) (d.Refeed ? refed : applied)++;
    failures += int(d.Events.size());
    if (d.SpawnCall) trace.push_back(fmt::format("{} fetch@{}", what, Ms(now)));
  }
  fetchDecision Step(fetchInput in) {
    fetchDecision d = decideFetch(s, in);
    Apply(d, in.Now, "");
    return d;
  }
  // Runs until `until`, completing each call with `answer` (no record when it returns none).
  void RunUntil(MonoTime now, MonoTime until,
                const std::function<fetchInput(std::uint64_t gen, MonoTime at)>& answer) {
    while (now <= until) {
      if (s.InFlight) {
        now += 10ms;
        Step(answer(s.InFlightGeneration, now));
        continue;
      }
      std::optional<MonoTime> next = s.NextFetchAt;
      if (s.RefeedAt && (!next || *s.RefeedAt < *next)) next = s.RefeedAt;
      if (!next || *next > until) break;
      now = *next;
      Step(fetchInput{.Kind = fetchInputTick, .Now = now});
    }
  }
};

fetchInput Nothing(std::uint64_t gen, MonoTime at) {
  return fetchInput{.Kind = fetchInputDone, .Generation = gen, .Incarnation = 1, .Now = at};
}

TEST(FetchMachine, UndisruptedCycleFetchesEveryInterval) {
  FetchDriver f;
  f.s.Incarnation = 1;
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Now = T0});
  // A disruption reported during the running cycle gets neither a fresh cycle nor a boost.
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Disruption = true, .Now = T0 + 1ms});
  f.RunUntil(T0, T0 + 16s, Nothing);
  std::vector<std::string> want = {" fetch@0", " fetch@5010", " fetch@10020", " fetch@15030"};
  EXPECT_EQ(f.trace, want);
}

TEST(FetchMachine, DisruptionCycleBoostsTwiceThenNormalInterval) {
  FetchDriver f;
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Now = T0});
  f.Step(Nothing(1, T0 + 10ms));
  f.Step(fetchInput{.Kind = fetchInputStop, .Now = T0 + 1s});  // connected
  f.trace.clear();
  EXPECT_FALSE(f.s.NextFetchAt) << "no fetches while connected";
  // Connected -> Disconnected at 20 s.
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Disruption = true, .Now = T0 + 20s});
  f.RunUntil(T0 + 20s, T0 + 36s, Nothing);
  std::vector<std::string> want = {" fetch@20000", " fetch@22010", " fetch@24020", " fetch@29030",
                                   " fetch@34040"};
  EXPECT_EQ(f.trace, want);
}

TEST(FetchMachine, CompletionsAndSignals) {
  FetchDriver f;
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Now = T0});
  ASSERT_TRUE(f.s.InFlight);
  // A signal while in flight is remembered and fetches once the call returns.
  EXPECT_FALSE(f.Step(fetchInput{.Kind = fetchInputSignal, .Now = T0 + 1ms}).SpawnCall);
  EXPECT_FALSE(f.Step(fetchInput{.Kind = fetchInputSignal, .Now = T0 + 2ms}).SpawnCall);
  // A stale completion is ignored.
  EXPECT_FALSE(f.Step(Nothing(7, T0 + 3ms)).SpawnCall);
  EXPECT_TRUE(f.s.InFlight);
  // A record: applied; the pending signal fetches again at once.
  fetchInput done = Nothing(1, T0 + 10ms);
  done.Record = PeerRecord(0, {5000, 5001});
  auto d = f.Step(done);
  EXPECT_TRUE(d.ApplyRecord);
  EXPECT_TRUE(d.SpawnCall);
  EXPECT_EQ(f.s.RecordVersion, 1u);
  // The same record as a set: nothing to apply.
  done = Nothing(2, T0 + 20ms);
  done.Record = PeerRecord(0, {5001, 5000});
  EXPECT_FALSE(f.Step(done).ApplyRecord);
  EXPECT_EQ(f.s.RecordVersion, 1u);
  // Failures and invalid records become fetch failures and are not applied.
  f.Step(fetchInput{.Kind = fetchInputSignal, .Now = T0 + 30ms});
  done = Nothing(3, T0 + 40ms);
  done.Err = Error::New("ledger down");
  d = f.Step(done);
  ASSERT_EQ(d.Events.size(), 1u);
  f.Step(fetchInput{.Kind = fetchInputSignal, .Now = T0 + 50ms});
  done = Nothing(4, T0 + 60ms);
  done.Record = PeerRecord(5, {});
  d = f.Step(done);
  ASSERT_EQ(d.Events.size(), 1u);
  EXPECT_TRUE(Is(d.Events[0].Err, ErrPeerRecordInvalid));
  EXPECT_FALSE(d.ApplyRecord);
  // A completion of an older incarnation clears the call but is not applied.
  f.Step(fetchInput{.Kind = fetchInputSignal, .Now = T0 + 70ms});
  done = Nothing(5, T0 + 80ms);
  done.Incarnation = 9;
  done.Record = PeerRecord(6);
  d = f.Step(done);
  EXPECT_FALSE(d.ApplyRecord);
  EXPECT_FALSE(f.s.InFlight);
  // Idle (connected): a signal does nothing.
  f.Step(fetchInput{.Kind = fetchInputStop, .Now = T0 + 1s});
  EXPECT_FALSE(f.Step(fetchInput{.Kind = fetchInputSignal, .Now = T0 + 2s}).SpawnCall);
}

TEST(FetchMachine, CloseStillAcceptsTheInFlightCompletionButAppliesNothing) {
  FetchDriver f;
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Now = T0});
  f.Step(fetchInput{.Kind = fetchInputClose, .Now = T0 + 1ms});
  EXPECT_EQ(f.s.Phase, fetchPhaseClosed);
  EXPECT_TRUE(f.s.InFlight);
  fetchInput done = Nothing(1, T0 + 2ms);
  done.Record = PeerRecord(0);
  auto d = f.Step(done);
  EXPECT_FALSE(f.s.InFlight);
  EXPECT_FALSE(d.ApplyRecord);
  EXPECT_FALSE(d.SpawnCall);
}

TEST(FetchMachine, EstablishmentFailureFeedsTheCachedRecordAgainAfterTheInterval) {
  FetchDriver f;
  f.Step(fetchInput{.Kind = fetchInputStart, .Incarnation = 1, .Now = T0});
  fetchInput done = Nothing(1, T0 + 10ms);
  done.Record = PeerRecord(0);
  f.Step(done);
  ASSERT_EQ(f.applied, 1);
  f.Step(fetchInput{.Kind = fetchInputEstablishFailed, .Now = T0 + 1s});
  ASSERT_TRUE(f.s.RefeedAt);
  EXPECT_EQ(*f.s.RefeedAt, T0 + 6s);
  EXPECT_FALSE(f.Step(fetchInput{.Kind = fetchInputTick, .Now = T0 + 5999ms}).ApplyRecord);
  auto d = f.Step(fetchInput{.Kind = fetchInputTick, .Now = T0 + 6s});
  ASSERT_TRUE(d.ApplyRecord);
  EXPECT_TRUE(d.Refeed);
  EXPECT_TRUE(sameRecordSet(*d.ApplyRecord, PeerRecord(0)));
  EXPECT_FALSE(f.s.RefeedAt) << "fed once per failure";
  // A connection in the meantime cancels the refeed.
  f.Step(fetchInput{.Kind = fetchInputEstablishFailed, .Now = T0 + 7s});
  f.Step(fetchInput{.Kind = fetchInputStop, .Now = T0 + 8s});
  EXPECT_FALSE(f.Step(fetchInput{.Kind = fetchInputTick, .Now = T0 + 20s}).ApplyRecord);
  // Without a cached record there is nothing to feed.
  FetchDriver g;
  g.Step(fetchInput{.Kind = fetchInputEstablishFailed, .Now = T0});
  EXPECT_FALSE(g.s.RefeedAt);
}

// While the runner restarts the agent in place, what the agent reports may predate the restart,
// which undoes it; the state read once the restart is done counts, judged from checking.
TEST(Liveness, AcrossARestartInPlaceTheStateReadAfterItCounts) {
  using CS = ConnectionState;
  struct In {
    livenessInputKind kind;
    CS state = CS::kNew;
  };
  const In restart{livenessInputRestart};
  auto state = [](CS s) { return In{livenessInputState, s}; };
  auto after = [](CS s) { return In{livenessInputRestarted, s}; };
  struct Case {
    const char* name;
    std::vector<In> inputs;
    std::string want;  // per input: T transition (then its state), D disruption, S stop cycles
  } cases[] = {
      // The agent comes back by itself just as the restart of its attempt starts: that
      // connection must not end the attempt, which the restart has begun afresh.
      {"a connection reported during the restart",
       {state(CS::kConnected), state(CS::kDisconnected), restart, state(CS::kConnected),
        state(CS::kChecking), after(CS::kChecking), state(CS::kConnected)},
       "T3S T6D - - - T2 T3S"},
      {"connected again by the time the restart is done",
       {state(CS::kDisconnected), restart, state(CS::kChecking), after(CS::kConnected)},
       "T6 - - T3S"},
      // A restart while connected (new credentials): connected after it ends the attempt though
      // the state reported last was connected too.
      {"connected before and after", {state(CS::kConnected), restart, after(CS::kConnected)},
       "T3S - S"},
      {"connected, then checking after", {state(CS::kConnected), restart, after(CS::kChecking)},
       "T3S - T2"},
      {"failed after the restart", {state(CS::kDisconnected), restart, after(CS::kFailed)},
       "T6 - T5D"},
      {"states count again after it",
       {state(CS::kConnected), restart, after(CS::kChecking), state(CS::kChecking),
        state(CS::kDisconnected)},
       "T3S - T2 - T6"},
  };
  for (const auto& c : cases) {
    livenessState s{.Generation = 2};
    std::string got;
    for (const In& in : c.inputs) {
      auto d = decideLiveness(s, livenessInput{in.kind, 2, in.state});
      s = d.State;
      if (!got.empty()) got += ' ';
      std::string step = (d.Transition ? fmt::format("T{}", int(d.Transition->State)) : "") +
                         (d.StartDisruption ? "D" : "") + (d.StopCycles ? "S" : "");
      got += step.empty() ? "-" : step;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Liveness, TransitionsDisruptionsAndRecoveries) {
  using CS = ConnectionState;
  struct Case {
    const char* name;
    std::vector<CS> states;
    std::string want;  // per state: T transition, D disruption, S stop cycles, - nothing
  } cases[] = {
      {"checking then connected", {CS::kChecking, CS::kConnected}, "T TS"},
      {"connected, disconnected, failed, connected",
       {CS::kConnected, CS::kDisconnected, CS::kFailed, CS::kConnected}, "TS TD T TS"},
      {"checking then failed", {CS::kChecking, CS::kFailed}, "T TD"},
      {"checking then disconnected", {CS::kChecking, CS::kDisconnected}, "T T"},
      {"failed first", {CS::kFailed}, "TD"},
      {"repeats", {CS::kConnected, CS::kConnected, CS::kCompleted}, "TS - T"},
  };
  for (const auto& c : cases) {
    livenessState s{.Generation = 2};
    std::string got;
    for (CS st : c.states) {
      auto d = decideLiveness(s, livenessInput{livenessInputState, 2, st});
      s = d.State;
      if (!got.empty()) got += ' ';
      std::string step = std::string(d.Transition ? "T" : "") + (d.StartDisruption ? "D" : "") +
                         (d.StopCycles ? "S" : "");
      got += step.empty() ? "-" : step;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  livenessState s{.Generation = 2};
  EXPECT_FALSE(decideLiveness(s, livenessInput{livenessInputState, 1, CS::kConnected}).Transition)
      << "another generation's state";
  s = decideLiveness(s, livenessInput{livenessInputRestart, 1}).State;
  EXPECT_FALSE(s.Restarting) << "another generation's restart";
  s = decideLiveness(s, livenessInput{livenessInputClose, 0, CS::kNew}).State;
  EXPECT_FALSE(decideLiveness(s, livenessInput{livenessInputState, 2, CS::kConnected}).Transition);
}

}  // namespace
}  // namespace wd::keeper::internal
