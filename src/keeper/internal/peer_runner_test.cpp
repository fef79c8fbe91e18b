#include "keeper/internal/peer_runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/select.h"
#include "keeper/errors.h"
#include "keeper/internal/fake_agent_testing.h"
#include "keeper/internal/peer_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// A receiver whose answers the test scripts; with nothing scripted it reports nothing new. Each
// call is announced on `calls`.
struct ScriptedReceiver : RemotePeerReceiver {
  Queue<Result<Record>> answers{16};
  Queue<int> calls{256};
  std::shared_ptr<Signal> gate;  // when set, a call waits for it before answering
  Result<Record> ReceiveIfUpdated() override {
    (void)calls.TryPush(1);  // a test that ignores the calls lets them overflow
    if (gate) gate->Wait();
    if (auto a = answers.TryPop()) return *a;
    return Record{};
  }
};

Context RealLimit(Duration d = 5s) {
  static Context bg = Context::Background(SystemClock());
  static std::vector<CancelFunc> keep;  // the contexts end by their deadline
  auto [ctx, cancel] = WithTimeout(bg, d);
  keep.push_back(cancel);
  return ctx;
}

struct RunnerFixture : ::testing::Test {
  FakeClock clock;
  EventQueue events{64};
  std::shared_ptr<testing::FakeAgentFactory> agents = std::make_shared<testing::FakeAgentFactory>();
  ownIdentitySnapshot identity;
  relayViewSnapshot relay;
  std::shared_ptr<ScriptedReceiver> receiver = std::make_shared<ScriptedReceiver>();
  Queue<Record> cached{16};
  std::shared_ptr<peerRuntime> rt = std::make_shared<peerRuntime>();
  std::unique_ptr<TaskGroup> tasks;
  CancelFunc cancel;
  std::shared_ptr<peerRunner> runner;
  std::shared_ptr<Signal> teardown = std::make_shared<Signal>();

  void SetUp() override {
    rt->clock = &clock;
    rt->agents = agents;
    rt->events = &events;
    rt->loadIdentity = [this] { return identity.load(); };
    rt->subscribeIdentity = [this] { return identity.subscribe(); };
    rt->unsubscribeIdentity = [this](const WakeQueue& q) { identity.unsubscribe(q); };
    rt->loadServers = [] { return STUNPair{}; };
    rt->loadRelayView = [this] { return relay.load(); };
    rt->subscribeRelayView = [this] { return relay.subscribe(); };
    rt->unsubscribeRelayView = [this](const WakeQueue& q) { relay.unsubscribe(q); };
    rt->cacheRecord = [this](const PeerRef&, const Record& r) { (void)cached.TryPush(r); };
  }
  void TearDown() override { Stop(); }

  void Start(std::optional<Record> cachedRecord = std::nullopt,
             std::shared_ptr<Signal> predecessor = nullptr, std::uint64_t incarnation = 1) {
    runner = peerRunner::New(receiver, incarnation, std::move(cachedRecord), std::move(predecessor),
                             rt);
    auto [ctx, c] = WithCancel(Context::Background(clock));
    cancel = c;
    tasks = std::make_unique<TaskGroup>(Context::Background(clock));
    auto r = runner;
    auto done = teardown;
    tasks->Spawn([r, ctx, done] {
      r->run(ctx);
      done->Close();
    });
  }
  void Stop() {
    if (!tasks) return;
    cancel();
    (void)tasks->Wait();  // the runner's task returns nothing
    tasks.reset();
  }

  Event NextEvent() {
    auto e = events.Pop(RealLimit());
    EXPECT_TRUE(e) << "no event";
    return e ? *e : Event(KeeperClosedEvent{});
  }
  template <class T>
  T Next() {
    Event e = NextEvent();
    const T* t = std::get_if<T>(&e);
    EXPECT_TRUE(t) << "got " << EventName(e);
    // A missing event throws, which fails the test.
    return (t ? std::optional<T>(*t) : std::nullopt).value();
  }
  // The next agent, once its checks have started.
  std::shared_ptr<FakeAgent> NextAgent() {
    auto a = agents->Built().Pop(RealLimit());
    EXPECT_TRUE(a) << "no agent built";
    if (!a) return nullptr;
    EXPECT_TRUE((*a)->AwaitCall("Start", RealLimit()));
    return *a;
  }
  void AwaitFetch() { ASSERT_TRUE(receiver->calls.Pop(RealLimit())) << "no fetch"; }
  // The runner has handled what it was given and waits on its timer again.
  void Idle(std::size_t timers = 1) { ASSERT_TRUE(clock.WaitForTimers(timers)); }
};

