#include "sctp/core.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "sctp/serial.h"
#include "sctp/sim_testing.h"

namespace wd::sctp {
namespace {

using testing::ChannelParams;
using testing::Pattern;
using testing::Sim;

TEST(CoreHandshake, NegotiatesExtensions) {
  struct Case {
    bool a, b, interleaving, iFwd, fwd;
  };
  for (auto c : {Case{true, true, true, true, false}, Case{true, false, false, false, true},
                 Case{false, true, false, false, true}}) {
    Sim sim({}, c.a, c.b);
    sim.Handshake();
    for (auto* s : {&sim.A(), &sim.B()}) {
      EXPECT_EQ(s->core->State(), AssociationState::kEstablished);
      EXPECT_EQ(s->core->UseInterleaving(), c.interleaving);
      EXPECT_EQ(s->core->UseIForwardTSN(), c.iFwd);
      EXPECT_EQ(s->core->UseForwardTSN(), c.fwd);
    }
    ASSERT_TRUE(sim.A().core->HandshakeResult().has_value());
    EXPECT_FALSE(sim.A().core->HandshakeResult()->has_value());
  }
}

TEST(CoreHandshake, SurvivesLostInitAndCookieEcho) {
  Sim sim;
  int dropped = 0;
  sim.filter = [&](int, const Packet& p) {
    auto t = ChunkTypeOf(p.chunks[0]);
    if ((t == kChunkInit || t == kChunkCookieEcho) && dropped < 4) {
      ++dropped;
      return true;
    }
    return false;
  };
  MonoTime start = sim.Now();
  sim.Handshake();
  EXPECT_EQ(dropped, 4);
  EXPECT_EQ(sim.B().core->State(), AssociationState::kEstablished);
  // Two INITs lost: 1 s + 2 s back-off, then two COOKIE-ECHOs: 1 s + 2 s.
  EXPECT_GE(sim.Now() - start, std::chrono::seconds(6));
}

TEST(CoreHandshake, InitGivesUpAfterNineExpiries) {
  Sim sim;
  sim.filter = [](int from, const Packet&) { return from == 0; };
  sim.A().core->StartClient(sim.Now());
  int inits = 0;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkInit) ++inits;
  };
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->HandshakeResult().has_value(); },
                           std::chrono::seconds(1000)));
  ASSERT_TRUE(sim.A().core->HandshakeResult()->has_value());
  EXPECT_TRUE(Is(**sim.A().core->HandshakeResult(), ErrHandshakeInitAck));
  EXPECT_EQ(inits, 9);  // the first INIT and a resend at each of the first 8 expiries
}

// With a longest wait between two sendings of the handshake, INIT and COOKIE-ECHO go again at
// that pace once the back-off reaches it, and for as long as the caller waits: the handshake
// completes within that wait of the path letting them through, however long they were lost.
TEST(CoreHandshake, ALongestWaitResendsAtItsPaceUntilTheCallerGivesUp) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::uint8_t lost;
    Duration lostFor;
  };
  const Case cases[] = {
      {"INITs lost for 20 s", kChunkInit, 20s},
      {"COOKIE-ECHOs lost for 20 s", kChunkCookieEcho, 20s},
      {"INITs lost for 60 s, past nine sendings", kChunkInit, 60s},
  };
  constexpr auto kLongest = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim({}, true, true, 1150, 0, {},
            [&](int, CoreConfig& cfg) { cfg.maxHandshakeRetransmit = kLongest; });
    const MonoTime start = sim.Now();
    std::vector<MonoTime> sent;
    sim.spy = [&](int, const Packet& p) {
      if (ChunkTypeOf(p.chunks[0]) == c.lost) sent.push_back(sim.Now());
    };
    sim.filter = [&](int, const Packet& p) {
      return ChunkTypeOf(p.chunks[0]) == c.lost && sim.Now() < start + c.lostFor;
    };
    sim.A().core->StartClient(start);
    ASSERT_TRUE(sim.RunUntil(
        [&] {
          return sim.A().core->State() == AssociationState::kEstablished &&
                 sim.B().core->State() == AssociationState::kEstablished;
        },
        120s));
    EXPECT_LE(sim.Now(), start + c.lostFor + kLongest + 4 * ChannelParams{}.latency);
    ASSERT_GE(sent.size(), 2u);
    for (std::size_t i = 1; i < sent.size(); ++i)
      EXPECT_LE(sent[i] - sent[i - 1], kLongest) << i;
    ASSERT_TRUE(sim.A().core->HandshakeResult().has_value());
    EXPECT_FALSE(sim.A().core->HandshakeResult()->has_value());
  }
}

// A path that loses 40 % each way at random, 50 to 150 ms of delay: with a longest wait of a
// second, every one of 200 handshakes completes within the 30 s a peer link gives its opening
// (backed off as far as RTO.Max, one in five did not).
TEST(CoreHandshake, HeavyRandomLossCompletesWithinTheLinksOpening) {
  using namespace std::chrono_literals;
  int late = 0;
  Duration longest{};
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    ChannelParams ch;
    ch.loss = 0.4;
    ch.latency = 50ms;
    ch.jitter = 100ms;
    ch.seed = seed;
    Sim sim(ch, true, true, 1150, 0, {},
            [](int, CoreConfig& cfg) { cfg.maxHandshakeRetransmit = 1s; });
    const MonoTime start = sim.Now();
    sim.A().core->StartClient(start);
    const bool done = sim.RunUntil(
        [&] {
          return sim.A().core->State() == AssociationState::kEstablished &&
                 sim.B().core->State() == AssociationState::kEstablished;
        },
        30s);
    if (!done) ++late;
    longest = std::max(longest, sim.Now() - start);
  }
  EXPECT_EQ(late, 0) << "the longest took " << FormatDuration(longest);
}

struct LossCase {
  double loss, dup, reorder;
  std::uint32_t seed;
  bool interleave;
  bool batched = false;
};

class CoreTransfer : public ::testing::TestWithParam<LossCase> {};

