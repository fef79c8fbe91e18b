/*
 * Tests the session adapter and the two helpers it rests on: profileOptions, which maps a session
 * profile and a STUN pair to candidate options, and selectionGate, which allows at most one pair
 * adoption per armed window. The fixture builds one adapter over a fake agent factory, a fake
 * clock and a gate, and records every emitted event and every task handed to Track. Each adapter
 * test first calls Establish, then pops the agent the factory built and drives it: recovery steps,
 * late state notifications, tracing and closing.
 */
#include "keeper/internal/session_adapter.h"

#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "keeper/internal/diagnostics_testing.h"
#include "keeper/errors.h"
#include "stun/message.h"
#include "keeper/internal/fake_agent_testing.h"
#include "keeper/internal/peer_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;

// The zero point that every time in these tests is offset from.
const MonoTime T0{};

// The parse result is dereferenced unchecked, so only well-formed literals may be passed.
AddrPort Addr(const char* s) { return *AddrPort::Parse(s); }

TEST(ProfileOptions, CandidateKindsAndSTUNServersPerProfile) {
  // The second server is written as IPv4-mapped IPv6 and is expected back as plain IPv4.
  STUNPair both{Addr("192.0.2.1:3478"), Addr("[::ffff:192.0.2.2]:3478")};
  // The unspecified address counts as invalid and is dropped, so only the second server is kept.
  STUNPair oneBad{Addr("0.0.0.0:3478"), Addr("192.0.2.2:3478")};
  using CT = ice::CandidateType;
  struct Case {
    sessionProfile profile;
    STUNPair servers;
    std::vector<CT> types;
    std::vector<AddrPort> stun;
  } cases[] = {
      {sessionProfileRelay, both, {CT::kHost, CT::kRelay},
       {Addr("192.0.2.1:3478"), Addr("192.0.2.2:3478")}},
      {sessionProfileDirect, oneBad, {CT::kHost, CT::kServerReflexive}, {Addr("192.0.2.2:3478")}},
      {sessionProfileDirect, STUNPair{}, {CT::kHost, CT::kServerReflexive}, {}},
      {sessionProfileHostOnly, both, {CT::kHost}, {}},
      {sessionProfile(9), both, {CT::kHost}, {}},
  };
  // Each case checks that relay pairs host with relay and direct pairs host with server-reflexive.
  // Host-only and the unknown value 9 both fall back to host only with no servers, and an empty
  // pair yields no servers.
  for (const auto& c : cases) {
    candidateOptions o = profileOptions(c.profile, c.servers);
    // The profile number is streamed so that a failing case can be told apart.
    EXPECT_EQ(o.CandidateTypes, c.types) << int(c.profile);
    EXPECT_EQ(o.STUNServers, c.stun) << int(c.profile);
  }
}

// The bindingCheck literals read {UseCandidate, SenderControlling, PairValidated}.
TEST(SelectionGate, OneAdoptionPerWindow) {
  selectionGate gate;
  EXPECT_FALSE(gate.onBindingRequest(T0 + 5s, {false, true, true})) << "disarmed";
  // Arming at 2s opens a window that starts at that time: 1999ms is refused and exactly 2s is
  // accepted.
  gate.arm(T0 + 2s);
  EXPECT_FALSE(gate.onBindingRequest(T0 + 1999ms, {false, true, true})) << "too early";
  EXPECT_FALSE(gate.onBindingRequest(T0 + 2s, {false, false, true})) << "sender controlled";
  EXPECT_FALSE(gate.onBindingRequest(T0 + 2s, {false, true, false})) << "pair not validated";
  // A plain request from a controlling sender on a validated pair adopts the pair, and only once
  // per window.
  EXPECT_TRUE(gate.onBindingRequest(T0 + 2s, {false, true, true}));
  EXPECT_FALSE(gate.onBindingRequest(T0 + 2s, {false, true, true})) << "used up";

  gate.arm(T0 + 2s);
  // A nomination is refused even before the window starts, yet it still uses the window up, so the
  // plain request at 3s gets nothing.
  EXPECT_FALSE(gate.onBindingRequest(T0 + 1s, {true, true, true})) << "a nomination";
  EXPECT_FALSE(gate.onBindingRequest(T0 + 3s, {false, true, true})) << "used by the nomination";

  // A window taken out before it was replaced never yields.
  gate.arm(T0);
  // The window handle is taken out before re-arming. After arm replaces the window, the stale
  // handle is refused while the current window still yields.
  auto stale = gate.window();
  gate.arm(T0);
  EXPECT_FALSE(gate.verdictFor(stale, T0 + 1s, false, true, true));
  EXPECT_TRUE(gate.onBindingRequest(T0 + 1s, {false, true, true}));
  gate.arm(T0);
  // Disarm closes the window that arm just opened.
  gate.disarm();
  EXPECT_FALSE(gate.onBindingRequest(T0 + 1s, {false, true, true}));
}

