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

// A T3 time-out sends a HEARTBEAT with its retransmission: while only retransmitted chunks
// are acknowledged no RTT sample comes from the data (Karn's rule), so without it a backed-off
// time-out would never come down. Its answer brings the time-out back to the path's round
// trip and the running T3 in with it.
TEST(CoreRecovery, HeartbeatAtT3TimeoutBringsTheBackedOffTimeoutDown) {
  Sim sim;
  sim.Handshake();
  bool pass = false;  // what may cross: nothing, or heartbeats and their answers
  std::size_t heartbeats = 0;
  sim.filter = [&](int from, const Packet& p) {
    bool hb = false;
    for (const auto& c : p.chunks) {
      hb = hb || std::holds_alternative<ChunkHeartbeat>(c) ||
           std::holds_alternative<ChunkHeartbeatAck>(c);
      if (from == 0 && std::holds_alternative<ChunkHeartbeat>(c)) ++heartbeats;
    }
    return !(pass && hb);
  };
  auto& a = *sim.A().core;
  ASSERT_TRUE(sim.TryWrite(sim.A(), 1, testing::Pattern(3000, 1)));
  // Nothing gets through: T3 expires after 1, 2, 4 and 8 s, one heartbeat each time.
  ASSERT_TRUE(sim.RunUntil([&] { return a.GetStats().nT3Timeouts == 4; }));
  EXPECT_EQ(heartbeats, 4u);
  // The next expiry is due 16 s on; this time the heartbeat and its answer cross.
  pass = true;
  const MonoTime fourth = sim.Now();
  ASSERT_TRUE(sim.RunUntil([&] { return a.SRTT() > 0; }));
  EXPECT_EQ(a.GetStats().nT3Timeouts, 5u);
  pass = false;
  ASSERT_TRUE(sim.RunUntil([&] { return a.GetStats().nT3Timeouts == 6; }));
  // The answer came 20 ms after the fifth expiry and set the time-out to the 1 s floor: the
  // sixth follows about a second later, not 32 s.
  EXPECT_LT(sim.Now() - fourth, std::chrono::seconds(16) + std::chrono::milliseconds(1100));
}

// A short lossy transfer, deterministic for its seed, that used to stall for a minute: a lost
// chunk within the reordering window when the last acknowledgement came waited for the T3
// time-out, and the backed-off time-out never came down.
TEST(CoreRecovery, LossyTransferHasNoLongPause) {
  Sim sim(ChannelParams{0.2, 0.05, 0.1, std::chrono::milliseconds(10),
                        std::chrono::milliseconds(15), 10});
  sim.Handshake();
  MonoTime last = sim.Now();
  Duration longest{0};
  sim.onProgress = [&](MonoTime now) {
    longest = std::max(longest, now - last);
    last = now;
  };
  ASSERT_TRUE(RunTransfer(sim, Transfer{12, 16384, 3}, std::chrono::hours(1)));
  for (auto* s : {&sim.A(), &sim.B()})
    for (auto& [si, msgs] : s->received)
      for (auto& m : msgs) ASSERT_EQ(m.size(), 16384u);
  EXPECT_LT(longest, std::chrono::seconds(10));
}

}  // namespace
}  // namespace wd::sctp
