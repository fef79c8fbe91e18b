#include "turn/coturn_testing.h"

#include <signal.h>

#include <array>
#include <cerrno>

#include <gtest/gtest.h>

#include "base/udp.h"

namespace wd::turn::testing {
namespace {

// An unauthenticated Allocate request (REQUESTED-TRANSPORT UDP), written out by hand so that the
// fixture is checked without the codec it serves.
std::array<std::uint8_t, 28> RawAllocate() {
  return {0x00, 0x03, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
          0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0};
}

TEST(CoturnTest, AnswersOnItsPortAndIsGoneAfterStop) {
  auto server = Coturn::Start({.extraArgs = {"--stale-nonce=5"}});
  ASSERT_TRUE(server) << server.error().Message();
  pid_t pid = (*server)->Pid();
  EXPECT_TRUE((*server)->Addr().Addr().IsLoopback());
  EXPECT_LT((*server)->MinRelayPort(), (*server)->MaxRelayPort());

  auto sock = UdpSocket::Listen(AddrPort(IPAddr::V4Loopback(), 0));
  ASSERT_TRUE(sock);
  auto req = RawAllocate();
  ASSERT_TRUE((*sock)->WriteTo(req, (*server)->Addr()));
  (*sock)->SetReadDeadline(SystemClock().Now() + std::chrono::seconds(5));
  std::array<std::uint8_t, 1500> buf;
  auto got = (*sock)->ReadFrom(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->from, (*server)->Addr());
  ASSERT_GE(got->n, 20u);
  // Allocate error response (401 challenge) to our own transaction.
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x13);
  EXPECT_TRUE(std::equal(req.begin() + 8, req.begin() + 20, buf.begin() + 8));

  (*server)->Stop();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace wd::turn::testing
