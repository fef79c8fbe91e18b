// How long progress stops when the path loses, duplicates and reorders heavily, measured in
// virtual time between two cores and printed. It is a figure to watch, not a rule: nothing
// here asserts a duration, only that every message arrives whole.
#include <gtest/gtest.h>

#include <iostream>

#include <fmt/format.h>

#include "sctp/core.h"
#include "sctp/core_transfer_testing.h"

namespace wd::sctp {
namespace {

using testing::ChannelParams;
using testing::RunTransfer;
using testing::Sim;
using testing::Transfer;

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
