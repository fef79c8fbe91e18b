// Server-reflexive addresses from a real server: the shared socket's multiplexer asks coturn on
// loopback and decodes its answer, while an agent connection on the same socket keeps working.
#include <gtest/gtest.h>

#include "base/udp.h"
#include "ice/universal_mux.h"
#include "stun/coturn_fixture.h"

namespace wd::ice {
namespace {

using namespace std::chrono_literals;

TEST(UniversalMuxCoturn, MappedAddressFromARealServer) {
  auto server = stun::testing::Coturn::Start();
  ASSERT_TRUE(server) << server.error().Message();
  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock);
  const AddrPort local = (*sock)->LocalAddr();
  UniversalUdpMuxParams p;
  p.mux.conn = NewUdpPacketConn(std::move(*sock));
  p.mux.logger = SilentLogger();
  p.xorMappedAddrCacheTtl = -1ns;
  auto mux = UniversalUdpMux::New(p);

  for (int i = 0; i < 3; ++i) {
    auto mapped = mux->GetXORMappedAddr(Context::Background(), (*server)->Addr(), 5s);
    ASSERT_TRUE(mapped) << mapped.error().Message() << "\n" << (*server)->Log();
    EXPECT_EQ(*mapped, local);
  }

  // A peer that an agent's connection wrote to reaches that connection on the same socket.
  auto conn = mux->GetConn("ufrag", local).value();
  auto peer = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0)).value();
  const std::vector<uint8_t> hello = {'h', 'i'};
  ASSERT_TRUE(conn->WriteTo(hello, peer->LocalAddr()));
  std::vector<uint8_t> buf(64);
  peer->SetReadDeadline(peer->clock().Now() + 5s);
  auto got = peer->ReadFrom(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, local);
  ASSERT_TRUE(peer->WriteTo(std::vector<uint8_t>{'y', 'o'}, local));
  conn->SetReadDeadline(SystemClock().Now() + 5s);
  auto back = conn->ReadFrom(buf);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + back->n), "yo");
  EXPECT_EQ(back->from, peer->LocalAddr());
  mux->Close();
}

}  // namespace
}  // namespace wd::ice
