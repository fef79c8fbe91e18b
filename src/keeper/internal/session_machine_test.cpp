#include "keeper/internal/session_machine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "keeper/internal/peer_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using testing::Identity;
using testing::PeerRecord;

const MonoTime T0{};

sessionInput Own(std::uint8_t fill, MonoTime now = T0) {
  sessionInput in{.Kind = sessionInputOwnRecord, .Now = now};
  in.Own = Identity(fill);
  return in;
}
sessionInput Peer(Record r, MonoTime now = T0) {
  sessionInput in{.Kind = sessionInputPeerRecord, .Now = now};
  in.Peer = std::move(r);
  return in;
}
sessionInput Kind(sessionInputKind k, MonoTime now, std::uint64_t gen = 0, std::uint64_t att = 0) {
  return sessionInput{.Kind = k, .Generation = gen, .AttemptGeneration = att, .Now = now};
}
sessionInput Relay(bool mode, std::uint64_t gen, bool terminal, bool exhausted, MonoTime now) {
  return sessionInput{.Kind = sessionInputRelayView, .Now = now, .RelayMode = mode,
                      .RelayGeneration = gen, .RelayTerminal = terminal,
                      .RelayExhausted = exhausted};
}

sessionState Base(sessionProfile p = sessionProfileDirect) {
  sessionState s;
  s.Profile = p;
  return s;
}

// Runs inputs in order, returning the last decision and the state after it.
struct Replay {
  sessionState state;
  sessionDecision last;
  std::vector<std::string> trace;
  sessionDecision Step(const sessionInput& in) {
    last = decideSession(state, in);
    state = last.State;
    auto ms = [](MonoTime t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - T0).count(); };
    std::string line = fmt::format("t={} in={} -> phase={} gen={} att={} profile={}", ms(in.Now),
                                   int(in.Kind), int(state.Phase), state.Generation,
                                   state.AttemptGeneration, int(state.Profile));
    if (last.Establish) line += fmt::format(" establish(ctl={})", last.Establish->Controlling);
    if (last.RestartStep) {
      line += fmt::format(" restart(att={} primary={} arm={} permit={})",
                          last.RestartStep->AttemptGeneration, last.RestartStep->PrimaryEstablishment,
                          last.RestartStep->ArmPermit, ms(last.RestartStep->PermitNotBefore));
    }
    if (last.ProbeTarget) line += " probe";
    if (last.CloseSession) line += " recycle";
    if (last.DisarmPermit) line += " disarm";
    if (state.Gated) line += fmt::format(" gated-until={}", ms(state.GateExpiresAt));
    trace.push_back(line);
    return last;
  }
  // Own 0x01 and a peer record: phase establishing, generation 1; then connected.
  void Connect(MonoTime at = T0) {
    Step(Own(1, at));
    Step(Peer(PeerRecord(0), at));
    Step(Kind(sessionInputEstablishDone, at, state.Generation));
  }
};

TEST(SessionMachine, RoleAndCredentialsFollowTheUfragParts) {
  struct Case {
    std::uint8_t own, peer;
    bool controlling;
  } cases[] = {{1, 0, true}, {0, 1, false}, {7, 7, true}};
  for (const auto& c : cases) {
    Replay r{Base()};
    r.Step(Own(c.own));
    EXPECT_FALSE(r.last.Establish) << "nothing until both records are present";
    auto d = r.Step(Peer(PeerRecord(c.peer)));
    ASSERT_TRUE(d.Establish);
    EXPECT_EQ(d.Establish->Controlling, c.controlling) << int(c.own) << " vs " << int(c.peer);
    EXPECT_EQ(d.State.Phase, sessionPhaseEstablishing);
    EXPECT_EQ(d.State.Generation, 1u);
    auto own = encodeUfragPart(testing::Part(c.own));
    auto peer = encodeUfragPart(testing::Part(c.peer));
    EXPECT_EQ(d.Establish->LocalUfrag, own + peer);
    EXPECT_EQ(d.Establish->RemoteUfrag, peer + own);
    EXPECT_EQ(d.Establish->LocalUfrag.size(), 44u);
    EXPECT_EQ(d.Establish->LocalPassword, Identity(c.own).Password);
    EXPECT_EQ(d.Establish->RemotePassword, PeerRecord(c.peer).Password);
    EXPECT_EQ(d.Establish->Profile, sessionProfileDirect);
  }
}

