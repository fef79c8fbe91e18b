// Two keepers in two host namespaces, each behind its own cone NAT (masquerade keeps the port),
// with STUN servers on two public addresses: NAT detection finds the NATs not symmetric, each
// record carries the keeper's host address and its NAT mapping, and the peers connect through
// the mappings (host addresses cannot reach each other here).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keeper/keeper_netns_testing.h"
#include "keeper/keeper_testing.h"
#include "netns/netns_testing.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::LoopbackNode;

TEST(KeeperNetns, ConeNatsConnectThroughTheirMappings) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto sites = testing::KeeperSites::Make(lab, netns::NatKind::kCone);
  ASSERT_TRUE(sites) << sites.error().Message();
  const netns::NatSite* sa = &(*sites)->a;
  const netns::NatSite* sb = &(*sites)->b;
  LoopbackNode a{.lineage = 1, .tune = (*sites)->Dynamic()};
  LoopbackNode b{.lineage = 2, .tune = (*sites)->Dynamic()};
  for (auto [node, site] : {std::pair{&a, sa}, std::pair{&b, sb}}) {
    Status started = testing::StartIn(lab, site->host, *node);
    ASSERT_TRUE(started) << started.error().Message();
  }
  PeerRef bAtA = b.board.NewReceiver();
  PeerRef aAtB = a.board.NewReceiver();
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));

  for (auto [node, site] : {std::pair{&a, sa}, std::pair{&b, sb}}) {
    ASSERT_TRUE(node->events->WaitPublished()) << "no publication";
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
