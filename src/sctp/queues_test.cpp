/*
 * Unit tests for serial-number comparison, the receive TSN tracker, the in-flight ring, the RTO
 * estimator, the windowed minimum filter, message reassembly and the pending send queue. Many
 * cases start near 0xFFFFFFFF so that TSNs, MIDs and positions cross the 2^32 wrap. The reassembly
 * tests rely on Push returning true exactly when a message becomes whole, and on Read returning
 * either a whole message or an error.
 */
#include <gtest/gtest.h>

#include "sctp/pending_queue.h"
#include "sctp/queues.h"
#include "sctp/reassembly.h"
#include "sctp/serial.h"

namespace wd::sctp {
namespace {

TEST(Serial, Comparisons) {
  // 0xFFFFFFFF is one before 0 in serial order. Values exactly half the space apart compare as
  // neither less in either direction.
  EXPECT_TRUE(Sna32LT(0xFFFFFFFF, 0));
  EXPECT_FALSE(Sna32LT(0, 0x80000000));
  EXPECT_FALSE(Sna32LT(0x80000000, 0));
  EXPECT_TRUE(Sna16LT(0xFFFF, 1));
  EXPECT_FALSE(Sna16LT(0, 0x8000));
}

TEST(ReceiveTracker, GapsWindowAndForward) {
  // Across the 2^32 wrap, holes are reported as blocks, in order.
  for (std::uint32_t base : {100u, 0xFFFFFFF0u, 0xFFFFFFFFu - 8000u}) {
    // 8388 rounds up to 132 words of 64 bits, a window of 8448.
    ReceivePayloadQueue q(8388);
    EXPECT_EQ(q.MaxTSNOffset(), 8448u);
    q.Init(base);
    EXPECT_TRUE(q.CanPush(base + 8448));
    EXPECT_FALSE(q.CanPush(base + 8449));
    EXPECT_FALSE(q.CanPush(base));
    ASSERT_TRUE(q.Push(base + 1));
    ASSERT_TRUE(q.Push(base + 3));
    // Fills base+60 through base+200, leaving base+2 and base+4 through base+59 missing.
    for (std::uint32_t t = base + 60; t <= base + 200; ++t) q.Push(t);
    EXPECT_FALSE(q.CanPush(base + 3));
    // The first Pop takes base+1; the second finds base+2 missing.
    EXPECT_TRUE(q.Pop());
    EXPECT_FALSE(q.Pop());
    EXPECT_EQ(q.CumulativeTSN(), base + 1);
    auto gaps = q.GetGapAckBlocks(10);
    ASSERT_EQ(gaps.size(), 2u) << base;
    EXPECT_EQ(gaps[0], (GapAckBlock{2, 2}));
    // Offsets count from the cumulative TSN base+1: base+3 is 2, and base+60 through base+200 is
    // 59 through 199.
    EXPECT_EQ(gaps[1], (GapAckBlock{59, 199}));
    EXPECT_EQ(q.GetGapAckBlocks(1).size(), 1u);
    q.AdvanceCumulativeTSN(base + 100);
    // Advancing to base+100 removes base+3 and base+60 through base+100, 42 of the 142 recorded,
    // which leaves base+101 through base+200.
    EXPECT_EQ(q.Size(), 100u);
    EXPECT_EQ(q.GetGapAckBlocks(10)[0], (GapAckBlock{1, 100}));
    // Past the tail everything clears, and the tail follows the cumulative TSN.
    q.AdvanceCumulativeTSN(base + 500);
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.TailTSN(), base + 500);
  }
}

TEST(ReceiveTracker, ManyHolesLimited) {
  ReceivePayloadQueue q(8388);
  q.Init(0);
  // Even TSNs 2 to 562 each form a one-TSN block, 281 in all, so a limit of 280 leaves out the
  // block at 562.
  for (std::uint32_t i = 0; i < 281; ++i) q.Push(2 + 2 * i);
  auto g = q.GetGapAckBlocks(280);
  ASSERT_EQ(g.size(), 280u);
  EXPECT_EQ(g.front(), (GapAckBlock{2, 2}));
  EXPECT_EQ(g.back(), (GapAckBlock{560, 560}));
}

ChunkRef MakeChunk(std::uint32_t tsn, std::size_t len) {
  auto c = std::make_shared<ChunkPayloadData>();
  // Every chunk views the same static buffer, so lengths up to 2000 are valid.
  static std::uint8_t bytes[2000];
  c->tsn = tsn;
  c->userData = ByteView(bytes, len);
  c->beginningFragment = c->endingFragment = true;
  return c;
}

TEST(InflightRing, GrowsAndWraps) {
  PayloadQueue q;
  std::uint32_t base = 0xFFFFFF00u;
  // 300 chunks grow the ring from 128 to 256 to 512 slots, and the TSNs pass 0xFFFFFFFF at base +
  // 256.
  for (std::uint32_t i = 0; i < 300; ++i) q.PushNoCheck(MakeChunk(base + i, 10));
  EXPECT_EQ(q.GetNumBytes(), 3000u);
  EXPECT_EQ(q.Get(base + 299)->tsn, base + 299);
  // base + 300 is 300 past the front, equal to the count, so it is out of range.
  EXPECT_EQ(q.Get(base + 300), nullptr);
  EXPECT_EQ(q.MarkAsAcked(base + 5), 10u);
  EXPECT_EQ(q.GetNumBytes(), 2990u);
  // Pop removes only the front, which is base.
  EXPECT_FALSE(q.Pop(base + 1));
  ASSERT_TRUE(q.Pop(base));
  EXPECT_EQ(q.EarliestOutstanding()->tsn, base + 1);
  q.MarkAllToRetransmit();
  EXPECT_TRUE(q.Get(base + 1)->retransmit);
  // Acknowledged chunks are not marked for retransmission.
  EXPECT_FALSE(q.Get(base + 5)->retransmit);
}

TEST(Rto, Samples) {
  RtoManager m;
  EXPECT_EQ(m.GetRTO(), 1000);
  m.SetNewRTT(100);  // srtt 100, rttvar 50 -> 300 -> floor 1000
  EXPECT_EQ(m.GetRTO(), 1000);
  // This sample lifts the RTO to 4637.5, above the floor.
  m.SetNewRTT(4000);
  EXPECT_GT(m.GetRTO(), 1000);
  // Four doublings of 4637.5 already pass 60000, so the RTO ends at the cap.
  for (int i = 0; i < 10; ++i) m.Backoff();
  EXPECT_EQ(m.GetRTO(), 60000);
  m.Reset();
  EXPECT_EQ(m.SRTT(), 0);
}

TEST(WindowedMinFilter, SlidesOut) {
  WindowedMin w(std::chrono::seconds(30));
  MonoTime t0{};
  w.Push(t0, std::chrono::milliseconds(50));
  // 80 is larger than 50, so both samples are kept.
  w.Push(t0 + std::chrono::seconds(10), std::chrono::milliseconds(80));
  EXPECT_EQ(w.Min(t0 + std::chrono::seconds(20)), std::chrono::milliseconds(50));
  // At 31 s the cutoff is 1 s, which expires the 50 ms sample taken at 0.
  EXPECT_EQ(w.Min(t0 + std::chrono::seconds(31)), std::chrono::milliseconds(80));
  w.Push(t0 + std::chrono::seconds(32), std::chrono::milliseconds(10));
  // The 10 ms sample removes the larger 80 ms one.
  EXPECT_EQ(w.Len(), 1u);
}

ChunkPayloadData Frag(std::uint32_t tsn, std::uint16_t ssn, bool b, bool e, std::size_t len,
                      bool unordered = false) {
  // Byte i of the shared buffer is i, so lengths up to 256 are valid. Every fragment has payload
  // type 53.
  static std::uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  ChunkPayloadData c;
  c.tsn = tsn;
  c.streamSequenceNumber = ssn;
  c.beginningFragment = b;
  c.endingFragment = e;
  c.unordered = unordered;
  c.payloadType = 53;
  c.userData = ByteView(bytes, len);
  return c;
}

TEST(Reassembly, OrderedDataFragments) {
  ReassemblyQueue q(0);
  // TSNs 10-12 carry the three 75-byte fragments of SSN 0. The end and middle arrive first and
  // complete nothing.
  EXPECT_FALSE(q.Push(Frag(12, 0, false, true, 75)));
  EXPECT_FALSE(q.Push(Frag(11, 0, false, false, 75)));
  EXPECT_FALSE(q.IsReadable());
  // A whole message completes on its own push, but SSN 1 cannot be read before SSN 0.
  EXPECT_TRUE(q.Push(Frag(13, 1, true, true, 10)));
  EXPECT_FALSE(q.IsReadable());  // SSN 1 waits for 0
  EXPECT_TRUE(q.Push(Frag(10, 0, true, false, 75)));
  // Three fragments of 75 bytes plus the 10-byte message.
  EXPECT_EQ(q.GetNumBytes(), 235u);
  std::uint8_t buf[300];
  auto shortRead = q.Read(std::span(buf, 100));
  ASSERT_FALSE(shortRead);
  EXPECT_TRUE(Is(shortRead.error(), ErrShortBuffer));
  // A short buffer fails with the message's full size, 225, and leaves the message queued.
  EXPECT_EQ(*As<std::size_t>(shortRead.error()), 225u);
  auto r = q.Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 225u);
  EXPECT_EQ(r->ppi, 53u);
  auto r2 = q.Read(buf);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->n, 10u);
  EXPECT_TRUE(Is(q.Read(buf).error(), ErrTryAgain));
  EXPECT_EQ(q.GetNumBytes(), 0u);
  // After SSNs 0 and 1 are read the next expected SSN is 2, so SSN 0 is behind it and refused.
  EXPECT_FALSE(q.Push(Frag(20, 0, true, true, 5)));  // SSN already delivered
}