// Messages of 16 KiB and 64 KiB on several streams in both directions arrive whole, each
// stream in order, and nothing stays queued or in flight afterwards.
TEST_P(CoreTransfer, EveryMessageArrivesWholeAndInOrder) {
  auto lc = GetParam();
  Sim sim(ChannelParams{lc.loss, lc.dup, lc.reorder, std::chrono::milliseconds(10),
                        std::chrono::milliseconds(15), lc.seed},
          lc.interleave, lc.interleave);
  sim.batched = lc.batched;
  sim.Handshake();
  std::vector<std::pair<std::uint16_t, Buffer>> aMsgs, bMsgs;
  for (std::uint32_t i = 0; i < 24; ++i) {
    std::uint16_t si = static_cast<std::uint16_t>(1 + i % 3);
    aMsgs.emplace_back(si, Pattern(i % 2 ? 65536 : 16384, i));
    bMsgs.emplace_back(static_cast<std::uint16_t>(10 + i % 2), Pattern(i % 3 ? 16384 : 65536, 100 + i));
  }
  std::size_t na = 0, nb = 0;
  ASSERT_TRUE(sim.RunUntil(
      [&] {
        while (na < aMsgs.size() && sim.TryWrite(sim.A(), aMsgs[na].first, aMsgs[na].second)) ++na;
        while (nb < bMsgs.size() && sim.TryWrite(sim.B(), bMsgs[nb].first, bMsgs[nb].second)) ++nb;
        std::size_t gotB = 0, gotA = 0;
        for (auto& [si, v] : sim.B().received) gotB += v.size();
        for (auto& [si, v] : sim.A().received) gotA += v.size();
        return gotB == aMsgs.size() && gotA == bMsgs.size();
      },
      std::chrono::seconds(600)))
      << "stalled";
  auto check = [](const std::vector<std::pair<std::uint16_t, Buffer>>& sent, Sim::Side& rx) {
    std::map<std::uint16_t, std::vector<Buffer>> want;
    for (auto& [si, b] : sent) want[si].push_back(b);
    ASSERT_EQ(rx.received.size(), want.size());
    for (auto& [si, msgs] : want) {
      ASSERT_EQ(rx.received[si].size(), msgs.size()) << "stream " << si;
      for (std::size_t i = 0; i < msgs.size(); ++i)
        EXPECT_TRUE(rx.received[si][i] == msgs[i]) << "stream " << si << " message " << i;
    }
  };
  check(aMsgs, sim.B());
  check(bMsgs, sim.A());
  // No leak: everything acknowledged, nothing queued, windows open again.
  ASSERT_TRUE(sim.RunUntil([&] {
    return sim.A().core->InflightCount() == 0 && sim.B().core->InflightCount() == 0;
  }));
  for (auto* s : {&sim.A(), &sim.B()}) {
    EXPECT_EQ(s->core->PendingCount(), 0u);
    EXPECT_EQ(s->core->MyReceiverWindowCredit(), kInitialRecvBufSize);
    EXPECT_EQ(s->core->State(), AssociationState::kEstablished);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channels, CoreTransfer,
    ::testing::Values(LossCase{0, 0, 0, 1, true}, LossCase{0, 0, 0, 1, false},
                      LossCase{0.01, 0.01, 0.05, 2, true}, LossCase{0.01, 0.01, 0.05, 3, false},
                      LossCase{0.05, 0.02, 0.1, 4, true}, LossCase{0.05, 0.02, 0.1, 5, false},
                      LossCase{0.05, 0.05, 0.2, 6, true},
                      LossCase{0.01, 0.01, 0.05, 7, true, true},
                      LossCase{0.05, 0.02, 0.1, 8, false, true}));

TEST(CoreStreams, ResetBothWays) {
  Sim sim;
  sim.Handshake();
  auto msg = Pattern(3000, 1);
  ASSERT_TRUE(sim.TryWrite(sim.A(), 7, msg));
  auto a7 = *sim.A().core->OpenStream(7, 53);
  // Close A's side right away: the reset follows the data.
  ASSERT_TRUE(sim.A().core->CloseStream(a7));
  EXPECT_EQ(sim.A().core->StreamStateOf(a7), StreamStateKind::kClosing);
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->OutstandingReconfigs() == 0; }));
  ASSERT_EQ(sim.B().received[7].size(), 1u);
  auto b7 = sim.B().accepted[7];
  auto& b = *sim.B().core;
  ASSERT_TRUE(b.StreamError(b7).has_value());
  EXPECT_TRUE(Is(*b.StreamError(b7), ErrEOF));
  EXPECT_TRUE(b.ResetByPeer(b7));
  EXPECT_FALSE(sim.A().core->ResetByPeer(a7));
  EXPECT_EQ(b.StreamCount(), 0u);
  EXPECT_EQ(b.StreamStateOf(b7), StreamStateKind::kOpen);
  // B sees EOF and closes its side: closed at once, and A performs the reset.
  ASSERT_TRUE(b.CloseStream(b7));
  EXPECT_EQ(b.StreamStateOf(b7), StreamStateKind::kClosed);
  ASSERT_TRUE(sim.RunUntil([&] { return b.OutstandingReconfigs() == 0; }));
  EXPECT_EQ(sim.A().core->StreamStateOf(a7), StreamStateKind::kClosed);
  EXPECT_TRUE(Is(*sim.A().core->StreamError(a7), ErrEOF));
  EXPECT_TRUE(sim.A().core->ResetByPeer(a7));
  EXPECT_EQ(sim.A().core->StreamCount(), 0u);
  // Closing outside Established is refused with the state's name; the stream is closing.
  auto a8 = *sim.A().core->OpenStream(8, 53);
  sim.A().core->Close();
  auto err = sim.A().core->CloseStream(a8);
  ASSERT_FALSE(err);
  EXPECT_EQ(sim.A().core->StreamStateOf(a8), StreamStateKind::kClosing);
  EXPECT_TRUE(Is(err.error(), ErrResetPacketInStateNotExist));
  EXPECT_EQ(err.error().Message(), "sending reset packet in non-established state: state=Closed");
}

TEST(CoreStreams, DeferredResetWaitsForDataAndRepeatIsNotPerformedTwice) {
  Sim sim;
  sim.Handshake();
  // Lose A's first data packets so the reset request overtakes them.
  int dataDrops = 0;
  sim.filter = [&](int from, const Packet& p) {
    if (from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkIData && dataDrops < 2) {
      ++dataDrops;
      return true;
    }
    return false;
  };
  std::vector<std::uint32_t> results;
  sim.spy = [&](int from, const Packet& p) {
    if (from != 1) return;
    if (auto* rc = std::get_if<ChunkReconfig>(&p.chunks[0]))
      if (auto* r = std::get_if<ParamReconfigResponse>(&rc->paramA)) results.push_back(r->result);
  };
  std::uint32_t firstTSN = sim.A().core->MyNextTSN();  // also the first request's number
  ASSERT_TRUE(sim.TryWrite(sim.A(), 3, Pattern(2000, 3)));
  ASSERT_TRUE(sim.A().core->CloseStream(*sim.A().core->OpenStream(3, 53)));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->OutstandingReconfigs() == 0; }));
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.front(), kReconfigResultInProgress);
  EXPECT_EQ(results.back(), kReconfigResultSuccessPerformed);
  ASSERT_EQ(sim.B().received[3].size(), 1u);
  EXPECT_EQ(sim.B().received[3][0], Pattern(2000, 3));

  // The same request again (a retransmission whose answer was lost): answered Performed, and
  // the stream that the peer opened anew meanwhile is not reset a second time.
  ASSERT_TRUE(sim.TryWrite(sim.A(), 3, Pattern(10, 4)));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.B().received[3].size() == 2; }));
  results.clear();
  Packet again{5000, 5000, sim.B().core->MyVerificationTag(), {}};
  again.chunks.push_back(
      ChunkReconfig{ParamOutgoingResetRequest{firstTSN, 0, firstTSN, {3}}, std::nullopt});
  sim.Inject(1, again);
  sim.RunUntil([&] { return !results.empty(); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], kReconfigResultSuccessPerformed);
  EXPECT_EQ(sim.B().core->StreamCount(), 1u);
  // A request number out of sequence is a bad sequence number.
  results.clear();
  again.chunks[0] = ChunkReconfig{ParamOutgoingResetRequest{firstTSN + 5, 0, firstTSN, {3}}, std::nullopt};
  sim.Inject(1, again);
  sim.RunUntil([&] { return !results.empty(); });
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], kReconfigResultErrorBadSequenceNumber);
  EXPECT_EQ(sim.B().core->StreamCount(), 1u);
}

