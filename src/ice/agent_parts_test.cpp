// The agent's building blocks: its task loop, notifiers, receive buffer, candidate I/O and the
// pure decisions of gathering.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "base/net_error.h"
#include "base/select.h"
#include "ice/agent_internal.h"
#include "ice/agent_loop.h"
#include "ice/agent_testing.h"
#include "ice/candidate_io.h"
#include "ice/fake_packet_conn.h"
#include "ice/gather_results.h"
#include "ice/notifier.h"
#include "ice/packet_buffer.h"
#include "ice/universal_mux.h"
#include "ice/url.h"

namespace wd::ice {
bool IsAddrNotAvailable(const Error& err);
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- task loop

TEST(AgentLoop, RunsTasksInOrderAndRefusesAfterClose) {
  std::vector<int> seen;
  std::atomic<bool> closedRan{false};
  Loop loop(SystemClock(), [&] { closedRan = true; });
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(loop.Run(Context::Background(), [&, i](const Context& c) {
      EXPECT_FALSE(c.IsDone());
      seen.push_back(i);
    }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(loop.Err());
  bool preStopRan = false;
  loop.CloseWithPreStop([&] { preStopRan = true; });
  EXPECT_TRUE(preStopRan);
  EXPECT_TRUE(closedRan);
  ASSERT_TRUE(loop.Err());
  EXPECT_TRUE(Is(*loop.Err(), ErrClosed));
  Status s = loop.Run(Context::Background(), [&](const Context&) { seen.push_back(9); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrClosed));
  EXPECT_EQ(seen.size(), 3u);
  loop.Close();  // a second close returns at once
}

TEST(AgentLoop, CallerContextEndsBeforeTheTaskIsTakenButNotAfter) {
  Loop loop(SystemClock(), {});
  Signal inFirst, releaseFirst;
  std::thread t([&] {
    ASSERT_TRUE(loop.Run(Context::Background(), [&](const Context&) {
      inFirst.Close();
      releaseFirst.Wait();
    }));
  });
  inFirst.Wait();
  // The loop is busy: a caller whose context ends while waiting gets its context's error and
  // its task never runs.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> ran{false};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Status s = loop.Run(ctx, [&](const Context&) { ran = true; });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  releaseFirst.Close();
  t.join();
  canceller.join();
  // A taken task is waited for even when the caller's context ends meanwhile.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::atomic<bool> finished{false};
  ASSERT_TRUE(loop.Run(ctx2, [&, cancel2 = cancel2](const Context&) {
    cancel2();
    std::this_thread::sleep_for(10ms);
    finished = true;
  }));
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran);
}

TEST(AgentLoop, CloseEndsTheLoopContextSeenByARunningTask) {
  Loop loop(SystemClock(), {});
  Signal inTask;
  std::thread t([&] {
    ASSERT_TRUE(loop.Run(Context::Background(), [&](const Context& c) {
      inTask.Close();
      c.Wait();  // the pre-stop and close end the loop's context
    }));
  });
  inTask.Wait();
  loop.Close();
  t.join();
}

// ---------------------------------------------------------------- notifier

TEST(HandlerNotifier, DeliversInOrderAndDropsAfterClose) {
  std::mutex mu;
  std::vector<int> got;
  Signal gate;
  ThreadExecutor ex;
  HandlerNotifier<int> n(
      ex,
      [&](const int& v) {
        gate.Wait();
        std::lock_guard lock(mu);
        got.push_back(v);
      },
      [](const int& v) { return v != 3; });
  for (int i = 1; i <= 5; ++i) n.Enqueue(i);  // never waits for the blocked handler
  gate.Close();
  n.Close(true);
  n.Enqueue(6);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 5}));
}

TEST(HandlerNotifier, GracefulCloseFromItsOwnHandlerDoesNotWaitForItself) {
  ThreadExecutor ex;
  std::unique_ptr<HandlerNotifier<int>> n;
  Signal closed;
  n = std::make_unique<HandlerNotifier<int>>(ex, [&](const int&) {
    n->Close(true);
    closed.Close();
  });
  n->Enqueue(1);
  ASSERT_TRUE(closed.Wait(WithTimeout(Context::Background(), 5s).first));
  n->Close(true);
}

