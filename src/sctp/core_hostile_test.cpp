// The association core against a peer that sends what a well-behaved one never would, and
// against loss patterns that once cost it time or memory. The test plays the peer by injecting
// packets into one simulated core.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <vector>

#include "sctp/core.h"
#include "sctp/serial.h"
#include "sctp/heap_testing.h"
#include "sctp/sim_testing.h"

namespace wd::sctp {
namespace {

using testing::HeapInUse;
using testing::Sim;

// I-DATA from B to A: one whole message of `len` bytes.
ChunkPayloadData Data(std::uint32_t tsn, std::uint16_t si, std::uint32_t mid, ByteView bytes) {
  ChunkPayloadData d;
  d.iData = true;
  d.tsn = tsn;
  d.streamIdentifier = si;
  d.messageIdentifier = mid;
  d.beginningFragment = d.endingFragment = true;
  d.payloadType = 53;
  d.userData = bytes;
  return d;
}

struct Peer {
  Sim sim;
  std::uint32_t base = 0;  // B's first TSN: the test sends in B's place from here
  explicit Peer(std::uint32_t receiveBuffer = 0, bool interleave = true)
      : sim({}, interleave, interleave, 1150, receiveBuffer) {
    sim.Handshake();
    base = sim.B().core->MyNextTSN();
    // B falls silent; the test speaks for it. Packets A sends are seen, never delivered.
    sim.filter = [](int, const Packet&) { return true; };
  }
  AssociationCore& A() { return *sim.A().core; }
  // `bufferSize`: the received packet sits in a buffer of that capacity, as the association's
  // reader gives it one sized for the MTU.
  void Send(std::vector<Chunk> chunks, std::size_t bufferSize = 0) {
    sim.Inject(0, Packet{5000, 5000, A().MyVerificationTag(), std::move(chunks)}, bufferSize);
  }
  std::uint64_t SacksSent() { return A().GetStats().nSACKsSent; }
};

// One tiny chunk far ahead, then full chunks at every TSN below it, the first message of the
// ordered stream withheld so nothing ever becomes readable: what A holds must stay near its
// receive buffer instead of growing with every hole filled.
TEST(CoreHostile, HoleFillingDataStaysWithinTheReceiveBuffer) {
  const std::uint32_t buffer = 16384;
  Peer p(buffer);
  std::uint8_t tiny = 1;
  Buffer full(1100, 7);
  const std::uint32_t ahead = 1500;
  p.Send({Data(p.base + ahead, 1, ahead, ByteView(&tiny, 1))});
  for (std::uint32_t i = ahead - 1; i >= 1; --i) p.Send({Data(p.base + i, 1, i, full)});
  EXPECT_EQ(p.A().MyReceiverWindowCredit(), 0u);
  EXPECT_LE(p.A().HeldBytes(), 2u * buffer);
}

// A peer past the window that lost one chunk: it fills the holes above the lost one as far as A
// takes them, then sends the lost one, the first message of the stream. Held up to the limit,
// A used to refuse that chunk too, though it is the one that makes what is held readable:
// nothing was ever read and the association stood still for good. Taken, the messages are read,
// the room comes back, and those refused meanwhile are taken when sent again.
TEST(CoreHostile, TheLowestMissingChunkIsTakenHoweverFullTheBuffer) {
  const std::uint32_t buffer = 16384;
  Peer p(buffer);
  const std::uint32_t last = 60;
  std::vector<Buffer> msgs;
  for (std::uint32_t i = 0; i <= last; ++i)
    msgs.push_back(testing::Pattern(i == last ? 1 : 1100, i + 1));
  std::size_t refused = 0;
  auto send = [&](std::uint32_t i) {
    std::uint64_t held = p.A().HeldBytes();
    p.Send({Data(p.base + i, 1, i, msgs[i])});
    if (p.A().HeldBytes() == held) ++refused;
    EXPECT_LE(p.A().HeldBytes(), p.A().MaxHeldBytes()) << i;
  };
  // A tiny message far ahead, so every one below it fills a hole.
  send(last);
  for (std::uint32_t i = 1; i < last; ++i) send(i);
  ASSERT_GT(refused, 0u) << "the buffer never filled";
  ASSERT_EQ(p.A().PeerCumulativeTSN(), p.base - 1);
  send(0);
  ASSERT_NE(p.A().PeerCumulativeTSN(), p.base - 1) << "the lowest missing chunk was refused";
  p.sim.Pump();
  ASSERT_FALSE(p.sim.A().received[1].empty());
  // The peer sends again what is missing, as its retransmissions would, while A reads.
  for (int round = 0; round < 20 && p.A().PeerCumulativeTSN() != p.base + last; ++round) {
    for (std::uint32_t i = p.A().PeerCumulativeTSN() + 1 - p.base; i < last; ++i) send(i);
    p.sim.Pump();
  }
  EXPECT_EQ(p.A().PeerCumulativeTSN(), p.base + last);
  EXPECT_EQ(p.sim.A().received[1], msgs);
  EXPECT_EQ(p.A().HeldBytes(), 0u);
}

// The same from a peer that withholds its stream's first message and sends at every lowest
// missing TSN a later one, which can never be read: what A takes there past the full buffer
// stays within its bound, or such a peer would make it hold without limit.
TEST(CoreHostile, LowestMissingChunksThatMakeNothingReadableStayWithinTheBound) {
  const std::uint32_t buffer = 16384;
  Peer p(buffer);
  std::uint8_t tiny = 1;
  Buffer full(1100, 7);
  const std::uint32_t last = 1500;
  // TSN base + i carries message i + 1: message 0 never comes.
  p.Send({Data(p.base + last, 1, last + 1, ByteView(&tiny, 1))});
  for (std::uint32_t i = 1; i < last; ++i) p.Send({Data(p.base + i, 1, i + 1, full)});
  for (std::uint32_t i = 0; i < last; ++i) {
    p.Send({Data(p.base + i, 1, i + 1, full)});
    ASSERT_LE(p.A().HeldBytes(), p.A().MaxHeldBytes()) << i;
  }
  p.sim.Pump();
  EXPECT_TRUE(p.sim.A().received[1].empty());
  EXPECT_NE(p.A().PeerCumulativeTSN(), p.base + last);
  EXPECT_LE(p.A().MaxHeldBytes(), 2u * buffer);
}

// Enough gaps to fill a SACK, and duplicates on top: the SACK must still fit the MTU (over
// DTLS an oversized write is refused, so such a SACK would be lost).
TEST(CoreHostile, SackWithManyGapsAndDuplicatesFitsTheMtu) {
  Peer p;
  std::size_t largest = 0;
  p.sim.rawSpy = [&](int from, const Buffer& b) {
    if (from == 0) largest = std::max(largest, b.size());
  };
  std::uint8_t byte = 1;
  std::vector<Chunk> dups;
  for (std::uint32_t k = 0; k < 300; ++k) {
    auto d = Data(p.base + 1 + 2 * k, 2, 1 + 2 * k, ByteView(&byte, 1));
    p.Send({d});
    if (dups.size() < 16) dups.push_back(d);
  }
  std::uint64_t before = p.SacksSent();
  p.Send(dups);  // answered at once, listing the duplicates
  p.sim.Pump();
  EXPECT_GT(p.SacksSent(), before);
  EXPECT_LE(largest, 1150u);
}

// Chunks marked for retransmission (here by T3) and acknowledged before they were sent again
// give no RTT sample (Karn's rule): their send time is long past.
TEST(CoreHostile, MarkedChunksAcknowledgedBeforeResendGiveNoRttSample) {
  Peer p;
  std::vector<std::uint32_t> sent;
  p.sim.spy = [&](int from, const Packet& pk) {
    if (from == 0)
      for (auto& c : pk.chunks)
        if (auto* d = std::get_if<ChunkPayloadData>(&c)) sent.push_back(d->tsn);
  };
  ASSERT_TRUE(p.sim.TryWrite(p.sim.A(), 1, testing::Pattern(3000, 1)));
  p.sim.Pump();
  ASSERT_EQ(sent.size(), 3u);
  // T3 expires after 1 s: all three are marked, the window admits one resend.
  p.sim.RunUntil([] { return false; }, std::chrono::milliseconds(1500));
  ASSERT_GE(p.A().GetStats().nT3Timeouts, 1u);
  p.Send({ChunkSelectiveAck{sent[2], 1 << 20, {}, {}}});
  EXPECT_EQ(p.A().InflightCount(), 0u);
  EXPECT_EQ(p.A().SRTT(), 0.0);
}

// Reset requests that must wait for data still missing: a peer can park only a few, they are
// not answered again as the data comes in (every in-order packet once drew an "In progress"
// per parked request), only when the peer sends one again and once when it is performed; and
// one refused for lack of room is taken when sent again.
TEST(CoreHostile, ParkedResetRequestsAreFewAndAnsweredOnlyWhenResentOrPerformed) {
  Peer p;
  std::map<std::uint32_t, std::vector<std::uint32_t>> answers;  // request number -> results
  std::size_t responses = 0;
  p.sim.spy = [&](int from, const Packet& pk) {
    if (from != 0) return;
    for (auto& c : pk.chunks)
      if (auto* rc = std::get_if<ChunkReconfig>(&c))
        if (auto* r = std::get_if<ParamReconfigResponse>(&rc->paramA)) {
          answers[r->reconfigResponseSequenceNumber].push_back(r->result);
          ++responses;
        }
  };
  const std::uint32_t first = 77, last = p.base + 40;  // data up to `last` has not arrived
  std::vector<std::uint16_t> many(2000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint16_t>(100 + i);
  auto request = [&](std::uint32_t rsn) {
    p.Send({ChunkReconfig{ParamOutgoingResetRequest{rsn, 0, last, many}, std::nullopt}});
    p.sim.Pump();
  };
  for (std::uint32_t i = 0; i < 100; ++i) request(first + i);
  // The first few wait ("In progress"); the next is refused unanswered, and those after it are
  // out of sequence ("Bad sequence number").
  std::size_t parked = 0;
  while (answers[first + parked] == std::vector<std::uint32_t>{kReconfigResultInProgress}) ++parked;
  EXPECT_GE(parked, 1u);
  EXPECT_LE(parked, 32u);
  const std::uint32_t next = first + static_cast<std::uint32_t>(parked);
  EXPECT_TRUE(answers[next].empty());
  EXPECT_EQ(answers[next + 1],
            std::vector<std::uint32_t>{kReconfigResultErrorBadSequenceNumber});
  EXPECT_EQ(responses, 99u);
  responses = 0;
  // In-order data short of `last`: no answers.
  std::uint8_t byte = 1;
  auto data = [&](std::uint32_t t) {
    p.Send({Data(t, 5, t - p.base, ByteView(&byte, 1))});
    p.sim.Pump();
  };
  for (std::uint32_t t = p.base; t != last - 5; ++t) data(t);
  EXPECT_EQ(responses, 0u);
  // A parked request sent again is answered again.
  request(first);
  EXPECT_EQ(answers[first].size(), 2u);
  EXPECT_EQ(answers[first].back(), static_cast<std::uint32_t>(kReconfigResultInProgress));
  // The rest of the data: each parked request is performed and says so once.
  for (std::uint32_t t = last - 5; t != last + 1; ++t) data(t);
  for (std::uint32_t rsn = first; rsn != first + parked; ++rsn) {
    ASSERT_FALSE(answers[rsn].empty()) << rsn;
    EXPECT_EQ(answers[rsn].back(), static_cast<std::uint32_t>(kReconfigResultSuccessPerformed));
  }
  EXPECT_EQ(responses, parked + 1);
  // The first one refused, sent again, is now performed.
  request(next);
  ASSERT_EQ(answers[next].size(), 1u);
  EXPECT_EQ(answers[next].back(), static_cast<std::uint32_t>(kReconfigResultSuccessPerformed));
}

// Acknowledgement timing: a packet whose DATA was dropped (accept queue full) does not count
// toward "every second packet", and the packet that fills the last gap is acknowledged at once.
TEST(CoreHostile, AcknowledgementCountsOnlyDataTakenAndAnswersTheLastGapAtOnce) {
  std::uint8_t byte = 1;
  {
    Peer p;
    p.sim.A().autoRead = false;  // the 16 new streams stay in the accept queue
    for (std::uint16_t si = 1; si <= 16; ++si)
      p.Send({Data(p.base + si - 1, si, 0, ByteView(&byte, 1))});
    std::uint64_t sacks = p.SacksSent();
    p.Send({Data(p.base + 16, 17, 0, ByteView(&byte, 1))});  // a 17th stream: dropped
    EXPECT_EQ(p.A().PeerCumulativeTSN(), p.base + 15);
    p.Send({Data(p.base + 16, 1, 1, ByteView(&byte, 1))});  // in order, taken
    EXPECT_EQ(p.A().PeerCumulativeTSN(), p.base + 16);
    EXPECT_EQ(p.SacksSent(), sacks) << "one packet of data taken since the last SACK";
  }
  {
    Peer p;
    std::uint64_t sacks = p.SacksSent();
    p.Send({Data(p.base + 1, 1, 1, ByteView(&byte, 1))});  // a gap: acknowledged at once
    EXPECT_EQ(p.SacksSent(), sacks + 1);
    p.Send({Data(p.base, 1, 0, ByteView(&byte, 1))});  // fills it
    EXPECT_EQ(p.SacksSent(), sacks + 2);
  }
}

// Gap blocks must go up and stay apart: overlapping, repeated or backward blocks are walked
// once each, so a peer could make one SACK cost a walk of the flight per block. Such a SACK is
// refused whole, as other invalid ones are.
TEST(CoreHostile, SackGapBlocksMustIncreaseAndStayApart) {
  struct Case {
    const char* name;
    std::vector<GapAckBlock> blocks;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"one block", {{2, 3}}, true},
      {"two apart", {{1, 1}, {3, 3}}, true},
      {"two touching", {{1, 1}, {2, 3}}, true},
      {"overlapping", {{1, 2}, {2, 3}}, false},
      {"repeated", {{2, 2}, {2, 2}}, false},
      {"backward", {{3, 3}, {1, 1}}, false},
      {"inside the one before", {{1, 3}, {2, 2}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p;
    ASSERT_TRUE(p.sim.TryWrite(p.sim.A(), 1, testing::Pattern(3000, 1)));
    p.sim.Pump();
    std::uint32_t first = p.A().MyNextTSN() - 3;  // three chunks in flight, none acknowledged
    ASSERT_EQ(p.A().InflightCount(), 3u);
    std::uint32_t rwnd = p.A().Rwnd();
    // A SACK taken sets the peer's window from its credit (less what is still outstanding).
    p.Send({ChunkSelectiveAck{first - 1, 500000, c.blocks, {}}});
    if (c.taken)
      EXPECT_LE(p.A().Rwnd(), 500000u);
    else
      EXPECT_EQ(p.A().Rwnd(), rwnd);
  }
}

// Many HEARTBEATs in one packet are answered in as few packets as the MTU allows, each answer
// echoing its own information.
TEST(CoreHostile, HeartbeatsInOnePacketAreAnsweredTogether) {
  Peer p;
  std::size_t replies = 0, largest = 0;
  std::vector<std::uint32_t> echoed;
  p.sim.spy = [&](int from, const Packet& pk) {
    if (from != 0) return;
    bool any = false;
    for (auto& c : pk.chunks)
      if (auto* a = std::get_if<ChunkHeartbeatAck>(&c)) {
        any = true;
        auto& info = std::get<ParamHeartbeatInfo>(a->params.at(0)).heartbeatInformation;
        echoed.push_back(info[0] << 24 | info[1] << 16 | info[2] << 8 | info[3]);
      }
    replies += any;
  };
  p.sim.rawSpy = [&](int from, const Buffer& b) {
    if (from == 0) largest = std::max(largest, b.size());
  };
  const std::uint32_t n = 680;
  std::vector<std::array<std::uint8_t, 8>> infos(n);
  std::vector<Chunk> hbs;
  for (std::uint32_t i = 0; i < n; ++i) {
    infos[i] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    hbs.push_back(ChunkHeartbeat{{ParamHeartbeatInfo{ByteView(infos[i])}}});
  }
  p.Send(std::move(hbs));
  p.sim.Pump();
  ASSERT_EQ(echoed.size(), n);
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(echoed[i], i);
  // 16 bytes each: 71 fit a 1150-byte packet after its 12-byte header.
  EXPECT_EQ(replies, (n + 70) / 71);
  EXPECT_LE(largest, 1150u);
}

// One-byte messages, one per packet, each packet in a buffer sized for the MTU as the reader
// gives it, the stream's first message withheld so none is read: what A holds (in memory, not
// only in user bytes) stays near its receive buffer. Each chunk used to keep its whole packet
// buffer and a record, about 1,300 bytes, against one byte of window.
TEST(CoreHostile, TinyChunksCostTheWindowWhatTheyHoldInMemory) {
  const std::uint32_t buffer = 16384;
  Peer p(buffer);
  auto before = HeapInUse();
  std::uint8_t byte = 1;
  std::uint32_t taken = 0;
  for (std::uint32_t i = 1; i <= buffer; ++i) {
    p.Send({Data(p.base + i - 1, 1, i, ByteView(&byte, 1))}, 1150);
    if (p.A().PeerCumulativeTSN() == p.base + i - 1) taken = i;
  }
  p.sim.Pump();  // A's SACKs leave (and are dropped)
  EXPECT_EQ(p.A().MyReceiverWindowCredit(), 0u);
  EXPECT_LE(p.A().HeldBytes(), p.A().MaxHeldBytes() + 400);
  EXPECT_LE(p.A().MaxHeldBytes(), 2 * buffer);
  EXPECT_LT(taken, buffer / 64);
  if (auto after = HeapInUse()) {
    EXPECT_LT(*after - *before, 2 * buffer);
  }
}

// A DATA or I-DATA chunk without user data (RFC 9260 section 6.2) is answered with an ABORT
// carrying a "No User Data" cause that names its TSN, and nothing of it is kept.
TEST(CoreHostile, EmptyDataIsAnsweredWithAnAbort) {
  for (bool iData : {true, false}) {
    SCOPED_TRACE(iData ? "I-DATA" : "DATA");
    Peer p(0, iData);
    std::optional<ErrorCause> cause;
    p.sim.spy = [&](int from, const Packet& pk) {
      if (from == 0)
        for (auto& c : pk.chunks)
          if (auto* a = std::get_if<ChunkAbort>(&c); a && !a->errorCauses.empty())
            cause = a->errorCauses[0];
    };
    auto d = Data(p.base, 1, 0, {});
    d.iData = iData;
    p.Send({d});
    p.sim.Pump();
    ASSERT_TRUE(cause);
    EXPECT_EQ(cause->code, kCauseNoUserData);
    ASSERT_EQ(cause->raw.size(), 4u);
    EXPECT_EQ(static_cast<std::uint32_t>(cause->raw[0] << 24 | cause->raw[1] << 16 |
                                         cause->raw[2] << 8 | cause->raw[3]),
              p.base);
    EXPECT_EQ(p.A().State(), AssociationState::kClosed);
    EXPECT_EQ(p.A().HeldBytes(), 0u);
  }
}

// Streams the peer resets while they hold data: what can never be read (a message missing its
// end) gives its room in the window back at the reset, and unread whole messages when the
// stream's last handle goes. Either used to stay charged for the rest of the association, so
// some hundred abandoned transfers shut the window for good.
TEST(CoreHostile, ResetStreamsGiveBackTheirRoomInTheWindow) {
  Peer p;
  p.sim.A().autoRead = false;  // new streams wait in the accept queue
  const std::uint32_t full = p.A().MyReceiverWindowCredit();
  Buffer kilo(1000, 7);
  std::uint32_t tsn = p.base, rsn = 1;
  auto reset = [&](std::uint16_t si) {
    p.Send({ChunkReconfig{ParamOutgoingResetRequest{rsn++, 0, tsn - 1, {si}}, std::nullopt}});
  };
  // A message's first fragment, then the reset: the rest will never come.
  for (std::uint16_t si = 1; si <= 40; ++si) {
    auto d = Data(tsn++, si, 0, kilo);
    d.endingFragment = false;
    p.Send({d});
    EXPECT_LT(p.A().MyReceiverWindowCredit(), full);
    reset(si);
    ASSERT_EQ(p.A().StreamCount(), 0u);
    while (p.A().TakeAccepted()) {
    }
    EXPECT_EQ(p.A().MyReceiverWindowCredit(), full) << si;
  }
  // Two whole messages, unread, then the reset: they stay readable while a handle remains.
  p.Send({Data(tsn++, 50, 0, kilo)});
  p.Send({Data(tsn++, 50, 1, kilo)});
  reset(50);
  ASSERT_EQ(p.A().StreamCount(), 0u);
  EXPECT_LT(p.A().MyReceiverWindowCredit(), full - 2000);
  auto h = p.A().TakeAccepted();
  ASSERT_TRUE(h);
  Buffer buf(2000);
  ASSERT_TRUE(p.A().ReadMessage(*h, buf));
  EXPECT_LT(p.A().MyReceiverWindowCredit(), full - 1000);
  h.reset();  // the last handle: the unread message's room comes back
  EXPECT_EQ(p.A().MyReceiverWindowCredit(), full);
}

}  // namespace
}  // namespace wd::sctp
