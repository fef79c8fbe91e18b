// The libnice helper and its fixture on their own: two helpers connect to each other over
// loopback and pass datagrams, so a failure of an interoperability test with our agent is not
// the helper's.
#include "ice_libnice/nice_peer_testing.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace wd::testing {
namespace {

using namespace std::chrono_literals;

TEST(NicePeer, TwoHelpersConnectAndPassDatagrams) {
  for (bool aggressive : {false, true}) {
    SCOPED_TRACE(aggressive ? "aggressive nomination" : "regular nomination");
    auto a = NicePeer::Start({.controlling = true, .aggressive = aggressive});
    ASSERT_TRUE(a) << a.error().Message();
    auto b = NicePeer::Start({.controlling = false, .echo = true});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_NE((*a)->Candidates()[0].find("127.0.0.1"), std::string::npos);

    ASSERT_TRUE((*b)->SetRemote((*a)->Ufrag(), (*a)->Pwd(), (*a)->Candidates()));
    ASSERT_TRUE((*a)->SetRemote((*b)->Ufrag(), (*b)->Pwd(), (*b)->Candidates()));
    ASSERT_TRUE((*a)->WaitState("ready", 10s));
    ASSERT_TRUE((*b)->WaitState("ready", 10s));
    EXPECT_TRUE((*a)->Selected().has_value());

    const std::vector<std::uint8_t> hello = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_TRUE((*a)->Send(hello));
    std::size_t n = 0;
    auto echoed = (*a)->Receive(5s, &n);  // b echoes it back
    ASSERT_TRUE(echoed) << (*a)->Transcript();
    EXPECT_EQ(*echoed, hello);
    EXPECT_EQ(n, hello.size());
    auto count = (*b)->Count();
    ASSERT_TRUE(count);
    EXPECT_EQ(count->first, 1u);
  }
}

TEST(NicePeer, KilledByItsPid) {
  auto a = NicePeer::Start();
  ASSERT_TRUE(a) << a.error().Message();
  const pid_t pid = (*a)->Pid();
  ASSERT_TRUE((*a)->Kill());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names it
}

}  // namespace
}  // namespace wd::testing