// A notifier destroyed from inside its own handler (an agent dropped by one of its handlers)
// cannot join its delivery task; the task returns into state it owns, delivers nothing more and
// ends. The sanitizers catch a task that touches the destroyed notifier instead.
TEST(HandlerNotifier, DestroyedFromItsOwnHandlerLeavesTheTaskNothingFreedToTouch) {
  auto taskGone = std::make_shared<Signal>();
  // Released when the last copy of the handler goes, which is when the task's state goes.
  std::shared_ptr<void> handlerAlive(nullptr, [taskGone](void*) { taskGone->Close(); });
  Signal gate;
  std::atomic<int> delivered{0};
  ThreadExecutor ex;
  std::unique_ptr<HandlerNotifier<int>> n;
  n = std::make_unique<HandlerNotifier<int>>(ex, [&n, &gate, &delivered, handlerAlive](const int&) {
    ++delivered;
    gate.Wait();
    n.reset();  // nothing of the handler's is touched after this
  });
  handlerAlive.reset();
  n->Enqueue(1);
  n->Enqueue(2);  // queued behind the blocked handler: dropped with the notifier
  gate.Close();
  ASSERT_TRUE(taskGone->Wait(WithTimeout(Context::Background(), 10s).first));
  EXPECT_EQ(delivered.load(), 1);
}

// ---------------------------------------------------------------- receive buffer

