/*
 * Tests the keeper built from `keeperParts`, with no network: a fake agent factory, scripted
 * receivers and an in-memory identity snapshot stand in for the real pieces.
 * `KeeperFixture::Parts` routes every keeper event through the replaceable `onEvent` into
 * `Delivered`, and its engine close always fails and counts its calls, so a test can see that
 * Close runs it once and hands back its error. Tests set agent states by hand and wait for event
 * names in `Delivered`. Owners pushed into the parts emit events around closing, to test delivery
 * order and Close called from inside a callback.
 */
#include "keeper/keeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/select.h"
#include "keeper/errors.h"
#include "keeper/internal/fake_agent_testing.h"
#include "keeper/internal/handle.h"
#include "keeper/internal/peer_testing.h"

// This file works with the keeper's internals.
namespace wd::keeper { using namespace internal; }

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;

// Answers each call with the next scripted record, else with nothing new.
struct ScriptedReceiver : RemotePeerReceiver {
  // Holds at most 16 scripted records; a test's `TryPush` beyond that fails.
  Queue<Record> answers{16};
  Result<Record> ReceiveIfUpdated() override {
    if (auto a = answers.TryPop()) return *a;
    return Record{};
  }
};

Context RealLimit(Duration d = 5s) {
  // One cancel function is kept per call and the vector is never cleared, so it grows across every
  // test in the process.
  static std::vector<CancelFunc> keep;  // the contexts end by their deadline
  auto [ctx, cancel] = WithTimeout(Context::Background(SystemClock()), d);
  keep.push_back(cancel);
  return ctx;
}

// Events as the session sees them, in delivery order.
struct Delivered {
  std::mutex mu;
  std::vector<std::string> names;
  Queue<std::string> live{4096};
  void Add(const Event& e) {
    std::string name(EventName(e));
    // The state is shown as its integer, so a connected session reads "PeerSessionStateEvent(3)"
    // and a closed one "PeerSessionStateEvent(7)", as the tests expect.
    if (auto* s = std::get_if<PeerSessionStateEvent>(&e)) name += fmt::format("({})", int(s->State));
    {
      std::lock_guard lock(mu);
      names.push_back(name);
    }
    (void)live.TryPush(name);  // a test reading only `names` lets this overflow
  }
  // Consumes from `live`, dropping every name popped before a match, so a later Await only sees
  // events after the previous match. Each Pop gets a fresh 5 s limit, so the wait fails only when
  // no event arrives for 5 s.
  bool Await(const std::string& name) {
    for (;;) {
      auto got = live.Pop(RealLimit());
      if (!got) return false;
      if (*got == name) return true;
    }
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return names;
  }
};

struct KeeperFixture : ::testing::Test {
  std::shared_ptr<testing::FakeAgentFactory> agents = std::make_shared<testing::FakeAgentFactory>();
  ownIdentitySnapshot identity;
  Delivered delivered;
  std::atomic<int> engineCloses{0};
  std::function<void(const Event&)> onEvent = [this](const Event& e) { delivered.Add(e); };

  keeperParts Parts() {
    keeperParts p;
    p.OnEvent = [this](const Event& e) { onEvent(e); };
    p.Runtime.agents = agents;
    p.Runtime.loadIdentity = [this] { return identity.load(); };
    p.Runtime.subscribeIdentity = [this] { return identity.subscribe(); };
    p.Runtime.unsubscribeIdentity = [this](const WakeQueue& q) { identity.unsubscribe(q); };
    // Always fails with this fixed message, which the tests compare against Close's result.
    p.EngineClose = [this]() -> Status {
      engineCloses++;
      return Fail(Error::New("engine close failed"));
    };
    p.UnknownUfrag = std::make_shared<Token>();
    return p;
  }
  // Waits for "Start" so the agent's call list is complete up to its start before the test drives
  // it.
  std::shared_ptr<FakeAgent> NextAgent() {
    auto a = agents->Built().Pop(RealLimit());
    EXPECT_TRUE(a) << "no agent built";
    if (!a) return nullptr;
    EXPECT_TRUE((*a)->AwaitCall("Start", RealLimit()));
    return *a;
  }
};

