// Two keepers in two host namespaces, each behind its own symmetric NAT (masquerade with a new
// random port for every destination), with STUN servers on two public addresses and a TURN
// server (coturn) on the public segment: NAT detection finds both NATs symmetric, the relay
// owner allocates on coturn, each record carries the keeper's host address and its relayed
// address, and the peers connect through the relay (their mappings cannot reach each other).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/udp.h"
#include "ice_agent/agent_testing.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackNode;

// coturn in the public namespace on the public bridge's address, stopped by its pid. Start
// answers null (with the reason) when coturn is missing or does not come up.
class PublicTurn {
 public:
  static std::unique_ptr<PublicTurn> Start(netns::NetnsLab& lab, std::string& why) {
    auto t = std::unique_ptr<PublicTurn>(new PublicTurn());
    char tmpl[] = "/tmp/wd-keeper-relayed-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "no temporary directory";
      return nullptr;
    }
    t->dir_ = tmpl;
    const IPAddr ip = netns::NetnsLab::PublicAddr();
    auto free = [&]() -> std::uint16_t {
      auto p = lab.RunIn(lab.Public(), [&] { return UdpSocket::Listen(AddrPort(ip, 0)); });
      return p && *p ? (**p)->LocalAddr().Port() : 0;
    };
    const std::uint16_t port = free(), relayBase = free();
    if (port == 0 || relayBase == 0) {
      why = "no free port on the public segment";
      return nullptr;
    }
    t->addr_ = AddrPort(ip, port);
    wd::testing::ChildOptions o;
    o.argv = {"turnserver", "-n", "-v",
              fmt::format("--listening-ip={}", ip.String()),
              fmt::format("--relay-ip={}", ip.String()),
              fmt::format("--listening-port={}", port),
              fmt::format("--min-port={}", relayBase),
              fmt::format("--max-port={}", std::min(relayBase + 64, 65535)),
              "--lt-cred-mech", "--user=wduser:wdpass", "--realm=test.invalid", "--fingerprint",
              "--no-tls", "--no-dtls", "--no-tcp", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
              "--no-software-attribute", fmt::format("--userdb={}/turndb", t->dir_),
              fmt::format("--pidfile={}/turnserver.pid", t->dir_),
              fmt::format("--log-file={}", t->Log()), "--simple-log", "--no-stdout-log"};
    auto child = lab.Spawn(lab.Public(), std::move(o));
    if (!child) {
      why = child.error().Message();
      return nullptr;
    }
    t->child_ = std::move(*child);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (t->Transcript().find("UDP listener opened on") != std::string::npos) return t;
      if (t->child_->Wait(100ms)) break;  // it ended
    }
    why = "coturn did not start:\n" + t->Transcript();
    return nullptr;
  }
  // What coturn logged so far.
  std::string Transcript() const {
    std::ifstream in(Log());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~PublicTurn() {
    child_.reset();  // killed by its pid and reaped
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  AddrPort Addr() const { return addr_; }

 private:
  PublicTurn() = default;
  // coturn logs into a file rather than a pipe: a pipe nobody reads would stall it once full.
  std::string Log() const { return dir_ + "/turn.log"; }
  std::string dir_;
  AddrPort addr_ = AddrPort(IPAddr::V4Unspecified(), 0);
  std::unique_ptr<wd::testing::ChildProcess> child_;
};

// The last pair the keeper selected for `peer`, if any.
std::optional<PeerSelectedPairEvent> LastSelected(const std::vector<Event>& all,
                                                  const PeerRef& peer) {
  std::optional<PeerSelectedPairEvent> last;
  for (const Event& e : all) {
    if (auto* p = std::get_if<PeerSelectedPairEvent>(&e); p && p->Peer == peer) last = *p;
  }
  return last;
}

// The events one keeper delivered, for failure messages.
std::string Describe(const std::vector<Event>& all) {
  std::string out;
  for (const Event& e : all) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, PeerSessionStateEvent>) {
            out += fmt::format("state {}", int(v.State));
          } else if constexpr (std::is_same_v<T, PeerSelectedPairEvent>) {
            out += fmt::format("pair {} -> {}", v.Local ? v.Local->String() : "-",
                               v.Remote ? v.Remote->String() : "-");
          } else if constexpr (std::is_same_v<T, RelayTargetEvent>) {
            out += fmt::format("relay active={} {} generation {}", v.Active,
                               v.RelayedAddr ? v.RelayedAddr->String() : "-", v.Generation);
          } else if constexpr (std::is_same_v<T, NATFactEvent>) {
            out += fmt::format("nat defined={} symmetric={}", v.Fact.Defined, v.Fact.IsSymmetric);
          } else if constexpr (std::is_same_v<T, PublicationEvent>) {
            out += fmt::format("published {}", fmt::join(v.CandidateLines, " ; "));
          } else if constexpr (std::is_same_v<T, PeerConnReadyEvent>) {
            out += "ready";
          } else {
            out += fmt::format("event {}", e.index());
          }
        },
        static_cast<const EventVariant&>(e));
    out += "\n  ";
  }
  return out;
}

// Everything both keepers and coturn saw, for failure messages.
#define WD_RELAYED_STORY                                                                   \
  "\nA: " << Describe(a.events->All()) << "\nB: " << Describe(b.events->All()) << "\ncoturn:\n" \
          << turn->Transcript()