TEST(CoreShutdown, PeerShutdownDrainsThenCompletes) {
  Sim sim;
  sim.Handshake();
  ASSERT_TRUE(sim.TryWrite(sim.B(), 1, Pattern(5000, 9)));
  // A peer of another make starts a graceful shutdown towards B while B's data is in flight.
  std::vector<std::uint8_t> seen;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 1) seen.push_back(ChunkTypeOf(p.chunks[0]));
  };
  sim.Pump();  // B's data leaves
  Packet sd{5000, 5000, sim.B().core->MyVerificationTag(), {ChunkShutdown{sim.B().core->PeerCumulativeTSN()}}};
  sim.Inject(1, sd);
  EXPECT_EQ(sim.B().core->State(), AssociationState::kShutdownReceived);
  ASSERT_TRUE(sim.RunUntil([&] { return sim.B().core->State() == AssociationState::kShutdownAckSent; }));
  EXPECT_NE(std::find(seen.begin(), seen.end(), kChunkShutdownAck), seen.end());
  EXPECT_EQ(sim.A().received[1].size(), 1u);
  // A (standing in for the peer) answers with SHUTDOWN-COMPLETE: B closes.
  Packet sc{5000, 5000, sim.B().core->MyVerificationTag(), {ChunkShutdownComplete{}}};
  sim.Inject(1, sc);
  EXPECT_EQ(sim.B().core->State(), AssociationState::kClosed);
  EXPECT_TRUE(sim.B().closed);
}

TEST(CoreShutdown, ShutdownAckAnsweredWithCompleteAndClose) {
  Sim sim;
  sim.Handshake();
  Packet sd{5000, 5000, sim.B().core->MyVerificationTag(), {ChunkShutdown{sim.B().core->PeerCumulativeTSN()}}};
  sim.Inject(1, sd);
  EXPECT_EQ(sim.B().core->State(), AssociationState::kShutdownAckSent);
  std::vector<std::uint8_t> seen;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 1) seen.push_back(ChunkTypeOf(p.chunks[0]));
  };
  sim.Inject(1, Packet{5000, 5000, sim.B().core->MyVerificationTag(), {ChunkShutdownAck{}}});
  sim.Pump();
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{kChunkShutdownComplete}));
  EXPECT_TRUE(sim.B().closed);
}

TEST(CoreAbort, UserAbortReachesPeer) {
  Sim sim;
  sim.Handshake();
  ASSERT_TRUE(sim.TryWrite(sim.A(), 1, Pattern(20000, 1)));
  std::vector<std::uint8_t> seen;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 0) seen.push_back(ChunkTypeOf(p.chunks[0]));
  };
  std::string reason = "close";
  sim.A().core->RequestAbort(
      ErrorCause::Make(kCauseUserInitiatedAbort, ByteView(reinterpret_cast<const std::uint8_t*>(reason.data()), 5)));
  sim.RunUntil([&] { return sim.B().endedWith.has_value(); }, std::chrono::seconds(1));
  // The ABORT went alone; the waiting data never left.
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{kChunkAbort}));
  EXPECT_TRUE(sim.A().closed);
  ASSERT_TRUE(sim.B().endedWith.has_value());
  EXPECT_TRUE(Is(*sim.B().endedWith, ErrChunk));
  EXPECT_TRUE(Is(*sim.B().endedWith, ErrUserInitiatedAbort));
  EXPECT_NE(sim.B().endedWith->Message().find("(User Initiated Abort: close)"), std::string::npos);
  EXPECT_EQ(sim.B().core->State(), AssociationState::kClosed);
}

TEST(CoreAbort, WrongDataKindIsAProtocolViolation) {
  Sim sim;  // interleaving negotiated: plain DATA is refused
  sim.Handshake();
  ChunkPayloadData d;
  d.tsn = sim.B().core->MyNextTSN();
  d.beginningFragment = d.endingFragment = true;
  sim.Inject(0, Packet{5000, 5000, sim.A().core->MyVerificationTag(), {d}});
  sim.RunUntil([&] { return sim.B().endedWith.has_value(); }, std::chrono::seconds(1));
  ASSERT_TRUE(sim.B().endedWith.has_value());
  EXPECT_NE(sim.B().endedWith->Message().find("received DATA with interleaving negotiated"),
            std::string::npos);
}

TEST(CoreReceive, DelayedAndImmediateSacks) {
  Sim sim;
  sim.Handshake();
  std::vector<MonoTime> sackTimes;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 1 && std::holds_alternative<ChunkSelectiveAck>(p.chunks[0]))
      sackTimes.push_back(sim.Now());
  };
  MonoTime t0 = sim.Now();
  ASSERT_TRUE(sim.TryWrite(sim.A(), 1, Pattern(100, 1)));
  ASSERT_TRUE(sim.RunUntil([&] { return !sackTimes.empty(); }));
  // One in-sequence packet: the SACK waits for the 200 ms delayed-ack timer.
  EXPECT_GE(sackTimes[0] - t0, std::chrono::milliseconds(200));
}

// B's answers to DATA injected by hand (A sends nothing; B's packets go nowhere).
struct InjectedData {
  Sim sim;
  std::vector<std::pair<MonoTime, ChunkSelectiveAck>> sacks;
  std::uint32_t firstTSN = 0;
  InjectedData() {
    sim.Handshake();
    firstTSN = sim.A().core->MyNextTSN();
    sim.spy = [this](int from, const Packet& p) {
      if (from != 1) return;
      for (auto& c : p.chunks)
        if (auto* s = std::get_if<ChunkSelectiveAck>(&c)) sacks.emplace_back(sim.Now(), *s);
    };
    sim.filter = [](int, const Packet&) { return true; };
  }
  // Hands B one packet holding DATA with the given TSNs (single-fragment messages, in order
  // on stream 1), without letting B write.
  void Data(std::vector<std::uint32_t> tsns) {
    Packet p{5000, 5000, sim.B().core->MyVerificationTag(), {}};
    for (auto t : tsns) {
      ChunkPayloadData d;
      d.iData = sim.B().core->UseInterleaving();
      d.tsn = t;
      d.streamIdentifier = 1;
      d.messageIdentifier = t - firstTSN;
      d.streamSequenceNumber = static_cast<std::uint16_t>(t - firstTSN);
      d.beginningFragment = d.endingFragment = true;
      d.payloadType = 53;
      d.userData = ByteView(payload);
      p.chunks.push_back(d);
    }
    sim.Inject(1, p);
  }
  Buffer payload = Pattern(100, 3);
};

