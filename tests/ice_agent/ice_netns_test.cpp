// Two of our agents in different network namespaces, each behind its own NAT, with a STUN
// server on the public side: behind cone NATs they connect through server-reflexive or
// peer-reflexive candidates; behind symmetric NATs on both sides no direct path exists and both
// fail within their time-outs (a relay is what such peers need).
#include <gtest/gtest.h>

#include <thread>

#include "ice/agent.h"
#include "ice_agent/agent_testing.h"
#include "netns/netns_testing.h"

namespace wd::testing {
namespace {

using namespace std::chrono_literals;
using ice::CandidateType;
using ice::ConnectionState;

struct Pair {
  std::unique_ptr<StunResponder> stun;
  std::unique_ptr<LocalAgent> a;
  std::unique_ptr<LocalAgent> b;
  std::shared_ptr<ice::Conn> connA;
  std::shared_ptr<ice::Conn> connB;
};

// Builds the STUN server and one agent per site (inside the site's host namespace, so its socket
// and threads live there), exchanges candidates and starts the checks, `a` controlling.
void Start(netns::NetnsLab& lab, const netns::NatSite& sa, const netns::NatSite& sb,
           LocalAgentOptions opts, Pair& p) {
  auto sock = lab.RunIn(lab.Public(), [] {
    return UdpSocket::Listen(AddrPort(netns::NetnsLab::PublicAddr(), 3478));
  });
  ASSERT_TRUE(sock && *sock);
  p.stun = std::make_unique<StunResponder>(std::move(**sock));
  auto url = ice::ParseURL(fmt::format("stun:{}", p.stun->Addr()));
  ASSERT_TRUE(url) << url.error().Message();
  opts.stunUrls = {*url};

  for (auto [site, out] : {std::pair{&sa, &p.a}, std::pair{&sb, &p.b}}) {
    LocalAgentOptions o = opts;
    o.bind = site->hostAddr;
    auto agent = lab.RunIn(site->host, [&] { return LocalAgent::Start(o); });
    ASSERT_TRUE(agent);
    ASSERT_TRUE(*agent) << agent->error().Message();
    *out = std::move(**agent);
  }
  auto hasSrflx = [](const LocalAgent& l) {
    for (const auto& c : l.Candidates())
      if (c->Type() == CandidateType::kServerReflexive) return true;
    return false;
  };
  ASSERT_TRUE(hasSrflx(*p.a) && hasSrflx(*p.b)) << "no server-reflexive candidates gathered";

  ASSERT_TRUE(p.a->AddRemote(p.b->Candidates()));
  ASSERT_TRUE(p.b->AddRemote(p.a->Candidates()));
  auto ca = p.a->agent().StartDial(p.b->Ufrag(), p.b->Pwd());
  auto cb = p.b->agent().StartAccept(p.a->Ufrag(), p.a->Pwd());
  ASSERT_TRUE(ca && cb);
  p.connA = *ca;
  p.connB = *cb;
}

TEST(IceNetns, ConeNatsConnectThroughReflexiveCandidates) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto sa = lab.AddNatSite(netns::NatKind::kCone);
  auto sb = lab.AddNatSite(netns::NatKind::kCone);
  ASSERT_TRUE(sa && sb);
  LocalAgentOptions opts;
  opts.checkInterval = 50ms;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Start(lab, *sa, *sb, opts, p));
  ASSERT_TRUE(p.a->WaitState(ConnectionState::kConnected, 20s));
  ASSERT_TRUE(p.b->WaitState(ConnectionState::kConnected, 20s));

  // Host addresses cannot reach each other here, so the selected pair's remote side is the
  // peer's NAT mapping, learnt from STUN or from its checks.
  for (LocalAgent* l : {p.a.get(), p.b.get()}) {
    auto pair = l->agent().GetSelectedCandidatePair();
    for (int i = 0; i < 200 && !pair; ++i) {  // published beside the state change
      std::this_thread::sleep_for(10ms);
      pair = l->agent().GetSelectedCandidatePair();
    }
    ASSERT_NE(pair, nullptr);
    const CandidateType remote = pair->Remote()->Type();
    EXPECT_TRUE(remote == CandidateType::kServerReflexive || remote == CandidateType::kPeerReflexive)
        << pair->Remote()->String();
    ASSERT_TRUE(pair->Remote()->Resolved());
    const IPAddr other = l == p.a.get() ? sb->natPublicAddr : sa->natPublicAddr;
    EXPECT_EQ(pair->Remote()->Resolved()->Addr(), other);
  }

  const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE(p.connA->Write(ping));
  std::vector<std::uint8_t> buf(64);
  p.connB->SetReadDeadline(SystemClock().Now() + 5s);
  auto n = p.connB->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), ping);
}

TEST(IceNetns, SymmetricNatsOnBothSidesFailWithinTheTimeouts) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto sa = lab.AddNatSite(netns::NatKind::kSymmetric);
  auto sb = lab.AddNatSite(netns::NatKind::kSymmetric);
  ASSERT_TRUE(sa && sb);
  LocalAgentOptions opts;
  opts.checkInterval = 50ms;
  opts.disconnectedTimeout = 1s;
  opts.failedTimeout = 5s;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(Start(lab, *sa, *sb, opts, p));
  ASSERT_TRUE(p.a->WaitState(ConnectionState::kFailed, 30s)) << p.a->StatesText();
  ASSERT_TRUE(p.b->WaitState(ConnectionState::kFailed, 30s)) << p.b->StatesText();
  for (LocalAgent* l : {p.a.get(), p.b.get()}) {
    for (auto st : l->States()) EXPECT_NE(st, ConnectionState::kConnected);
    EXPECT_EQ(l->agent().GetSelectedCandidatePair(), nullptr);
  }
}

}  // namespace
}  // namespace wd::testing