TEST(Reassembly, UnorderedAndForward) {
  ReassemblyQueue q(0);
  // Unordered fragments at TSNs 10 and 12 wait for TSN 11 to close their run.
  EXPECT_FALSE(q.Push(Frag(10, 0, true, false, 5, true)));
  EXPECT_FALSE(q.Push(Frag(12, 0, false, true, 5, true)));
  EXPECT_FALSE(q.Push(Frag(30, 1, false, true, 5)));  // ordered SSN 1 incomplete
  EXPECT_TRUE(q.Push(Frag(11, 0, false, false, 5, true)));
  std::uint8_t buf[64];
  // Three 5-byte fragments are read back as one 15-byte message.
  EXPECT_EQ(q.Read(buf)->n, 15u);
  // Forward: sets 3 (incomplete), 4 (complete), 7 with nextSSN 3.
  ReassemblyQueue f(0);
  // Reading SSNs 0 to 2 moves the next expected SSN to 3.
  for (std::uint16_t s = 0; s < 3; ++s) {
    f.Push(Frag(100 + s, s, true, true, 1));
    ASSERT_TRUE(f.Read(buf));
  }
  f.Push(Frag(203, 3, true, false, 4));
  f.Push(Frag(204, 4, true, true, 4));
  f.Push(Frag(207, 7, true, true, 4));
  // Forwarding to SSN 5 drops the incomplete SSN 3, keeps the complete SSN 4 and makes 6 next.
  // SSNs 4 and 7 hold the 8 bytes left.
  f.ForwardTSNForOrdered(5);
  EXPECT_EQ(f.NextSSN(), 6);
  EXPECT_EQ(f.GetNumBytes(), 8u);
  EXPECT_EQ(f.Read(buf)->n, 4u);               // SSN 4
  EXPECT_TRUE(Is(f.Read(buf).error(), ErrTryAgain));  // SSN 7 waits for 6
  f.ForwardTSNForOrdered(2);  // already past: unchanged
  EXPECT_EQ(f.NextSSN(), 6);
}

