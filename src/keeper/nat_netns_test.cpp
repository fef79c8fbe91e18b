// NAT detection behind real address translation: a host namespace behind an nftables NAT probes
// STUN responders on two public addresses. A cone NAT (masquerade) is found not symmetric, a
// symmetric one (masquerade fully-random) symmetric, and a mapping moved by flushing the NAT's
// connection tracking is noticed and the fact published again. Behind the symmetric NAT the
// relay owner then prepares a shared relay on a TURN server (coturn) on the public segment.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/udp.h"
#include "keeper/engine.h"
#include "keeper/nat_reconciler.h"
#include "keeper/relay_control_testing.h"
#include "keeper/relay_runner.h"
#include "keeper/server_selector.h"
#include "netns/netns_testing.h"
#include "relay/manager_testing.h"
#include "stun/message.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;

// Answers every Binding request with the source it came from, until stopped.
class StunResponder {
 public:
  explicit StunResponder(std::unique_ptr<UdpSocket> sock) : sock_(std::move(sock)) {
    thread_ = std::jthread([this] { Serve(); });
  }
  ~StunResponder() {
    stop_.second();
    sock_->SetReadDeadline(SystemClock().Now());
    thread_.join();
  }
  AddrPort Addr() const { return sock_->LocalAddr(); }

 private:
  void Serve() {
    std::vector<std::uint8_t> buf(1500);
    while (!stop_.first.IsDone()) {
      auto got = sock_->ReadFrom(buf);
      if (!got) {
        if (stop_.first.IsDone()) return;
        continue;
      }
      auto req = stun::Message::Decode(std::span(buf.data(), got->n));
      if (!req || req->Type().cls != stun::Class::kRequest) continue;
      stun::Message resp(stun::MessageType{stun::Method::kBinding, stun::Class::kSuccess},
                         req->Id());
      resp.AddXorAddress(stun::AttrType::kXorMappedAddress, got->from);
      resp.AddFingerprint();
      (void)sock_->WriteTo(resp.Bytes(), got->from);  // a lost answer is a lost probe
    }
  }
  std::unique_ptr<UdpSocket> sock_;
  std::pair<Context, CancelFunc> stop_ = WithCancel(Context::Background());
  std::jthread thread_;
};

// A TURN server (coturn) on the public bridge, in the public namespace, stopped by its pid.
class PublicTurn {
 public:
  static std::unique_ptr<PublicTurn> Start(netns::NetnsLab& lab) {
    auto t = std::unique_ptr<PublicTurn>(new PublicTurn());
    char tmpl[] = "/tmp/wd-keeper-turn-XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    t->dir_ = tmpl;
    const IPAddr ip = netns::NetnsLab::PublicAddr();
    auto free = [&]() -> std::uint16_t {
      auto p = lab.RunIn(lab.Public(), [&] { return UdpSocket::Listen(AddrPort(ip, 0)); });
      return p && *p ? (**p)->LocalAddr().Port() : 0;
    };
    const std::uint16_t port = free(), relayBase = free();
    if (port == 0 || relayBase == 0) return nullptr;
    t->addr_ = AddrPort(ip, port);
    wd::testing::ChildOptions o;
    o.argv = {"turnserver", "-n", "-v",
              fmt::format("--listening-ip={}", ip.String()),
              fmt::format("--relay-ip={}", ip.String()),
              fmt::format("--listening-port={}", port),
              fmt::format("--min-port={}", relayBase),
              fmt::format("--max-port={}", std::min(relayBase + 32, 65535)),
              "--lt-cred-mech", "--user=wduser:wdpass", "--realm=test.invalid", "--fingerprint",
              "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
              "--no-software-attribute", fmt::format("--userdb={}/turndb", t->dir_),
              fmt::format("--pidfile={}/turnserver.pid", t->dir_), "--log-file=stdout",
              "--simple-log"};
    o.pipeStdout = true;
    o.stderrToStdout = true;
    auto child = lab.Spawn(lab.Public(), std::move(o));
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return nullptr;
    t->child_ = std::move(*child);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      auto line = t->child_->ReadLine(std::chrono::milliseconds(500));
      if (line && line->find("UDP listener opened on") != std::string::npos) return t;
      if (!line && !Is(line.error(), ErrTimeout)) break;
    }
    ADD_FAILURE() << "coturn did not start:\n" << t->child_->Transcript();
    return nullptr;
  }
  ~PublicTurn() {
    child_.reset();  // killed by its pid and reaped
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AddrPort Addr() const { return addr_; }

 private:
  PublicTurn() = default;
  std::string dir_;
  AddrPort addr_ = AddrPort(IPAddr::V4Unspecified(), 0);
  std::unique_ptr<wd::testing::ChildProcess> child_;
};