TEST_F(KeeperFixture, PeerOperationsAndTheirErrors) {
  auto k = *newKeeper(Parts());
  auto a = std::make_shared<ScriptedReceiver>();
  auto b = std::make_shared<ScriptedReceiver>();
  EXPECT_TRUE(Is(k->Peer(a).error(), ErrPeerUnknown));
  ASSERT_TRUE(k->AddPeers({a}));
  EXPECT_TRUE(Is(k->AddPeers({b, a}).error(), ErrPeerAlreadyAdded));
  EXPECT_TRUE(Is(k->AddPeers({nullptr}).error(), ErrPeerNil));
  EXPECT_TRUE(Is(k->RemovePeers({b}).error(), ErrPeerUnknown));
  EXPECT_TRUE(Is(k->Peer(b).error(), ErrPeerUnknown)) << "the refused batch added nothing";
  auto handle = k->Peer(a);
  ASSERT_TRUE(handle);
  EXPECT_FALSE((*handle)->Conn()) << "no connection yet";
  ASSERT_TRUE(k->RemovePeers({a}));
  EXPECT_TRUE(Is(k->Peer(a).error(), ErrPeerUnknown));

  Status first = k->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "engine close failed");
  // The second Close does not run the engine close again but returns the first call's error.
  Status second = k->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), first.error()));
  EXPECT_EQ(engineCloses.load(), 1);
  EXPECT_TRUE(Is(k->AddPeers({b}).error(), ErrClosed));
  EXPECT_TRUE(Is(k->Peer(a).error(), ErrClosed));
  EXPECT_EQ(delivered.All().back(), "KeeperClosedEvent");
}

TEST_F(KeeperFixture, ARemovedPeerAddedAgainStartsFromItsCachedRecord) {
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  auto k = *newKeeper(Parts());
  auto a = std::make_shared<ScriptedReceiver>();
  // The first runner consumes the only scripted answer, so the receiver has nothing left for the
  // second runner.
  ASSERT_TRUE(a->answers.TryPush(testing::PeerRecord(0, {5000})));
  ASSERT_TRUE(k->AddPeers({a}));
  auto first = NextAgent();
  first->SetState(ConnectionState::kConnected);
  ASSERT_TRUE(delivered.Await("PeerSessionStateEvent(3)"));
  first->Connect();
  ASSERT_TRUE(delivered.Await("PeerConnReadyEvent"));
  auto conn = (*k->Peer(a))->Conn();
  EXPECT_EQ(conn, first->ConnObject());

  ASSERT_TRUE(k->RemovePeers({a}));
  ASSERT_TRUE(delivered.Await("PeerSessionStateEvent(7)")) << "the runner's closed state";
  EXPECT_TRUE(first->Closed());
  // The receiver has nothing new to say: the record comes from membership's cache.
  ASSERT_TRUE(k->AddPeers({a}));
  auto second = NextAgent();
  ASSERT_TRUE(second);
  // The second agent gets the cached record's candidate, port 5000, as its second call, after its
  // start.
  EXPECT_EQ(second->Calls().back(), "StartDial(44)");
  ASSERT_TRUE(second->Calls().size() >= 2);
  EXPECT_EQ(second->Calls()[1], "AddRemoteCandidate(5000)");
  // Fails only because this fixture's engine close always fails.
  EXPECT_FALSE(k->Close());
}

