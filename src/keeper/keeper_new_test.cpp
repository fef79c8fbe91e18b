// Keepers built from their configuration, two in one process over loopback with in-memory
// signalling: real ICE sessions between them connect, follow a peer's new credentials, survive
// a peer removed and added again, notice a peer keeper gone and recover when it returns; and a
// keeper closes with every event delivered and no thread left.
#include <gtest/gtest.h>

#include <thread>

#include "base/udp.h"
#include "keeper/errors.h"
#include "keeper/internal/ports.h"
#include "keeper/keeper_testing.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::LoopbackNode;

bool HasState(const std::vector<Event>& all, const PeerRef& peer, ConnectionState s,
              std::size_t from = 0) {
  for (std::size_t i = from; i < all.size(); ++i) {
    if (auto* e = std::get_if<PeerSessionStateEvent>(&all[i]); e && e->Peer == peer && e->State == s)
      return true;
  }
  return false;
}

std::shared_ptr<DatagramConn> ConnOf(Keeper& k, const PeerRef& peer) {
  auto h = k.Peer(peer);
  if (!h) return nullptr;
  return (*h)->Conn();
}

// The events of one log as short text, for failure messages.
std::string Trace(const EventLog& log) {
  std::string out;
  const std::vector<Event> all = log.All();
  const std::vector<long> times = log.Times();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Event& e = all[i];
    if (std::holds_alternative<HostSelectionFailedEvent>(e)) continue;  // every interval here
    out += fmt::format("+{}ms:{}", i < times.size() ? times[i] : -1, EventName(e));
    if (auto* s = std::get_if<PeerSessionStateEvent>(&e)) {
      out += "(" + std::string(ConnectionStateString(s->State)) + ")";
    }
    if (auto* f = std::get_if<PeerFetchFailedEvent>(&e)) out += "(" + f->Err.Message() + ")";
    out += " ";
  }
  return out;
}

struct TwoKeepers : ::testing::Test {
  LoopbackNode a{.lineage = 1};
  LoopbackNode b{.lineage = 2};
  PeerRef bAtA = b.board.NewReceiver();  // how A's session names B
  PeerRef aAtB = a.board.NewReceiver();

  void StartBoth() {
    Status sa = a.Start();
    ASSERT_TRUE(sa) << "keeper A: " << sa.error().Message();
    Status sb = b.Start();
    ASSERT_TRUE(sb) << "keeper B: " << sb.error().Message();
    ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
    ASSERT_TRUE(b.keeper->AddPeers({aAtB}));
  }

  // Both sides report their session connected after the given positions of their event logs
  // (an in-place recovery keeps the connection object, so only the state says it is back), and
  // carry a datagram each way.
  void ExpectConnected(std::size_t markA = 0, std::size_t markB = 0, Duration limit = 30s) {
    auto connected = [](const PeerRef& peer, std::size_t mark) {
      return [peer, mark](const std::vector<Event>& all) {
        return EventLog::CountConnReady(all, peer) > 0 &&
               HasState(all, peer, ConnectionState::kConnected, mark);
      };
    };
    ASSERT_TRUE(a.events->WaitUntil(connected(bAtA, markA), limit))
        << "A never connected to B\nA: " << Trace(*a.events) << "\nB: " << Trace(*b.events);
    ASSERT_TRUE(b.events->WaitUntil(connected(aAtB, markB), limit))
        << "B never connected to A\nA: " << Trace(*a.events) << "\nB: " << Trace(*b.events);
    auto ca = ConnOf(*a.keeper, bAtA);
    auto cb = ConnOf(*b.keeper, aAtB);
    ASSERT_TRUE(ca && cb);
    EXPECT_TRUE(testing::Exchange(*ca, *cb)) << "A to B";
    EXPECT_TRUE(testing::Exchange(*cb, *ca)) << "B to A";
  }

  void TearDown() override {
    (void)a.Close();  // the tests check Close where it matters
    (void)b.Close();
  }
};