// One ordered message of six fragments across the TSN wrap, pushed in various orders with a
// repeat: it completes exactly at its last missing fragment and reads back in TSN order.
TEST(Reassembly, FragmentsInAnyOrderAcrossTheTSNWrap) {
  // The six TSNs are 0xFFFFFFFD to 0xFFFFFFFF and 0 to 2. Fragment i holds 3 + i bytes of value i
  // + 1, 33 bytes in all.
  const std::uint32_t first = 0xFFFFFFFDu;
  std::vector<std::vector<std::uint8_t>> data(6);
  for (std::size_t i = 0; i < 6; ++i) data[i].assign(3 + i, static_cast<std::uint8_t>(i + 1));
  auto frag = [&](std::size_t i) {
    ChunkPayloadData c;
    c.tsn = first + static_cast<std::uint32_t>(i);
    c.beginningFragment = i == 0;
    c.endingFragment = i == 5;
    c.payloadType = 53;
    c.userData = ByteView(data[i]);
    return c;
  };
  // Each order ends with every fragment present. The third order repeats fragments 2 and 0, and
  // Push refuses the repeats.
  for (const auto& order : std::vector<std::vector<std::size_t>>{
           {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 5, 2, 1, 4, 0, 3}, {0, 5, 1, 4, 2, 3}}) {
    ReassemblyQueue q(0);
    std::vector<bool> seen(6);
    std::size_t missing = 6;
    for (auto i : order) {
      bool repeat = seen[i];
      seen[i] = true;
      if (!repeat) --missing;
      // Push returns true only for the first copy of the last missing fragment.
      EXPECT_EQ(q.Push(frag(i)), !repeat && missing == 0);
    }
    std::uint8_t buf[64];
    auto r = q.Read(buf);
    ASSERT_TRUE(r);
    std::vector<std::uint8_t> want;
    for (auto& d : data) want.insert(want.end(), d.begin(), d.end());
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + r->n), want);
    EXPECT_EQ(q.GetNumBytes(), 0u);
  }
}