TEST(SessionMailbox, NeverLosesConnectedOrFailedEvents) {
  sessionMailbox box(4);
  box.Put(sessionEvent{.Kind = sessionEventEstablished, .Generation = 1});
  for (int i = 0; i < 3; i++) {
    box.Put(sessionEvent{.Kind = sessionEventState, .State = ConnectionState(2 + i)});
  }
  // Full, with a connected event at the head: a state event evicts the oldest state event.
  box.Put(sessionEvent{.Kind = sessionEventState, .State = ConnectionState::kDisconnected});
  // A failed event evicts the oldest state event too; so does a second connected event.
  box.Put(sessionEvent{.Kind = sessionEventEstablishFailed, .Generation = 1});
  box.Put(sessionEvent{.Kind = sessionEventEstablished, .Generation = 2});
  auto got = box.TakeAll();
  std::vector<std::string> kinds;
  for (auto& e : got) kinds.push_back(fmt::format("{}:{}", int(e.Kind), e.Kind == sessionEventState ? int(e.State) : int(e.Generation)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"0:1", "2:6", "1:1", "0:2"}));
  // Only critical events left: a state event is dropped, a critical one still goes in.
  for (int i = 0; i < 4; i++) box.Put(sessionEvent{.Kind = sessionEventEstablishFailed});
  box.Put(sessionEvent{.Kind = sessionEventState});
  box.Put(sessionEvent{.Kind = sessionEventEstablished});
  got = box.TakeAll();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back().Kind, sessionEventEstablished);
}

TEST_F(RunnerFixture, ConnectsReportsAndClosesWithTheClosedStateLast) {
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  ASSERT_TRUE(receiver->answers.TryPush(testing::PeerRecord(0, {5000})));
  Start();
  auto agent = NextAgent();
  ASSERT_TRUE(cached.Pop(RealLimit())) << "the fetched record is reported to membership";
  agent->SetState(ConnectionState::kChecking);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kChecking);
  agent->Connect();
  EXPECT_EQ(Next<PeerConnReadyEvent>().Peer, receiver);
  EXPECT_EQ(runner->handle()->Conn(), agent->ConnObject());
  agent->SetState(ConnectionState::kConnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kConnected);
  auto local = testing::Host("127.0.0.1", 4000);
  auto remote = testing::Host("127.0.0.1", 5000);
  agent->SelectPair(local, remote);
  agent->SelectPair(local, remote);  // the same pair again: one event
  agent->SetState(ConnectionState::kConnected);
  EXPECT_EQ(Next<PeerSelectedPairEvent>().Local, local);
  EXPECT_EQ(agent->Calls()[0], "GatherCandidates");
  EXPECT_EQ(agent->Calls().back(), "StartDial(44)") << "0x01.. against 0x00..: controlling";

  // A disruption: a recovery step restarts the agent in place.
  agent->SetState(ConnectionState::kDisconnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kDisconnected);
  AwaitFetch();  // the disruption's immediate fetch (the first one was at the start)
  // The restart runs as the actuator's task; stopping before it starts would cancel it.
  EXPECT_TRUE(agent->AwaitCall("Restart(44)", RealLimit()));
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kChecking)
      << "the restarted agent checks again";
  Stop();
  Event last = NextEvent();
  ASSERT_TRUE(std::holds_alternative<PeerSessionStateEvent>(last)) << EventName(last);
  EXPECT_EQ(std::get<PeerSessionStateEvent>(last).State, ConnectionState::kClosed);
  EXPECT_TRUE(agent->Closed());
  EXPECT_FALSE(events.TryPop());
}

TEST_F(RunnerFixture, TheHandleGivesTheRemoteAddressOfItsConnectionsSelectedPair) {
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  Start(testing::PeerRecord(0, {5000, 5001}));
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  auto handle = runner->handle();
  auto local = testing::Host("127.0.0.1", 4000);
  agent->SelectPair(local, testing::Host("127.0.0.1", 5000));
  Next<PeerSelectedPairEvent>();
  EXPECT_FALSE(handle->RemoteAddr()) << "a pair but no connection yet";
  agent->Connect();
  Next<PeerConnReadyEvent>();
  EXPECT_EQ(handle->RemoteAddr(), AddrPort::Parse("127.0.0.1:5000").value());
  agent->SelectPair(local, testing::Host("127.0.0.1", 5001));
  Next<PeerSelectedPairEvent>();
  EXPECT_EQ(handle->RemoteAddr(), AddrPort::Parse("127.0.0.1:5001").value());
  agent->SelectPair(local, nullptr);
  Next<PeerSelectedPairEvent>();
  EXPECT_FALSE(handle->RemoteAddr()) << "a pair without a remote candidate";
}