TEST_F(TwoKeepers, PeersAddedBothWaysConnect) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected());
  auto rec = a.board.Current();
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->Candidates.size(), 1u) << "the static external address on loopback only";
  EXPECT_EQ(rec->Candidates[0]->Port(), a.port);
  // Each handle names the other keeper's address as its connection's remote end, once the
  // selected pair has been reported.
  auto paired = [](const PeerRef& peer) {
    return [peer](const std::vector<Event>& all) {
      for (const Event& e : all)
        if (auto* p = std::get_if<PeerSelectedPairEvent>(&e); p && p->Peer == peer) return true;
      return false;
    };
  };
  ASSERT_TRUE(a.events->WaitUntil(paired(bAtA)));
  ASSERT_TRUE(b.events->WaitUntil(paired(aAtB)));
  EXPECT_EQ((*a.keeper->Peer(bAtA))->RemoteAddr(), AddrPort(IPAddr::V4(127, 0, 0, 1), b.port));
  EXPECT_EQ((*b.keeper->Peer(aAtB))->RemoteAddr(), AddrPort(IPAddr::V4(127, 0, 0, 1), a.port));
}

// The second side admits the first only after the first side's checks have all gone
// unanswered and its pairs have failed (8 checks 200 ms apart). The first side's agent must take
// up the second's checks at once instead of waiting for its checking time-out (28 s) and a fresh
// agent; either side may be the controlling one (the larger ufrag part), so both orders run.
TEST_F(TwoKeepers, PeerAdmittingLateConnectsWithoutWaitingForTheFailedTimeout) {
  for (bool firstControls : {true, false}) {
    SCOPED_TRACE(firstControls ? "the first to add controls" : "the first to add is controlled");
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(a.events->WaitPublished());
    ASSERT_TRUE(b.events->WaitPublished());
    const bool aControls = a.board.Current()->UfragPart >= b.board.Current()->UfragPart;
    LoopbackNode& first = aControls == firstControls ? a : b;
    LoopbackNode& second = &first == &a ? b : a;
    const PeerRef& firstsPeer = &first == &a ? bAtA : aAtB;
    const PeerRef& secondsPeer = &first == &a ? aAtB : bAtA;
    ASSERT_TRUE(first.keeper->AddPeers({firstsPeer}));
    ASSERT_TRUE(first.events->WaitUntil([&](const std::vector<Event>& all) {
      return HasState(all, firstsPeer, ConnectionState::kChecking);
    }));
    std::this_thread::sleep_for(2500ms);  // past the last check of every pair
    ASSERT_TRUE(second.keeper->AddPeers({secondsPeer}));
    ASSERT_NO_FATAL_FAILURE(ExpectConnected(0, 0, 10s));
    ASSERT_TRUE(a.Close());
    ASSERT_TRUE(b.Close());
    a.store = std::make_shared<testing::MemoryStore>();  // new credentials, published anew
    b.store = std::make_shared<testing::MemoryStore>();
    bAtA = b.board.NewReceiver();
    aAtB = a.board.NewReceiver();
  }
}

TEST_F(TwoKeepers, NewCredentialsOfThePeerReestablish) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected());
  const Record before = *b.board.Current();
  const std::size_t markA = a.events->All().size();
  // B comes back at once on the same port with an empty store: it mints new credentials, and
  // A's runner must follow the new record rather than wait for its old session to fail.
  ASSERT_TRUE(b.Close());
  b.store = std::make_shared<testing::MemoryStore>();
  ASSERT_TRUE(b.Start());
  aAtB = a.board.NewReceiver();  // a new process reads the board afresh
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));
  ASSERT_TRUE(a.events->WaitUntil([&](const std::vector<Event>&) {
    auto now = b.board.Current();
    return now && now->Password != before.Password;
  }));
  ExpectConnected(markA, 0);
}

TEST_F(TwoKeepers, PeerRemovedAndAddedAgainConnectsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected());
  const std::size_t markA = a.events->All().size();
  ASSERT_TRUE(a.keeper->RemovePeers({bAtA}));
  EXPECT_TRUE(Is(a.keeper->Peer(bAtA).error(), ErrPeerUnknown));
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  // The new runner starts from the record membership kept, with the same credentials on both
  // sides, so B's agent stays connected and goes on checking without ever nominating again: when A's new agent is
  // the controlled one it must adopt the validated pair rather than wait for its failure
  // time-out (25 s), hence the shorter limit here.
  ASSERT_TRUE(a.events->WaitConnReady(bAtA, 2, 15s))
      << "a new runner, a new agent\nA: " << Trace(*a.events) << "\nB: " << Trace(*b.events);
  ExpectConnected(markA, 0, 15s);
}

