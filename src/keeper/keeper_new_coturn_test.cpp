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

// Two coturn servers, on 127.0.0.1 and 127.0.0.2, and two keepers in dynamic mode that add each
// other; the process's logger is captured (at the level each test gives) before they start.
class NewKeeperCoturn : public ::testing::Test {
 protected:
  void StartBoth() {
    auto s1 = Coturn::Start();
    ASSERT_TRUE(s1) << s1.error().Message();
    s1_ = std::move(*s1);
    stun::testing::CoturnOptions second;
    second.listeningIp = *IPAddr::Parse("127.0.0.2");
    auto s2 = Coturn::Start(second);
    ASSERT_TRUE(s2) << s2.error().Message();
    s2_ = std::move(*s2);
    auto dynamic = testing::DynamicMode({s1_->Addr(), s2_->Addr()}, {s1_->Addr()},
                                       s1_->Options().user, s1_->Options().password);
    a_.tune = dynamic;
    b_.tune = dynamic;
    Status sa = a_.Start();
    ASSERT_TRUE(sa) << sa.error().Message();
    Status sb = b_.Start();
    ASSERT_TRUE(sb) << sb.error().Message();
    bAtA_ = b_.board.NewReceiver();
    aAtB_ = a_.board.NewReceiver();
    ASSERT_TRUE(a_.keeper->AddPeers({bAtA_}));
    ASSERT_TRUE(b_.keeper->AddPeers({aAtB_}));
  }

  // Waits until both peers are ready and a datagram crosses between them.
  void Connect() {
    ASSERT_TRUE(a_.events->WaitConnReady(bAtA_, 1));
    ASSERT_TRUE(b_.events->WaitConnReady(aAtB_, 1));
    auto ha = a_.keeper->Peer(bAtA_);
    auto hb = b_.keeper->Peer(aAtB_);
    ASSERT_TRUE(ha && hb);
    ASSERT_TRUE((*ha)->Conn() && (*hb)->Conn());
    EXPECT_TRUE(testing::Exchange(*(*ha)->Conn(), *(*hb)->Conn()));
  }

  void CloseBoth() {
    ASSERT_TRUE(a_.Close());
    ASSERT_TRUE(b_.Close());
  }

  std::unique_ptr<Coturn> s1_, s2_;
  LoopbackNode a_{.lineage = 1};
  LoopbackNode b_{.lineage = 2};
  PeerRef bAtA_, aAtB_;
};

TEST_F(NewKeeperCoturn, DynamicKeepersPublishTheirMappedAddressAndConnect) {
  // The process's logger at its default level: the keeper's diagnostics stay off.
  testing::capturedDefaultLogger capture(Level::kInfo);
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  for (LoopbackNode* n : {&a_, &b_}) {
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
  ASSERT_NO_FATAL_FAILURE(Connect());
  CloseBoth();
  for (const std::string& line : capture.lines())
    EXPECT_EQ(line.find("keeper diagnostics"), std::string::npos) << line;
}

// With the process's logger enabled at trace level, a start traces the server selector's health
// check, the NAT detector's probes, attempts and fact, every STUN call, the steps of the
// restart that gives each ICE agent its first credentials, the STUN datagrams on the direct
// socket both ways and the multiplexer's writes of them.
TEST_F(NewKeeperCoturn, AtTraceLevelAStartTracesEachOperation) {
  testing::capturedDefaultLogger capture(Level::kTrace);  // before the keepers start
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  // The traced socket carries the session's datagrams as the untraced one does.
  ASSERT_NO_FATAL_FAILURE(Connect());

  const std::string d = "keeper diagnostics: ";
  const std::string mapped = fmt::format("mapped=127.0.0.1:{}", a_.port);
  const std::string server = fmt::format("{}", s1_->Addr());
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
  CloseBoth();
}

}  // namespace
}  // namespace wd::keeper
