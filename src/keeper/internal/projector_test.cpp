/*
 * Tests the snapshot fold, the compaction of the pending list and Projector's close and delivery
 * behaviour. Gate holds the delivery task inside the callback on its first event, so tests can
 * stack events up behind it. EventRecorder captures, in order, what reached the callback.
 * ThreadCount reads the Linux process status file to check that closing leaves no extra thread
 * behind.
 */
#include "keeper/internal/projector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/signal.h"
#include "keeper/services_testing.h"

namespace wd::keeper::internal {
namespace {

using testing::EventRecorder;
using testing::FakeReceiver;

// Dereferences the parse result unchecked, so only well-formed literals belong here.
AddrPort AP(std::string_view s) { return *AddrPort::Parse(s); }

// The mapped port tags each fact, which lets tests tell which NAT fact survived folding or
// compaction.
NATFactEvent Nat(uint16_t port) {
  return NATFactEvent{NATFact{.Defined = true, .Mapped = AddrPort(IPAddr::V4(203, 0, 113, 5), port)}};
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is eight characters, and stoi skips the whitespace that follows; without that
    // line both readings are -1, so the before/after comparison still matches.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A callback that holds the delivery task on the first event until released.
struct Gate {
  Signal release;
  Signal entered;
  EventRecorder recorder;
  EventCallback Callback() {
    auto record = recorder.Callback();
    return [this, record](const Event& e) {
      (void)entered.Close();  // later events find it closed already
      (void)release.Wait(Context::Background());
      record(e);
    };
  }
};

TEST(Projector, FoldKeepsTheLatestFacts) {
  auto peer = std::make_shared<FakeReceiver>();
  Snapshot s;
  SelectedServers sel{.STUN = {AP("192.0.2.1:3478"), AP("192.0.2.2:3478")},
                      .TURN = AP("192.0.2.3:3478")};
  s = foldSnapshot(s, ServerSelectionEvent{sel});
  s = foldSnapshot(s, NATFactEvent{NATFact{.Defined = true, .IsSymmetric = true}});
  s = foldSnapshot(s, RelayTargetEvent{.Active = true,
                                       .RelayedAddr = AP("198.51.100.1:4000"),
                                       .Generation = 3,
                                       .Resynchronized = true});
  s = foldSnapshot(s, PublicationEvent{{"a", "b"}});
  s = foldSnapshot(s, PeerSessionStateEvent{peer, ConnectionState::kConnected});
  Snapshot before = s;
  s = foldSnapshot(s, PeerSessionStateEvent{peer, ConnectionState::kClosed});
  s = foldSnapshot(s, PeerFetchFailedEvent{peer, Error::New("x")});

  EXPECT_EQ(s.ServerSelection, sel);
  EXPECT_TRUE(s.NATFact.IsSymmetric);
  EXPECT_EQ(s.Relay.Generation, 3u);
  // Folded as true earlier, Resynchronized is expected not to survive the later folds.
  EXPECT_FALSE(s.Relay.Resynchronized);
  EXPECT_EQ(s.PublishedCandidateLines, (std::vector<std::string>{"a", "b"}));
  // The fetch failure after kClosed leaves the peer's state as it was.
  EXPECT_EQ(s.PeerStates.at(peer), ConnectionState::kClosed);
  EXPECT_EQ(before.PeerStates.at(peer), ConnectionState::kConnected);  // a handed-out copy stays
}

TEST(Projector, CompactionKeepsTheNewestOfEachSupersedableKind) {
  auto peer = std::make_shared<FakeReceiver>();
  std::deque<Event> q{Nat(1),
                      PublishFailedEvent{Error::New("p1")},
                      PeerConnReadyEvent{peer},
                      HostSelectionFailedEvent{Error::New("h1")},
                      Nat(2),
                      PublicationEvent{{"x"}},
                      PublishFailedEvent{Error::New("p2")},
                      Nat(3)};
  // Only the newest NAT fact and the newest publish failure remain, and the survivors keep their
  // relative order, each at the place of its newest instance.
  std::deque<Event> out = compactProjectorQueue(q);
  std::vector<std::string> names;
  for (const Event& e : out) names.emplace_back(EventName(e));
  EXPECT_EQ(names, (std::vector<std::string>{"PeerConnReadyEvent", "HostSelectionFailedEvent",
                                             "PublicationEvent", "PublishFailedEvent",
                                             "NATFactEvent"}));
  EXPECT_EQ(std::get<PublishFailedEvent>(out[3]).Err.Message(), "p2");
  EXPECT_EQ(std::get<NATFactEvent>(out[4]).Fact.Mapped->Port(), 3);
}

TEST(Projector, WithoutCallbackEventsAreDroppedAndCloseCompletes) {
  Projector p(nullptr);
  p.Start();
  // Two hundred pushes exceed the 64-slot queue; they complete only because the projector keeps
  // draining it with no callback.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(p.Events().Push(Context::Background(), Nat(1)));
  p.Close();
  EXPECT_TRUE(p.Done().IsClosed());
}

TEST(Projector, CloseDeliversEveryPendingEventClosingEventLastAndLeavesNoThread) {
  const int threadsBefore = ThreadCount();
  auto peer = std::make_shared<FakeReceiver>();
  Gate gate;
  {
    Projector p(gate.Callback());
    p.Start();
    // 300 events, far beyond the queue's 64 slots, while the callback is held on the first.
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(p.Events().Push(Context::Background(),
                                  PeerSessionStateEvent{peer, static_cast<ConnectionState>(1 + i % 7)}));
    }
    // Ensures the delivery task is stuck inside the first callback before Close begins.
    ASSERT_TRUE(gate.entered.Wait(Context::Background()));
    std::atomic<bool> closed{false};
    std::jthread closer([&] {
      p.Close();
      closed = true;
    });
    // A timing window: Close must still be blocked, since the first callback has not returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(closed.load()) << "Close returned before the held events were delivered";
    (void)gate.release.Close();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_TRUE(p.Done().IsClosed());
  }
  auto events = gate.recorder.Events();
  // The 300 pushed events, then KeeperClosedEvent.
  ASSERT_EQ(events.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(std::get<PeerSessionStateEvent>(events[i]).State,
              static_cast<ConnectionState>(1 + i % 7))
        << i;
  }
  EXPECT_TRUE(std::holds_alternative<KeeperClosedEvent>(events.back()));
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST(Projector, ASlowCallbackNeverLetsThePendingListGrowPastTheBound) {
  // With exactly the bound's worth of facts and one more event, compaction leaves the newest
  // fact and that event; a longer run never lets the list pass the bound.
  for (uint16_t facts : {uint16_t(kProjectorCompactAt), uint16_t(10000)}) {
    SCOPED_TRACE(facts);
    auto peer = std::make_shared<FakeReceiver>();
    Gate gate;
    Projector p(gate.Callback());
    p.Start();
    ASSERT_TRUE(p.Events().Push(Context::Background(), PeerConnReadyEvent{peer}));
    ASSERT_TRUE(gate.entered.Wait(Context::Background()));
    // Emitters never wait on the held callback: the projector keeps emptying the queue.
    for (uint16_t i = 1; i <= facts; ++i) {
      ASSERT_TRUE(p.Events().Push(Context::Background(), Nat(i)));
    }
    ASSERT_TRUE(p.Events().Push(Context::Background(), PeerConnReadyEvent{peer}));
    // Taking the newest fact into the snapshot with the input queue empty means every push has
    // moved into the pending list.
    for (;;) {  // until the projector has taken everything from the queue
      auto snap = p.RequestSnapshot(Context::Background());
      ASSERT_TRUE(snap);
      if (snap->NATFact.Mapped && snap->NATFact.Mapped->Port() == facts && p.Events().Size() == 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (void)gate.release.Close();
    p.Close();
    std::vector<Event> events = gate.recorder.Events();
    ASSERT_GE(events.size(), 4u);
    if (facts == kProjectorCompactAt) {
      // The held event, at most one fact already handed over, the newest fact, the second
      // ready event and the closing event.
      EXPECT_LE(events.size(), 5u);
    } else {
      EXPECT_LE(events.size(), kProjectorCompactAt + 4);
    }
    EXPECT_TRUE(std::holds_alternative<PeerConnReadyEvent>(events[0]));
    ASSERT_TRUE(std::holds_alternative<KeeperClosedEvent>(events.back()));
    // Whatever compaction dropped, the run ends with the newest fact, the second ready event and
    // the closing event.
    ASSERT_TRUE(std::holds_alternative<PeerConnReadyEvent>(events[events.size() - 2]));
    ASSERT_TRUE(std::holds_alternative<NATFactEvent>(events[events.size() - 3]));
    EXPECT_EQ(std::get<NATFactEvent>(events[events.size() - 3]).Fact.Mapped->Port(), facts);
  }
}

TEST(Projector, CloseFromInsideTheCallbackDoesNotWaitOnItself) {
  EventRecorder recorder;
  auto record = recorder.Callback();
  std::atomic<bool> closeReturned{false};
  std::unique_ptr<Projector> p;
  // The callback reaches its own projector through `p`, which is assigned before Start, so the
  // pointer is set when delivery begins.
  p = std::make_unique<Projector>([&](const Event& e) {
    record(e);
    if (std::holds_alternative<SessionsRecreatedEvent>(e)) {
      EXPECT_TRUE(p->InDelivery());
      p->Close();
      closeReturned = true;
    }
  });
  // These sit in the queue until Start; the second one must still be delivered after the nested
  // Close returns.
  ASSERT_TRUE(p->Events().Push(Context::Background(), SessionsRecreatedEvent{}));
  ASSERT_TRUE(p->Events().Push(Context::Background(), PublicationEvent{{"x"}}));
  p->Start();
  // The test thread is not the delivery task.
  EXPECT_FALSE(p->InDelivery());
  // Three deliveries prove that delivery went on after Close returned inside the callback.
  ASSERT_TRUE(recorder.WaitFor(3)) << "Close inside the callback deadlocked";
  EXPECT_TRUE(closeReturned.load());
  // The second Close runs off the delivery task, so it waits for the projector to finish.
  p->Close();
  EXPECT_EQ(recorder.Names(), (std::vector<std::string>{"SessionsRecreatedEvent",
                                                        "PublicationEvent", "KeeperClosedEvent"}));
}

}  // namespace
}  // namespace wd::keeper::internal