TEST(PacketBuffer, DatagramsDeadlinesAndClose) {
  FakeClock clock;
  PacketBuffer b(clock);
  b.SetLimitSize(2 * (100 + 2));
  std::vector<uint8_t> d(100, 7), out(200);
  ASSERT_TRUE(b.Write(d));
  ASSERT_TRUE(b.Write(d));
  Status full = b.Write(std::vector<uint8_t>(1));
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrBufferFull));
  EXPECT_TRUE(Is(b.Write(std::vector<uint8_t>(65536)).error(), ErrPacketTooBig));

  // A deadline in the past fails reads even with datagrams queued; clearing it restores them.
  b.SetReadDeadline(clock.Now());
  EXPECT_TRUE(Is(b.Read(out).error(), ErrTimeout));
  b.SetReadDeadline(std::nullopt);
  // A short space: the first bytes, ErrShortBuffer, and the rest of that datagram is gone.
  std::vector<uint8_t> small(10);
  Result<size_t> r = b.Read(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrShortBuffer));
  EXPECT_EQ(small, std::vector<uint8_t>(10, 7));
  r = b.Read(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 100u);

  // A waiting read ends at its deadline on the clock.
  b.SetReadDeadline(clock.Now() + 1s);
  std::thread t([&] { EXPECT_TRUE(Is(b.Read(out).error(), ErrTimeout)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  t.join();
  b.SetReadDeadline(std::nullopt);

  // A closed buffer drains, then reports the end; writes fail with the closed pipe.
  ASSERT_TRUE(b.Write(d));
  ASSERT_TRUE(b.Close());
  EXPECT_TRUE(Is(b.Write(d).error(), ErrClosedPipe));
  EXPECT_TRUE(b.Read(out));
  EXPECT_TRUE(Is(b.Read(out).error(), ErrEOF));
}

TEST(PacketBuffer, CloseWakesAWaitingRead) {
  PacketBuffer b(SystemClock());
  std::vector<uint8_t> out(10);
  std::thread t([&] { EXPECT_TRUE(Is(b.Read(out).error(), ErrEOF)); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(b.Close());
  t.join();
}

// ---------------------------------------------------------------- candidate I/O

TEST(IsStunDatagram, Shapes) {
  auto make = [](uint8_t first, uint16_t length, uint32_t cookie, size_t payload) {
    std::vector<uint8_t> d(20 + payload, 0);
    d[0] = first;
    d[1] = 1;
    d[2] = uint8_t(length >> 8);
    d[3] = uint8_t(length);
    d[4] = uint8_t(cookie >> 24);
    d[5] = uint8_t(cookie >> 16);
    d[6] = uint8_t(cookie >> 8);
    d[7] = uint8_t(cookie);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool stun;
  } cases[] = {
      {"bare header", make(0, 0, 0x2112A442, 0), true},
      {"with attributes", make(0, 8, 0x2112A442, 8), true},
      {"length 4 beyond the payload", make(0, 12, 0x2112A442, 8), false},
      {"length not a multiple of 4", make(0, 6, 0x2112A442, 6), false},
      {"first byte 64", make(64, 0, 0x2112A442, 0), false},
      {"wrong cookie", make(0, 0, 0x2112A443, 0), false},
      {"too short", std::vector<uint8_t>(19, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStunDatagram(c.d), c.stun) << c.name;
}

// An owner whose loop runs only when the test says so; readers run on its task group.
class HeldOwner : public CandidateIoOwner {
 public:
  bool PostToLoop(std::function<void()> task) override {
    {
      std::lock_guard lock(mu);
      held.push_back(std::move(task));
    }
    posted.Close();
    return true;
  }
  // Runs what was posted so far.
  void RunHeld() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mu);
      now.swap(held);
    }
    for (auto& t : now) t();
  }
  void HandleInboundStun(const stun::Message&, const std::shared_ptr<LocalCandidate>&, AddrPort) override {
    ++stunHandled;
  }
  CandidatePtr ValidateNonStunTraffic(const std::shared_ptr<LocalCandidate>&, AddrPort) override {
    return nullptr;
  }
  void DeliverData(std::span<const InboundPacket>) override {}
  void SpawnReader(std::function<void()> fn) override {
    ++readers;
    tasks.Spawn(std::move(fn));
  }
  void Unregister(LocalCandidate*) override { unregistered = true; }
  Clock& clock() override { return SystemClock(); }
  LeveledLogger& log() override { return logger; }

  std::mutex mu;
  std::vector<std::function<void()>> held;
  Signal posted;
  std::atomic<int> stunHandled{0}, readers{0};
  std::atomic<bool> unregistered{false};
  testing::CaptureLogger logger;
  TaskGroup tasks;
};

CandidatePtr Host(const char* ip, int port) {
  CandidateHostConfig hc;
  hc.network = "udp";
  hc.address = ip;
  hc.port = port;
  hc.component = 1;
  return *NewCandidateHost(hc);
}

// A host candidate on a fake connection, started by `owner`, and receiving when asked to.
struct FakeCandidate {
  FakeCandidate(CandidateIoOwner& owner, bool receive) {
    lc->Start(&owner);
    if (receive) lc->BeginReceive();
  }
  // A Binding request from a peer.
  void InjectBinding() {
    stun::Message m(stun::MessageType{stun::Method::kBinding, stun::Class::kRequest});
    conn->Inject(m.Bytes(), *AddrPort::Parse("127.0.0.1:6000"));
  }
  std::shared_ptr<testing::FakePacketConn> conn =
      std::make_shared<testing::FakePacketConn>(*AddrPort::Parse("127.0.0.1:5000"));
  std::shared_ptr<LocalCandidate> lc =
      std::make_shared<LocalCandidate>(Host("127.0.0.1", 5000), conn);
};

// A candidate that closes while its STUN message waits for the loop reports why: its context's
// error is there as soon as its context is done.
TEST(LocalCandidate, HandOffEndsWithTheCandidatesErrorWhenItCloses) {
  HeldOwner owner;
  FakeCandidate fc(owner, true);
  fc.InjectBinding();
  owner.posted.Wait();
  ASSERT_TRUE(fc.lc->Close());
  EXPECT_TRUE(fc.lc->context().IsDone());
  ASSERT_TRUE(fc.lc->context().Err());
  owner.RunHeld();
  EXPECT_EQ(owner.stunHandled.load(), 0);
  EXPECT_TRUE(owner.logger.Has("Failed to handle message: "));
  EXPECT_TRUE(owner.unregistered);
}

TEST(LocalCandidate, NothingIsReadBeforeTheChecksStart) {
  HeldOwner owner;
  FakeCandidate fc(owner, false);
  fc.InjectBinding();
  EXPECT_EQ(owner.readers.load(), 0);
  ASSERT_TRUE(fc.lc->Close());
  fc.lc->BeginReceive();  // closed: nothing starts
  EXPECT_EQ(owner.readers.load(), 0);
  EXPECT_FALSE(owner.posted.IsClosed());
  fc.lc->Start(&owner);
  EXPECT_TRUE(owner.logger.Has("Can't start already started candidateBase"));
}

// The loop's handling of a candidate's STUN message may close that very candidate (a check
// that fails the agent): nothing waits for the loop any more, so the close completes.
TEST(LocalCandidate, ALoopTaskForACandidateMayCloseIt) {
  struct LoopOwner : HeldOwner {
    Loop loop{SystemClock(), {}};
    Signal closed;
    bool PostToLoop(std::function<void()> task) override {
      return loop.Post([task = std::move(task)](const Context&) { task(); });
    }
    void HandleInboundStun(const stun::Message&, const std::shared_ptr<LocalCandidate>& l,
                           AddrPort) override {
      EXPECT_TRUE(l->Close());
      closed.Close();
    }
  } owner;
  FakeCandidate fc(owner, true);
  fc.InjectBinding();
  ASSERT_TRUE(owner.closed.Wait(WithTimeout(Context::Background(), 10s).first));
  EXPECT_TRUE(owner.unregistered);
}

// Only a closed connection and an owned route reach the caller; other send failures count as
// sent.
TEST(LocalCandidate, WriteErrors) {
  struct FailingConn : testing::FakePacketConn {
    using FakePacketConn::FakePacketConn;
    Error err = Error::New("x");
    Status WriteTo(std::span<const uint8_t>, AddrPort) override { return Fail(err); }
  };
  HeldOwner owner;
  AddrPort local = *AddrPort::Parse("127.0.0.1:5000");
  auto conn = std::make_shared<FailingConn>(local);
  auto lc = std::make_shared<LocalCandidate>(Host("127.0.0.1", 5000), conn);
  lc->Start(&owner);
  CandidatePtr remote = Host("127.0.0.1", 6000);
  std::vector<uint8_t> d(30, 1);
  struct Case {
    Error err;
    bool fails;
  } cases[] = {{ErrRouteOwnedByLiveConn, true}, {ErrClosedPipe, true},
               {SysError("write", "sendto", ENOBUFS), false}};
  for (const Case& c : cases) {
    conn->err = c.err;
    Result<size_t> r = lc->WriteTo(d, *remote);
    EXPECT_EQ(!r, c.fails) << c.err.Message();
    if (r) {
      EXPECT_EQ(*r, 0u);
    }
  }
  EXPECT_TRUE(owner.logger.Has("Failed to send packet: "));
  ASSERT_TRUE(lc->Close());
}

TEST(LocalCandidate, RelayCloseHookErrorReportedOnce) {
  CandidateRelayConfig rc;
  rc.network = "udp4";
  rc.address = "192.0.2.1";
  rc.port = 4000;
  rc.component = 1;
  rc.relayProtocol = "udp";
  rc.onClose = [] { return Status(Fail(Error::New("hook failed"))); };
  auto lc = std::make_shared<LocalCandidate>(*NewCandidateRelay(rc), nullptr);
  Status first = lc->Close();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "hook failed");
  EXPECT_TRUE(lc->Close());
}


// ---------------------------------------------------------------- gathering decisions

TEST(GatherAttemptResults, FirstOutcomePerTargetWinsAndKeepsOnlyText) {
  GatherAttemptResults r(7);
  Error cause = Error::New("boom");
  r.record({"stun:192.0.2.1:3478", "", NetworkType::kUdp4, TargetResultKind::TargetResultTimeout, cause});
  r.record({"stun:192.0.2.1:3478", "", NetworkType::kUdp4, TargetResultKind::TargetResultSuccess, {}});
  r.record({"stun:192.0.2.1:3478", "", NetworkType::kUdp6, TargetResultKind::TargetResultSuccess, {}});
  r.record({"turn:192.0.2.9:3478?transport=udp", "k1", NetworkType::kUdp4,
            TargetResultKind::TargetResultSuccess, {}});
  auto v = r.results();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].Kind, TargetResultKind::TargetResultTimeout);
  ASSERT_TRUE(v[0].Err);
  EXPECT_EQ(v[0].Err->Message(), "boom");
  EXPECT_FALSE(Is(*v[0].Err, cause));
  EXPECT_EQ(r.attemptID(), 7u);
  EXPECT_FALSE(r.complete());
  r.markComplete();
  r.markComplete();
  EXPECT_TRUE(r.complete());
}

