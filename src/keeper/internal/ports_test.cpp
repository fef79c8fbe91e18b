/*
 * Checks the direct-port search and lane derivation with scripted route lookups and binds, plus
 * one test against real sockets. scriptedBind records each port asked for and fails the ones it is
 * told to. Otherwise it returns a real loopback socket on an ephemeral port, so a successful
 * result always holds an open socket. addressPreferring and lineageWithDirection search for inputs
 * that steer the preferred port and the walk direction, letting tests state exact attempt orders.
 */
#include "keeper/internal/ports.h"

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/net_error.h"

namespace wd::keeper::internal {
namespace {

AddrPort AP(const char* text) { return *AddrPort::Parse(text); }
IPAddr IP(const char* text) { return *IPAddr::Parse(text); }

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(KeeperPorts, WorkedExamples) {
  // Lineage abc gives identity port 46337 with direction 0; OtherFailuresEndTheSearch relies on
  // that port.
  EXPECT_EQ(identityPortPreference(Bytes("abc")), (std::pair<std::uint16_t, int>{46337, 0}));

  EXPECT_EQ(addressPortPreference(IP("192.168.1.10")), 21310);
  EXPECT_EQ(addressPortPreference(IP("10.0.0.1")), 33280);
  EXPECT_EQ(addressPortPreference(IP("192.168.0.255")), 65284);
  // At the ends, low bits all zero map to 1024 and all ones to 65535, matching the search range.
  EXPECT_EQ(addressPortPreference(IP("10.0.0.0")), 1024);
  EXPECT_EQ(addressPortPreference(IP("::ffff:192.168.1.10")), 21310);
  EXPECT_EQ(addressPortPreference(IP("10.0.255.255")), 65535);

  Config c;
  c.DirectPort = 20000;
  // DirectPort 20000 lies on the wrapped ring, so it is skipped after 49999 and a fifth offset is
  // used.
  EXPECT_EQ(resolveRelayPorts(49998, c).RelayLanePorts,
            (std::vector<std::uint16_t>{49999, 20001, 20002, 20003}));
  c.DirectPort = 30002;
  EXPECT_EQ(resolveRelayPorts(30000, c).RelayLanePorts,
            (std::vector<std::uint16_t>{30001, 30003, 30004, 30005}));
  // A configured list stays as it is; static mode derives none.
  c.RelayLanePorts = {7};
  EXPECT_EQ(resolveRelayPorts(30000, c).RelayLanePorts, (std::vector<std::uint16_t>{7}));
  c.RelayLanePorts.clear();
  c.StaticExternal = AP("203.0.113.9:4000");
  // A StaticExternal switches to static mode, which derives no lanes even from an empty list.
  EXPECT_TRUE(resolveRelayPorts(30000, c).RelayLanePorts.empty());
}

TEST(KeeperPorts, WindowsCodesMapToTheirLinuxMeaning) {
  struct {
    Error err;
    bindFailure want;
  } cases[] = {
      {SysError("listen", "bind", EADDRINUSE), bindFailure::kAddressInUse},
      {SysError("listen", "bind", 10048), bindFailure::kAddressInUse},
      {SysError("listen", "bind", EACCES), bindFailure::kPermissionDenied},
      {SysError("listen", "bind", 10013), bindFailure::kPermissionDenied},
      {SysError("listen", "bind", EINVAL), bindFailure::kOther},
      // Only the bind step is searched past.
      {SysError("listen", "setsockopt", EADDRINUSE), bindFailure::kOther},
      {SysError("listen", "socket", EACCES), bindFailure::kOther},
      {Error::Wrap("wrapped", SysError("listen", "bind", EADDRINUSE)), bindFailure::kAddressInUse},
      {Error::New("no payload"), bindFailure::kOther},
  };
  // A wrapped bind error still classifies by its code, while the same codes from setsockopt or
  // socket steps classify as other.
  for (const auto& tc : cases) EXPECT_EQ(classifyBindFailure(tc.err), tc.want) << tc.err.Message();
}

// An address whose preference is exactly `port`, found by walking the low 16 bits.
IPAddr addressPreferring(std::uint16_t port) {
  // Tries every low-16-bit value under 10.0.x.y, the only bits addressPortPreference reads; a miss
  // fails the test instead of looping.
  for (int x = 0; x < 65536; ++x) {
    IPAddr a = IPAddr::V4(10, 0, std::uint8_t(x >> 8), std::uint8_t(x));
    if (addressPortPreference(a) == port) return a;
  }
  ADD_FAILURE() << "no address prefers " << port;
  return IPAddr::V4(10, 0, 0, 0);
}

// A lineage whose direction bit is `bit`.
std::vector<std::uint8_t> lineageWithDirection(int bit) {
  // Tries node-0, node-1 and so on with no bound, relying on the hash giving the wanted bit for
  // some name.
  for (int i = 0;; ++i) {
    auto l = Bytes(fmt::format("node-{}", i));
    if (identityPortPreference(l).second == bit) return l;
  }
}

// A bind that fails as told per port and otherwise succeeds with a real loopback socket.
struct scriptedBind {
  std::map<std::uint16_t, Error> failures;
  std::optional<Error> everyPort;  // fail every port not in `failures` with this
  std::vector<std::uint16_t> attempts;
  portResolver resolver(std::function<Result<IPAddr>(const AddrPort&)> lookup) {
    portResolver r;
    r.routeLookup = std::move(lookup);
    r.bind = [this](std::uint16_t port) -> Result<std::unique_ptr<UdpSocket>> {
      attempts.push_back(port);
      if (auto it = failures.find(port); it != failures.end()) return Fail(it->second);
      if (everyPort) return Fail(*everyPort);
      // Binding port 0 on loopback leaves the port under test untouched; the socket's own port
      // differs from the one asked for.
      return UdpSocket::Listen(AP("127.0.0.1:0"));
    };
    return r;
  }
};

Config dynamicConfig(std::vector<std::uint8_t> lineage) {
  Config c;
  c.STUNServers = {AP("192.0.2.1:3478"), AP("198.51.100.1:3478")};
  c.NodeLineage = std::move(lineage);
  return c;
}

const Error kBusy = SysError("listen udp", "bind", EADDRINUSE);
const Error kDenied = SysError("listen udp", "bind", EACCES);

TEST(KeeperPorts, SearchOrderFollowsTheDirectionBit) {
  const IPAddr local = addressPreferring(40000);
  for (int bit : {0, 1}) {
    SCOPED_TRACE(bit);
    scriptedBind b;
    // Bit 0 walks down first: 40000 busy, 39999 denied, 40001 busy, 39998 busy, then 40002 binds.
    // Bit 1 walks up first: 40000, 40001 and 39999 fail, 40002 binds, and 39998 is never reached.
    b.failures = {{40000, kBusy}, {39999, kDenied}, {40001, kBusy}, {39998, kBusy}};
    // The first target is unreachable, the second gives the address.
    auto lookup = [&](const AddrPort& t) -> Result<IPAddr> {
      if (t == AP("192.0.2.1:3478")) return Fail("unreachable");
      return local;
    };
    auto r = resolveEffectivePorts(dynamicConfig(lineageWithDirection(bit)), b.resolver(lookup));
    ASSERT_TRUE(r) << r.error().Message();
    const std::vector<std::uint16_t> want =
        bit == 0 ? std::vector<std::uint16_t>{40000, 39999, 40001, 39998, 40002}
                 : std::vector<std::uint16_t>{40000, 40001, 39999, 40002};
    EXPECT_EQ(b.attempts, want);
    // The reported DirectPort is the port asked for, not the loopback socket's ephemeral one.
    EXPECT_EQ(r->config.DirectPort, want.back());
    EXPECT_EQ(r->config.RelayLanePorts.size(), 4u);
    EXPECT_NE(r->socket, nullptr);
  }
}

TEST(KeeperPorts, PreferredPortFallsBackToIdentityAndSkipsLanePorts) {
  auto lineage = lineageWithDirection(0);
  const auto [identity, bit] = identityPortPreference(lineage);
  // Lookups that fail or give a non-concrete address leave the identity port.
  auto lookup = [](const AddrPort& t) -> Result<IPAddr> {
    if (t.Addr() == IP("192.0.2.1")) return IP("169.254.3.4");
    return Fail("no route");
  };
  Config c = dynamicConfig(lineage);
  // With direction 0 the walk tries identity-1 and identity+1 next; both are lane ports and are
  // excluded, so identity-2 is the second bind.
  c.RelayLanePorts = {std::uint16_t(identity - 1), std::uint16_t(identity + 1)};
  scriptedBind b;
  b.failures = {{identity, kBusy}};
  auto r = resolveEffectivePorts(c, b.resolver(lookup));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(b.attempts, (std::vector<std::uint16_t>{identity, std::uint16_t(identity - 2)}));
  EXPECT_EQ(r->config.DirectPort, identity - 2);
  // An explicit lane list is kept.
  EXPECT_EQ(r->config.RelayLanePorts, c.RelayLanePorts);
}

TEST(KeeperPorts, LowEdgeWalksUpwardsWithoutCountingTheSkippedSide) {
  const IPAddr local = IP("10.0.0.0");  // preference 1024
  scriptedBind b;
  // Preference 1024 with direction 0 tries 1023 first at each step; it is out of range and
  // skipped, so only 1025 and then 1026 follow.
  b.failures = {{1024, kBusy}, {1025, kBusy}};
  auto r = resolveEffectivePorts(dynamicConfig(lineageWithDirection(0)),
                                 b.resolver([&](const AddrPort&) -> Result<IPAddr> { return local; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(b.attempts, (std::vector<std::uint16_t>{1024, 1025, 1026}));
}

TEST(KeeperPorts, EveryPortBusyReportsTheWholeRange) {
  scriptedBind b;
  b.everyPort = kBusy;
  // With no route the preferred port is the identity one; 30000 is denied, 30001 and 30002 are
  // excluded, and every other port is busy.
  b.failures = {{30000, kDenied}};
  Config c = dynamicConfig(lineageWithDirection(1));
  c.RelayLanePorts = {30001, 30002};
  auto r = resolveEffectivePorts(c, b.resolver([](const AddrPort&) -> Result<IPAddr> {
    return Fail("no route");
  }));
  ASSERT_FALSE(r);
  const directPortError* e = As<directPortError>(r.error());
  ASSERT_NE(e, nullptr);
  // 1024..65535 holds 64512 ports: minus two excluded lanes gives 64510 attempts, and minus the
  // one denied port gives 64509 busy.
  EXPECT_EQ(e->Attempted, 64512 - 2);
  EXPECT_EQ(e->Excluded, 2);
  EXPECT_EQ(e->AddressInUse, 64512 - 3);
  EXPECT_EQ(e->PermissionDenied, 1);
  EXPECT_FALSE(e->Terminal);
  std::set<std::uint16_t> distinct(b.attempts.begin(), b.attempts.end());
  EXPECT_EQ(distinct.size(), b.attempts.size());  // every port visited once
  // Is finds both errors, so the causes keep the first busy and the first denied failure.
  EXPECT_TRUE(Is(r.error(), kBusy));
  EXPECT_TRUE(Is(r.error(), kDenied));
  EXPECT_EQ(r.error().Message().rfind("keeper: acquire direct port: attempted=64510 excluded=2 "
                                      "address_in_use=64509 permission_denied=1 first_busy=",
                                      0),
            0u);
  // Busy and denied never set Terminal, so here the walk ends only by exhausting the range.
  EXPECT_NE(r.error().Message().find(" terminal=<nil>"), std::string::npos);
}

TEST(KeeperPorts, OtherFailuresEndTheSearch) {
  // A setsockopt failure classifies as other, so the first attempt, at identity port 46337, ends
  // the search.
  const Error hook = SysError("listen udp", "setsockopt", EINVAL);
  scriptedBind b;
  b.everyPort = hook;
  auto r = resolveEffectivePorts(dynamicConfig(Bytes("abc")),
                                 b.resolver([](const AddrPort&) -> Result<IPAddr> {
                                   return Fail("no route");
                                 }));
  ASSERT_FALSE(r);
  const directPortError* e = As<directPortError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Attempted, 1);
  EXPECT_EQ(e->LastCandidate, 46337);
  ASSERT_TRUE(e->Terminal);
  EXPECT_TRUE(e->Terminal->SameAs(hook));
  EXPECT_TRUE(Is(r.error(), hook));
  // The message has Text's fixed key order; the same hook error fills both last_cause and
  // terminal.
  EXPECT_EQ(r.error().Message(),
            "keeper: acquire direct port: attempted=1 excluded=0 address_in_use=0 "
            "permission_denied=0 first_busy=<nil> first_denied=<nil> last_port=46337 last_cause=" +
                hook.Message() + " terminal=" + hook.Message());

  // A fixed port is the only one tried, whatever its failure.
  scriptedBind fixed;
  fixed.everyPort = kBusy;
  Config c = dynamicConfig(Bytes("abc"));
  // A busy fixed port counts as AddressInUse yet still ends the search, since no walk follows it.
  c.DirectPort = 5000;
  auto f = resolveEffectivePorts(c, fixed.resolver([](const AddrPort&) -> Result<IPAddr> {
    return Fail("no route");
  }));
  ASSERT_FALSE(f);
  EXPECT_EQ(fixed.attempts, (std::vector<std::uint16_t>{5000}));
  EXPECT_EQ(As<directPortError>(f.error())->AddressInUse, 1);
}

// The real bind: a port another socket holds is searched past (no address reuse is set).
TEST(KeeperPortsNet, BusyPortIsSearchedPast) {
  auto lineage = lineageWithDirection(0);
  const std::uint16_t identity = identityPortPreference(lineage).first;
  // If something else already holds the port, it is busy all the same.
  auto holder = UdpSocket::Listen(AddrPort(IPAddr::V4Unspecified(), identity));
  portResolver r;
  r.routeLookup = [](const AddrPort&) -> Result<IPAddr> { return Fail("no route"); };
  auto got = resolveEffectivePorts(dynamicConfig(lineage), r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(got->config.DirectPort, identity);
  EXPECT_EQ(got->socket->LocalAddr().Port(), got->config.DirectPort);
  // The lane ports follow the identity port and leave out the direct port.
  for (std::uint16_t p : got->config.RelayLanePorts) EXPECT_NE(p, got->config.DirectPort);
  // Lanes start at identity+1 unless that became the direct port, in which case it is skipped and
  // identity+2 comes first.
  EXPECT_EQ(got->config.RelayLanePorts.front(), identity + 1 == got->config.DirectPort
                                                    ? identity + 2
                                                    : identity + 1);
  // A second bind of the chosen port is refused as busy.
  auto again = bindDirectPort(got->config.DirectPort);
  ASSERT_FALSE(again);
  // The chosen socket is still open in got and no address-reuse option is set, so a second bind
  // fails as busy.
  EXPECT_EQ(classifyBindFailure(again.error()), bindFailure::kAddressInUse);
}

}  // namespace
}  // namespace wd::keeper::internal
