/*
 * Exercises the namespace lab end to end with real UDP sockets: a cone NAT site, a symmetric NAT
 * site, two cone sites reaching each other through their mappings, and a child process started
 * inside a host namespace. Listen opens a socket inside a chosen namespace through RunIn, and
 * Receive waits a bounded time for one datagram. Each test sends from one namespace and checks the
 * source address and port seen on the other side. The last test also checks that destroying the
 * lab removes every namespace it created.
 */
#include "netns/netns_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "base/udp.h"

namespace wd::netns {
namespace {

using namespace std::chrono_literals;

// A socket opened inside RunIn stays in that namespace for its whole life, so the test thread can
// use it afterwards. Port 0 lets the kernel choose a free port. RunIn yields a Result that wraps
// Listen's own Result, and both must hold. Otherwise the expectation fails and nullptr is
// returned, so callers can ASSERT on it.
std::unique_ptr<UdpSocket> Listen(NetnsLab& lab, const std::string& ns, IPAddr addr) {
  auto s = lab.RunIn(ns, [&] { return UdpSocket::Listen(AddrPort(addr, 0)); });
  EXPECT_TRUE(s && *s);
  return (s && *s) ? std::move(**s) : nullptr;
}

// Returns std::nullopt on deadline or read error, so a test can assert either that a datagram
// arrived or that nothing came; 64 bytes is enough for the tests' tiny payloads.
std::optional<UdpPacket> Receive(UdpSocket& s, std::chrono::milliseconds within) {
  std::vector<std::uint8_t> buf(64);
  s.SetReadDeadline(SystemClock().Now() + within);
  auto p = s.ReadFrom(buf);
  if (!p) return std::nullopt;
  return *p;
}

TEST(NetnsLab, ConeNatKeepsOneMappingForEveryDestination) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(NatKind::kCone);
  ASSERT_TRUE(site) << site.error().Message();

  auto host = Listen(lab, site->host, IPAddr::V4Unspecified());
  auto serverA = Listen(lab, lab.Public(), NetnsLab::PublicAddr());
  auto serverB = Listen(lab, lab.Public(), NetnsLab::PublicAddr());
  ASSERT_TRUE(host && serverA && serverB);
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(host->WriteTo(hello, serverA->LocalAddr()));
  ASSERT_TRUE(host->WriteTo(hello, serverB->LocalAddr()));
  auto atA = Receive(*serverA, 5s);
  auto atB = Receive(*serverB, 5s);
  ASSERT_TRUE(atA && atB);
  EXPECT_EQ(atA->from.Addr(), site->natPublicAddr);
  EXPECT_EQ(atA->from, atB->from);
  EXPECT_EQ(atA->from.Port(), host->LocalAddr().Port());  // the port is kept

  // The mapping carries answers back; a stranger's datagram to it is dropped.
  auto stranger = Listen(lab, lab.Public(), NetnsLab::PublicAddr());
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(stranger->WriteTo(hello, atA->from));
  ASSERT_TRUE(serverA->WriteTo(hello, atA->from));
  auto back = Receive(*host, 5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->from, serverA->LocalAddr());
  // serverA's answer has already been read, so any further datagram could only be the stranger's;
  // 200 ms of silence shows the NAT dropped it.
  EXPECT_FALSE(Receive(*host, 200ms));

  // The host cannot be reached by its own address from the public side.
  auto direct = lab.Exec(lab.Public(), {"ping", "-c1", "-W1", site->hostAddr.String()});
  // ping exits non-zero when no reply comes within one second, and Exec turns a non-zero exit into
  // an error.
  EXPECT_FALSE(direct);
}

TEST(NetnsLab, SymmetricNatGivesEveryDestinationItsOwnPort) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto site = lab.AddNatSite(NatKind::kSymmetric);
  ASSERT_TRUE(site) << site.error().Message();
  auto host = Listen(lab, site->host, IPAddr::V4Unspecified());
  ASSERT_TRUE(host);

