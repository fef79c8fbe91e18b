// Two keepers in dynamic mode on loopback, with coturn on two loopback addresses as their STUN
// servers and TURN server: the server selector, NAT detection, the NAT fact tee, the relay owner
// and publication run as the product runs them. Loopback maps every request to the same
// address, so the verdict is "not symmetric", each record carries a server-reflexive candidate
// and the peers connect through those.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "keeper/internal/diagnostics_testing.h"
#include "keeper/keeper_testing.h"
#include "stun/coturn_fixture.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;
using stun::testing::Coturn;
using testing::EventLog;
using testing::LoopbackNode;

TEST(NewKeeperCoturn, DynamicKeepersPublishTheirMappedAddressAndConnect) {
  // The process's logger at its default level: the keeper's diagnostics stay off.
  testing::capturedDefaultLogger capture(Level::kInfo);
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
  for (const std::string& line : capture.lines())
    EXPECT_EQ(line.find("keeper diagnostics"), std::string::npos) << line;
}

// With the process's logger enabled at trace level, a start traces the server selector's health
// check, the NAT detector's probes, attempts and fact, every STUN call, the steps of the
// restart that gives each ICE agent its first credentials, the STUN datagrams on the direct
// socket both ways and the multiplexer's writes of them.
TEST(NewKeeperCoturn, AtTraceLevelAStartTracesEachOperation) {
  testing::capturedDefaultLogger capture(Level::kTrace);  // before the keepers start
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
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  PeerRef bAtA = b.board.NewReceiver();
  PeerRef aAtB = a.board.NewReceiver();
  ASSERT_TRUE(a.keeper->AddPeers({bAtA}));
  ASSERT_TRUE(b.keeper->AddPeers({aAtB}));
  ASSERT_TRUE(a.events->WaitConnReady(bAtA, 1));
  ASSERT_TRUE(b.events->WaitConnReady(aAtB, 1));
  // The traced socket carries the session's datagrams as the untraced one does.
  auto ha = a.keeper->Peer(bAtA);
  auto hb = b.keeper->Peer(aAtB);
  ASSERT_TRUE(ha && hb);
  ASSERT_TRUE((*ha)->Conn() && (*hb)->Conn());
  EXPECT_TRUE(testing::Exchange(*(*ha)->Conn(), *(*hb)->Conn()));

  const std::string d = "keeper diagnostics: ";
  const std::string mapped = fmt::format("mapped=127.0.0.1:{}", a.port);
  const std::string server = fmt::format("{}", (*s1)->Addr());
  const std::vector<std::vector<std::string>> wanted = {
      {d + "operation=startup-healthcheck generation=1 phase=start server_count=2 "},
      {d + "operation=startup-healthcheck generation=1 server=", "success=true"},
      {d + "operation=stun-call owner=selector kind=startup ", "phase=healthcheck", mapped},
      {d + "operation=nat-probe generation=", " phase=start server_count=1 "},
      {d + "operation=nat-probe probe_kind=primary generation=", "success=true"},
      {d + "operation=nat-probe probe_kind=secondary generation=", "success=true"},
      {d + "operation=stun-call owner=nat kind=ordinary operation_id=", " phase=primary ", mapped},
      {d + "operation=nat-attempt operation_id=", " kind=ordinary revision=1 "},
      {d + "operation=nat-state revision=1 ", "defined=true symmetric=false " + mapped},
      {d + "operation=ice-restart owner=", " phase=read-gather-state-start"},
      {d + "operation=ice-restart owner=", " phase=read-gather-state duration="},
      {d + "operation=ice-restart owner=", " phase=join-gather duration="},
      {d + "operation=ice-restart owner=", " phase=reset-start"},
      {d + "operation=ice-restart owner=", " phase=reset duration="},
      // The captured line quotes the message, so its own quotes are left out here.
      {d + "operation=stun-wire direction=outbound server=" + server + " ", "Binding request",
       " attempt=1 "},
      {d + "operation=stun-wire direction=inbound source=" + server + " expected_server=" + server +
           " source_match=true transaction_match=true ",
       "Binding success response"},
      {d + "operation=udp-write phase=started mux=", " server=" + server + " bytes="},
      {d + "operation=udp-write phase=result mux=", " server=" + server + " ",
       " shared_abort=false "},
  };
  // Lines of the same start may still be on their way when the peers connect.
  auto seen = [&](const std::vector<std::string>& fragments) {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return std::all_of(fragments.begin(), fragments.end(), [&](const std::string& f) {
        return l.find(f) != std::string::npos;
      });
    });
  };
  for (int i = 0; i < 100 && !std::all_of(wanted.begin(), wanted.end(), seen); ++i)
    std::this_thread::sleep_for(50ms);
  for (const auto& fragments : wanted) EXPECT_TRUE(seen(fragments)) << fragments.front();
  ASSERT_TRUE(a.Close());
  ASSERT_TRUE(b.Close());
}

}  // namespace
}  // namespace wd::keeper
