#include "turn/schedule.h"

#include <vector>

#include <gtest/gtest.h>

namespace wd::turn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The send times of a request never answered, and the time of its failure.
std::vector<Duration> SendTimes(Duration rto, Duration* failure) {
  std::vector<Duration> sends = {Duration::zero()};
  Duration t{}, wait = rto;
  for (int timeout = 1; timeout <= kMaxRtxTimeouts; ++timeout) {
    t += wait;
    wait = NextRtxInterval(wait);
    if (timeout < kMaxRtxTimeouts) sends.push_back(t);
  }
  *failure = t;
  return sends;
}

TEST(ScheduleTest, RetransmissionTimes) {
  struct Case {
    Duration rto;
    std::vector<Duration> sends;
    Duration failure;
  };
  const Case cases[] = {
      {milliseconds(200),
       {milliseconds(0), milliseconds(200), milliseconds(600), milliseconds(1400),
        milliseconds(3000), milliseconds(4600), milliseconds(6200)},
       milliseconds(7800)},
      // A first wait above the limit is kept; the limit applies from the first doubling on.
      {milliseconds(2000),
       {milliseconds(0), milliseconds(2000), milliseconds(3600), milliseconds(5200),
        milliseconds(6800), milliseconds(8400), milliseconds(10000)},
       milliseconds(11600)},
  };
  for (const Case& c : cases) {
    Duration failure{};
    EXPECT_EQ(SendTimes(c.rto, &failure), c.sends);
    EXPECT_EQ(failure, c.failure);
  }
}

TEST(ScheduleTest, AllocationRefreshPeriod) {
  struct Case {
    Duration configured, lifetime, want;
  };
  const Case cases[] = {
      {seconds(15), seconds(600), seconds(15)},
      {Duration::zero(), seconds(600), kDefaultAllocationRefreshInterval},
      {seconds(-1), seconds(600), kDefaultAllocationRefreshInterval},
      // Never more than half of what the server granted.
      {seconds(15), seconds(20), seconds(10)},
      {Duration::zero(), seconds(3), milliseconds(1500)},
      // Nothing granted yet: the configured period.
      {seconds(15), Duration::zero(), seconds(15)},
      // A lifetime of a second still leaves a period the loop can keep.
      {seconds(15), milliseconds(100), kMinRefreshInterval},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllocationRefreshPeriod(c.configured, c.lifetime), c.want)
        << c.configured.count() << " " << c.lifetime.count();
  }
}

}  // namespace
}  // namespace wd::turn