  std::set<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    auto server = Listen(lab, lab.Public(), NetnsLab::PublicAddr());
    ASSERT_TRUE(server);
    // Each new destination makes a new conntrack entry, and " fully-random" in the NAT rule gives
    // each entry its own random source port.
    ASSERT_TRUE(host->WriteTo(std::vector<std::uint8_t>{1}, server->LocalAddr()));
    auto got = Receive(*server, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->from.Addr(), site->natPublicAddr);
    ports.insert(got->from.Port());
  }
  // Three random ports out of about 64000 are all equal once in four billion runs.
  EXPECT_GT(ports.size(), 1u);

  // Also checks that the conntrack tool is present in the NAT namespace.
  EXPECT_TRUE(lab.ConntrackFlush(site->nat));
}

TEST(NetnsLab, TwoSitesReachEachOtherOnlyThroughTheirMappings) {
  WD_NETNS_LAB_OR_SKIP(lab);
  auto a = lab.AddNatSite(NatKind::kCone);
  auto b = lab.AddNatSite(NatKind::kCone);
  ASSERT_TRUE(a && b);
  auto sa = Listen(lab, a->host, IPAddr::V4Unspecified());
  auto sb = Listen(lab, b->host, IPAddr::V4Unspecified());
  ASSERT_TRUE(sa && sb);
  // A cone NAT keeps the source port, so each host's mapping can be computed in advance from its
  // NAT's public address and its socket's local port.
  const AddrPort mappedA(a->natPublicAddr, sa->LocalAddr().Port());
  const AddrPort mappedB(b->natPublicAddr, sb->LocalAddr().Port());
  // Each side opens its mapping towards the other (the first datagram may be dropped by the
  // other NAT), then both directions pass.
  const std::vector<std::uint8_t> m = {7};
  ASSERT_TRUE(sa->WriteTo(m, mappedB));
  ASSERT_TRUE(sb->WriteTo(m, mappedA));
  // This second datagram from A is sent after B's datagram has opened B's mapping towards A, so at
  // least this one gets through B's NAT.
  ASSERT_TRUE(sa->WriteTo(m, mappedB));
  auto atB = Receive(*sb, 5s);
  auto atA = Receive(*sa, 5s);
  ASSERT_TRUE(atA && atB);
  EXPECT_EQ(atB->from, mappedA);
  EXPECT_EQ(atA->from, mappedB);
}

TEST(NetnsLab, ChildrenRunInsideAndEverythingIsRemoved) {
  std::vector<std::string> names;
  {
    WD_NETNS_LAB_OR_SKIP(lab);
    auto site = lab.AddNatSite(NatKind::kCone);
    ASSERT_TRUE(site);
    testing::ChildOptions o;
    o.argv = {"ip", "-o", "-4", "addr", "show", "dev", "eth0"};
    o.pipeStdout = true;
    auto child = lab.Spawn(site->host, o);
    ASSERT_TRUE(child) << child.error().Message();
    auto line = (*child)->ReadLine(5s);
    ASSERT_TRUE(line);
    // AddNatSite gives the host's eth0 a /28 prefix, which `ip -o -4 addr show` prints after the
    // address.
    EXPECT_NE(line->find(site->hostAddr.String() + "/28"), std::string::npos) << *line;
    auto status = (*child)->Wait(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    names = lab.Namespaces();
  }
  // Create makes the public namespace, and AddNatSite makes a NAT namespace and a host namespace,
  // so the count is three.
  ASSERT_EQ(names.size(), 3u);  // public, NAT, host
  for (const std::string& n : names) {
    struct stat st {};
    // The inner block has ended, so the lab's destructor has already run `ip netns del` for each
    // name, and stat must now fail.
    EXPECT_NE(::stat(("/var/run/netns/" + n).c_str(), &st), 0) << n << " is left behind";
  }
}

}  // namespace
}  // namespace wd::netns