TEST(Reassembly, IData) {
  // The queue is for stream 1, the stream the I-DATA chunks below carry.
  ReassemblyQueue q(1);
  auto idata = [](std::uint32_t mid, std::uint32_t fsn, bool b, bool e, std::uint32_t ppi) {
    ChunkPayloadData c = Frag(0, 0, b, e, 10);
    c.iData = true;
    c.streamIdentifier = 1;
    c.messageIdentifier = mid;
    c.fragmentSequenceNumber = fsn;
    c.payloadType = ppi;
    return c;
  };
  // FSN 1 ends the message, but FSN 0 is still missing.
  EXPECT_FALSE(q.Push(idata(0, 1, false, true, 0)));
  EXPECT_FALSE(q.Push(idata(0, 1, false, true, 0)));  // repeat not counted
  EXPECT_EQ(q.GetNumBytes(), 10u);
  // The beginning fragment completes MID 0 and sets its payload type to 51, which the read
  // returns.
  EXPECT_TRUE(q.Push(idata(0, 0, true, false, 51)));
  std::uint8_t buf[64];
  auto r = q.Read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ppi, 51u);
  // Reading MID 0 moves the next expected MID to 1.
  EXPECT_EQ(q.NextMID(), 1u);
}

// Unordered DATA messages are runs of consecutive TSNs from a first to a last fragment with no
// other first fragment between; each completes at the chunk that closes its run, whatever the
// order, across the TSN wrap, and reads back whole.
TEST(Reassembly, UnorderedDataRunsCompleteInAnyOrder) {
  struct Push {
    std::uint32_t tsn;  // added to 0xFFFFFFFC
    bool b, e;
    bool completes;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::size_t> reads;  // message lengths, in completion order
  };
  // In the restart case, the beginning at 1 starts a new message, so 1-2 completes and 0 stays
  // unreadable. The end at 3 does not join 0, because the run holding 0 no longer reaches 3. In
  // the gap case, the end at 2 is not next to 0, so only the whole message at 5 completes.
  const std::vector<Case> cases = {
      {"in order", {{0, true, false, false}, {1, false, false, false}, {2, false, true, true}}, {15}},
      {"backwards", {{2, false, true, false}, {1, false, false, false}, {0, true, false, true}}, {15}},
      {"middle last", {{0, true, false, false}, {2, false, true, false}, {1, false, false, true}}, {15}},
      {"two messages, second first",
       {{3, true, false, false}, {4, false, true, true}, {1, false, true, false}, {0, true, false, true}},
       {10, 10}},
      {"a first fragment restarts the message",
       {{0, true, false, false}, {1, true, false, false}, {2, false, true, true}, {3, false, true, false}},
       {10}},
      {"an end before the first fragment is not part of it",
       {{0, false, true, false}, {1, true, false, false}, {2, false, true, true}}, {10}},
      {"a gap keeps it incomplete",
       {{0, true, false, false}, {2, false, true, false}, {5, true, true, true}}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReassemblyQueue q(0);
    for (const auto& p : c.pushes) {
      SCOPED_TRACE(p.tsn);
      // Every fragment is 5 bytes, so a message of n fragments reads back as 5n bytes.
      EXPECT_EQ(q.Push(Frag(0xFFFFFFFCu + p.tsn, 0, p.b, p.e, 5, true)), p.completes);
    }
    std::uint8_t buf[64];
    for (auto n : c.reads) {
      auto r = q.Read(buf);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->n, n);
    }
    // Whatever remains is incomplete and not readable.
    EXPECT_FALSE(q.IsReadable());
  }
}

