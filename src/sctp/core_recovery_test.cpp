// Whole transfers between two cores in virtual time: a run repeats exactly for a given random
// source.
#include <gtest/gtest.h>

#include "sctp/core.h"
#include "sctp/core_transfer_testing.h"

namespace wd::sctp {
namespace {

using testing::ChannelParams;
using testing::RunTransfer;
using testing::Transfer;
using testing::Sim;

TEST(CoreRecovery, SameRandomSourceGivesTheSamePacketTrace) {
  // Every packet either side writes, with the time and the side, for a lossy run.
  auto trace = [](std::uint32_t seed) {
    Sim sim(ChannelParams{0.1, 0.05, 0.1, std::chrono::milliseconds(10), std::chrono::milliseconds(15), seed});
    std::vector<std::pair<std::int64_t, Buffer>> out;
    sim.rawSpy = [&](int from, const Buffer& b) {
      out.emplace_back(sim.Now().time_since_epoch().count() * 2 + from, b);
    };
    sim.Handshake();
    EXPECT_TRUE(RunTransfer(sim, Transfer{6, 20000, 2}, std::chrono::seconds(600)));
    return out;
  };
  auto first = trace(7), second = trace(7), other = trace(8);
  ASSERT_GT(first.size(), 50u);
  EXPECT_TRUE(first == second) << "two runs with the same seed differ";
  EXPECT_FALSE(first == other);
}

}  // namespace
}  // namespace wd::sctp