TEST(CoreReceive, PacketOfDuplicatesIsAcknowledgedAtOnceWithTheirTSNs) {
  InjectedData t;
  t.Data({t.firstTSN, t.firstTSN + 1});
  ASSERT_TRUE(t.sim.RunUntil([&] { return !t.sacks.empty(); }));
  ASSERT_EQ(t.sacks.back().second.cumulativeTSNAck, t.firstTSN + 1);
  // The peer did not hear that SACK and retransmits: the answer goes out with no delay.
  t.sacks.clear();
  MonoTime at = t.sim.Now();
  t.Data({t.firstTSN, t.firstTSN + 1});
  t.sim.Pump();
  ASSERT_EQ(t.sacks.size(), 1u);
  EXPECT_EQ(t.sacks[0].first, at);
  EXPECT_EQ(t.sacks[0].second.cumulativeTSNAck, t.firstTSN + 1);
  EXPECT_EQ(t.sacks[0].second.duplicateTSN,
            (std::vector<std::uint32_t>{t.firstTSN, t.firstTSN + 1}));
  // Reported once: the next SACK carries no duplicates.
  t.Data({t.firstTSN + 2});
  t.Data({t.firstTSN + 3});
  t.sim.Pump();
  ASSERT_EQ(t.sacks.size(), 2u);
  EXPECT_TRUE(t.sacks[1].second.duplicateTSN.empty());
}

TEST(CoreReceive, EverySecondDataPacketIsAcknowledgedHoweverLateTheWriterRuns) {
  InjectedData t;
  // Ten in-order packets arrive before B's writer gets to run once.
  for (std::uint32_t i = 0; i < 10; ++i) t.Data({t.firstTSN + i});
  t.sim.Pump();
  ASSERT_EQ(t.sacks.size(), 5u);
  for (std::size_t i = 0; i < t.sacks.size(); ++i)
    EXPECT_EQ(t.sacks[i].second.cumulativeTSNAck, t.firstTSN + 2 * i + 1);
  // An odd packet left over waits for the delayed-ack timer.
  MonoTime at = t.sim.Now();
  t.Data({t.firstTSN + 10});
  ASSERT_TRUE(t.sim.RunUntil([&] { return t.sacks.size() == 6; }));
  EXPECT_GE(t.sacks.back().first - at, std::chrono::milliseconds(200));
}

// Packets handed over as one batch: a SACK the batch makes due goes out at most every second
// packet and, for what is left, once after the last; in-order data still waits for the
// delayed acknowledgement as it would unbatched.
TEST(CoreReceive, ABatchIsAcknowledgedEverySecondPacketAndAtItsEnd) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> offsets;  // one single-chunk packet per offset from firstTSN
    bool batched;
    std::size_t sacksAtOnce;
    std::uint32_t lastCumOffset;  // the last SACK's cumulative TSN, as firstTSN + this - 1
    std::uint16_t lastGapEnd;     // its one gap block's end (0: no gap block)
  };
  const Case cases[] = {
      {"gap, unbatched: every packet answered", {2, 3, 4}, false, 3, 0, 5},
      {"gap, batched: second packet and end", {2, 3, 4}, true, 2, 0, 5},
      {"gap, batched, even count", {2, 3, 4, 5}, true, 2, 0, 6},
      {"in order, batched: odd one left waits", {0, 1, 2}, true, 1, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InjectedData t;
    if (c.batched) t.sim.B().core->BeginBatch();
    for (auto o : c.offsets) t.Data({t.firstTSN + o});
    if (c.batched) t.sim.B().core->EndBatch();
    t.sim.Pump();
    ASSERT_EQ(t.sacks.size(), c.sacksAtOnce);
    const ChunkSelectiveAck& last = t.sacks.back().second;
    EXPECT_EQ(last.cumulativeTSNAck, t.firstTSN + c.lastCumOffset - 1);
    if (c.lastGapEnd == 0) {
      EXPECT_TRUE(last.gapAckBlocks.empty());
    } else {
      ASSERT_EQ(last.gapAckBlocks.size(), 1u);
      EXPECT_EQ(last.gapAckBlocks[0].end, c.lastGapEnd);
    }
  }
}

TEST(CoreReceive, ZeroWindowRecoversWhenTheReaderCatchesUp) {
  Sim sim;
  sim.Handshake();
  sim.B().autoRead = false;
  // 20 x 64 KiB exceed B's 1 MiB receive buffer: the window closes until B reads.
  std::size_t written = 0;
  sim.RunUntil(
      [&] {
        while (written < 20 && sim.TryWrite(sim.A(), 2, Pattern(65536, 1))) ++written;
        return sim.B().core->MyReceiverWindowCredit() == 0;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(sim.B().core->MyReceiverWindowCredit(), 0u);
  sim.B().autoRead = true;
  ASSERT_TRUE(sim.RunUntil([&] {
    while (written < 20 && sim.TryWrite(sim.A(), 2, Pattern(65536, 1))) ++written;
    return sim.B().received[2].size() == 20;
  }));
  for (auto& m : sim.B().received[2]) EXPECT_EQ(m, Pattern(65536, 1));
}

TEST(CoreReceive, RemovedStreamsKeepTheirUnreadBytesInTheWindow) {
  Sim sim;
  sim.Handshake();
  sim.B().autoRead = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sim.RunUntil([&] { return !sim.A().writePending; }));
    ASSERT_TRUE(sim.TryWrite(sim.A(), 2, Pattern(60000, i)));
  }
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->InflightCount() == 0 && sim.A().core->PendingCount() == 0; }));
  // The window is charged what holding the data costs, and shown to the peer in user bytes.
  std::uint32_t credit = sim.B().core->MyReceiverWindowCredit();
  EXPECT_LT(credit, kInitialRecvBufSize - 180000 * 9 / 10);
  EXPECT_GT(credit, kInitialRecvBufSize - 180000 * 11 / 10);
  auto st = *sim.B().core->TakeAccepted();
  ASSERT_TRUE(sim.A().core->CloseStream(*sim.A().core->OpenStream(2, 53)));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.B().core->StreamCount() == 0; }));
  EXPECT_EQ(sim.B().core->MyReceiverWindowCredit(), credit);
  // The removed stream's reader still gets its messages, then the end of the stream.
  Buffer buf(65536);
  for (int i = 0; i < 3; ++i) {
    auto r = sim.B().core->ReadMessage(st, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, 60000u);
  }
  EXPECT_TRUE(Is(*sim.B().core->StreamError(st), ErrEOF));
  EXPECT_EQ(sim.B().core->MyReceiverWindowCredit(), kInitialRecvBufSize);
}

