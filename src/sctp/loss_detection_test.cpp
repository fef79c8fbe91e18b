#include "sctp/loss_detection.h"

#include <gtest/gtest.h>

namespace wd::sctp {
namespace {

using std::chrono::milliseconds;
const MonoTime kT0{std::chrono::seconds(100)};
std::int64_t Ns(MonoTime t) { return t.time_since_epoch().count(); }

// Chunks with TSNs 1..n, the i-th sent at kT0 + sendMs[i].
struct Sent {
  std::vector<ChunkPayloadData> chunks;
  LossDetection ld;
  explicit Sent(const std::vector<int>& sendMs) : chunks(sendMs.size()) {
    for (std::size_t i = 0; i < sendMs.size(); ++i) {
      chunks[i].tsn = static_cast<std::uint32_t>(i + 1);
      chunks[i].sinceNs = Ns(kT0 + milliseconds(sendMs[i]));
      ld.OnSent(&chunks[i]);
    }
  }
  ~Sent() { ld.Reset(); }
  // Acknowledges chunk tsn (by gap block) at `atMs`.
  bool Ack(std::uint32_t tsn, int atMs, double srttMs = 20, bool dups = false) {
    auto& c = chunks[tsn - 1];
    c.acked = true;
    ld.Forget(&c);
    LossDetection::Ack a;
    a.deliveredFound = true;
    a.newestSendNs = c.sinceNs;
    a.newestTSN = tsn;
    a.duplicatesReported = dups;
    a.srttMs = srttMs;
    a.inflightCount = chunks.size();
    return ld.OnAck(kT0 + milliseconds(atMs), a);
  }
  std::vector<std::uint32_t> Lost() const {
    std::vector<std::uint32_t> v;
    for (auto& c : chunks)
      if (c.retransmit) v.push_back(c.tsn);
    return v;
  }
};

TEST(LossDetection, MarksChunksSentBeforeTheNewestDelivered) {
  struct Case {
    const char* name;
    std::vector<int> sendMs;
    std::vector<std::pair<std::uint32_t, int>> acks;  // tsn, at ms
    std::vector<std::uint32_t> wantLost;
  };
  const std::vector<Case> cases = {
      {"no reordering seen: everything sent earlier is lost",
       {0, 1, 2, 3}, {{3, 25}}, {1, 2}},
      {"chunks sent at the same time as the delivered one wait",
       {0, 0, 0, 5}, {{2, 25}}, {}},
      {"each newer delivery moves the line",
       {0, 1, 2, 3}, {{2, 25}, {4, 26}}, {1, 3}},
      {"an older delivery does not move it back",
       {0, 1, 2, 3}, {{3, 25}, {1, 26}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s(c.sendMs);
    for (auto [tsn, at] : c.acks) s.Ack(tsn, at);
    EXPECT_EQ(s.Lost(), c.wantLost);
  }
}

TEST(LossDetection, ReorderingOpensAWindowAndArmsTheTimer) {
  Sent s({0, 10, 20, 30});
  s.ld.OnRttSample(kT0, milliseconds(40));
  s.Ack(2, 50);   // 1 is lost outright: no reordering seen yet
  EXPECT_EQ(s.Lost(), (std::vector<std::uint32_t>{1}));
  s.chunks[0].retransmit = false;
  s.chunks[0].acked = true;  // it was only late
  s.ld.Forget(&s.chunks[0]);
  s.Ack(4, 60);
  s.Ack(3, 61);  // an older TSN delivered after a newer one: reordering
  EXPECT_EQ(s.ld.ReorderingWindow(), milliseconds(10));  // min RTT / 4
  // Re-sending moves a chunk to the end: it is judged by its latest send time, and a chunk
  // sent after the newest delivered one is left to the probe time-out (no RACK timer for it).
  Sent r({0, 10, 20});
  r.chunks[0].sinceNs = Ns(kT0 + milliseconds(30));
  r.ld.OnSent(&r.chunks[0]);
  r.Ack(3, 50);
  EXPECT_EQ(r.Lost(), (std::vector<std::uint32_t>{2}));
  EXPECT_FALSE(r.ld.RackDeadline().has_value());
}

// A chunk sent before the newest delivered one but within the reordering window when that
// acknowledgement came is found by the RACK timer once it has been out for that delivery's
// round trip plus the window, without any further acknowledgement (RFC 8985).
TEST(LossDetection, RackTimerFindsChunksThatBecomeLateLater) {
  Sent s({0, 10, 20, 30, 60, 65});
  s.ld.OnRttSample(kT0, milliseconds(40));
  s.Ack(3, 50);  // no reordering seen yet: 1 and 2 are lost at once
  EXPECT_EQ(s.Lost(), (std::vector<std::uint32_t>{1, 2}));
  s.chunks[1].retransmit = false;  // 2 was only late: reordering, a 10 ms window from now on
  s.Ack(2, 51);
  ASSERT_EQ(s.ld.ReorderingWindow(), milliseconds(10));
  // 6 (sent at 65) delivered after 25 ms: 4 (sent at 30) is late, 5 (sent at 60) not yet; it
  // will be at 60 + 25 + 10 ms.
  s.Ack(6, 90);
  EXPECT_EQ(s.Lost(), (std::vector<std::uint32_t>{1, 4}));
  ASSERT_TRUE(s.ld.RackDeadline().has_value());
  const MonoTime due = *s.ld.RackDeadline();
  EXPECT_GT(due, kT0 + milliseconds(95));
  EXPECT_LE(due, kT0 + milliseconds(96));
  EXPECT_FALSE(s.ld.TakeExpired(due - Duration(1)).rack);
  ASSERT_TRUE(s.ld.TakeExpired(due).rack);
  EXPECT_TRUE(s.ld.OnRackTimeout(due));
  EXPECT_EQ(s.Lost(), (std::vector<std::uint32_t>{1, 4, 5}));
  EXPECT_FALSE(s.ld.RackDeadline().has_value());
}

TEST(LossDetection, ProbeTimeout) {
  LossDetection ld;
  struct Case {
    double srttMs;
    std::size_t inflight;
    Duration want;
  };
  for (auto c : {Case{0, 3, std::chrono::seconds(1)}, Case{20, 1, milliseconds(240)},
                 Case{20, 2, milliseconds(42)}}) {
    EXPECT_EQ(ld.ProbeTimeout(c.srttMs, c.inflight), c.want);
  }
  ld.ArmProbe(kT0, 20, 2);
  EXPECT_EQ(ld.ProbeDeadline(), kT0 + milliseconds(42));
  EXPECT_FALSE(ld.TakeExpired(kT0 + milliseconds(41)).probe);
  EXPECT_TRUE(ld.TakeExpired(kT0 + milliseconds(42)).probe);
  EXPECT_FALSE(ld.ProbeDeadline());
  ld.ArmProbe(kT0, 20, 0);
  EXPECT_FALSE(ld.ProbeDeadline());
}

TEST(TailLossRecovery, BurstsShrinkWithFurtherLossAndRecoverAfterCleanEpisodes) {
  const std::uint32_t mtu = 1000;
  TailLossRecovery t;
  EXPECT_EQ(t.BurstBudget(kT0, 20, mtu), 0);
  std::int64_t budget = 0;
  bool consumed = false;
  EXPECT_TRUE(t.Allow(budget, consumed, 5000));  // inactive: no limit
  EXPECT_FALSE(consumed);

  struct Step {
    int atMs;
    bool loss;
    std::int64_t wantFirst, wantLater;
  };
  t.Begin(kT0, 10);
  EXPECT_EQ(t.BurstBudget(kT0, 20, mtu), 16 * mtu);
  for (auto s : {Step{1, true, 12, 8}, Step{2, true, 8, 8}, Step{3, true, 8, 8},
                 Step{30, true, 8, 7}, Step{31, true, 8, 6}, Step{32, true, 8, 5},
                 Step{33, true, 8, 5}}) {
    t.OnAdditionalLoss(kT0 + milliseconds(s.atMs), 20);
    EXPECT_EQ(t.FirstRttUnits(), s.wantFirst);
    EXPECT_EQ(t.LaterRttUnits(), s.wantLater);
  }
  EXPECT_EQ(t.BurstBudget(kT0 + milliseconds(40), 20, mtu), 5 * mtu);
  // The budget lets the first payload through, then charges 4 per wire byte.
  budget = 5 * mtu;
  consumed = false;
  EXPECT_TRUE(t.Allow(budget, consumed, 1000));
  EXPECT_TRUE(t.Allow(budget, consumed, 250));
  EXPECT_FALSE(t.Allow(budget, consumed, 1));
  // The episode ends when the ack point reaches its end TSN; 16 clean ones restore the bursts.
  t.OnAck(true, 9);
  EXPECT_TRUE(t.Active());
  t.OnAck(true, 10);
  EXPECT_FALSE(t.Active());
  for (int i = 0; i < 16; ++i) {
    t.Begin(kT0, 20);
    t.OnAck(true, 20);
  }
  EXPECT_EQ(t.FirstRttUnits(), 16);
  EXPECT_EQ(t.LaterRttUnits(), 8);
}

// A retransmission timeout ends the episode: the window paces the repair from then on. The
// probes failed, so the episode does not count as a clean one.
TEST(TailLossRecovery, ATimeoutEndsTheEpisodeUnclean) {
  const std::uint32_t mtu = 1000;
  TailLossRecovery t;
  t.Begin(kT0, 10);
  t.OnAdditionalLoss(kT0 + milliseconds(1), 20);
  ASSERT_EQ(t.FirstRttUnits(), 12);
  t.OnTimeout();
  EXPECT_FALSE(t.Active());
  EXPECT_EQ(t.BurstBudget(kT0 + milliseconds(2), 20, mtu), 0);
  std::int64_t budget = 0;
  bool consumed = false;
  EXPECT_TRUE(t.Allow(budget, consumed, 1000));
  EXPECT_TRUE(t.Allow(budget, consumed, 1000));
  // Fifteen clean episodes, one ended by a timeout, one clean: no run of sixteen yet.
  for (int i = 0; i < 15; ++i) {
    t.Begin(kT0, 20);
    t.OnAck(true, 20);
  }
  t.Begin(kT0, 30);
  t.OnTimeout();
  t.Begin(kT0, 40);
  t.OnAck(true, 40);
  EXPECT_EQ(t.FirstRttUnits(), 12);
  t.OnTimeout();  // none running: nothing changes
  for (int i = 0; i < 15; ++i) {
    t.Begin(kT0, 50);
    t.OnAck(true, 50);
  }
  EXPECT_EQ(t.FirstRttUnits(), 16);
}

}  // namespace
}  // namespace wd::sctp