TEST(KeeperRelayedNetns, SymmetricNatsConnectThroughTheRelay) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto sa = lab.AddNatSite(netns::NatKind::kSymmetric);
  auto sb = lab.AddNatSite(netns::NatKind::kSymmetric);
  auto second = lab.AddPublicHost();
  ASSERT_TRUE(sa && sb && second);
  // The public segment sends the hosts' private addresses towards a gateway that is not there,
  // so such datagrams vanish as they would on the internet. Without any route the relay's sends
  // to a peer's host address fail at once, and coturn then drops the whole allocation.
  auto routed = lab.Exec(lab.Public(), {"ip", "route", "add", "198.51.100.0/24", "via",
                                        "203.0.113.254"});
  ASSERT_TRUE(routed) << routed.error().Message();

  std::vector<std::unique_ptr<wd::testing::StunResponder>> stun;
  for (auto [ns, ip] : {std::pair{lab.Public(), netns::NetnsLab::PublicAddr()},
                        std::pair{second->first, second->second}}) {
    auto sock = lab.RunIn(ns, [ip = ip] { return UdpSocket::Listen(AddrPort(ip, 3478)); });
    ASSERT_TRUE(sock && *sock);
    stun.push_back(std::make_unique<wd::testing::StunResponder>(std::move(**sock)));
  }
  std::string why;
  auto turn = PublicTurn::Start(lab, why);
  if (!turn) GTEST_SKIP() << why;

  auto dynamic = [&](Config& c) {
    c.StaticExternal.reset();
    c.STUNServers = {stun[0]->Addr(), stun[1]->Addr()};
    c.TURNServers = {turn->Addr()};
    c.TURNUsername = "wduser";
    c.TURNPassword = "wdpass";
    c.ActiveKey.ID = 1;
    c.ActiveKey.Key.fill(0x5a);
    c.ProbeInterval = 1s;
    c.ProbeDeadline = 500ms;
    c.NATFactFreshness = 3s;
    c.HealthcheckDeadline = 1s;
  };
  LoopbackNode a{.lineage = 1, .tune = dynamic};
  LoopbackNode b{.lineage = 2, .tune = dynamic};
  // Built inside the host namespaces: the direct socket, the relay's sockets and every task the
  // keeper starts live there.
  for (auto [node, site] : {std::pair{&a, &*sa}, std::pair{&b, &*sb}}) {
    auto started = lab.RunIn(site->host, [node = node] { return node->Start(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().Message();
  }
  PeerRef bAtA = b.board.NewReceiver();
  PeerRef aAtB = a.board.NewReceiver();
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));

  // Each record ends up with the host address and coturn's relayed address (a symmetric NAT's
  // mapping is not published).
  for (auto [node, site] : {std::pair{&a, &*sa}, std::pair{&b, &*sb}}) {
    bool relayed = false, host = false, mapped = false;
    std::vector<std::string> kinds;
    const bool published = node->events->WaitUntil(
        [&](const std::vector<Event>&) {
          auto rec = node->board.Current();
          if (!rec) return false;
          relayed = host = mapped = false;
          kinds.clear();
          for (const auto& c : rec->Candidates) {
            kinds.push_back(c->String());
            if (c->Type() == ice::CandidateType::kRelay)
              relayed = c->Address() == netns::NetnsLab::PublicAddr().String();
            if (c->Type() == ice::CandidateType::kServerReflexive) mapped = true;
            if (c->Type() == ice::CandidateType::kHost)
              host = c->Address() == site->hostAddr.String();
          }
          return relayed;
        },
        60s);
    ASSERT_TRUE(published) << "no relayed address published: "
                           << fmt::format("{}", fmt::join(kinds, " | ")) << WD_RELAYED_STORY;
    EXPECT_TRUE(host && !mapped) << fmt::format("{}", fmt::join(kinds, " | "));
    bool symmetric = false;
    for (const Event& e : node->events->All()) {
      if (auto* f = std::get_if<NATFactEvent>(&e); f && f->Fact.Defined)
        symmetric = f->Fact.IsSymmetric;
    }
    EXPECT_TRUE(symmetric) << "the NAT was not found symmetric";
  }

  ASSERT_TRUE(a.events->WaitConnReady(bAtA, 1, 60s)) << "a did not connect" << WD_RELAYED_STORY;
  ASSERT_TRUE(b.events->WaitConnReady(aAtB, 1, 60s)) << "b did not connect" << WD_RELAYED_STORY;
  auto ha = a.keeper->Peer(bAtA);
  auto hb = b.keeper->Peer(aAtB);
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE((*ha)->Conn() && (*hb)->Conn());
  EXPECT_TRUE(testing::Exchange(*(*ha)->Conn(), *(*hb)->Conn(), 30s)) << WD_RELAYED_STORY;
  EXPECT_TRUE(testing::Exchange(*(*hb)->Conn(), *(*ha)->Conn(), 30s)) << WD_RELAYED_STORY;

  // Neither mapping reaches the other side, so every working pair has a relayed end. The
  // selected pair is reported on its own path, maybe after the connection is ready.
  for (auto [node, peer] : {std::pair{&a, bAtA}, std::pair{&b, aAtB}}) {
    auto any = [peer = peer](const std::vector<Event>& all) {
      return LastSelected(all, peer).has_value();
    };
    const bool selected = node->events->WaitUntil(any, 30s);
    ASSERT_TRUE(selected) << "no selected pair" << WD_RELAYED_STORY;
    auto pair = LastSelected(node->events->All(), peer);
    ASSERT_TRUE(pair && pair->Local && pair->Remote) << WD_RELAYED_STORY;
    EXPECT_TRUE(pair->Local->Type() == ice::CandidateType::kRelay ||
                pair->Remote->Type() == ice::CandidateType::kRelay)
        << pair->Local->String() << " -> " << pair->Remote->String() << WD_RELAYED_STORY;
  }
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
}

}  // namespace
}  // namespace wd::keeper
