// The association's watch over its peer, in virtual time: both cores of the simulation probe a
// peer not heard for a second, again every 100 ms while it stays unheard, and give it up after
// five seconds of silence (unless a case turns the watch off), while a test cuts either
// direction of the channel for a while, loses packets at random or stops a side's program.
#include "sctp/core.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "sctp/core_transfer_testing.h"
#include "sctp/sim_testing.h"

namespace wd::sctp {
namespace {

using namespace std::chrono_literals;
using testing::ChannelParams;
using testing::Pattern;
using testing::Sim;

constexpr Duration kProbe = 1s;
constexpr Duration kInterval = 100ms;
constexpr Duration kLimit = 5s;
constexpr Duration kLatency = ChannelParams{}.latency;

struct Liveness {
  Duration probeAfter = kProbe;
  Duration silenceLimit = kLimit;
  Duration probeInterval = kInterval;
};

// Two established cores. What a side sends inside its cut is dropped; the spy keeps when each
// side sent a HEARTBEAT, the ABORTs' causes, and when the other side last heard each.
struct Watched {
  explicit Watched(std::optional<Liveness> l = Liveness{}, ChannelParams ch = {})
      : sim(ch, true, true, 1150, 0, {}, [l](int, CoreConfig& c) {
          if (!l) return;
          c.probeAfter = l->probeAfter;
          c.silenceLimit = l->silenceLimit;
          c.probeInterval = l->probeInterval;
        }) {
    sim.spy = [this](int from, const Packet& p) {
      for (const auto& c : p.chunks) {
        if (std::holds_alternative<ChunkHeartbeat>(c)) heartbeats[from].push_back(sim.Now());
        if (auto* a = std::get_if<ChunkAbort>(&c))
          for (const auto& e : a->errorCauses) aborts[from].push_back(e.String());
      }
    };
    sim.filter = [this](int from, const Packet& p) {
      bool drop = sim.Now() >= cut[from].first && sim.Now() < cut[from].second;
      if (!drop) lastPassed[from] = sim.Now();
      for (const auto& c : p.chunks) droppedData |= drop && std::holds_alternative<ChunkPayloadData>(c);
      return drop;
    };
    sim.Handshake();
    EXPECT_EQ(A().core->State(), AssociationState::kEstablished);
  }

  Sim::Side& A() { return sim.A(); }
  Sim::Side& B() { return sim.B(); }
  Sim::Side& Side(int i) { return i == 0 ? A() : B(); }
  // Drops what `side` sends from `from` for `length` (for good when not given).
  void Cut(int side, MonoTime from, Duration length = 1000h) { cut[side] = {from, from + length}; }
  // When `side` last heard the other one (the channel neither loses nor reorders).
  MonoTime HeardBy(int side) const { return lastPassed[1 - side] + kLatency; }
  // Runs the simulation until pred holds or `limit` passes, noting when each side ended.
  bool Run(const std::function<bool()>& pred, Duration limit) {
    return sim.RunUntil(
        [&] {
          for (int i = 0; i < 2; ++i)
            if (!endedAt[i] && Ended(i)) endedAt[i] = sim.Now();
          return pred();
        },
        limit);
  }
  void RunTo(MonoTime t) {
    if (t > sim.Now()) Run([] { return false; }, t - sim.Now());
  }
  bool Ended(int side) { return Side(side).closed || Side(side).endedWith.has_value(); }
  std::size_t HeartbeatsBetween(int side, MonoTime from, MonoTime to) const {
    return static_cast<std::size_t>(std::count_if(heartbeats[side].begin(), heartbeats[side].end(),
                                                  [&](MonoTime t) { return t > from && t <= to; }));
  }

