// The engine's probe against a real STUN server on loopback.
#include <gtest/gtest.h>

#include "base/udp.h"
#include "keeper/engine.h"
#include "stun/coturn_fixture.h"

namespace wd::keeper {
namespace {

using namespace std::chrono_literals;

TEST(EngineCoturn, ProbeReportsTheSocketsAddressAndARoundTrip) {
  auto server = stun::testing::Coturn::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock);
  const AddrPort local = (*sock)->LocalAddr();
  auto eng = engine::newEngineOver({}, ice::NewUdpPacketConn(std::move(*sock)));
  for (int i = 0; i < 2; ++i) {
    auto got = eng->Probe(Context::Background(), (*server)->Addr());
    ASSERT_TRUE(got) << got.error().Message() << "\n" << (*server)->Log();
    EXPECT_EQ(got->Mapped, local);
    EXPECT_GT(got->RTT, 0ns);
  }
  // A port where nothing listens: the probe fails within its budget.
  auto free = stun::testing::FreeUdpPort();
  ASSERT_TRUE(free);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  auto silent = eng->Probe(ctx, AddrPort(IPAddr::V4Loopback(), *free));
  cancel();
  EXPECT_FALSE(silent.has_value());
  EXPECT_TRUE(eng->close());
}

}  // namespace
}  // namespace wd::keeper