struct NatRig {
  std::unique_ptr<engine> eng;
  Queue<serverSelectionCommit> commits{1};
  Queue<selectorObservation> observations{1};
  Queue<stunBatch> accounting{1};
  Queue<stunRerankRequest> reranks{1};
  Queue<turnRecheckRequest> rechecks{1};
  Latest<NATFact> facts;
  Latest<NATFact> relayNAT;
  Latest<relayFact> relayFacts;
  relayViewSnapshot view;
  std::mutex mu;
  std::vector<NATFact> published;
  std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  std::jthread selector, nat, relay;

  // With a TURN server, the relay owner runs on the engine's relay factory, fed with the NAT
  // facts; it must then be made inside the host's namespace, so that the relay manager's
  // sockets (opened by the owner's tasks) are there too.
  NatRig(std::unique_ptr<UdpSocket> sock, std::vector<AddrPort> stunServers,
         std::vector<natVerificationGroup> groups, std::optional<AddrPort> turn = std::nullopt) {
    engineSettings es;
    if (turn) {
      es.Relay.TURNUsername = "wduser";
      es.Relay.TURNPassword = "wdpass";
      es.Relay.RelayLanePorts = testing::FreeLanePorts();
      es.Relay.ActiveKey.ID = 1;
      es.Relay.ActiveKey.Key.fill(0x5a);
      es.Relay.NodeLineage = {0x01};
      es.Relay.Store = std::make_shared<relay::testing::MemoryStore>();
    }
    eng = engine::newEngineOver(std::move(es), ice::NewUdpPacketConn(std::move(sock)));
    std::vector<AddrPort> turnServers;
    if (turn) turnServers.push_back(*turn);
    selectorSettings ss{stunServers, turnServers, 1s, 300ms};
    natSettings ns{stunServers, std::move(groups), 1s, 300ms, 3s};
    selector = std::jthread([this, ss] {
      runServerSelector(ctx.first, ss, *eng, std::nullopt,
                        {&commits, [](const Context&, selectorEvent) { return Ok(); }},
                        {&observations, &accounting, &reranks, &rechecks, {}});
    });
    nat = std::jthread([this, ns] {
      runNATReconciler(ctx.first, ns, *eng, {&observations},
                       {&facts,
                        [this](const Context&, NATFactEvent e) -> Status {
                          std::lock_guard lock(mu);
                          published.push_back(e.Fact);
                          (void)relayNAT.Put(e.Fact);
                          return Ok();
                        },
                        &accounting, &reranks});
    });
    if (!turn) {
      relay = std::jthread([this] {
        while (commits.Pop(ctx.first)) {
        }
      });
      return;
    }
    relay = std::jthread([this] {
      relayOutputs out;
      out.Facts = &relayFacts;
      out.View = &view;
      out.TURNRecheck = &rechecks;
      out.ManagerCommitted = [this](const relayControlPtr& c) { eng->relayManagers().commit(c); };
      runRelay(ctx.first, relaySettings{}, eng->relayFactoryFn(),
               {&relayNAT, &commits, nullptr, nullptr}, out);
    });
  }
  // The first relay fact that is active.
  std::optional<relayFact> ActiveRelay(Duration limit = 30s) {
    auto [wait, cancel] = WithTimeout(Context::Background(), limit);
    while (auto f = relayFacts.Take(wait))
      if (f->Active) return *f;
    return std::nullopt;
  }
  ~NatRig() {
    ctx.second();
    selector.join();
    nat.join();
    relay.join();
    (void)eng->close();  // nothing to learn from closing here
  }
  // Waits for the first published fact, after `skip` facts, that is defined.
  std::optional<NATFact> DefinedAfter(std::size_t skip, Duration limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu);
        for (std::size_t i = skip; i < published.size(); ++i)
          if (published[i].Defined) return published[i];
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return published.size();
  }
};

struct World {
  std::unique_ptr<StunResponder> primary, group, other;
  std::vector<AddrPort> servers;
  std::vector<natVerificationGroup> groups;
};