// Ordered I-DATA messages keep their order across the MID wrap, whatever order they complete in.
TEST(Reassembly, OrderedMessagesAcrossTheMIDWrap) {
  ReassemblyQueue q(1);
  // Forwarding takes two steps because 0xFFFFFFFD is behind 0 in serial order, so one jump from 0
  // would not move forward. The first step makes 0x80000000 the next MID.
  q.ForwardTSNForOrderedMID(0x7FFFFFFFu);
  q.ForwardTSNForOrderedMID(0xFFFFFFFDu);  // the next message expected is 0xFFFFFFFE
  ASSERT_EQ(q.NextMID(), 0xFFFFFFFEu);
  auto idata = [](std::uint32_t mid, std::size_t len) {
    ChunkPayloadData c = Frag(0, 0, true, true, len);
    c.iData = true;
    c.streamIdentifier = 1;
    c.messageIdentifier = mid;
    return c;
  };
  // MIDs 1, 0xFFFFFFFF and 0 complete, but none can be read before 0xFFFFFFFE.
  for (std::uint32_t mid : {1u, 0xFFFFFFFFu, 0u}) EXPECT_TRUE(q.Push(idata(mid, mid % 7 + 1)));
  EXPECT_FALSE(q.IsReadable());
  EXPECT_FALSE(q.Push(idata(0xFFFFFFFDu, 9)));  // already skipped
  EXPECT_TRUE(q.Push(idata(0xFFFFFFFEu, 0xFFFFFFFEu % 7 + 1)));
  std::uint8_t buf[16];
  // The messages read back in MID order across the wrap, each with its own length.
  for (std::uint32_t mid : {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}) {
    auto r = q.Read(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n, mid % 7 + 1);
  }
  EXPECT_EQ(q.NextMID(), 2u);
}

// Once no more data will come, only what reads would still return stays.
TEST(Reassembly, DropUnreadableKeepsWhatReadsWouldReturn) {
  std::uint8_t buf[64];
  {
    ReassemblyQueue q(0);  // DATA: SSN 0 and 1 whole, 2 missing its end, 3 whole
    q.Push(Frag(10, 0, true, true, 5));
    q.Push(Frag(11, 1, true, true, 6));
    q.Push(Frag(12, 2, true, false, 7));
    q.Push(Frag(14, 3, true, true, 8));
    q.Push(Frag(20, 0, true, false, 9, true));  // an unordered message missing its end
    q.Push(Frag(22, 0, true, true, 4, true));   // and a whole one
    // Only what would read is kept: the whole unordered message and SSNs 0 and 1. SSN 3 goes
    // because the incomplete SSN 2 comes before it.
    q.DropUnreadable();
    EXPECT_EQ(q.GetNumBytes(), 4u + 5 + 6);
    for (std::size_t n : {4u, 5u, 6u}) EXPECT_EQ(q.Read(buf)->n, n);
    EXPECT_FALSE(q.IsReadable());
    EXPECT_EQ(q.GetNumBytes(), 0u);
    // With every kept message read, all charges are released.
    EXPECT_EQ(q.Charge(), 0u);
  }
  {
    ReassemblyQueue q(1);  // I-DATA: MID 1 whole (0 missing), an unordered fragment
    auto idata = [](std::uint32_t mid, bool unordered, bool e) {
      ChunkPayloadData c = Frag(0, 0, true, e, 5, unordered);
      c.iData = true;
      c.streamIdentifier = 1;
      c.messageIdentifier = mid;
      return c;
    };
    q.Push(idata(1, false, true));
    q.Push(idata(7, true, false));
    q.Push(idata(8, true, true));
    // MID 1 is whole, but MID 0 never arrived, so MID 1 is dropped along with the partial
    // unordered MID 7.
    q.DropUnreadable();
    EXPECT_EQ(q.GetNumBytes(), 5u);
    EXPECT_EQ(q.Read(buf)->n, 5u);  // the whole unordered one
    EXPECT_FALSE(q.IsReadable());
    EXPECT_EQ(q.Charge(), 0u);
  }
}