// A reader that stops reading and closes its stream mid-transfer, while the peer goes on
// sending on it (as it does until it learns of the reset, or for good if it ignores it): the
// bytes it held and those still arriving used to keep the shared window shut, and every other
// stream stalled for as long as the peer sent.
TEST(CoreReceive, AStreamClosedByItsReaderLeavesTheWindowToTheOthers) {
  struct Case {
    const char* name;
    bool interleaving;
    double loss;
  } cases[] = {
      {"I-DATA", true, 0},
      {"DATA", false, 0},
      {"I-DATA, 2% loss", true, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim({.loss = c.loss, .seed = 5}, c.interleaving, c.interleaving);
    sim.Handshake();
    sim.B().autoRead = false;
    const Buffer piece = Pattern(65536, 2);
    std::size_t written = 0;
    ASSERT_TRUE(sim.RunUntil(
        [&] {
          while (sim.TryWrite(sim.A(), 2, piece)) ++written;
          return sim.B().core->MyReceiverWindowCredit() == 0;
        },
        std::chrono::seconds(60)));
    auto b2 = sim.B().core->TakeAccepted();
    ASSERT_TRUE(b2);
    ASSERT_TRUE(sim.B().core->CloseStream(*b2));
    EXPECT_EQ(sim.B().core->MyReceiverWindowCredit(), kInitialRecvBufSize);
    sim.B().autoRead = true;  // every other stream is read

    // A sends four times B's buffer more on stream 2, and one message on stream 4 midway.
    const std::size_t more = written + 64;
    bool sent4 = false;
    ASSERT_TRUE(sim.RunUntil(
        [&] {
          for (;;) {
            if (!sent4 && written >= more - 32) {
              if (!sim.TryWrite(sim.A(), 4, Pattern(1000, 4))) break;
              sent4 = true;
            } else if (written >= more || !sim.TryWrite(sim.A(), 2, piece)) {
              break;
            } else {
              ++written;
            }
          }
          return written == more && sim.A().core->InflightCount() == 0 &&
                 sim.A().core->PendingCount() == 0 && sim.B().received[4].size() == 1;
        },
        std::chrono::seconds(120)));
    EXPECT_EQ(sim.B().received[4][0], Pattern(1000, 4));
    EXPECT_FALSE(sim.B().received.contains(2)) << "a closed stream delivered data";
    EXPECT_EQ(sim.B().core->HeldBytes(), 0u);
    EXPECT_EQ(sim.B().core->MyReceiverWindowCredit(), kInitialRecvBufSize);
  }
}

TEST(CorePartialReliability, TimedLifetimeExpiresFromFirstTransmission) {
  Sim sim;
  sim.Handshake();
  auto st = *sim.A().core->OpenStream(4, 53);
  sim.A().core->SetReliabilityParams(st, false, kReliabilityTypeTimed, 500);
  // Every DATA from A is lost: after the lifetime the message is abandoned and skipped.
  sim.filter = [](int from, const Packet& p) {
    return from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkIData;
  };
  bool fwdSeen = false;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkIForwardTSN) fwdSeen = true;
  };
  ASSERT_TRUE(sim.TryWrite(sim.A(), 4, Pattern(3000, 1)));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->InflightCount() == 0; },
                           std::chrono::seconds(30)));
  EXPECT_TRUE(fwdSeen);
  EXPECT_EQ(sim.B().core->PeerCumulativeTSN(), sim.A().core->MyNextTSN() - 1);
  // The stream goes on: the next message arrives, although the skipped message was the
  // stream's first and the receiver had no stream for it when the skip arrived.
  sim.filter = nullptr;
  sim.A().core->SetReliabilityParams(st, false, kReliabilityTypeReliable, 0);
  ASSERT_TRUE(sim.RunUntil([&] { return !sim.A().writePending; }));
  ASSERT_TRUE(sim.TryWrite(sim.A(), 4, Pattern(100, 2)));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.B().received[4].size() == 1; }));
  EXPECT_EQ(sim.B().received[4][0], Pattern(100, 2));
}

TEST(CorePartialReliability, RexmitZeroSendsOnce) {
  Sim sim({}, false, false);  // DATA + FORWARD-TSN
  sim.Handshake();
  auto st = *sim.A().core->OpenStream(4, 53);
  sim.A().core->SetReliabilityParams(st, true, kReliabilityTypeRexmit, 0);
  int dataSent = 0;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkPayloadData) ++dataSent;
  };
  sim.filter = [](int from, const Packet& p) {
    return from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkPayloadData;
  };
  ASSERT_TRUE(sim.TryWrite(sim.A(), 4, Pattern(100, 1)));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->InflightCount() == 0; },
                           std::chrono::seconds(30)));
  EXPECT_EQ(dataSent, 1);
  // DCEP messages are never abandoned.
  dataSent = 0;
  ASSERT_TRUE(sim.RunUntil([&] { return !sim.A().writePending; }));
  ASSERT_TRUE(sim.TryWrite(sim.A(), 4, Pattern(100, 2), kPayloadTypeWebRTCDCEP));
  sim.RunUntil([&] { return dataSent >= 3; }, std::chrono::seconds(30));
  EXPECT_GE(dataSent, 3);
}

TEST(CoreReceive, OversizedPartialMessageFailsTheAssociation) {
  Sim sim;
  sim.Handshake();
  // A peer streams fragments of one ordered message without ever ending it.
  std::uint8_t chunk[1000] = {};
  std::uint32_t tsn = sim.A().core->MyNextTSN();  // B takes them as A's
  for (std::uint32_t fsn = 0; fsn < 70 && !sim.B().endedWith; ++fsn) {
    ChunkPayloadData d;
    d.iData = true;
    d.tsn = tsn++;
    d.streamIdentifier = 1;
    d.messageIdentifier = 0;
    d.fragmentSequenceNumber = fsn;
    d.beginningFragment = fsn == 0;
    d.payloadType = 53;
    d.userData = ByteView(chunk);
    sim.Inject(1, Packet{5000, 5000, sim.B().core->MyVerificationTag(), {d}});
    sim.Pump();
  }
  sim.RunUntil([&] { return sim.A().endedWith.has_value(); }, std::chrono::seconds(1));
  ASSERT_TRUE(sim.A().endedWith.has_value());
  EXPECT_NE(sim.A().endedWith->Message().find("inbound message larger than maximum message size"),
            std::string::npos);
}

// Hundreds of streams closed while a reset request is outstanding (the first one lost) are
// reset in requests that each fit a packet and name no more streams than a peer takes in one
// request: a packet over the MTU cannot be sent at all, and a peer denies a request naming
// more streams than it takes, leaving them open on its side.
TEST(CoreStreams, ResetsOfManyStreamsGoInRequestsThatFitAPacketAndAPeerTakes) {
  struct Case {
    std::uint32_t mtu;
    std::size_t mostPerRequest;
  };
  constexpr std::uint16_t kStreams = 700;
  // At 1150 a packet would hold 558 streams; at 400 it holds 184, fewer than a peer takes.
  for (const Case& c : {Case{1150, 200}, Case{400, 184}}) {
    SCOPED_TRACE(c.mtu);
    testing::Sim sim({}, true, true, c.mtu);
    sim.Handshake();
    bool dropped = false;
    std::vector<std::size_t> requests;
    sim.filter = [&](int from, const Packet& p) {
      if (from != 0 || ChunkTypeOf(p.chunks[0]) != kChunkReconfig) return false;
      const auto& rc = std::get<ChunkReconfig>(p.chunks[0]);
      if (auto* req = std::get_if<ParamOutgoingResetRequest>(&rc.paramA))
        requests.push_back(req->streamIdentifiers.size());
      if (dropped) return false;
      dropped = true;
      return true;
    };
    std::size_t largest = 0;
    sim.rawSpy = [&](int from, const Buffer& bytes) {
      if (from == 0) largest = std::max(largest, bytes.size());
    };
    for (std::uint16_t si = 1; si <= kStreams; si++) {
      ASSERT_TRUE(sim.RunUntil([&] { return !sim.A().writePending; }));
      ASSERT_TRUE(sim.TryWrite(sim.A(), si, testing::Pattern(10, si)));
    }
    ASSERT_TRUE(sim.RunUntil([&] { return sim.B().accepted.size() == kStreams; }));
    auto closeStream = [&](std::uint16_t si) {
      return sim.A().core->CloseStream(*sim.A().core->OpenStream(si, 53));
    };
    ASSERT_TRUE(closeStream(1));
    sim.Pump();  // the first request leaves (and is lost)
    for (std::uint16_t si = 2; si <= kStreams; si++) ASSERT_TRUE(closeStream(si));
    ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->OutstandingReconfigs() == 0; }));
    EXPECT_TRUE(dropped);
    EXPECT_LE(largest, c.mtu);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(*std::ranges::max_element(requests), c.mostPerRequest);
    for (std::uint16_t si = 1; si <= kStreams; si++) {
      auto e = sim.B().core->StreamError(sim.B().accepted[si]);
      ASSERT_TRUE(e.has_value()) << si;
      EXPECT_TRUE(Is(*e, ErrEOF)) << si;
    }
    EXPECT_EQ(sim.B().core->StreamCount(), 0u);
  }
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

