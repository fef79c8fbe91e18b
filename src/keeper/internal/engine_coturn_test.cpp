// The network side against real STUN servers (coturn) on several loopback addresses: the
// engine's probe, then the server selector and the NAT reconciler wired together on one engine
// as the keeper wires them: ranking and selection, the verdict, verification groups, and a
// stopped server replaced.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/udp.h"
#include "keeper/internal/engine.h"
#include "keeper/internal/nat_reconciler.h"
#include "keeper/internal/server_selector.h"
#include "stun/coturn_fixture.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using stun::testing::Coturn;

std::unique_ptr<Coturn> StartOn(const char* ip) {
  stun::testing::CoturnOptions o;
  o.listeningIp = IPAddr::Parse(ip).value();
  auto c = Coturn::Start(o);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

TEST(EngineCoturn, ProbeReportsTheSocketsAddressAndARoundTrip) {
  auto server = Coturn::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock);
  const AddrPort local = (*sock)->LocalAddr();
  auto eng = engine::newEngineOver({}, ice::NewUdpPacketConn(std::move(*sock)));
  for (int i = 0; i < 2; ++i) {
    auto got = eng->Probe(Context::Background(), (*server)->Addr());
    ASSERT_TRUE(got) << got.error().Message() << "\n" << (*server)->Log();
    EXPECT_EQ(got->Mapped, local);
    EXPECT_GT(got->RTT, 0ns);
  }
  // A port where nothing listens: the probe fails within its budget.
  auto free = stun::testing::FreeUdpPort();
  ASSERT_TRUE(free);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  auto silent = eng->Probe(ctx, AddrPort(IPAddr::V4Loopback(), *free));
  cancel();
  EXPECT_FALSE(silent.has_value());
  EXPECT_TRUE(eng->close());
}

// The selector and the NAT reconciler on one engine, linked as in the keeper.
struct Network {
  std::unique_ptr<engine> eng;
  AddrPort local = AddrPort(IPAddr::V4Unspecified(), 0);
  Queue<serverSelectionCommit> commits{1};
  Queue<selectorObservation> observations{1};
  Queue<stunBatch> accounting{1};
  Queue<stunRerankRequest> reranks{1};
  Queue<turnRecheckRequest> rechecks{1};
  Latest<NATFact> facts;
  std::mutex mu;
  std::vector<selectorEvent> selectorEvents;
  std::vector<NATFact> natFacts;
  std::vector<serverSelectionCommit> relayCommits;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  std::jthread selector, nat, relay;

  Network(const std::vector<AddrPort>& stunServers, const std::vector<AddrPort>& turnServers,
          std::vector<natVerificationGroup> groups = {}) {
    auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)).value();
    local = sock->LocalAddr();
    eng = engine::newEngineOver({}, ice::NewUdpPacketConn(std::move(sock)));
    selectorSettings ss{stunServers, turnServers, 500ms, 200ms};
    natSettings ns{stunServers, std::move(groups), 300ms, 200ms, 2s};
    selector = std::jthread([this, ss] {
      runServerSelector(
          ctx.first, ss, *eng, std::nullopt,
          {&commits,
           [this](const Context&, selectorEvent e) -> Status {
             std::lock_guard lock(mu);
             selectorEvents.push_back(std::move(e));
             return Ok();
           }},
          {&observations, &accounting, &reranks, &rechecks, {}});
    });
    nat = std::jthread([this, ns] {
      runNATReconciler(ctx.first, ns, *eng, {&observations},
                       {&facts,
                        [this](const Context&, NATFactEvent e) -> Status {
                          std::lock_guard lock(mu);
                          natFacts.push_back(e.Fact);
                          return Ok();
                        },
                        &accounting, &reranks});
    });
    relay = std::jthread([this] {
      while (auto c = commits.Pop(ctx.first)) {
        std::lock_guard lock(mu);
        relayCommits.push_back(*c);
      }
    });
  }
  ~Network() {
    ctx.second();
    selector.join();
    nat.join();
    relay.join();
    (void)eng->close();  // the test checked close elsewhere
  }
  // Waits (real time) until pred holds under the lock.
  template <class P>
  bool WaitFor(P pred, Duration limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<ServerSelectionEvent> Selections() {
    std::vector<ServerSelectionEvent> out;
    for (const auto& e : selectorEvents)
      if (auto* s = std::get_if<ServerSelectionEvent>(&e)) out.push_back(*s);
    return out;
  }
};