// Emitted events are appended under mu. Tasks handed to Track are stored instead of run, so each
// test runs them at a moment it chooses.
struct AdapterFixture : ::testing::Test {
  FakeClock clock;
  selectionGate gate;
  std::shared_ptr<testing::FakeAgentFactory> agents = std::make_shared<testing::FakeAgentFactory>();
  std::vector<sessionEvent> emitted;
  std::mutex mu;
  std::vector<std::function<void()>> tracked;
  sessionAdapter adapter{agents, nullptr, gate,
                         [this](sessionEvent e) {
                           std::lock_guard lock(mu);
                           emitted.push_back(std::move(e));
                         },
                         clock};
  sessionAdapter::Track track = [this](std::function<void()> fn) { tracked.push_back(fn); };

  // Generation 4, controlling, 44-character ufrags, remote candidates on ports 5000 and 5001, and
  // two STUN servers.
  establishParams Params(sessionProfile profile = sessionProfileDirect) {
    return establishParams{.Generation = 4,
                           .Controlling = true,
                           .Profile = profile,
                           .LocalUfrag = std::string(44, 'l'),
                           .LocalPassword = "pw",
                           .RemoteUfrag = std::string(44, 'r'),
                           .RemotePassword = "rpw",
                           .Remote = testing::PeerRecord(0, {5000, 5001}).Candidates,
                           .STUNServers = {Addr("192.0.2.1:3478"), Addr("192.0.2.2:3478")}};
  }
  // The positional order must match recoveryStepParams: generation, wait, profile, the four
  // credentials, the remote record and the servers.
  recoveryStepParams Step(const establishParams& p, Duration wait) {
    return recoveryStepParams{p.Generation,  wait,       p.Profile,     p.LocalUfrag,
                              p.LocalPassword, p.RemoteUfrag, p.RemotePassword, p.Remote,
                              p.STUNServers};
  }
  // Pops the next agent the fake factory built. If none is waiting, the expectation fails and null
  // is returned.
  std::shared_ptr<testing::FakeAgent> Built() {
    auto a = agents->Built().TryPop();
    EXPECT_TRUE(a);
    return a ? *a : nullptr;
  }
};

// The controlling side gathers, adds each remote candidate, then dials with the 44-character
// remote ufrag.
TEST_F(AdapterFixture, EstablishDrivesTheAgentAndTracksTheConnection) {
  ASSERT_TRUE(adapter.Establish(track, Params()));
  auto agent = Built();
  EXPECT_EQ(agent->Calls(), (std::vector<std::string>{"GatherCandidates", "AddRemoteCandidate(5000)",
                                                      "AddRemoteCandidate(5001)", "StartDial(44)"}));
  EXPECT_EQ(agent->Spec().LocalUfrag, std::string(44, 'l'));
  // Establish hands exactly one task to Track: the connection tracker.
  ASSERT_EQ(tracked.size(), 1u);
  agent->SetState(ConnectionState::kChecking);
  agent->Connect();
  // Running the tracker emits the checking state and then Established, with generation 4 and the
  // agent's connection object.
  tracked[0]();  // the connection tracker
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].Kind, sessionEventState);
  EXPECT_EQ(emitted[1].Kind, sessionEventEstablished);
  EXPECT_EQ(emitted[1].Generation, 4u);
  EXPECT_EQ(emitted[1].Conn, agent->ConnObject());
  // The binding-request hook is the gate's.
  gate.arm(clock.Now());
  EXPECT_TRUE(agent->Spec().BindingRequestHandler({false, true, true}));
}

// A factory error comes back from Establish and is also emitted as EstablishFailed for generation
// 4.
TEST_F(AdapterFixture, FailuresAreEmittedAndReturned) {
  agents->FailNext(Error::New("no agent"));
  Status s = adapter.Establish(track, Params());
  ASSERT_FALSE(s);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].Kind, sessionEventEstablishFailed);
  EXPECT_EQ(emitted[0].Generation, 4u);
  // A failing agent built fresh each time: the factory hands it out with the failure set.
  struct FailingFactory : sessionAgentFactory {
    std::string call;
    Result<std::shared_ptr<sessionAgent>> NewAgent(const agentSpec& spec) override {
      auto a = std::make_shared<testing::FakeAgent>(spec);
      a->FailOn(call, Error::New("boom"));
      return std::shared_ptr<sessionAgent>(a);
    }
  };
  // A failure in any one of the agent calls ends Establish with that error and emits exactly one
  // failure event.
  for (const char* call : {"GatherCandidates", "AddRemoteCandidate", "StartDial"}) {
    auto factory = std::make_shared<FailingFactory>();
    factory->call = call;
    std::vector<sessionEvent> got;
    sessionAdapter a(factory, nullptr, gate, [&](sessionEvent e) { got.push_back(e); }, clock);
    Status s = a.Establish(track, Params());
    ASSERT_FALSE(s) << call;
    EXPECT_EQ(s.error().Message(), "boom");
    ASSERT_EQ(got.size(), 1u) << call;
    EXPECT_EQ(got[0].Kind, sessionEventEstablishFailed);
    EXPECT_EQ(got[0].Generation, 4u);
  }
}