// A chunk that is a small part of its packet is copied out, so the packet buffer can go; a
// large part keeps the buffer and is charged all of it.
TEST(Reassembly, SmallChunksAreCopiedOutOfThePacket) {
  auto packet = std::make_shared<std::vector<std::uint8_t>>(1150, 3);
  // For a 1150-byte packet, 1 and 574 bytes are under half and are copied; 575 bytes are not and
  // keep the packet.
  for (auto [len, copied] : {std::pair{1u, true}, std::pair{574u, true}, std::pair{575u, false}}) {
    SCOPED_TRACE(len);
    ReassemblyQueue q(0);
    ChunkPayloadData c = Frag(1, 0, true, true, 0);
    c.userData = ByteView(packet->data(), len);
    ASSERT_TRUE(q.Push(c, packet, 1150));
    // When the bytes were copied, the test's own reference is the only one left.
    EXPECT_EQ(packet.use_count(), copied ? 1 : 2);
    EXPECT_EQ(q.GetNumBytes(), len);
    // The charge exceeds the held bytes, either the copy or the whole packet, by record overhead,
    // which stays under 400 bytes here.
    EXPECT_GT(q.Charge(), copied ? len : 1150u);
    EXPECT_LT(q.Charge(), copied ? len + 400 : 1150u + 400);
    std::vector<std::uint8_t> out(len);
    ASSERT_TRUE(q.Read(out));
    EXPECT_EQ(out, std::vector<std::uint8_t>(len, 3));
    EXPECT_EQ(q.Charge(), 0u);
  }
}

TEST(PendingQueueMessageMode, UnorderedWaitsForStartedMessage) {
  // Without interleaving, an unordered message pushed while an ordered message is partly sent
  // waits behind that message's remaining fragments.
  PendingQueue q(WeightedFairQueueingFactory());
  auto mk = [](bool b, bool e, bool u) {
    auto c = MakeChunk(0, 10);
    c->beginningFragment = b;
    c->endingFragment = e;
    c->unordered = u;
    return c;
  };
  auto o1 = mk(true, false, false), o2 = mk(false, false, false), o3 = mk(false, true, false);
  q.Push(o1);
  q.Push(o2);
  q.Push(o3);
  ASSERT_EQ(q.Peek(), o1.get());
  ASSERT_TRUE(q.Pop(o1.get()));
  auto u = mk(true, true, true);
  q.Push(u);
  EXPECT_EQ(q.Peek(), o2.get());
  // Popping a chunk other than the one Peek offers fails.
  EXPECT_TRUE(Is(q.Pop(o3.get()).error(), ErrUnexpectedChunkPoppedOrdered));
  ASSERT_TRUE(q.Pop(o2.get()));
  ASSERT_TRUE(q.Pop(o3.get()));
  EXPECT_EQ(q.Peek(), u.get());
  // The mode cannot change while chunks are queued; once the queue is empty it can.
  EXPECT_TRUE(Is(q.SetInterleaving(true).error(), ErrPendingQueueModeChangeNonEmpty));
  ASSERT_TRUE(q.Pop(u.get()));
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_TRUE(q.SetInterleaving(true));
}

TEST(PendingQueueScheduler, AlternatesStreams) {
  PendingQueue q(WeightedFairQueueingFactory());
  // With interleaving on, four 1000-byte chunks go on streams 5 and 3, then an empty chunk on
  // stream 3, which is recorded as 99.
  ASSERT_TRUE(q.SetInterleaving(true));
  std::vector<ChunkRef> keep;
  for (std::uint16_t s : {5, 3, 5, 3}) {
    auto c = MakeChunk(0, 1000);
    c->streamIdentifier = s;
    keep.push_back(c);
    q.Push(c);
  }
  auto marker = MakeChunk(0, 0);
  marker->streamIdentifier = 3;
  q.Push(marker);
  std::vector<std::uint16_t> order;
  while (auto* c = q.Peek()) {
    order.push_back(c->userData.empty() ? 99 : c->streamIdentifier);
    ASSERT_TRUE(q.Pop(c));
  }
  // Stream 3 goes first and the streams alternate. The empty chunk comes after stream 3's second
  // chunk and before stream 5's second.
  EXPECT_EQ(order, (std::vector<std::uint16_t>{3, 5, 3, 99, 5}));
}

}  // namespace
}  // namespace wd::sctp