TEST(NetworkCoturn, SelectsAPairOnTwoAddressesAndFindsNoSymmetricNAT) {
  auto a1 = StartOn("127.0.0.1"), a2 = StartOn("127.0.0.1"), b = StartOn("127.0.0.2"),
       turn = StartOn("127.0.0.3");
  ASSERT_TRUE(a1 && a2 && b && turn);
  // Every STUN address carries a verification group of further ports on that host.
  std::vector<natVerificationGroup> groups = {
      {IPAddr::V4Loopback(), {a1->Addr().Port(), a2->Addr().Port()}},
      {b->Addr().Addr(), {b->Addr().Port()}}};
  Network net({a1->Addr(), a2->Addr(), b->Addr()}, {turn->Addr()}, groups);

  ASSERT_TRUE(net.WaitFor([&] { return !net.natFacts.empty() && net.natFacts.back().Defined; }))
      << a1->Log();
  std::lock_guard lock(net.mu);
  const auto sel = net.Selections();
  ASSERT_FALSE(sel.empty());
  const auto& pair = sel[0].Selection.STUN;
  ASSERT_TRUE(pair[0] && pair[1]);
  EXPECT_NE(pair[0]->Addr(), pair[1]->Addr()) << "the pair is on two addresses";
  EXPECT_TRUE(*pair[0] == b->Addr() || *pair[1] == b->Addr());
  EXPECT_EQ(sel[0].Selection.TURN, turn->Addr());
  ASSERT_FALSE(net.relayCommits.empty());
  EXPECT_EQ(net.relayCommits[0].Kind, selectionKind::selectionInitial);
  // Loopback maps nothing: every server reports the socket's own address.
  EXPECT_EQ(net.natFacts.back(), (NATFact{true, false, net.local}));
}

TEST(NetworkCoturn, ASilentVerificationGroupPortHoldsTheVerdictBack) {
  auto a = StartOn("127.0.0.1"), b = StartOn("127.0.0.2");
  ASSERT_TRUE(a && b);
  auto silentPort = stun::testing::FreeUdpPort(IPAddr::Parse("127.0.0.2").value());
  ASSERT_TRUE(silentPort);
  // Both addresses carry a group with a port nothing answers on: whichever is primary, its group
  // disagrees, so no complete attempt and no verdict.
  Network net({a->Addr(), b->Addr()}, {},
              {{a->Addr().Addr(), {*silentPort}}, {b->Addr().Addr(), {*silentPort}}});
  std::this_thread::sleep_for(2500ms);
  std::lock_guard lock(net.mu);
  EXPECT_FALSE(net.Selections().empty());
  for (const auto& f : net.natFacts) EXPECT_FALSE(f.Defined);
}

TEST(NetworkCoturn, AStoppedPrimaryIsReplacedAndTheVerdictComesBack) {
  std::vector<std::unique_ptr<Coturn>> servers;
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) servers.push_back(StartOn(ip));
  for (const auto& s : servers) ASSERT_TRUE(s);
  Network net({servers[0]->Addr(), servers[1]->Addr(), servers[2]->Addr()}, {});
  ASSERT_TRUE(net.WaitFor([&] { return !net.natFacts.empty() && net.natFacts.back().Defined; }));
  AddrPort primary = AddrPort(IPAddr::V4Unspecified(), 0);
  {
    std::lock_guard lock(net.mu);
    primary = *net.Selections().at(0).Selection.STUN[0];
  }
  for (auto& s : servers)
    if (s->Addr() == primary) s.reset();  // stopped by its process id

  // Three failed NAT attempts on the primary: the reserve replaces it.
  ASSERT_TRUE(net.WaitFor([&] {
    for (const auto& e : net.selectorEvents)
      if (auto* f = std::get_if<ServerFallbackEvent>(&e); f && f->Replacement) return true;
    return false;
  })) << "no replacement";
  {
    std::lock_guard lock(net.mu);
    for (const auto& e : net.selectorEvents) {
      auto* f = std::get_if<ServerFallbackEvent>(&e);
      if (!f || !f->Replacement) continue;
      EXPECT_EQ(f->Failed, primary);
      EXPECT_FALSE(f->TURN);
      EXPECT_TRUE(f->Cause.has_value());
    }
    const auto last = net.Selections().back().Selection.STUN;
    EXPECT_NE(last[0], primary);
    EXPECT_NE(last[1], primary);
  }
  // The new pair brings a new epoch; the verdict comes back with it.
  ASSERT_TRUE(net.WaitFor([&] {
    return net.natFacts.size() >= 3 && net.natFacts.back() == NATFact{true, false, net.local};
  })) << "facts seen: " << net.natFacts.size();
}

}  // namespace
}  // namespace wd::keeper::internal
