// Whole transfers between two cores in virtual time: a run repeats exactly for a given random
// source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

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

// One direction dark for a few seconds in the middle of a transfer of 16 KiB messages, A to B.
// The T3 timer finds the loss, backed off to 1, 2 and 4 s; once it fires after the path is back,
// everything outstanding goes again as fast as the window grows back, whether new data waits or
// not, and however much was in flight: the repair takes round trips, not a delayed SACK per
// chunk. Then the transfer is soon back at its speed: the T3 time-outs in a row of the blackout
// do not leave the slow-start threshold at four packets.
TEST(CoreRecovery, ATransferGoesOnRightAfterABlackout) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int dark;            // whose packets vanish: 0 A's (the data), 1 B's (the SACKs)
    Duration length;     // of the blackout
    int lastMessages;    // 0: the writer goes on; else it writes these and stops, at the blackout
    // The SACKs B sends in the 150 ms after the first message that arrives once the path is back
    // are held back to the end of those 150 ms (a receiver that stalls while the repair runs).
    bool stall = false;
  };
  const Case cases[] = {
      {"the data, 2 s, the writer going on", 0, seconds(2), 0},
      {"the data, 3 s, the writer going on", 0, seconds(3), 0},
      {"the data, 3 s, the last 4 messages in flight", 0, seconds(3), 4},
      {"the data, 3 s, the last 14 messages in flight", 0, seconds(3), 14},
      {"the SACKs, 3 s, the writer going on", 1, seconds(3), 0},
      // The probe time-out fires while the repair runs.
      {"the data, 3 s, the last 14 messages in flight, SACKs late", 0, seconds(3), 14, true},
  };
  for (const Case& c : cases) [&] {
    SCOPED_TRACE(c.name);
    Sim sim(ChannelParams{0, 0, 0, milliseconds(20)}, true, true, 1150, 256 * 1024);
    sim.Handshake();
    bool dark = false;
    sim.filter = [&](int from, const Packet&) { return dark && from == c.dark; };
    std::optional<MonoTime> back, stallFrom;
    sim.hold = [&](int from, const Packet&) {
      const MonoTime now = sim.Now();
      if (from != 1 || !stallFrom || now < *stallFrom || now >= *stallFrom + milliseconds(150))
        return Duration(0);
      return *stallFrom + milliseconds(150) - now;
    };
    const Buffer message = testing::Pattern(16384, 1);
    int written = 0, limit = -1;
    std::vector<MonoTime> arrivals;
    sim.onProgress = [&](MonoTime now) {
      arrivals.push_back(now);
      if (c.stall && back && !stallFrom) stallFrom = now;
    };
    auto write = [&] {
      while ((limit < 0 || written < limit) && sim.TryWrite(sim.A(), 1, message)) ++written;
    };
    auto run = [&](Duration d, const std::function<bool()>& until = {}) {
      return sim.RunUntil(
          [&] {
            write();
            return until && until();
          },
          d);
    };
    run(seconds(1));
    const double perSecond = static_cast<double>(arrivals.size());
    ASSERT_GT(perSecond, 100);
    if (c.lastMessages > 0) {
      // Everything delivered, then the last messages go out into the blackout.
      limit = written;
      ASSERT_TRUE(run(seconds(5), [&] { return static_cast<int>(arrivals.size()) == written; }));
      limit = written + c.lastMessages;
    }
    dark = true;
    const MonoTime start = sim.Now();
    run(c.length);
    ASSERT_EQ(sim.A().core->State(), AssociationState::kEstablished);
    if (c.lastMessages > 0) {
      ASSERT_EQ(written, limit);
      ASSERT_EQ(sim.A().core->PendingCount(), 0u);
    }
    dark = false;
    back = sim.Now();
    const std::size_t before = arrivals.size();
    const int outstanding = written;  // written by the end of the blackout
    ASSERT_TRUE(run(seconds(60), [&] { return static_cast<int>(arrivals.size()) >= outstanding; }))
        << arrivals.size() << " of " << outstanding << " messages";
    const MonoTime repaired = sim.Now();
    auto first = std::find_if(arrivals.begin() + static_cast<std::ptrdiff_t>(before),
                              arrivals.end(), [&](MonoTime t) { return t > *back; });
    ASSERT_NE(first, arrivals.end());
    const MonoTime resumed = *first;
    std::printf("%s: %zu messages before, %lu T3 time-outs; resumed %.3f s after the path was "
                "back, repaired %.3f s after that\n",
                c.name, before, static_cast<unsigned long>(sim.A().core->GetStats().nT3Timeouts),
                std::chrono::duration<double>(resumed - *back).count(),
                std::chrono::duration<double>(repaired - resumed).count());
    // The T3 timer's back-off: a blackout of 3 s from just after the last SACK can miss the
    // second expiry, at 3 s, and wait for the third, 4 s later.
    EXPECT_LT(resumed - start, c.length + seconds(4) + milliseconds(500));
    EXPECT_LT(repaired - resumed, milliseconds(500));
    if (c.lastMessages == 0) {
      // A second on, the transfer runs at its speed of before, give or take a tenth.
      const MonoTime from = repaired + seconds(1);
      run(from + seconds(1) - sim.Now());
      const auto n = std::count_if(arrivals.begin(), arrivals.end(),
                                   [&](MonoTime t) { return t >= from && t < from + seconds(1); });
      std::printf("  %ld messages in the second after %.3f s, %.0f a second before\n",
                  static_cast<long>(n),
                  std::chrono::duration<double>(from - *back).count(), perSecond);
      EXPECT_GE(static_cast<double>(n), perSecond * 0.9);
    }
  }();
}

}  // namespace
}  // namespace wd::sctp
