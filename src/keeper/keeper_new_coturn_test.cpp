// Two keepers in dynamic mode on loopback, with coturn on two loopback addresses as their STUN
// servers and TURN server: the server selector, NAT detection, the NAT fact tee, the relay owner
// and publication run as the product runs them. Loopback maps every request to the same
// address, so the verdict is "not symmetric", each record carries a server-reflexive candidate
// and the peers connect through those.
#include <gtest/gtest.h>

#include "keeper/keeper_testing.h"
#include "stun/coturn_fixture.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using stun::testing::Coturn;
using testing::EventLog;
using testing::LoopbackNode;

TEST(NewKeeperCoturn, DynamicKeepersPublishTheirMappedAddressAndConnect) {
  auto s1 = Coturn::Start();
  ASSERT_TRUE(s1) << s1.error().Message();
  stun::testing::CoturnOptions second;
  second.listeningIp = *IPAddr::Parse("127.0.0.2");
  auto s2 = Coturn::Start(second);
  ASSERT_TRUE(s2) << s2.error().Message();

  auto dynamic = testing::DynamicMode({(*s1)->Addr(), (*s2)->Addr()}, {(*s1)->Addr()},
                                     (*s1)->Options().user, (*s1)->Options().password);
  LoopbackNode a{.lineage = 1, .tune = dynamic};
  LoopbackNode b{.lineage = 2, .tune = dynamic};
  Status sa = a.Start();
  ASSERT_TRUE(sa) << sa.error().Message();
  Status sb = b.Start();
  ASSERT_TRUE(sb) << sb.error().Message();
  PeerRef bAtA = b.board.NewReceiver();
  PeerRef aAtB = a.board.NewReceiver();
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));

  for (LoopbackNode* n : {&a, &b}) {
    ASSERT_TRUE(n->events->WaitPublished()) << "no publication";
    auto rec = n->board.Current();
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->Candidates.size(), 1u) << "no concrete host address on loopback";
    EXPECT_EQ(rec->Candidates[0]->Type(), ice::CandidateType::kServerReflexive);
    EXPECT_EQ(rec->Candidates[0]->Port(), n->port);
    bool cone = false;
    for (const Event& e : n->events->All()) {
      if (auto* f = std::get_if<NATFactEvent>(&e)) cone = cone || (f->Fact.Defined && !f->Fact.IsSymmetric);
    }
    EXPECT_TRUE(cone);
  }
  ASSERT_TRUE(a.events->WaitConnReady(bAtA, 1));
  ASSERT_TRUE(b.events->WaitConnReady(aAtB, 1));
  auto ha = a.keeper->Peer(bAtA);
  auto hb = b.keeper->Peer(aAtB);
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE((*ha)->Conn() && (*hb)->Conn());
  EXPECT_TRUE(testing::Exchange(*(*ha)->Conn(), *(*hb)->Conn()));
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
}

}  // namespace
}  // namespace wd::keeper