TEST(SessionMachine, RepeatedRecordsAndStaleGenerationsChangeNothing) {
  Replay r{Base()};
  r.Connect();
  // The same record as a set: candidate lines in another order.
  Record a = PeerRecord(0, {5000, 5001});
  Record b = PeerRecord(0, {5001, 5000});
  r.Step(Peer(a));  // a new set: an attempt
  EXPECT_TRUE(r.last.RestartStep);
  auto before = r.state.AttemptGeneration;
  r.Step(Peer(b));
  EXPECT_FALSE(r.last.RestartStep);
  EXPECT_EQ(r.state.AttemptGeneration, before);

  // A connected or failed report for an older generation does nothing.
  Replay s{Base()};
  s.Step(Own(1));
  s.Step(Peer(PeerRecord(0)));
  s.Step(Kind(sessionInputEstablishFailed, T0, 1));
  s.Step(Peer(PeerRecord(0, {6000})));
  ASSERT_EQ(s.state.Generation, 2u);
  s.Step(Kind(sessionInputEstablishDone, T0, 1));
  EXPECT_EQ(s.state.Phase, sessionPhaseEstablishing);
  s.Step(Kind(sessionInputEstablishFailed, T0, 1));
  EXPECT_EQ(s.state.Phase, sessionPhaseEstablishing);
  EXPECT_FALSE(s.last.CloseSession);
}

TEST(SessionMachine, EstablishmentFailureReturnsToIdleAndTheSameRecordRetries) {
  Replay r{Base()};
  r.Step(Own(1));
  r.Step(Peer(PeerRecord(0)));
  auto d = r.Step(Kind(sessionInputEstablishFailed, T0, 1));
  EXPECT_EQ(d.State.Phase, sessionPhaseIdle);
  EXPECT_TRUE(d.CloseSession);
  EXPECT_TRUE(d.DisarmPermit);
  // Ticks, disruptions and relay views do nothing in idle.
  for (auto in : {Kind(sessionInputAttemptTick, T0 + 10s), Kind(sessionInputStartRecovery, T0),
                  Relay(true, 3, false, false, T0)}) {
    EXPECT_FALSE(r.Step(in).RestartStep);
    EXPECT_FALSE(r.last.Establish);
    EXPECT_EQ(r.state.Phase, sessionPhaseIdle);
  }
  // The runner feeds the cached (equal) record again: a new establishment.
  d = r.Step(Peer(PeerRecord(0), T0 + 5s));
  ASSERT_TRUE(d.Establish);
  EXPECT_EQ(d.State.Generation, 2u);
  EXPECT_EQ(d.Establish->Profile, sessionProfileRelay) << "the relay view seen in idle applies";
}

TEST(SessionMachine, AttemptBudgetTicks) {
  Replay r{Base()};
  r.Connect();
  r.Step(Kind(sessionInputStartRecovery, T0 + 10s));
  ASSERT_EQ(r.state.Phase, sessionPhaseRecovering);
  ASSERT_EQ(r.state.AttemptGeneration, 1u);
  EXPECT_FALSE(r.Step(Kind(sessionInputAttemptTick, T0 + 12900ms)).RestartStep);
  auto d = r.Step(Kind(sessionInputAttemptTick, T0 + 13s));
  ASSERT_TRUE(d.RestartStep);
  EXPECT_EQ(d.RestartStep->AttemptGeneration, 2u);
  EXPECT_EQ(d.RestartStep->PermitNotBefore, T0 + 15s);
  EXPECT_TRUE(d.RestartStep->ArmPermit);
  EXPECT_FALSE(d.RestartStep->PrimaryEstablishment);
  // A failed step of an older attempt does nothing; of the current one starts the next at once.
  EXPECT_FALSE(r.Step(Kind(sessionInputAttemptFailed, T0 + 13100ms, 0, 1)).RestartStep);
  d = r.Step(Kind(sessionInputAttemptFailed, T0 + 13200ms, 0, 2));
  ASSERT_TRUE(d.RestartStep);
  EXPECT_EQ(d.RestartStep->AttemptGeneration, 3u);
  // Recovery ends the attempts.
  d = r.Step(Kind(sessionInputStopRecovery, T0 + 14s));
  EXPECT_EQ(d.State.Phase, sessionPhaseEstablished);
  EXPECT_TRUE(d.DisarmPermit);
}