// A fixture in which the test plays B's acknowledgements by hand.
struct HandAcked {
  testing::Sim sim;
  std::vector<std::uint32_t> sentTSNs;
  HandAcked() {
    sim.Handshake();
    sim.filter = [this](int from, const Packet& p) {
      if (from == 0)
        for (auto& c : p.chunks)
          if (auto* d = std::get_if<ChunkPayloadData>(&c)) sentTSNs.push_back(d->tsn);
      return true;  // nothing crosses: the test injects B's answers
    };
  }
  AssociationCore& A() { return *sim.A().core; }
  void Sack(std::uint32_t cum, std::vector<GapAckBlock> gaps = {}, std::uint32_t arwnd = 1 << 20) {
    sim.Inject(0, Packet{5000, 5000, sim.A().core->MyVerificationTag(), {ChunkSelectiveAck{cum, arwnd, std::move(gaps), {}}}});
    sim.Pump();
  }
};

TEST(CoreSack, SlowStartGrowsOnlyWithDataPending) {
  for (bool pending : {true, false}) {
    HandAcked h;
    std::size_t size = pending ? 10000 : 3000;
    ASSERT_TRUE(h.sim.TryWrite(h.sim.A(), 1, testing::Pattern(size, 1)));
    h.sim.Pump();
    EXPECT_EQ(h.A().Cwnd(), 4380u);
    ASSERT_EQ(h.sentTSNs.size(), 3u);  // 3 x 1116 fit in 4380
    EXPECT_EQ(h.A().PendingCount() > 0, pending);
    h.Sack(h.sentTSNs[2]);
    std::uint32_t acked = pending ? 3 * 1116 : 3000;
    EXPECT_EQ(h.A().Cwnd(), pending ? 4380u + acked : 4380u);
  }
}

TEST(CoreSack, StaleAndInvalidSacksChangeNothing) {
  HandAcked h;
  ASSERT_TRUE(h.sim.TryWrite(h.sim.A(), 1, testing::Pattern(3000, 1)));
  h.sim.Pump();
  std::uint32_t first = h.sentTSNs[0];
  h.Sack(first);
  std::uint32_t rwnd = h.A().Rwnd();
  std::size_t inflight = h.A().InflightCount();
  h.Sack(first - 1, {}, 1500);  // older than the ack point: its window is ignored too
  EXPECT_EQ(h.A().Rwnd(), rwnd);
  h.Sack(first, {{0, 1}});       // gap block starting at 0
  h.Sack(first, {{2, 1}});       // end before start
  h.Sack(first, {{1, 40}});      // beyond the last TSN in flight
  h.Sack(first + 10);            // cumulative ack beyond everything sent
  EXPECT_EQ(h.A().InflightCount(), inflight);
  // A gap block: chunks acknowledged, payload released, window credited.
  h.Sack(first, {{2, 2}});
  EXPECT_EQ(h.A().InflightCount(), inflight);
  EXPECT_LT(h.A().Rwnd(), 1u << 20);
}

