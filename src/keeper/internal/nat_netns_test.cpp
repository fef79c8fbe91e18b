// NAT detection behind real address translation: a host namespace behind an nftables NAT probes
// STUN responders on two public addresses. A cone NAT (masquerade) is found not symmetric, a
// symmetric one (masquerade fully-random) symmetric, and a mapping moved by flushing the NAT's
// connection tracking is noticed and the fact published again. Behind the symmetric NAT the
// relay owner then prepares a shared relay on a TURN server (coturn) on the public segment.
#include <gtest/gtest.h>

#include <optional>

#include "base/udp.h"
#include "keeper/internal/network_side_testing.h"
#include "netns/netns_testing.h"
#include "netns/servers_netns_testing.h"
#include "relay/manager_testing.h"

namespace wd::keeper::internal {
namespace {

using namespace std::chrono_literals;
using testing::NetworkSide;

// Settings shortened so that a verdict comes within about a second.
selectorSettings Selector(const netns::PublicStun& stun, std::optional<AddrPort> turn = {}) {
  std::vector<AddrPort> turnServers;
  if (turn) turnServers.push_back(*turn);
  return {stun.Servers(), turnServers, 1s, 300ms};
}
natSettings Nat(const netns::PublicStun& stun) {
  return {stun.Servers(), {{netns::NetnsLab::PublicAddr(), {stun.group->Addr().Port()}}}, 1s,
          300ms, 3s};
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
  auto stun = netns::PublicStun::Start(lab);
  ASSERT_TRUE(stun) << stun.error().Message();
  auto sock = HostSocket(lab, *site);
  ASSERT_TRUE(sock);
  NetworkSide rig(std::move(sock), Selector(*stun), Nat(*stun));
  auto fact = rig.DefinedAfter(0);
  ASSERT_TRUE(fact) << "no verdict";
  EXPECT_FALSE(fact->Fact.IsSymmetric);
  ASSERT_TRUE(fact->Fact.Mapped);
  EXPECT_EQ(fact->Fact.Mapped->Addr(), site->natPublicAddr) << "the NAT's public address";
}

TEST(NATNetns, BehindASymmetricNATTheFactIsSymmetricAndAFlushedMappingIsNoticed) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(netns::NatKind::kSymmetric);
  ASSERT_TRUE(site) << site.error().Message();
  auto stun = netns::PublicStun::Start(lab);
  ASSERT_TRUE(stun) << stun.error().Message();
  auto sock = HostSocket(lab, *site);
  ASSERT_TRUE(sock);
  NetworkSide rig(std::move(sock), Selector(*stun), Nat(*stun));
  auto fact = rig.DefinedAfter(0);
  ASSERT_TRUE(fact) << "no verdict";
  EXPECT_TRUE(fact->Fact.IsSymmetric);
  ASSERT_TRUE(fact->Fact.Mapped);
  EXPECT_EQ(fact->Fact.Mapped->Addr(), site->natPublicAddr);

  // Forget the NAT's mappings: the primary's next answer shows another port, the fact is
  // withdrawn, and the verdict is published again with the new mapping.
  const std::size_t before = rig.Published().size();
  ASSERT_TRUE(lab.ConntrackFlush(site->nat));
  auto again = rig.DefinedAfter(before);
  ASSERT_TRUE(again) << "the moved mapping was not noticed";
  EXPECT_TRUE(again->Fact.IsSymmetric);
  EXPECT_NE(again->Fact.Mapped, fact->Fact.Mapped);
  EXPECT_FALSE(rig.Published().at(before).Fact.Defined)
      << "withdrawn before it is published again";
}

TEST(NATNetns, BehindASymmetricNATTheRelayIsPrepared) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(netns::NatKind::kSymmetric);
  ASSERT_TRUE(site) << site.error().Message();
  auto stun = netns::PublicStun::Start(lab);
  ASSERT_TRUE(stun) << stun.error().Message();
  auto turn = netns::PublicTurn::Start(lab);
  ASSERT_TRUE(turn) << turn.error().Message();
  // Made inside the host's namespace: the relay manager's sockets are opened there.
  std::unique_ptr<NetworkSide> rig;
  ASSERT_TRUE(lab.RunIn(site->host, [&] {
    rig = std::make_unique<NetworkSide>(HostSocket(lab, *site), Selector(*stun, (*turn)->Addr()),
                                        Nat(*stun));
  }));
  auto fact = rig->DefinedAfter(0);
  ASSERT_TRUE(fact) << "no verdict";
  EXPECT_TRUE(fact->Fact.IsSymmetric);
  auto relayed = rig->ActiveRelay();
  ASSERT_TRUE(relayed) << "the relay phase did not prepare the relay";
  EXPECT_EQ(relayed->Server, (*turn)->Addr());
  ASSERT_TRUE(relayed->RelayedAddr);
  EXPECT_EQ(relayed->RelayedAddr->Addr(), netns::NetnsLab::PublicAddr()) << "coturn's relay";
  EXPECT_TRUE(relay::testing::Eventually([&] { return rig->View().load().Mode; }));
  EXPECT_TRUE(rig->Engine().relayManagers().load());
  rig.reset();
}

}  // namespace
}  // namespace wd::keeper::internal