TEST_F(AdapterFixture, RecoveryStepsUpdateOptionsOnlyWhenTheyChange) {
  // With no agent built yet, a recovery step is refused with ErrPeerUnknown.
  EXPECT_TRUE(Is(adapter.ApplyRecoveryStep(Step(Params(), 500ms)).error(), ErrPeerUnknown));
  auto p = Params();
  ASSERT_TRUE(adapter.Establish(track, p));
  auto agent = Built();
  auto before = agent->Calls().size();
  // A nonzero wait adds SetRelayAcceptanceMinWait. SetCandidateOptions is absent because the
  // options equal those used at establishment.
  ASSERT_TRUE(adapter.ApplyRecoveryStep(Step(p, 500ms)));
  auto calls = agent->Calls();
  std::vector<std::string> step(calls.begin() + long(before), calls.end());
  EXPECT_EQ(step, (std::vector<std::string>{"Restart(44)", "SetRelayAcceptanceMinWait(500ms)",
                                            "SetRemoteCredentials(44)", "GatherCandidates",
                                            "AddRemoteCandidate(5000)", "AddRemoteCandidate(5001)"}));
  // A primary-establishment step with another STUN pair: no acceptance wait, new options.
  p.STUNServers[1] = Addr("192.0.2.9:3478");
  // A wait of 0ms adds no acceptance-wait call, and the changed STUN pair brings
  // SetCandidateOptions in.
  before = agent->Calls().size();
  ASSERT_TRUE(adapter.ApplyRecoveryStep(Step(p, 0ms)));
  calls = agent->Calls();
  // Only the first three calls are compared; the gathering that follows is not checked here.
  step.assign(calls.begin() + long(before), calls.begin() + long(before) + 3);
  EXPECT_EQ(step, (std::vector<std::string>{"Restart(44)", "SetCandidateOptions(2 types, 2 stun)",
                                            "SetRemoteCredentials(44)"}));
  // The first failure ends the step.
  agent->FailOn("SetRemoteCredentials", Error::New("bad"));
  before = agent->Calls().size();
  EXPECT_FALSE(adapter.ApplyRecoveryStep(Step(p, 0ms)));
  // Exactly two calls are recorded, Restart and the failing SetRemoteCredentials, so nothing after
  // the failure runs.
  EXPECT_EQ(agent->Calls().size(), before + 2);
}

// The runner acts on what it is told of the agent, and a change is told after it happened, on a
// task of the agent's own: by then the agent may have left that state (restarted in place by the
// runner itself). Each report says the state the agent is in when it is made, and a recovery
// step ends with one. A state away from up that is heard once the agent is up again is told
// before it: the link was left meanwhile, and what was built on it must go.
TEST_F(AdapterFixture, StatesAreReportedAsTheAgentIsWhenTold) {
  // Each Notify is a late report, checked against the state the agent holds when the report is
  // made.
  auto p = Params();
  ASSERT_TRUE(adapter.Establish(track, p));
  auto agent = Built();
  agent->SetState(ConnectionState::kConnected);
  agent->SetState(ConnectionState::kDisconnected);
  agent->Notify(ConnectionState::kConnected);  // heard late: the agent has left it
  agent->SetState(ConnectionState::kConnected);
  agent->Notify(ConnectionState::kChecking);  // left its link and up again before it was heard
  ASSERT_TRUE(adapter.ApplyRecoveryStep(Step(p, 500ms)));
  agent->FailOn("GatherCandidates", Error::New("bad"));
  EXPECT_FALSE(adapter.ApplyRecoveryStep(Step(p, 500ms)));
  // Recycle discards the agent. The next step then fails with ErrPeerUnknown and emits the
  // no-agent state.
  ASSERT_TRUE(adapter.Recycle());
  EXPECT_TRUE(Is(adapter.ApplyRecoveryStep(Step(p, 500ms)).error(), ErrPeerUnknown));
  std::vector<std::string> got;
  for (const sessionEvent& e : emitted) {
    // Each event is written as kind:state@generation, using the numeric values the expected list
    // explains.
    got.push_back(fmt::format("{}:{}@{}", int(e.Kind), int(e.State), e.Generation));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "2:3@4", "2:6@4", "2:6@4",  // connected, disconnected, disconnected still
                     "2:3@4", "2:2@4", "2:3@4",  // connected; the checking between, then as now
                     "2:2@4", "4:2@4",           // the restart's checking; the step done
                     "4:2@4",                    // a failed step: done all the same
                     "4:7@4",                    // no agent any more
                 }));
}