TEST(CoreSack, ThirdMissTriggersOneFastRetransmission) {
  HandAcked h;
  ASSERT_TRUE(h.sim.TryWrite(h.sim.A(), 1, testing::Pattern(3000, 1)));
  h.sim.Pump();
  ASSERT_EQ(h.sentTSNs.size(), 3u);
  std::uint32_t t0 = h.sentTSNs[0];
  h.sentTSNs.clear();
  // t0 is reported missing three times (gap blocks above it).
  h.Sack(t0 - 1, {{2, 2}});
  h.Sack(t0 - 1, {{2, 3}});
  EXPECT_TRUE(h.sentTSNs.empty());
  h.Sack(t0 - 1, {{2, 3}});
  ASSERT_EQ(h.sentTSNs.size(), 1u);
  EXPECT_EQ(h.sentTSNs[0], t0);
  EXPECT_EQ(h.A().Cwnd(), 4 * 1150u);  // max(cwnd/2, 4 MTU)
  // A fourth report does not send it again.
  h.Sack(t0 - 1, {{2, 3}});
  EXPECT_EQ(h.sentTSNs.size(), 1u);
  // Acknowledging everything stops the timers.
  h.Sack(t0 + 2);
  EXPECT_EQ(h.A().InflightCount(), 0u);
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

// B is established with A; a peer that lost its state (played by the test) restarts it.
struct Restart {
  testing::Sim sim;
  std::optional<ChunkInitAck> initAck;
  Buffer cookie;
  std::vector<Packet> fromB;
  Restart() {
    sim.Handshake();
    sim.spy = [this](int from, const Packet& p) {
      if (from != 1) return;
      fromB.push_back(p);
      if (auto* a = std::get_if<ChunkInitAck>(&p.chunks[0])) {
        auto* c = std::get_if<ParamStateCookie>(&a->params[0]);
        cookie.assign(c->cookie.begin(), c->cookie.end());
        initAck = *a;
        initAck->params.clear();
      }
    };
    sim.filter = [](int, const Packet&) { return true; };
  }
  AssociationCore& B() { return *sim.B().core; }
  ChunkInit NewInit() {
    ChunkInit i;
    i.initiateTag = 0xABCD;
    i.advertisedReceiverWindowCredit = 1 << 20;
    i.numInboundStreams = i.numOutboundStreams = 100;
    i.initialTSN = 5555;
    i.params.push_back(ParamSupportedExtensions{{kChunkReconfig, kChunkForwardTSN, kChunkIData, kChunkIForwardTSN}});
    return i;
  }
  void SendInit() {
    sim.Inject(1, Packet{5000, 5000, 0, {NewInit()}});
    sim.Pump();
  }
  void Echo(Buffer c, std::uint32_t tag) {
    fromB.clear();
    sim.Inject(1, Packet{5000, 5000, tag, {ChunkCookieEcho{ByteView(c)}}});
    sim.Pump();
  }
};

TEST(CoreRestart, ValidCookieRestartsInPlace) {
  Restart r;
  auto open = *r.B().OpenStream(3, 53);
  auto closing = *r.B().OpenStream(4, 53);
  ASSERT_TRUE(r.B().CloseStream(closing));
  std::uint8_t one = 1;
  ASSERT_TRUE(r.B().SubmitMessage(r.B().PrepareMessage(open, ByteView(&one, 1), 53)));
  std::uint32_t oldTag = r.B().MyVerificationTag(), nextTSN = r.B().MyNextTSN();
  r.SendInit();
  ASSERT_TRUE(r.initAck.has_value());
  EXPECT_NE(r.initAck->initiateTag, 0u);
  EXPECT_NE(r.initAck->initiateTag, oldTag);
  EXPECT_EQ(r.initAck->initialTSN, nextTSN);
  EXPECT_EQ(r.B().RestartGeneration(), 0u);  // nothing changes before the cookie returns
  // A changed byte, or the old tag, makes the echo vanish.
  Buffer bad = r.cookie;
  bad[30] ^= 1;
  r.Echo(bad, r.initAck->initiateTag);
  EXPECT_TRUE(r.fromB.empty());
  r.Echo(r.cookie, oldTag);
  EXPECT_TRUE(r.fromB.empty());
  r.Echo(r.cookie, r.initAck->initiateTag);
  ASSERT_EQ(r.fromB.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChunkCookieAck>(r.fromB[0].chunks[0]));
  EXPECT_EQ(r.fromB[0].verificationTag, 0xABCDu);
  EXPECT_EQ(r.B().RestartGeneration(), 1u);
  EXPECT_EQ(r.B().State(), AssociationState::kEstablished);
  EXPECT_EQ(r.B().MyVerificationTag(), r.initAck->initiateTag);
  EXPECT_EQ(r.B().StreamStateOf(closing), StreamStateKind::kClosed);
  EXPECT_TRUE(Is(*r.B().StreamError(closing), ErrEOF));
  EXPECT_EQ(r.B().StreamCount(), 1u);
  // DATA still carrying the old tag is dropped; with the new tag it is taken.
  ChunkPayloadData d;
  d.iData = true;
  d.tsn = 5555;
  d.streamIdentifier = 3;
  d.beginningFragment = d.endingFragment = true;
  std::uint8_t byte = 1;
  d.userData = ByteView(&byte, 1);
  r.sim.Inject(1, Packet{5000, 5000, oldTag, {d}});
  EXPECT_EQ(r.B().PeerCumulativeTSN(), 5554u);
  r.sim.Inject(1, Packet{5000, 5000, r.initAck->initiateTag, {d}});
  EXPECT_EQ(r.B().PeerCumulativeTSN(), 5555u);
  // The repeated echo is answered with a COOKIE-ACK only.
  r.Echo(r.cookie, r.initAck->initiateTag);
  ASSERT_EQ(r.fromB.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ChunkCookieAck>(r.fromB[0].chunks[0]));
  EXPECT_EQ(r.B().RestartGeneration(), 1u);
  // The open stream's numbering starts again: its next message is message 0.
  r.fromB.clear();
  ASSERT_TRUE(r.B().SubmitMessage(r.B().PrepareMessage(open, ByteView(&one, 1), 53)));
  r.sim.Pump();
  ASSERT_FALSE(r.fromB.empty());
  auto* sent = std::get_if<ChunkPayloadData>(&r.fromB[0].chunks[0]);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->streamIdentifier, 3u);
  EXPECT_EQ(sent->messageIdentifier, 0u);
}

TEST(CoreRestart, StaleCookieGetsStaleCookieError) {
  Restart r;
  r.SendInit();
  ASSERT_TRUE(r.initAck.has_value());
  r.sim.RunUntil([] { return false; }, std::chrono::seconds(61));
  r.Echo(r.cookie, r.initAck->initiateTag);
  ASSERT_EQ(r.fromB.size(), 1u);
  auto* e = std::get_if<ChunkError>(&r.fromB[0].chunks[0]);
  ASSERT_EQ(ChunkTypeOf(r.fromB[0].chunks[0]), kChunkError) << ChunkTypeName(ChunkTypeOf(r.fromB[0].chunks[0]));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->errorCauses.size(), 1u);
  EXPECT_EQ(e->errorCauses[0].code, kCauseStaleCookieError);
  const auto* b = e->errorCauses[0].raw.data();
  std::uint32_t staleness = (std::uint32_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  EXPECT_NEAR(staleness, 1000000.0, 5000.0);
  EXPECT_EQ(r.B().RestartGeneration(), 0u);
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

TEST(CoreDispatch, MalformedPacketsAreDroppedSilently) {
  testing::Sim sim;
  sim.Handshake();
  std::vector<Packet> fromB;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 1) fromB.push_back(p);
  };
  ChunkInit init;
  init.initiateTag = 5;
  init.advertisedReceiverWindowCredit = 1 << 20;
  init.numInboundStreams = init.numOutboundStreams = 1;
  ChunkPayloadData d;
  d.iData = true;
  d.tsn = 9999;
  d.beginningFragment = d.endingFragment = true;
  std::vector<Packet> bad = {
      Packet{0, 5000, sim.B().core->MyVerificationTag(), {ChunkCookieAck{}}},
      Packet{5000, 0, sim.B().core->MyVerificationTag(), {ChunkCookieAck{}}},
      Packet{5000, 5000, 0, {init, d}},
      Packet{5000, 5000, 7, {init}},
  };
  for (auto& p : bad) sim.Inject(1, p);
  sim.Pump();
  EXPECT_TRUE(fromB.empty());
  EXPECT_EQ(sim.B().core->State(), AssociationState::kEstablished);
  EXPECT_EQ(sim.B().core->PeerCumulativeTSN(), sim.A().core->MyNextTSN() - 1);
}

TEST(CoreDispatch, HeartbeatEchoAndRttSample) {
  testing::Sim sim;
  sim.Handshake();
  std::vector<Packet> fromB;
  sim.spy = [&](int from, const Packet& p) {
    if (from == 1) fromB.push_back(p);
  };
  std::uint8_t info[5] = {1, 2, 3, 4, 5};
  sim.Inject(1, Packet{5000, 5000, sim.B().core->MyVerificationTag(), {ChunkHeartbeat{{ParamHeartbeatInfo{ByteView(info)}}}}});
  sim.Pump();
  ASSERT_EQ(fromB.size(), 1u);
  auto* ack = std::get_if<ChunkHeartbeatAck>(&fromB[0].chunks[0]);
  ASSERT_NE(ack, nullptr);
  auto echoed = std::get<ParamHeartbeatInfo>(ack->params[0]).heartbeatInformation;
  EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), info, info + 5));

  // A HEARTBEAT-ACK with our own send time gives an RTT sample; malformed ones give none.
  auto stamp = [&](Duration ago, std::size_t len) {
    Buffer b(len, 0);
    std::uint64_t ns = static_cast<std::uint64_t>((sim.Now() - ago).time_since_epoch().count());
    for (int i = 7; i >= 0 && len >= 8; --i, ns >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ns);
    return b;
  };
  for (auto b : {stamp(std::chrono::milliseconds(40), 7), stamp(std::chrono::milliseconds(40), 9),
                 stamp(-std::chrono::milliseconds(40), 8)}) {
    double before = sim.A().core->SRTT();
    sim.Inject(0, Packet{5000, 5000, sim.A().core->MyVerificationTag(), {ChunkHeartbeatAck{{ParamHeartbeatInfo{ByteView(b)}}}}});
    EXPECT_EQ(sim.A().core->SRTT(), before);
  }
  auto good = stamp(std::chrono::milliseconds(40), 8);
  sim.Inject(0, Packet{5000, 5000, sim.A().core->MyVerificationTag(), {ChunkHeartbeatAck{{ParamHeartbeatInfo{ByteView(good)}}}}});
  EXPECT_NEAR(sim.A().core->SRTT(), 40.0, 0.001);
}