TEST_F(RunnerFixture, AControlledEstablishmentAdoptsAValidatedPairAfterTheNominationWait) {
  // 0x00.. against the peer's 0x01..: this side is controlled.
  identity.commit(testing::Part(0), "ownpasswordownpassword00");
  Start(testing::PeerRecord(1));
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Calls().back(), "StartAccept(44)");
  const auto& check = agent->Spec().BindingRequestHandler;
  const bindingCheck ordinary{.UseCandidate = false, .SenderControlling = true,
                              .PairValidated = true};
  EXPECT_FALSE(check(ordinary)) << "before the nomination wait";
  clock.Advance(rt->NominationWait);
  EXPECT_FALSE(check({.UseCandidate = false, .SenderControlling = true, .PairValidated = false}));
  EXPECT_TRUE(check(ordinary)) << "the peer's agent checks a pair it will not nominate again";
  EXPECT_FALSE(check(ordinary)) << "once per establishment";
}

ice::CandidatePtr RelayCandidate(const std::string& addr, int port) {
  ice::CandidateRelayConfig c;
  c.network = "udp";
  c.address = addr;
  c.port = port;
  c.component = 1;
  return *ice::NewCandidateRelay(c);
}

// Through the shared relay a disruption holds the restart while the relay is probed; when the
// peer is heard again just as that hold ends, the agent reports Connected while the runner
// restarts it. That report predates the restart, which takes the agent back to checking: taken
// as the attempt's success it ended the attempt and disarmed its permit, and a controlled agent
// then never connected again, since the peer, connected all along, nominates nothing new.
TEST_F(RunnerFixture, AConnectionReportedWhileTheAgentIsRestartedDoesNotEndTheAttempt) {
  relay.commit(relayView{.Mode = true, .Generation = 1});
  auto probes = std::make_shared<Queue<int>>(8);
  rt->probeTrigger = [probes] { (void)probes->TryPush(1); };
  // 0x00.. against the peer's 0x01..: this side is controlled.
  identity.commit(testing::Part(0), "ownpasswordownpassword00");
  Start(testing::PeerRecord(1));
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Calls().back(), "StartAccept(44)");
  agent->Connect();
  Next<PeerConnReadyEvent>();
  agent->SetState(ConnectionState::kConnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kConnected);
  agent->SelectPair(RelayCandidate("192.0.2.1", 40000), testing::Host("127.0.0.1", 5000));
  Next<PeerSelectedPairEvent>();

  auto restart = agent->Hold("Restart");
  agent->SetState(ConnectionState::kDisconnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kDisconnected);
  ASSERT_TRUE(probes->Pop(RealLimit())) << "the restart waits for the relay's probe";
  clock.Advance(rt->AttemptBudget * 2 / 3);  // the probe's time is up: the attempt's restart
  ASSERT_TRUE(agent->AwaitCall("Restart", RealLimit()));
  agent->SetState(ConnectionState::kConnected);  // the peer is heard again, just then
  restart->Close();                              // and the restart takes the agent back
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kChecking);

  // The attempt goes on: after the nomination wait the controlled agent adopts the pair the
  // controlling side keeps checking, and connects.
  const auto& check = agent->Spec().BindingRequestHandler;
  const bindingCheck ordinary{.UseCandidate = false, .SenderControlling = true,
                              .PairValidated = true};
  EXPECT_FALSE(check(ordinary)) << "before the nomination wait";
  clock.Advance(rt->NominationWait);
  EXPECT_TRUE(check(ordinary)) << "the attempt's permit";
  agent->SetState(ConnectionState::kConnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kConnected);
}

// A step that waited for the actuator behind its predecessor is dropped when the agent came back
// meanwhile: carried out, it would restart a connected agent after its attempt had ended.
TEST_F(RunnerFixture, AStepWhoseAttemptEndedWhileItWaitedIsNotCarriedOut) {
  // Each establishment and each restart step is reported to the relay's owner when decided.
  auto decided = std::make_shared<Queue<int>>(16);
  rt->relayLeaseReport = [decided](const PeerRef&, bool) { (void)decided->TryPush(1); };
  identity.commit(testing::Part(0), "ownpasswordownpassword00");
  Start(testing::PeerRecord(1));
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(decided->Pop(RealLimit()));  // the establishment
  agent->Connect();
  Next<PeerConnReadyEvent>();
  agent->SetState(ConnectionState::kConnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kConnected);

  auto step = agent->Hold("SetRemoteCredentials");
  agent->SetState(ConnectionState::kDisconnected);
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kDisconnected);
  ASSERT_TRUE(decided->Pop(RealLimit()));  // attempt 1
  ASSERT_TRUE(agent->AwaitCall("SetRemoteCredentials", RealLimit()));  // its step, under way
  clock.Advance(rt->AttemptBudget);
  ASSERT_TRUE(decided->Pop(RealLimit()));  // attempt 2: its step waits for attempt 1's
  agent->SetState(ConnectionState::kConnected);  // the restarted agent connects
  step->Close();
  EXPECT_EQ(Next<PeerSessionStateEvent>().State, ConnectionState::kConnected);
  EXPECT_FALSE(agent->AwaitCall("Restart", RealLimit(500ms)))
      << "attempt 2's step restarted the connected agent";
}