TEST(GatherDecisions, ClassifyXORMappedAddrError) {
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  Context live = Context::Background();
  struct Case {
    const Context* ctx;
    Error err;
    bool agentClosed;
    TargetResultKind want;
  } cases[] = {
      {&ended, ErrXORMappedAddrTimeout, true, TargetResultKind::TargetResultClosed},
      {&ended, ErrXORMappedAddrTimeout, false, TargetResultKind::TargetResultCanceled},
      {&live, Error::Wrap("w", ErrXORMappedAddrTimeout), false, TargetResultKind::TargetResultTimeout},
      {&live, Error::Wrap("w", ErrWriteSTUNMessage), false, TargetResultKind::TargetResultWriteFailure},
      {&live, ErrNoXorAddrMapping, false, TargetResultKind::TargetResultTimeout},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classifyXORMappedAddrError(*c.ctx, c.err, c.agentClosed), c.want) << c.err.Message();
}

TEST(GatherDecisions, LocationTracking) {
  struct Case {
    const char* ip;
    bool tracked;
  } cases[] = {{"169.254.1.1", false}, {"fe80::1", true}, {"ff02::1", true}, {"ff12::1", true},
               {"2001:db8::1", false}, {"::ffff:169.254.1.1", true}, {"::ffff:224.0.0.5", true},
               {"::ffff:192.0.2.1", false}, {"192.0.2.1", false}};
  for (const Case& c : cases) {
    IPAddr ip = *IPAddr::Parse(c.ip);
    EXPECT_EQ(shouldFilterLocationTracked(ip.Bytes()), c.tracked) << c.ip;
  }
  EXPECT_FALSE(shouldFilterLocationTracked(std::vector<uint8_t>{169, 254, 1, 1}));
}

