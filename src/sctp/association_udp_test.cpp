// The association over real loopback UDP sockets.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/udp.h"
#include "sctp/association.h"
#include "sctp/sim_testing.h"

namespace wd::sctp {
namespace {

using testing::Pattern;

// Binds two listeners on ephemeral loopback ports only to learn two free addresses, closes them,
// then dials each address to the other so the two connections face each other.
std::pair<std::shared_ptr<UdpConn>, std::shared_ptr<UdpConn>> LoopbackPair() {
  auto l1 = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  auto l2 = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  EXPECT_TRUE(l1 && l2);
  AddrPort a1 = (*l1)->LocalAddr(), a2 = (*l2)->LocalAddr();
  (void)(*l1)->Close();
  (void)(*l2)->Close();
  // Each dial gets the same two addresses in opposite order, so what c1 sends reaches c2 and back.
  auto c1 = DialUdp(a2, a1);
  auto c2 = DialUdp(a1, a2);
  EXPECT_TRUE(c1 && c2);
  return {std::shared_ptr<UdpConn>(std::move(*c1)), std::shared_ptr<UdpConn>(std::move(*c2))};
}

TEST(AssociationUdp, TransferOverLoopback) {
  auto [c, s] = LoopbackPair();
  ASSERT_TRUE(c && s);
  auto opts = [](std::shared_ptr<DatagramConn> conn) {
    return std::vector<AssociationOption>{WithNetConn(std::move(conn)), WithBlockWrite(true),
                                          WithMTU(1150), WithMaxMessageSize(65536),
                                          WithLoggerFactory(SilentLoggerFactory())};
  };
  // The server's handshake runs on its own thread while the client dials, since each side's
  // handshake needs the other's packets.
  auto server = std::async(std::launch::async, [&] { return ServerWithOptions(opts(s)); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto client = ClientContext(ctx, opts(c));
  auto srv = server.get();
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_TRUE(srv) << srv.error().Message();

  constexpr int kMessages = 64;  // 4 MiB
  std::thread writer([&] {
    auto st = *(*client)->OpenStream(1, 53);
    // Every message is exactly the 65536-byte maximum message size set in opts.
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(st->WriteSCTP(Pattern(65536, i), 53));
  });
  auto st = (*srv)->AcceptStream();
  ASSERT_TRUE(st);
  std::vector<std::uint8_t> buf(65536);
  for (int i = 0; i < kMessages; ++i) {
    // The deadline is re-armed before each read, so a stalled transfer fails that read after 20 s
    // instead of hanging.
    ASSERT_TRUE(
        (*st)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    auto r = (*st)->ReadSCTP(buf);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->n, 65536u);
    // Pattern seeded with the index checks both content and arrival order.
    EXPECT_TRUE(buf == Pattern(65536, i)) << i;
  }
  writer.join();
  (*client)->Abort("close");
  // Once the client aborts, the server's next read reports the abort's cause rather than a plain
  // end of stream.
  auto eof = (*st)->ReadSCTP(buf);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(Is(eof.error(), ErrUserInitiatedAbort));
}

}  // namespace
}  // namespace wd::sctp