TEST_F(RunnerFixture, TheAnnouncementHookIsAskedForThisRunnersPeer) {
  std::vector<std::pair<PeerRef, std::string>> asked;
  std::mutex mu;
  rt->bindingAnnouncement = [&](const PeerRef& peer, std::string_view username) {
    std::lock_guard lock(mu);
    asked.emplace_back(peer, std::string(username));
    return std::function<void(stun::Message&)>();
  };
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  Start(testing::PeerRecord(0));
  auto agent = NextAgent();
  ASSERT_TRUE(agent && agent->Spec().BindingAnnouncement);
  EXPECT_FALSE(agent->Spec().BindingAnnouncement("r:l"));
  std::lock_guard lock(mu);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, receiver);
  EXPECT_EQ(asked[0].second, "r:l");
}

TEST_F(RunnerFixture, AnEstablishmentFailureIsRetriedWithTheCachedRecord) {
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  agents->FailNext(Error::New("cannot build agent"));
  Start(testing::PeerRecord(0));  // started from membership's cache; fetches bring nothing new
  auto failure = Next<PeerFetchFailedEvent>();
  EXPECT_EQ(failure.Err.Message(), "cannot build agent");
  Idle();
  EXPECT_FALSE(agents->Built().TryPop());
  clock.Advance(rt->FetchInterval);
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  agent->Connect();
  Next<PeerConnReadyEvent>();
}

TEST_F(RunnerFixture, SecretsAreRedactedFromFailures) {
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  agents->FailNext(Error::New("agent refused ownpasswordownpassword00"));
  Start(testing::PeerRecord(0));
  auto failure = Next<PeerFetchFailedEvent>();
  EXPECT_EQ(failure.Err.Message().find("ownpassword"), std::string::npos) << failure.Err.Message();
}

TEST_F(RunnerFixture, ARecordFetchedWhileStoppingIsStillCached) {
  receiver->gate = std::make_shared<Signal>();
  ASSERT_TRUE(receiver->answers.TryPush(testing::PeerRecord(0, {5000})));
  Start();
  AwaitFetch();
  cancel();  // the runner stops while its fetch is in flight
  receiver->gate->Close();
  Stop();
  auto got = cached.TryPop();
  ASSERT_TRUE(got) << "the record was lost";
  EXPECT_TRUE(sameRecordSet(*got, testing::PeerRecord(0, {5000})));
}

TEST_F(RunnerFixture, OnlyRelayedSessionsWaitForTheRelayManagerAndNotForEver) {
  rt->relayManagerReady = std::make_shared<Signal>();
  rt->RelayManagerWait = 4s;
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  // A direct session does not wait.
  Start(testing::PeerRecord(0));
  NextAgent()->Connect();
  Next<PeerConnReadyEvent>();
  Stop();

  // A relayed session waits, and gives up after the bound.
  relay.commit(relayView{.Mode = true, .Generation = 1});
  Start(testing::PeerRecord(0), nullptr, 2);
  Idle(2);  // the runner's timer and the wait's bound
  EXPECT_FALSE(agents->Built().TryPop());
  clock.Advance(4s);
  auto failure = Next<PeerFetchFailedEvent>();
  EXPECT_TRUE(Is(failure.Err, errRelayManagerNotReady));
  // The manager appears; the next try (one fetch interval later) builds the agent.
  rt->relayManagerReady->Close();
  Idle();
  clock.Advance(rt->FetchInterval);
  auto agent = NextAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Spec().Options.CandidateTypes.back(), ice::CandidateType::kRelay);
}

TEST_F(RunnerFixture, WaitsForItsPredecessor) {
  auto predecessor = std::make_shared<Signal>();
  ASSERT_TRUE(receiver->answers.TryPush(testing::PeerRecord(0)));
  Start(std::nullopt, predecessor);
  clock.Advance(10s);
  EXPECT_FALSE(receiver->calls.Pop(RealLimit(100ms))) << "fetched before the predecessor ended";
  predecessor->Close();
  AwaitFetch();
}

}  // namespace
}  // namespace wd::keeper::internal