TEST(GatherDecisions, LocalInterfaces) {
  auto prefix = [](const char* ip) { return IPPrefix{*IPAddr::Parse(ip), 24}; };
  std::vector<NetInterface> ifs = {
      {"lo", 1, true, true, false, false, {prefix("127.0.0.1"), prefix("::1")}},
      {"eth0", 2, true, false, true, false,
       {prefix("192.0.2.10"), prefix("2001:db8::10"), prefix("fec0::1"), prefix("::192.0.2.1")}},
      {"down0", 3, false, false, false, false, {prefix("198.51.100.1")}},
      {"wg0", 4, true, false, false, true, {prefix("203.0.113.7")}},
  };
  auto names = [](const std::vector<InterfaceAddr>& v) {
    std::vector<std::string> out;
    for (auto& a : v) out.push_back(a.iface + "/" + a.ip.String());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(localInterfaces(ifs, {}, {}, {NetworkType::kUdp4}, false)),
            (V{"eth0/192.0.2.10", "wg0/203.0.113.7"}));
  EXPECT_EQ(names(localInterfaces(ifs, {}, {}, {}, false)),
            (V{"eth0/192.0.2.10", "eth0/2001:db8::10", "wg0/203.0.113.7"}));
  EXPECT_EQ(names(localInterfaces(ifs, {}, {}, {NetworkType::kUdp4}, true)),
            (V{"lo/127.0.0.1", "eth0/192.0.2.10", "wg0/203.0.113.7"}));
  EXPECT_EQ(names(localInterfaces(
                ifs, [](std::string_view n) { return n != "wg0"; },
                [](const IPAddr& ip) { return !ip.IsPrivate(); }, {NetworkType::kUdp4}, false)),
            (V{"eth0/192.0.2.10"}));
}

TEST(GatherDecisions, AddressNotAvailableCodes) {
  EXPECT_TRUE(IsAddrNotAvailable(SysError("listen", "bind", EADDRNOTAVAIL)));
  EXPECT_TRUE(IsAddrNotAvailable(SysError("listen", "bind", 10049)));  // the Windows code
  EXPECT_FALSE(IsAddrNotAvailable(SysError("listen", "bind", EADDRINUSE)));
  EXPECT_FALSE(IsAddrNotAvailable(Error::New("other")));
}

TEST(URL, TextFormAndParse) {
  struct Case {
    const char* in;
    const char* out;
    bool srflx;
  } cases[] = {
      {"stun:192.0.2.1", "stun:192.0.2.1:3478", true},
      {"stun:[2001:db8::1]:3479", "stun:[2001:db8::1]:3479", true},
      {"turn:192.0.2.1?transport=tcp", "turn:192.0.2.1:3478?transport=tcp", false},
      {"turn:192.0.2.1:3478", "turn:192.0.2.1:3478?transport=udp", true},
      {"stuns:192.0.2.1", "stuns:192.0.2.1:5349", false},
  };
  for (const Case& c : cases) {
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->String(), c.out);
    EXPECT_EQ(UrlSupportsSrflxGathering(*u), c.srflx) << c.in;
  }
  EXPECT_TRUE(Is(ParseURL("http:x").error(), ErrSchemeType));
  EXPECT_TRUE(Is(ParseURL("stun:x:0").error(), ErrPort));
  EXPECT_TRUE(Is(ParseURL("stun:x?transport=udp").error(), ErrProtoType));
}

}  // namespace
}  // namespace wd::ice