TEST_F(AdapterFixture, TracesEachAgentOperationWhenDiagnosticsAreOn) {
  // Captures every trace-level line of the default logger for the whole test.
  testing::capturedDefaultLogger capture(Level::kTrace);
  auto p = Params();
  ASSERT_TRUE(adapter.Establish(track, p));
  auto agent = Built();
  agent->Connect();
  // The 250ms advance before the tracker runs becomes the Establish result's duration.
  clock.Advance(250ms);
  tracked[0]();
  p.STUNServers[1] = Addr("192.0.2.9:3478");
  ASSERT_TRUE(adapter.ApplyRecoveryStep(Step(p, 500ms)));
  ASSERT_TRUE(adapter.Recycle());

  // Every trace line is expected to name the adapter by its address.
  const std::string owner = fmt::format("owner={}", static_cast<const void*>(&adapter));
  std::vector<std::string> starts;
  std::vector<std::string> lines = capture.lines();
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("keeper diagnostics: operation="), std::string::npos) << line;
    EXPECT_NE(line.find(owner), std::string::npos) << line;
    const auto at = line.find("operation=");
    // The name starts after the 10 characters of "operation=" and runs to the next space.
    const std::string op = line.substr(at + 10, line.find(' ', at) - at - 10);
    if (line.find("phase=start") != std::string::npos) starts.push_back(op);
  }
  // The two UpdateOptions starts match the acceptance wait and the changed candidate options in
  // the step. Recycle is traced as GracefulClose.
  EXPECT_EQ(starts, (std::vector<std::string>{
                        "ice.Establish", "ice.Restart", "ice.UpdateOptions", "ice.UpdateOptions",
                        "ice.SetRemoteCredentials", "ice.GatherCandidates",
                        "ice.AddRemoteCandidate", "ice.AddRemoteCandidate", "ice.GracefulClose"}));
  ASSERT_GE(lines.size(), 2u);
  // The first start line carries generation 4, the controlling role and profile 1, the direct
  // profile.
  EXPECT_NE(lines[0].find("phase=start generation=4 controlling=true profile=1"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("operation=ice.Establish " + owner +
                          " phase=result generation=4 duration=250ms success=true "
                          "error_type=<nil>"),
            std::string::npos)
      << lines[1];
}

// The announcement hook given to the adapter is passed to the agent's spec and is asked with the
// username it receives.
TEST_F(AdapterFixture, TheAnnouncementHookReachesTheAgent) {
  std::vector<std::string> asked;
  sessionAdapter a(agents, nullptr, gate, [](sessionEvent) {}, clock,
                   [&](std::string_view username) -> std::function<void(stun::Message&)> {
                     asked.emplace_back(username);
                     return [](stun::Message& m) { m.AddText(stun::AttrType::kSoftware, "x"); };
                   });
  ASSERT_TRUE(a.Establish(track, Params()));
  auto agent = Built();
  ASSERT_TRUE(agent->Spec().BindingAnnouncement);
  EXPECT_TRUE(agent->Spec().BindingAnnouncement("r:l"));
  EXPECT_EQ(asked, std::vector<std::string>{"r:l"});
  // Without a hook the agent gets none.
  ASSERT_TRUE(adapter.Establish(track, Params()));
  // The fixture's adapter, built without a hook, leaves the agent's announcement unset.
  EXPECT_FALSE(Built()->Spec().BindingAnnouncement);
}

// A Close while the factory is still building the agent makes Establish fail with ErrClosed and
// closes the agent it just got. Later Establish calls fail the same way.
TEST_F(AdapterFixture, CloseDuringEstablishClosesTheNewAgent) {
  // The factory closes the adapter while the agent is being built.
  struct ClosingFactory : sessionAgentFactory {
    sessionAdapter* adapter = nullptr;
    std::shared_ptr<testing::FakeAgent> agent;
    Result<std::shared_ptr<sessionAgent>> NewAgent(const agentSpec& spec) override {
      (void)adapter->Close();  // nothing to close yet
      agent = std::make_shared<testing::FakeAgent>(spec);
      return std::shared_ptr<sessionAgent>(agent);
    }
  };
  auto factory = std::make_shared<ClosingFactory>();
  sessionAdapter a(factory, nullptr, gate, [](sessionEvent) {}, clock);
  factory->adapter = &a;
  Status s = a.Establish(track, Params());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrClosed));
  EXPECT_TRUE(factory->agent->Closed());
  EXPECT_TRUE(Is(a.Establish(track, Params()).error(), ErrClosed));
}

}  // namespace
}  // namespace wd::keeper::internal