TEST_F(KeeperFixture, CloseDeliversEveryEventWithTheClosingOneLast) {
  identity.commit(testing::Part(1), "ownpasswordownpassword00");
  // A slow session callback.
  onEvent = [this](const Event& e) {
    std::this_thread::sleep_for(20ms);
    delivered.Add(e);
  };
  keeperParts parts = Parts();
  parts.EngineClose = nullptr;
  // An owner that emits a burst of events just before the keeper closes.
  parts.Owners.push_back([](const Context& owners, EventQueue& events) {
    owners.Wait();
    for (int i = 0; i < 100; i++) {
      (void)events.Push(Context::Background(), HostSelectionFailedEvent{Error::New("x")});
    }
  });
  auto k = *newKeeper(std::move(parts));
  auto a = std::make_shared<ScriptedReceiver>();
  ASSERT_TRUE(a->answers.TryPush(testing::PeerRecord(0)));
  ASSERT_TRUE(k->AddPeers({a}));
  NextAgent()->SetState(ConnectionState::kChecking);
  ASSERT_TRUE(delivered.Await("PeerSessionStateEvent(2)"));
  ASSERT_TRUE(k->Close());
  auto all = delivered.All();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.back(), "KeeperClosedEvent");
  EXPECT_EQ(std::count(all.begin(), all.end(), "HostSelectionFailedEvent"), 100);
  EXPECT_NE(std::find(all.begin(), all.end(), "PeerSessionStateEvent(7)"), all.end());
}

TEST_F(KeeperFixture, CloseFromInsideOnEventDoesNotDeadlock) {
  std::shared_ptr<Keeper> k;
  Signal closedInside;
  std::atomic<bool> once{false};
  onEvent = [&](const Event& e) {
    delivered.Add(e);
    if (std::holds_alternative<HostSelectionFailedEvent>(e) && !once.exchange(true)) {
      (void)k->Close();  // the close error is checked by the second Close below
      closedInside.Close();
    }
  };
  // The owner's event is held back until `k` is assigned, so the callback never calls Close
  // through a null pointer.
  auto ready = std::make_shared<Signal>();  // the event waits until `k` is set
  keeperParts parts = Parts();
  parts.Owners.push_back([ready](const Context& owners, EventQueue& events) {
    if (!ready->Wait(owners)) return;
    (void)events.Push(Context::Background(), HostSelectionFailedEvent{Error::New("x")});
  });
  k = *newKeeper(std::move(parts));
  ready->Close();
  // If the inner Close hangs, the keeper's tasks cannot be joined, so the process exits instead of
  // blocking in teardown.
  if (!closedInside.Wait(RealLimit(10s))) {
    ADD_FAILURE() << "Close inside OnEvent did not return";
    std::_Exit(1);  // the keeper's tasks are stuck; nothing can be torn down
  }
  // The inner Close already ran the engine close; this call returns that same error.
  Status s = k->Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "engine close failed");
  ASSERT_TRUE(delivered.Await("KeeperClosedEvent"));
}

}  // namespace
}  // namespace wd::keeper

namespace wd::keeper {
namespace {

// Close from another task is already waiting for the delivery when OnEvent calls Close too.
TEST_F(KeeperFixture, CloseInsideOnEventWhileAnotherCloseWaits) {
  std::shared_ptr<Keeper> k;
  Signal outsideClosing, insideReturned;
  std::atomic<bool> once{false};
  onEvent = [&](const Event& e) {
    delivered.Add(e);
    if (std::holds_alternative<HostSelectionFailedEvent>(e) && !once.exchange(true)) {
      // Waits until the main thread is about to call Close, then sleeps so that Close is already
      // waiting for this delivery when the inner Close starts.
      outsideClosing.Wait();
      std::this_thread::sleep_for(100ms);  // let the outside Close get to its wait
      (void)k->Close();  // its result is the outside call's, checked there
      insideReturned.Close();
    }
  };
  keeperParts parts = Parts();
  parts.Owners.push_back([](const Context&, EventQueue& events) {
    (void)events.Push(Context::Background(), HostSelectionFailedEvent{Error::New("x")});
  });
  k = *newKeeper(std::move(parts));
  TaskGroup watchdog(Context::Background(SystemClock()));
  watchdog.Spawn([&] {
    if (!insideReturned.Wait(RealLimit(10s))) {
      ADD_FAILURE() << "Close inside OnEvent did not return";
      std::_Exit(1);  // the keeper's tasks are stuck; nothing can be torn down
    }
  });
  outsideClosing.Close();
  Status s = k->Close();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "engine close failed");
  EXPECT_EQ(delivered.All().back(), "KeeperClosedEvent");
}

}  // namespace
}  // namespace wd::keeper