TEST_F(TwoKeepers, PeerKeeperGoneIsADisruptionAndItsReturnRecovers) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected());
  const std::size_t mark = a.events->All().size();
  ASSERT_TRUE(b.Close());
  ASSERT_TRUE(a.events->WaitUntil([&](const std::vector<Event>& all) {
    return HasState(all, bAtA, ConnectionState::kDisconnected, mark) ||
           HasState(all, bAtA, ConnectionState::kFailed, mark);
  })) << "the peer's socket is gone";
  // Same identity, same store: the same credentials and candidate come back.
  const Record before = *b.board.Current();
  ASSERT_TRUE(b.Start());
  aAtB = a.board.NewReceiver();
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));
  ExpectConnected(mark, 0);
  EXPECT_TRUE(sameRecordSet(before, *b.board.Current()));
}

TEST(NewKeeper, CloseDeliversEveryEventClosingLastAndLeavesNoThread) {
  const int baseline = testing::ThreadCount();
  LoopbackNode a{.lineage = 1};
  LoopbackNode b{.lineage = 2};
  // A slow callback on A: events pile up in the projector while A closes.
  std::atomic<bool> closeReturned{false};
  std::atomic<int> afterClose{0};
  a.tune = [&](Config& c) {
    auto inner = c.OnEvent;
    c.OnEvent = [inner, &closeReturned, &afterClose](const Event& e) {
      if (closeReturned) ++afterClose;
      std::this_thread::sleep_for(20ms);
      inner(e);
    };
  };
  PeerRef bAtA = b.board.NewReceiver();
  PeerRef aAtB = a.board.NewReceiver();
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));
  ASSERT_TRUE(b.events->WaitConnReady(aAtB, 1));

  std::shared_ptr<EventLog> log = a.events;
  ASSERT_TRUE(a.keeper->Close());
  closeReturned = true;
  const std::vector<Event> all = log->All();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(std::holds_alternative<KeeperClosedEvent>(all.back()));
  // The runner's last word, emitted while the keeper shut down, came before the closing event.
  EXPECT_TRUE(HasState(all, bAtA, ConnectionState::kClosed));
  int closing = 0;
  for (const Event& e : all) closing += std::holds_alternative<KeeperClosedEvent>(e);
  EXPECT_EQ(closing, 1);
  EXPECT_TRUE(Is(a.keeper->AddPeers({bAtA}).error(), ErrClosed));
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
  EXPECT_EQ(afterClose, 0);
  // Every task has been joined by Close: the process is back to its threads before the keepers.
  EXPECT_EQ(testing::ThreadCount(), baseline);
}

TEST(NewKeeper, RefusedConfigurationsAndTakenPortsLeaveNothingRunning) {
  auto held = UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), 0));
  ASSERT_TRUE(held);
  const std::uint16_t taken = (*held)->LocalAddr().Port();
  struct Case {
    const char* name;
    std::function<void(Config&)> spoil;
    std::function<bool(const Error&)> expected;
  } cases[] = {
      {"no publisher", [](Config& c) { c.Publisher.reset(); },
       [](const Error& e) { return Is(e, ErrConfigPublisherMissing); }},
      {"no store", [](Config& c) { c.Store.reset(); },
       [](const Error& e) { return Is(e, ErrConfigStoreMissing); }},
      {"one STUN server", [](Config& c) {
         c.StaticExternal.reset();
         c.STUNServers = {*AddrPort::Parse("127.0.0.1:3478")};
       }, [](const Error& e) { return Is(e, ErrConfigSTUNServers); }},
      {"direct port taken", [&](Config& c) { c.DirectPort = taken; },
       [](const Error& e) { return As<internal::directPortError>(e) != nullptr; }},
  };
  for (const auto& c : cases) {
    const int before = testing::ThreadCount();
    LoopbackNode other{.lineage = 9};
    other.port = 1;  // replaced by each case's configuration
    Config cfg = other.BaseConfig();
    cfg.DirectPort = 0;
    cfg.StaticExternal = AddrPort(IPAddr::V4Loopback(), 5000);
    c.spoil(cfg);
    auto k = NewKeeper(std::move(cfg));
    ASSERT_FALSE(k) << c.name;
    EXPECT_TRUE(c.expected(k.error())) << c.name << ": " << k.error().Message();
    EXPECT_EQ(testing::ThreadCount(), before) << c.name;
  }
}

}  // namespace
}  // namespace wd::keeper