TEST(CoreHandshake, ZeroChecksumOfferedByPeerIsHonoured) {
  testing::Sim sim;
  std::vector<std::pair<std::uint8_t, bool>> sent;  // chunk type, checksum field zero
  sim.rawSpy = [&](int from, const Buffer& b) {
    if (from == 1) sent.emplace_back(b[12], (b[8] | b[9] | b[10] | b[11]) == 0);
  };
  ChunkInit init;
  init.initiateTag = 0x7777;
  init.advertisedReceiverWindowCredit = 1 << 20;
  init.numInboundStreams = init.numOutboundStreams = 10;
  init.initialTSN = 1;
  init.params.push_back(ParamZeroChecksumAcceptable{kDtlsErrorDetectionMethod});
  sim.Inject(1, Packet{5000, 5000, 0, {init}});
  sim.Pump();
  std::uint8_t hb[8] = {};
  sim.Inject(1, Packet{5000, 5000, sim.B().core->MyVerificationTag(), {ChunkHeartbeat{{ParamHeartbeatInfo{ByteView(hb)}}}}});
  sim.Pump();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_pair(std::uint8_t{kChunkInitAck}, true));
  EXPECT_EQ(sent[1], std::make_pair(std::uint8_t{kChunkHeartbeatAck}, true));
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

// Streams closed while a reset request is outstanding, with the first request lost: every one
// of them is reset, and the peer never sees requests out of sequence.
TEST(CoreStreams, ResetsClosedWhileARequestIsOutstandingAreNotLost) {
  testing::Sim sim;
  sim.Handshake();
  int reconfigsDropped = 0;
  std::vector<std::uint32_t> results;
  sim.filter = [&](int from, const Packet& p) {
    if (from == 0 && ChunkTypeOf(p.chunks[0]) == kChunkReconfig && reconfigsDropped < 1) {
      ++reconfigsDropped;
      return true;
    }
    return false;
  };
  sim.spy = [&](int from, const Packet& p) {
    if (from == 1)
      if (auto* rc = std::get_if<ChunkReconfig>(&p.chunks[0]))
        if (auto* r = std::get_if<ParamReconfigResponse>(&rc->paramA)) results.push_back(r->result);
  };
  for (std::uint16_t si : {1, 2, 3}) {
    ASSERT_TRUE(sim.RunUntil([&] { return !sim.A().writePending; }));
    ASSERT_TRUE(sim.TryWrite(sim.A(), si, testing::Pattern(100, si)));
  }
  ASSERT_TRUE(sim.RunUntil([&] { return sim.B().accepted.size() == 3; }));
  auto closeStream = [&](std::uint16_t si) {
    return sim.A().core->CloseStream(*sim.A().core->OpenStream(si, 53));
  };
  ASSERT_TRUE(closeStream(1));
  sim.Pump();  // the first request leaves (and is lost)
  ASSERT_TRUE(closeStream(2));
  sim.Pump();
  ASSERT_TRUE(closeStream(3));
  ASSERT_TRUE(sim.RunUntil([&] { return sim.A().core->OutstandingReconfigs() == 0; }));
  EXPECT_EQ(reconfigsDropped, 1);
  for (std::uint16_t si : {1, 2, 3}) {
    auto e = sim.B().core->StreamError(sim.B().accepted[si]);
    ASSERT_TRUE(e.has_value()) << si;
    EXPECT_TRUE(Is(*e, ErrEOF));
  }
  EXPECT_EQ(sim.B().core->StreamCount(), 0u);
  EXPECT_EQ(std::count(results.begin(), results.end(), kReconfigResultErrorBadSequenceNumber), 0);
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

// A probe timeout with data pending but the congestion window full still sends a probe, so a
// lost tail is found in a few round trips rather than at the T3 timeout.
TEST(CoreLoss, ProbeTimeoutProbesWhenTheWindowIsFull) {
  HandAcked h;
  ASSERT_TRUE(h.sim.TryWrite(h.sim.A(), 1, testing::Pattern(20000, 1)));
  h.sim.Pump();
  ASSERT_EQ(h.sentTSNs.size(), 3u);
  h.sim.RunUntil([] { return false; }, std::chrono::milliseconds(10));
  h.Sack(h.sentTSNs[2]);  // an RTT sample of 10 ms; the window opens and fills again
  ASSERT_GT(h.A().PendingCount(), 0u);
  std::size_t before = h.sentTSNs.size();
  MonoTime start = h.sim.Now();
  ASSERT_TRUE(h.sim.RunUntil(
      [&] {
        for (std::size_t i = before; i < h.sentTSNs.size(); ++i)
          for (std::size_t k = 0; k < i; ++k)
            if (h.sentTSNs[k] == h.sentTSNs[i]) return true;
        return false;
      },
      std::chrono::milliseconds(500)));
  EXPECT_LT(h.sim.Now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace wd::sctp

namespace wd::sctp {
namespace {

// A retransmission that is lost again is found by the time-based detection, long before T3.
TEST(CoreLoss, LostRetransmissionIsRecoveredBeforeT3) {
  testing::Sim sim;
  sim.Handshake();
  std::uint32_t victim = 0;
  int drops = 0;
  sim.filter = [&](int from, const Packet& p) {
    if (from != 0) return false;
    for (auto& c : p.chunks)
      if (auto* d = std::get_if<ChunkPayloadData>(&c)) {
        if (victim == 0) victim = d->tsn + 2;
        if (d->tsn == victim && drops < 2) {
          ++drops;
          return true;
        }
      }
    return false;
  };
  std::size_t written = 0;
  MonoTime start = sim.Now();
  ASSERT_TRUE(sim.RunUntil([&] {
    while (written < 30 && sim.TryWrite(sim.A(), 1, Pattern(16384, static_cast<std::uint32_t>(written)))) ++written;
    return sim.B().received[1].size() == 30;
  }));
  EXPECT_EQ(drops, 2);
  EXPECT_EQ(sim.A().core->GetStats().nT3Timeouts, 0u);
  EXPECT_LT(sim.Now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace wd::sctp