TEST(SessionMachine, RelayGateHoldsTheRestartWhileTheTargetIsProbed) {
  auto gatedSession = [] {
    Replay r{Base()};
    r.Step(Relay(true, 1, false, false, T0));
    r.Connect();
    r.state.LocalPairRelay = true;
    auto d = r.Step(Kind(sessionInputStartRecovery, T0 + 1s));
    EXPECT_TRUE(d.ProbeTarget);
    EXPECT_FALSE(d.RestartStep);
    EXPECT_TRUE(d.State.Gated);
    EXPECT_EQ(d.State.GateExpiresAt, T0 + 3s);
    EXPECT_EQ(d.State.Phase, sessionPhaseEstablished);
    return r;
  };
  {
    Replay r = gatedSession();  // recovered within the gate: no restart at all
    r.Step(Kind(sessionInputStopRecovery, T0 + 2s));
    EXPECT_FALSE(r.state.Gated);
    EXPECT_FALSE(r.Step(Kind(sessionInputAttemptTick, T0 + 5s)).RestartStep);
  }
  {
    Replay r = gatedSession();  // no recovery: the first tick at or after the expiry starts one
    EXPECT_FALSE(r.Step(Kind(sessionInputAttemptTick, T0 + 2999ms)).RestartStep);
    auto d = r.Step(Kind(sessionInputAttemptTick, T0 + 3s));
    ASSERT_TRUE(d.RestartStep);
    EXPECT_EQ(d.RestartStep->Profile, sessionProfileRelay);
    EXPECT_FALSE(d.State.Gated);
  }
  {
    Replay r = gatedSession();  // a terminal relay view while gated: an attempt at once
    auto d = r.Step(Relay(true, 1, true, false, T0 + 1500ms));
    EXPECT_TRUE(d.RestartStep);
  }
  {
    Replay r{Base()};  // terminal only, connected and not gated: nothing
    r.Step(Relay(true, 1, false, false, T0));
    r.Connect();
    EXPECT_FALSE(r.Step(Relay(true, 1, true, false, T0 + 1s)).RestartStep);
  }
}

TEST(SessionMachine, RelayViewProfiles) {
  struct Case {
    const char* name;
    sessionProfile start;
    std::vector<std::tuple<bool, std::uint64_t, bool>> views;  // mode, generation, exhausted
    sessionProfile want;
    bool restart;  // the last view restarts a connected session
  } cases[] = {
      {"relay on", sessionProfileDirect, {{true, 1, false}}, sessionProfileRelay, true},
      {"relay off again", sessionProfileDirect, {{true, 1, false}, {false, 0, false}},
       sessionProfileDirect, true},
      {"exhausted", sessionProfileDirect, {{true, 1, false}, {true, 1, true}},
       sessionProfileHostOnly, true},
      {"leaving exhausted", sessionProfileDirect, {{true, 1, true}, {false, 0, false}},
       sessionProfileDirect, true},
      {"static stays host-only", sessionProfileHostOnly, {{false, 0, false}},
       sessionProfileHostOnly, false},
      {"same generation again", sessionProfileDirect, {{true, 4, false}, {true, 4, false}},
       sessionProfileRelay, false},
      {"new generation", sessionProfileDirect, {{true, 4, false}, {true, 5, false}},
       sessionProfileRelay, true},
      {"generation 0 keeps the applied one", sessionProfileDirect,
       {{true, 4, false}, {true, 0, false}}, sessionProfileRelay, false},
  };
  for (const auto& c : cases) {
    Replay r{Base(c.start)};
    r.Connect();
    for (auto [mode, gen, exhausted] : c.views) r.Step(Relay(mode, gen, false, exhausted, T0 + 1s));
    EXPECT_EQ(r.state.Profile, c.want) << c.name;
    EXPECT_EQ(r.last.RestartStep.has_value(), c.restart) << c.name;
    if (r.last.RestartStep) {
      EXPECT_EQ(r.last.RestartStep->Profile, c.want) << c.name;
    }
  }
  // Stranded on the relay: relay mode off while the selected pair is relayed restarts even when
  // the profile does not change.
  Replay r{Base()};
  r.Connect();
  r.state.LocalPairRelay = true;
  EXPECT_TRUE(r.Step(Relay(false, 0, false, false, T0 + 1s)).RestartStep);
}