// Two STUN responders on the public bridge's address (a server and a verification-group port)
// and one on another public host.
World MakeWorld(netns::NetnsLab& lab) {
  World w;
  auto listen = [&](const std::string& ns, AddrPort at) -> std::unique_ptr<StunResponder> {
    auto s = lab.RunIn(ns, [at] { return UdpSocket::Listen(at); });
    EXPECT_TRUE(s && *s);
    if (!s || !*s) return nullptr;
    return std::make_unique<StunResponder>(std::move(**s));
  };
  auto host2 = lab.AddPublicHost();
  EXPECT_TRUE(host2) << host2.error().Message();
  if (!host2) return w;
  w.primary = listen(lab.Public(), AddrPort(netns::NetnsLab::PublicAddr(), 3478));
  w.group = listen(lab.Public(), AddrPort(netns::NetnsLab::PublicAddr(), 3479));
  w.other = listen(host2->first, AddrPort(host2->second, 3478));
  if (w.primary && w.group && w.other) {
    w.servers = {w.primary->Addr(), w.other->Addr()};
    w.groups = {{netns::NetnsLab::PublicAddr(), {3479}}};
  }
  return w;
}

std::unique_ptr<UdpSocket> HostSocket(netns::NetnsLab& lab, const netns::NatSite& site) {
  auto s = lab.RunIn(site.host, [] { return UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), 0)); });
  EXPECT_TRUE(s && *s);
  return s && *s ? std::move(**s) : nullptr;
}

TEST(NATNetns, BehindAConeNATTheFactIsNotSymmetric) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(netns::NatKind::kCone);
  ASSERT_TRUE(site) << site.error().Message();
  World w = MakeWorld(lab);
  ASSERT_EQ(w.servers.size(), 2u);
  auto sock = HostSocket(lab, *site);
  ASSERT_TRUE(sock);
  NatRig rig(std::move(sock), w.servers, w.groups);
  auto fact = rig.DefinedAfter(0);
  ASSERT_TRUE(fact) << "no verdict";
  EXPECT_FALSE(fact->IsSymmetric);
  ASSERT_TRUE(fact->Mapped);
  EXPECT_EQ(fact->Mapped->Addr(), site->natPublicAddr) << "the NAT's public address";
}

TEST(NATNetns, BehindASymmetricNATTheFactIsSymmetricAndAFlushedMappingIsNoticed) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(netns::NatKind::kSymmetric);
  ASSERT_TRUE(site) << site.error().Message();
  World w = MakeWorld(lab);
  ASSERT_EQ(w.servers.size(), 2u);
  auto sock = HostSocket(lab, *site);
  ASSERT_TRUE(sock);
  NatRig rig(std::move(sock), w.servers, w.groups);
  auto fact = rig.DefinedAfter(0);
  ASSERT_TRUE(fact) << "no verdict";
  EXPECT_TRUE(fact->IsSymmetric);
  ASSERT_TRUE(fact->Mapped);
  EXPECT_EQ(fact->Mapped->Addr(), site->natPublicAddr);

  // Forget the NAT's mappings: the primary's next answer shows another port, the fact is
  // withdrawn, and the verdict is published again with the new mapping.
  const std::size_t before = rig.Count();
  ASSERT_TRUE(lab.ConntrackFlush(site->nat));
  auto again = rig.DefinedAfter(before);
  ASSERT_TRUE(again) << "the moved mapping was not noticed";
  EXPECT_TRUE(again->IsSymmetric);
  EXPECT_NE(again->Mapped, fact->Mapped);
  std::lock_guard lock(rig.mu);
  EXPECT_FALSE(rig.published.at(before).Defined) << "withdrawn before it is published again";
}

TEST(NATNetns, BehindASymmetricNATTheRelayIsPrepared) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(netns::NatKind::kSymmetric);
  ASSERT_TRUE(site) << site.error().Message();
  World w = MakeWorld(lab);
  ASSERT_EQ(w.servers.size(), 2u);
  auto turn = PublicTurn::Start(lab);
  ASSERT_TRUE(turn);
  std::unique_ptr<NatRig> rig;
  ASSERT_TRUE(lab.RunIn(site->host, [&] {
    rig = std::make_unique<NatRig>(HostSocket(lab, *site), w.servers, w.groups, turn->Addr());
  }));
  auto fact = rig->DefinedAfter(0);
  ASSERT_TRUE(fact) << "no verdict";
  EXPECT_TRUE(fact->IsSymmetric);
  auto relayed = rig->ActiveRelay();
  ASSERT_TRUE(relayed) << "the relay phase did not prepare the relay";
  EXPECT_EQ(relayed->Server, turn->Addr());
  ASSERT_TRUE(relayed->RelayedAddr);
  EXPECT_EQ(relayed->RelayedAddr->Addr(), netns::NetnsLab::PublicAddr()) << "coturn's relay";
  EXPECT_TRUE(relay::testing::Eventually([&] { return rig->view.load().Mode; }));
  EXPECT_TRUE(rig->eng->relayManagers().load());
  rig.reset();
}

}  // namespace
}  // namespace wd::keeper