  Sim sim;
  std::pair<MonoTime, MonoTime> cut[2] = {{MonoTime::max(), MonoTime::max()},
                                          {MonoTime::max(), MonoTime::max()}};
  MonoTime lastPassed[2] = {Sim::kStart, Sim::kStart};
  std::vector<MonoTime> heartbeats[2];
  std::vector<std::string> aborts[2];
  std::optional<MonoTime> endedAt[2];
  bool droppedData = false;
};

// An idle association: a peer that answers is probed about once a second between the two sides
// and kept; with the watch off nothing is probed and nothing ends, even with the channel cut
// both ways.
TEST(CoreLiveness, IdleAssociation) {
  struct Case {
    const char* name;
    std::optional<Liveness> liveness;
    bool cutBothWays;
    std::size_t minHeartbeats, maxHeartbeats;
  };
  constexpr auto kRun = 60s;
  const Case cases[] = {
      {"watched", Liveness{}, false, 45, 75},
      {"probes only", Liveness{kProbe, {}}, false, 45, 75},
      {"off by default", std::nullopt, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(c.liveness);
    const MonoTime start = w.sim.Now();
    if (c.cutBothWays) {
      w.Cut(0, start);
      w.Cut(1, start);
    }
    w.RunTo(start + kRun);
    EXPECT_FALSE(w.Ended(0));
    EXPECT_FALSE(w.Ended(1));
    EXPECT_EQ(w.A().core->State(), AssociationState::kEstablished);
    EXPECT_EQ(w.B().core->State(), AssociationState::kEstablished);
    std::size_t n = w.heartbeats[0].size() + w.heartbeats[1].size();
    EXPECT_GE(n, c.minHeartbeats);
    EXPECT_LE(n, c.maxHeartbeats);
    // Every probe was answered: the RTT is known.
    if (c.minHeartbeats > 0) {
      EXPECT_GT(w.A().core->SRTT(), 0);
    }
  }
}

// The peer stops answering: this side probes it after a probe time and then every probe
// interval, and ends at the silence limit, telling it with an ABORT; its streams, a write it had
// queued and one waiting to be queued fail with ErrPeerSilent. When only the peer's packets are
// lost, the peer (which still hears us) gets the ABORT; when nothing crosses, it gives us up by
// its own silence limit.
TEST(CoreLiveness, SilentPeerIsProbedThenGivenUp) {
  struct Case {
    const char* name;
    bool cutBothWays;
    bool writing;  // a write is in flight when the peer falls silent
  };
  const Case cases[] = {
      {"peer's packets lost, idle", false, false},
      {"peer's packets lost, writing", false, true},
      {"nothing crosses, idle", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    auto& a = *w.A().core;
    auto reading = a.OpenStream(1, 53);
    ASSERT_TRUE(reading);
    w.RunTo(w.sim.Now() + 300ms);
    const MonoTime cutAt = w.sim.Now();
    w.Cut(1, cutAt);
    if (c.cutBothWays) w.Cut(0, cutAt);
    auto writing = a.OpenStream(2, 53);
    ASSERT_TRUE(writing);
    if (c.writing) {
      ASSERT_TRUE(w.sim.TryWrite(w.A(), 2, Pattern(20000, 1)));
    }
    ASSERT_TRUE(w.Run([&] { return w.A().closed; }, 30s));
    const MonoTime endedAt = *w.endedAt[0];
    const MonoTime heard = w.HeardBy(0);
    EXPECT_LE(heard, cutAt + kLatency);
    // Ended at the limit, not before, and not a step later.
    EXPECT_GE(endedAt, heard + kLimit);
    EXPECT_LE(endedAt, heard + kLimit + 10ms);
    // The first probe a probe time into the silence, then one every interval up to the limit;
    // when idle, nothing else.
    EXPECT_EQ(w.HeartbeatsBetween(0, heard, heard + kProbe - 1ms), 0u);
    const auto probes = static_cast<std::size_t>((kLimit - kProbe) / kInterval);
    for (std::size_t k = 0; k < probes; ++k) {
      const MonoTime at = heard + kProbe + static_cast<int>(k) * kInterval;
      EXPECT_GE(w.HeartbeatsBetween(0, at - 1ms, at), 1u) << k;
    }
    if (!c.writing) {
      EXPECT_EQ(w.HeartbeatsBetween(0, heard, endedAt), probes);
    }
    // The ABORT went out, with its reason.
    ASSERT_EQ(w.aborts[0].size(), 1u);
    EXPECT_NE(w.aborts[0][0].find("User Initiated Abort: peer silent"), std::string::npos)
        << w.aborts[0][0];
    // What waited on the association fails with the sentinel.
    EXPECT_EQ(a.State(), AssociationState::kClosed);
    EXPECT_EQ(a.NextDeadline(), std::nullopt);
    auto readErr = a.StreamError(*reading);
    ASSERT_TRUE(readErr.has_value());
    EXPECT_TRUE(Is(*readErr, ErrPeerSilent)) << readErr->Message();
    EXPECT_FALSE(w.A().writePending);  // blocked writers were let go
    if (c.writing) {
      EXPECT_GT(a.BufferedAmount(*writing), 0u);
    }
    auto next = a.PrepareMessage(*writing, Pattern(100, 2), 53);
    auto submitted = a.SubmitMessage(std::move(next));
    ASSERT_FALSE(submitted);
    EXPECT_TRUE(Is(submitted.error(), ErrPeerSilent)) << submitted.error().Message();
    EXPECT_TRUE(Is(submitted.error(), ErrPayloadDataStateNotExist));
    bool sawEnd = false;
    for (const auto& e : w.A().events)
      if (e.kind == CoreEvent::Kind::kStreamEnded && e.stream == 1)
        sawEnd = e.err && Is(*e.err, ErrPeerSilent);
    EXPECT_TRUE(sawEnd);
    // The transport's end, when the driver reports it, keeps the association's reason.
    a.OnTransportClosed(ErrEOF);
    EXPECT_TRUE(Is(*a.StreamError(*reading), ErrPeerSilent));
    // The peer.
    if (c.cutBothWays) {
      ASSERT_TRUE(w.Run([&] { return w.B().closed; }, 30s));
      EXPECT_GE(*w.endedAt[1], w.HeardBy(1) + kLimit);
      EXPECT_LE(*w.endedAt[1], w.HeardBy(1) + kLimit + 10ms);
    } else {
      w.RunTo(w.sim.Now() + 100ms);  // the ABORT crosses
      ASSERT_TRUE(w.B().endedWith.has_value());
      EXPECT_TRUE(Is(*w.B().endedWith, ErrUserInitiatedAbort)) << w.B().endedWith->Message();
      EXPECT_NE(w.B().endedWith->Message().find("peer silent"), std::string::npos);
      EXPECT_TRUE(w.aborts[1].empty());
    }
  }
}

// A one-way outage shorter than the silence limit, either way, while idle or in the middle of a
// transfer both ways: both sides keep the association and every message arrives intact.
TEST(CoreLiveness, OutageShorterThanTheLimitIsRiddenOut) {
  struct Case {
    const char* name;
    int cutSide;
    bool transfer;
  };
  const Case cases[] = {
      {"A's packets lost, idle", 0, false},
      {"B's packets lost, idle", 1, false},
      {"A's packets lost, transferring", 0, true},
      {"B's packets lost, transferring", 1, true},
  };
  constexpr auto kOutage = 3s;
  const testing::Transfer t{.messages = 40, .size = 16384, .streams = 3};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    const MonoTime start = w.sim.Now();
    w.Cut(c.cutSide, start + 100ms, kOutage);
    if (c.transfer) {
      ASSERT_TRUE(testing::RunTransfer(w.sim, t, 120s));
      EXPECT_TRUE(w.droppedData);  // the outage came in the middle of the transfer
      for (int i = 0; i < 2; ++i) {
        auto& got = w.Side(1 - i).received;
        for (int m = 0; m < t.messages; ++m) {
          auto si = static_cast<std::uint16_t>(1 + 10 * i + m % t.streams);
          auto k = static_cast<std::size_t>(m / t.streams);
          ASSERT_GT(got[si].size(), k);
          EXPECT_EQ(got[si][k], Pattern(t.size, static_cast<std::uint32_t>(m + 100 * i)))
              << "side " << i << " message " << m;
        }
      }
    }
    w.RunTo(std::max(w.sim.Now(), start + 100ms + kOutage) + 10s);
    // The side that heard nothing probed through the outage.
    EXPECT_GE(w.HeartbeatsBetween(1 - c.cutSide, start, start + 100ms + kOutage), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(w.Ended(i)) << i;
      EXPECT_EQ(w.Side(i).core->State(), AssociationState::kEstablished) << i;
      EXPECT_TRUE(w.aborts[i].empty()) << i;
    }
  }
}

// An idle association over a path that loses 30 or 40 % of the packets each way at random, 50
// to 150 ms of delay: each side hears the other through the probes and their answers alone, and
// a probe a second left four chances a silence of five seconds, all lost now and then (every
// couple of minutes at 40 %). A peer that is there is kept for an hour; one that goes away is
// still ended within the limit of its last word.
TEST(CoreLiveness, HeavyRandomLossKeepsAPeerThatIsThere) {
  struct Case {
    const char* name;
    double loss;
    std::uint32_t seed;
  };
  const Case cases[] = {{"30 %", 0.3, 3}, {"40 %", 0.4, 4}};
  constexpr auto kIdle = 1h;
  constexpr auto kLongestDelay = 150ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelParams ch;
    ch.loss = c.loss;
    ch.latency = 50ms;
    ch.jitter = kLongestDelay - ch.latency;
    ch.seed = c.seed;
    Watched w(Liveness{}, ch);
    ASSERT_EQ(w.B().core->State(), AssociationState::kEstablished);
    const MonoTime start = w.sim.Now();
    w.Run([&] { return w.Ended(0) || w.Ended(1); }, kIdle);
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(w.Ended(i)) << "side " << i << " gave its peer up after "
                               << FormatDuration(*w.endedAt[i] - start);
    }
    if (w.Ended(0) || w.Ended(1)) continue;
    // The peer goes away: nothing crosses any more.
    const MonoTime goneAt = w.sim.Now();
    w.Cut(0, goneAt);
    w.Cut(1, goneAt);
    ASSERT_TRUE(w.Run([&] { return w.Ended(0) && w.Ended(1); }, 30s));
    for (int i = 0; i < 2; ++i) {
      EXPECT_LE(*w.endedAt[i], goneAt + kLongestDelay + kLimit + kInterval) << i;
      ASSERT_EQ(w.aborts[i].size(), 1u) << i;
      EXPECT_NE(w.aborts[i][0].find("peer silent"), std::string::npos) << i;
    }
  }
}

// A side's program stops (a closed lid, a debugger) while the peer's packets wait for it, or
// while the peer is gone. The watch counts only the time the association ran, and judges the
// silence once the side has taken what waited for it: the simulation runs a stopped side's
// timers first when it runs again, late, as a timer task may wake before the reader.
TEST(CoreLiveness, AStoppedProgramJudgesTheSilenceOnWhatArrived) {
  struct Stop {
    int side;
    Duration from, until;  // after `heard`, when A last heard B before the case began
  };
  struct Case {
    const char* name;
    Duration bLostUntil;     // B's packets to A are lost from the start until then
    bool peerGone;           // nothing crosses from the start on
    std::vector<Stop> stops;
    // The peer's program stops too (one program), or stops again and again: `stopFor` in every
    // `stopEvery` from `heard` + 1 s for `stopsFor` (no repetition when zero).
    int repeatSides;  // bit 0: A, bit 1: B
    Duration stopFor, stopEvery, stopsFor;
    // Kept when not set; otherwise when A ends, after `heard`.
    std::optional<std::pair<Duration, Duration>> aEnds;
  };
  constexpr auto kRun = 60s;
  const Case cases[] = {
      {"stopped 3 s after 2.5 s unheard, the peer's probes waiting", 2500ms, false,
       {{0, 2500ms, 5500ms}}, 0, {}, {}, {}, std::nullopt},
      {"stopped 10 s with the peer, as one program", 0s, false,
       {{0, 1s, 11s}, {1, 1s, 11s}}, 0, {}, {}, {}, std::nullopt},
      {"stopped across the limit, the peer's answer waiting", 4950ms, false,
       {{0, 4950ms, 6s}}, 0, {}, {}, {}, std::nullopt},
      {"stopped 6 s in every 6.5 s with the peer, for 10 minutes", 0s, false, {}, 3, 6s, 6500ms,
       600s, std::nullopt},
      // Gone peers: the time stopped is not counted, and the limit holds once the side runs.
      {"peer gone, stopped 10 s early in the silence", 0s, true, {{0, 500ms, 10500ms}}, 0, {}, {},
       {}, std::pair{14s, 15500ms}},
      {"peer gone, stopped across the limit", 0s, true, {{0, 4950ms, 6s}}, 0, {}, {}, {},
       std::pair{6s + 1ms, 6s + 2 * kInterval}},
      {"peer gone, stopped 1.5 s in every 1.8 s", 0s, true, {}, 1, 1500ms, 1800ms, 600s,
       std::pair{5s, 60s}},
      // Every pass late: the side still judges, as a machine that runs it only late must.
      {"peer gone, running 50 ms in every 1.55 s", 0s, true, {}, 1, 1500ms, 1550ms, 600s,
       std::pair{5s, 120s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    w.RunTo(w.sim.Now() + 300ms);
    const MonoTime t0 = w.sim.Now();
    // When A last heard B (a packet still in flight counted); the cases' times count from it.
    const MonoTime heard = w.HeardBy(0);
    if (c.peerGone) {
      w.Cut(0, t0);
      w.Cut(1, t0);
    } else if (c.bLostUntil > Duration::zero()) {
      w.Cut(1, t0, heard + c.bLostUntil - t0);
    }
    for (const auto& s : c.stops) w.sim.Stop(s.side, heard + s.from, heard + s.until);
    if (c.stopsFor > Duration::zero())
      for (Duration at = 1s; at < c.stopsFor; at += c.stopEvery)
        for (int side = 0; side < 2; ++side)
          if (c.repeatSides & (1 << side)) w.sim.Stop(side, heard + at, heard + at + c.stopFor);
    const Duration run = std::max<Duration>(kRun, c.stopsFor + 10s);
    w.Run([&] { return w.Ended(0) && (!c.peerGone || w.Ended(1)); }, heard + run - w.sim.Now());
    if (!c.aEnds) {
      for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(w.Ended(i)) << "side " << i << " ended "
                                 << FormatDuration(*w.endedAt[i] - heard) << " after it last heard";
        EXPECT_TRUE(w.aborts[i].empty()) << i;
      }
      continue;
    }
    ASSERT_TRUE(w.Ended(0));
    EXPECT_GE(*w.endedAt[0], heard + c.aEnds->first) << FormatDuration(*w.endedAt[0] - heard);
    EXPECT_LE(*w.endedAt[0], heard + c.aEnds->second) << FormatDuration(*w.endedAt[0] - heard);
    ASSERT_EQ(w.aborts[0].size(), 1u);
    EXPECT_NE(w.aborts[0][0].find("peer silent"), std::string::npos);
  }
}

// Anything the peer sends counts: a sender whose peer only acknowledges its data (the peer's
// HEARTBEATs and HEARTBEAT-ACKs are lost) is kept for far longer than the silence limit, and
// probes nothing while it hears the acknowledgements.
TEST(CoreLiveness, AcknowledgementsAloneKeepTheSenderAlive) {
  Watched w;
  w.sim.filter = [](int from, const Packet& p) {
    for (const auto& c : p.chunks)
      if (from == 1 && (std::holds_alternative<ChunkHeartbeat>(c) ||
                        std::holds_alternative<ChunkHeartbeatAck>(c)))
        return true;
    return false;
  };
  const MonoTime start = w.sim.Now();
  constexpr int kMessages = 40;  // one every 500 ms: 20 s
  int sent = 0;
  for (int i = 0; i < kMessages; ++i) {
    if (w.sim.TryWrite(w.A(), 1, Pattern(1000, static_cast<std::uint32_t>(i)))) ++sent;
    w.RunTo(start + (i + 1) * 500ms);
  }
  EXPECT_EQ(sent, kMessages);
  EXPECT_EQ(w.B().received[1].size(), static_cast<std::size_t>(kMessages));
  EXPECT_FALSE(w.Ended(0));
  EXPECT_EQ(w.A().core->State(), AssociationState::kEstablished);
  EXPECT_EQ(w.HeartbeatsBetween(0, start, w.sim.Now()), 0u);
  EXPECT_TRUE(w.aborts[0].empty());
}

}  // namespace
}  // namespace wd::sctp