// A relay view that changes the profile while the agent is being built replaces that agent
// with a new establishment of the new profile; one that leaves the profile as it is lets the
// agent go on.
TEST(SessionMachine, ProfileChangeWhileEstablishingEstablishesAnew) {
  struct Case {
    const char* name;
    std::vector<std::tuple<bool, std::uint64_t, bool>> before;  // views before the records
    std::tuple<bool, std::uint64_t, bool> during;               // mode, generation, exhausted
    bool anew;
    sessionProfile want;
  } cases[] = {
      {"relay mode comes", {}, {true, 1, false}, true, sessionProfileRelay},
      {"relay exhausted", {{true, 1, false}}, {true, 1, true}, true, sessionProfileHostOnly},
      {"relay mode goes", {{true, 1, false}}, {false, 0, false}, true, sessionProfileDirect},
      {"new relay generation, same profile", {{true, 1, false}}, {true, 2, false}, false,
       sessionProfileRelay},
  };
  for (const auto& c : cases) {
    Replay r{Base()};
    for (auto [mode, gen, exhausted] : c.before) r.Step(Relay(mode, gen, false, exhausted, T0));
    r.Step(Own(1));
    r.Step(Peer(PeerRecord(0)));
    r.Step(Own(2, T0 + 100ms));  // records waiting for the agent
    auto [mode, gen, exhausted] = c.during;
    auto d = r.Step(Relay(mode, gen, false, exhausted, T0 + 200ms));
    EXPECT_EQ(d.State.Profile, c.want) << c.name;
    EXPECT_FALSE(d.RestartStep) << c.name;
    EXPECT_EQ(d.State.Phase, sessionPhaseEstablishing) << c.name;
    if (!c.anew) {
      EXPECT_FALSE(d.Establish) << c.name;
      EXPECT_FALSE(d.CloseSession) << c.name;
      EXPECT_TRUE(d.State.PendingRecords) << c.name;
      continue;
    }
    EXPECT_TRUE(d.CloseSession) << c.name;
    ASSERT_TRUE(d.Establish) << c.name;
    EXPECT_EQ(d.State.Generation, 2u) << c.name;
    EXPECT_EQ(d.Establish->Profile, c.want) << c.name;
    EXPECT_EQ(d.Establish->LocalPassword, Identity(2).Password) << c.name << ": current records";
    EXPECT_FALSE(d.State.PendingRecords) << c.name;
    // The replaced agent's late reports change nothing.
    EXPECT_EQ(r.Step(Kind(sessionInputEstablishDone, T0 + 300ms, 1)).State.Phase,
              sessionPhaseEstablishing) << c.name;
    EXPECT_EQ(r.Step(Kind(sessionInputEstablishFailed, T0 + 300ms, 1)).State.Phase,
              sessionPhaseEstablishing) << c.name;
  }
}

TEST(SessionMachine, RecordsDuringEstablishmentWaitForTheAgent) {
  Replay r{Base()};
  r.Step(Own(1));
  r.Step(Peer(PeerRecord(0)));
  r.Step(Own(2, T0 + 100ms));
  EXPECT_TRUE(r.state.PendingRecords);
  EXPECT_FALSE(r.last.Establish);
  EXPECT_FALSE(r.last.RestartStep);
  // The idle actuator applies them as a primary-establishment step, without the gate.
  auto d = r.Step(Kind(sessionInputApplyPendingRecords, T0 + 200ms));
  ASSERT_TRUE(d.RestartStep);
  EXPECT_TRUE(d.RestartStep->PrimaryEstablishment);
  EXPECT_FALSE(d.RestartStep->ArmPermit);
  EXPECT_EQ(d.RestartStep->AttemptGeneration, 0u);
  EXPECT_EQ(d.RestartStep->LocalPassword, Identity(2).Password);
  EXPECT_EQ(d.State.Phase, sessionPhaseEstablishing);
  EXPECT_FALSE(r.Step(Kind(sessionInputApplyPendingRecords, T0 + 300ms)).RestartStep);

  // Pending records when the agent connects start an attempt instead.
  Replay s{Base()};
  s.Step(Own(1));
  s.Step(Peer(PeerRecord(0)));
  s.Step(Own(2));
  d = s.Step(Kind(sessionInputEstablishDone, T0 + 1s, 1));
  EXPECT_EQ(d.State.Phase, sessionPhaseRecovering);
  ASSERT_TRUE(d.RestartStep);
  EXPECT_EQ(d.RestartStep->AttemptGeneration, 1u);
}

