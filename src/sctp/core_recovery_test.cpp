// Whole transfers between two cores in virtual time: runs repeat exactly for a given random
// source, and how long progress stops under heavy loss is measured and printed (not asserted:
// it is a figure to watch, not a rule).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sctp/core.h"
#include "sctp/sim_testing.h"

namespace wd::sctp {
namespace {

using testing::ChannelParams;
using testing::Pattern;
using testing::Sim;

struct Transfer {
  int messages = 12;
  std::size_t size = 16384;
  std::uint16_t streams = 3;
};

// Writes `t.messages` messages each way, round robin over the streams, and runs until all
// arrived. Returns false when the run gave up.
bool RunTransfer(Sim& sim, const Transfer& t, Duration limit) {
  int written[2] = {0, 0};
  Sim::Side* sides[2] = {&sim.A(), &sim.B()};
  auto done = [&] {
    bool all = true;
    for (int i = 0; i < 2; ++i) {
      while (written[i] < t.messages &&
             sim.TryWrite(*sides[i], static_cast<std::uint16_t>(1 + 10 * i + written[i] % t.streams),
                          Pattern(t.size, static_cast<std::uint32_t>(written[i] + 100 * i))))
        ++written[i];
      std::size_t got = 0;
      for (auto& [si, v] : sides[1 - i]->received) got += v.size();
      all = all && got == static_cast<std::size_t>(t.messages);
    }
    return all;
  };
  return sim.RunUntil(done, limit);
}

TEST(CoreRecovery, SameRandomSourceGivesTheSamePacketTrace) {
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

// The longest stretch of virtual time in which neither side read a message, during transfers
// of 16 KiB and 64 KiB messages over a channel that loses, duplicates and reorders.
TEST(CoreRecovery, LongestPauseUnderHeavyLoss) {
  for (double loss : {0.10, 0.20, 0.30}) {
    Duration worst{0};
    double seconds = 0;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
      for (std::size_t size : {std::size_t{16384}, std::size_t{65536}}) {
        Sim sim(ChannelParams{loss, 0.05, 0.1, std::chrono::milliseconds(10),
                              std::chrono::milliseconds(15), seed});
        sim.Handshake();
        MonoTime last = sim.Now(), start = sim.Now();
        Duration longest{0};
        sim.onProgress = [&](MonoTime now) {
          longest = std::max(longest, now - last);
          last = now;
        };
        ASSERT_TRUE(RunTransfer(sim, Transfer{12, size, 3}, std::chrono::hours(2)))
            << "loss " << loss << " seed " << seed << " size " << size;
        for (auto* s : {&sim.A(), &sim.B()})
          for (auto& [si, msgs] : s->received)
            for (std::size_t i = 0; i < msgs.size(); ++i) ASSERT_EQ(msgs[i].size(), size);
        worst = std::max(worst, longest);
        seconds += std::chrono::duration<double>(sim.Now() - start).count();
      }
    }
    std::cout << fmt::format("loss {:.0f}% (+5% duplication, 10% reordering): longest pause {} ms, "
                             "{:.1f} s of virtual time for 6 runs\n",
                             loss * 100,
                             std::chrono::duration_cast<std::chrono::milliseconds>(worst).count(),
                             seconds);
  }
}

}  // namespace
}  // namespace wd::sctp
