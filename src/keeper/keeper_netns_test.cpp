// Two keepers in two host namespaces, each behind its own cone NAT (masquerade keeps the port),
// with STUN servers on two public addresses: NAT detection finds the NATs not symmetric, each
// record carries the keeper's host address and its NAT mapping, and the peers connect through
// the mappings (host addresses cannot reach each other here).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/udp.h"
#include "ice_agent/agent_testing.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::LoopbackNode;

TEST(KeeperNetns, ConeNatsConnectThroughTheirMappings) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto sa = lab.AddNatSite(netns::NatKind::kCone);
  auto sb = lab.AddNatSite(netns::NatKind::kCone);
  auto second = lab.AddPublicHost();
  ASSERT_TRUE(sa && sb && second);

  std::vector<std::unique_ptr<wd::testing::StunResponder>> stun;
  for (auto [ns, ip] : {std::pair{lab.Public(), netns::NetnsLab::PublicAddr()},
                        std::pair{second->first, second->second}}) {
    auto sock = lab.RunIn(ns, [ip = ip] { return UdpSocket::Listen(AddrPort(ip, 3478)); });
    ASSERT_TRUE(sock && *sock);
    stun.push_back(std::make_unique<wd::testing::StunResponder>(std::move(**sock)));
  }
  auto dynamic = [&](Config& c) {
    c.StaticExternal.reset();
    c.STUNServers = {stun[0]->Addr(), stun[1]->Addr()};
    c.TURNServers = {stun[0]->Addr()};  // health-checked only: a cone NAT needs no relay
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
  // Built inside the host namespaces: the direct socket and every task the keeper starts (and
  // the sockets those open) live there.
  for (auto [node, site] : {std::pair{&a, &*sa}, std::pair{&b, &*sb}}) {
    auto started = lab.RunIn(site->host, [node = node] { return node->Start(); });
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().Message();
  }
  PeerRef bAtA = b.board.NewReceiver();
  PeerRef aAtB = a.board.NewReceiver();
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));

  for (auto [node, site] : {std::pair{&a, &*sa}, std::pair{&b, &*sb}}) {
    ASSERT_TRUE(node->events->WaitUntil([](const std::vector<Event>& all) {
      for (const Event& e : all) {
        if (std::holds_alternative<PublicationEvent>(e)) return true;
      }
      return false;
    })) << "no publication";
    auto rec = node->board.Current();
    ASSERT_TRUE(rec);
    std::vector<std::string> kinds;
    bool mapped = false, host = false;
    for (const auto& c : rec->Candidates) {
      kinds.push_back(c->String());
      if (c->Type() == ice::CandidateType::kServerReflexive) {
        mapped = c->Address() == site->natPublicAddr.String() && c->Port() == node->port;
      }
      if (c->Type() == ice::CandidateType::kHost) host = c->Address() == site->hostAddr.String();
    }
    EXPECT_TRUE(mapped && host) << fmt::format("{}", fmt::join(kinds, " | "));
  }
  ASSERT_TRUE(a.events->WaitConnReady(bAtA, 1));
  ASSERT_TRUE(b.events->WaitConnReady(aAtB, 1));
  auto ha = a.keeper->Peer(bAtA);
  auto hb = b.keeper->Peer(aAtB);
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE((*ha)->Conn() && (*hb)->Conn());
  EXPECT_TRUE(testing::Exchange(*(*ha)->Conn(), *(*hb)->Conn()));
  EXPECT_TRUE(testing::Exchange(*(*hb)->Conn(), *(*ha)->Conn()));
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
}

}  // namespace
}  // namespace wd::keeper