TEST(SessionMachine, Close) {
  Replay idle{Base()};
  auto d = idle.Step(Kind(sessionInputClose, T0));
  EXPECT_TRUE(d.DisarmPermit);
  EXPECT_FALSE(d.CloseSession);
  Replay r{Base()};
  r.Connect();
  d = r.Step(Kind(sessionInputClose, T0));
  EXPECT_TRUE(d.DisarmPermit);
  EXPECT_TRUE(d.CloseSession);
  EXPECT_EQ(d.State.Phase, sessionPhaseClosed);
  d = r.Step(Kind(sessionInputClose, T0));
  EXPECT_FALSE(d.DisarmPermit);
  EXPECT_FALSE(d.CloseSession);
  // Nothing moves a closed session.
  for (auto in : {Own(9), Peer(PeerRecord(3)), Kind(sessionInputStartRecovery, T0)}) {
    d = r.Step(in);
    EXPECT_FALSE(d.Establish || d.RestartStep || d.CloseSession);
  }
}

// A disruption of a connected session with the defaults, its attempts and a record change
// during them, and the recovery.
// A step that waited for the actuator is carried out only for the attempt it was made for: the
// agent came back meanwhile (the attempt ended), or a later attempt replaced it.
TEST(SessionMachine, AWaitingStepServesOnlyItsAttempt) {
  Replay r{Base()};
  r.Connect();
  auto first = r.Step(Kind(sessionInputStartRecovery, T0 + 10s)).RestartStep;
  ASSERT_TRUE(first);
  EXPECT_TRUE(sessionStepCurrent(r.state, *first));
  auto second = r.Step(Kind(sessionInputAttemptTick, T0 + 13s)).RestartStep;
  ASSERT_TRUE(second);
  EXPECT_FALSE(sessionStepCurrent(r.state, *first)) << "a later attempt's step replaced it";
  EXPECT_TRUE(sessionStepCurrent(r.state, *second));
  r.Step(Kind(sessionInputStopRecovery, T0 + 14s));
  EXPECT_FALSE(sessionStepCurrent(r.state, *second)) << "the agent came back";
}

TEST(SessionMachine, RecoveryReplay) {
  Replay r{Base()};
  r.Connect();
  r.Step(Kind(sessionInputStartRecovery, T0 + 10s));
  r.Step(Kind(sessionInputAttemptTick, T0 + 12s));
  r.Step(Kind(sessionInputAttemptTick, T0 + 13s));
  r.Step(Peer(PeerRecord(0, {7000}), T0 + 14s));
  r.Step(Kind(sessionInputAttemptTick, T0 + 16500ms));
  r.Step(Kind(sessionInputAttemptTick, T0 + 17s));
  r.Step(Kind(sessionInputStopRecovery, T0 + 17500ms));
  r.Step(Kind(sessionInputAttemptTick, T0 + 21s));
  std::vector<std::string> want = {
      "t=0 in=0 -> phase=0 gen=0 att=0 profile=1",
      "t=0 in=1 -> phase=1 gen=1 att=0 profile=1 establish(ctl=true)",
      "t=0 in=2 -> phase=2 gen=1 att=0 profile=1",
      "t=10000 in=4 -> phase=3 gen=1 att=1 profile=1 restart(att=1 primary=false arm=true permit=12000)",
      "t=12000 in=6 -> phase=3 gen=1 att=1 profile=1",
      "t=13000 in=6 -> phase=3 gen=1 att=2 profile=1 restart(att=2 primary=false arm=true permit=15000)",
      "t=14000 in=1 -> phase=3 gen=1 att=3 profile=1 restart(att=3 primary=false arm=true permit=16000)",
      "t=16500 in=6 -> phase=3 gen=1 att=3 profile=1",
      "t=17000 in=6 -> phase=3 gen=1 att=4 profile=1 restart(att=4 primary=false arm=true permit=19000)",
      "t=17500 in=5 -> phase=2 gen=1 att=4 profile=1 disarm",
      "t=21000 in=6 -> phase=2 gen=1 att=4 profile=1",
  };
  EXPECT_EQ(r.trace, want);
}

}  // namespace
}  // namespace wd::keeper::internal
