/*
 * Checks the in-memory datagram pipe. Its seeded loss, duplication and reordering must replay
 * identically for the same seed and land near the requested rates. A held-back packet must still
 * arrive when no later packet follows it. Deadlines and Close must wake a blocked read, and a
 * too-small read buffer must fail. Each packet carries a little-endian counter written by Pkt and
 * read back by Num, so losses, duplicates and order can be counted from the numbers received.
 */
#include "mem_pipe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wd::interop {
namespace {

// Encodes n as four little-endian bytes, e.g. 258 becomes {2, 1, 0, 0}.
std::vector<std::uint8_t> Pkt(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::uint32_t Num(const std::vector<std::uint8_t>& b) {
  // Inverse of Pkt, so b needs at least four bytes. The top byte is widened to uint32 before the
  // 24-bit shift, so it cannot shift into the sign bit of a promoted int.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Writes n numbered packets A->B and returns what B read before a short read deadline passed.
std::vector<std::uint32_t> RunPipe(const Impairment& imp, std::uint32_t n) {
  PipeOptions o;
  o.aToB = imp;
  // Long enough that only the last held packet is let go by time, so runs repeat exactly.
  o.reorderHold = std::chrono::milliseconds(60);
  Pipe p = NewPipe(o);
  // Every packet is written before any read, so the impairments act on the whole burst.
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_TRUE(p.a->WritePacket(Pkt(i)));
  std::vector<std::uint32_t> got;
  std::vector<std::uint8_t> buf(16);
  for (;;) {
    // The deadline is renewed before each read, so the loop ends only after 100 ms pass with
    // nothing delivered. A timeout is the only error expected there.
    p.b->SetReadDeadline(SystemClock().Now() + std::chrono::milliseconds(100));
    auto r = p.b->ReadPacket(buf);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrTimeout));
      break;
    }
    // Shrinks the buffer to the packet's length so Num reads this packet, then restores it to 16
    // bytes for the next read.
    buf.resize(*r);
    got.push_back(Num(buf));
    buf.resize(16);
  }
  return got;
}

TEST(MemPipe, ImpairmentsAreSeededAndRoughlyAsAsked) {
  struct Case {
    const char* name;
    Impairment imp;
  };
  const std::uint32_t n = 4000;
  for (const Case& c : {Case{"clean", {}}, Case{"loss", {.loss = 0.1, .seed = 7}},
                        Case{"dup", {.duplicate = 0.1, .seed = 7}},
                        Case{"reorder", {.reorder = 0.1, .seed = 7}}}) {
    SCOPED_TRACE(c.name);
    auto got = RunPipe(c.imp, n);
    // Running the same impairment twice and comparing shows that delivery depends only on the
    // seed, not on thread timing.
    EXPECT_EQ(got, RunPipe(c.imp, n)) << "same seed, same delivery";
    std::size_t outOfOrder = 0, dups = 0;
    // Indexed by packet number; only 0..n-1 were written, so every received value is in range.
    std::vector<int> seen(n);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (seen[got[i]]++) ++dups;
      // Counts each descent between neighbours, so a single late packet counts once: 0,2,1,3 gives
      // one.
      if (i > 0 && got[i] < got[i - 1]) ++outOfOrder;
    }
    // Duplicates are removed before counting losses. With loss 0.1 and n = 4000, about 400 numbers
    // are missing, and the 0.03 tolerance allows 120 either way.
    const std::size_t distinct = got.size() - dups;
    if (c.imp.loss > 0) {
      EXPECT_NEAR(static_cast<double>(n - distinct) / n, c.imp.loss, 0.03);
    } else {
      EXPECT_EQ(distinct, n) << "nothing lost";
    }
    if (c.imp.duplicate > 0) {
      EXPECT_NEAR(static_cast<double>(dups) / n, c.imp.duplicate, 0.03);
    } else {
      EXPECT_EQ(dups, 0u);
    }
    if (c.imp.reorder > 0) {
      EXPECT_NEAR(static_cast<double>(outOfOrder) / n, c.imp.reorder, 0.03);
    } else {
      EXPECT_EQ(outOfOrder, 0u);
    }
  }
}

TEST(MemPipe, HeldBackPacketIsReleasedWithoutALaterOne) {
  PipeOptions o;
  // A reorder rate of 1.0 holds every packet back. With only one packet written, nothing later can
  // push it out, so it must be released by time within the 2-second deadline.
  o.aToB.reorder = 1.0;
  Pipe p = NewPipe(o);
  ASSERT_TRUE(p.a->WritePacket(Pkt(5)));
  std::vector<std::uint8_t> buf(16);
  p.b->SetReadDeadline(SystemClock().Now() + std::chrono::seconds(2));
  auto r = p.b->ReadPacket(buf);
  ASSERT_TRUE(r) << r.error().Message();
  buf.resize(*r);
  EXPECT_EQ(Num(buf), 5u);
}

TEST(MemPipe, CloseAndDeadlinesWakeABlockedRead) {
  Pipe p = NewPipe();
  std::vector<std::uint8_t> buf(16);
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The past deadline is set from another thread while ReadPacket is already blocked, so the
    // read must wake and report a timeout.
    p.b->SetReadDeadline(SystemClock().Now() - std::chrono::seconds(1));
  });
  auto r = p.b->ReadPacket(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  t.join();

  // Clearing the deadline makes the next read block until Close wakes it.
  p.b->SetReadDeadline(std::nullopt);
  std::jthread c([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)p.b->Close();
  });
  r = p.b->ReadPacket(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed));
  EXPECT_TRUE(Is(p.b->WritePacket(Pkt(1)).error(), ErrClosed));
  EXPECT_TRUE(p.a->WritePacket(Pkt(1))) << "like UDP, writing towards a closed end is no error";
}

TEST(MemPipe, ShortBufferIsAnError) {
  Pipe p = NewPipe();
  ASSERT_TRUE(p.a->WritePacket(Pkt(1)));
  // The 2-byte buffer is smaller than the 4-byte packet waiting to be read.
  std::vector<std::uint8_t> small(2);
  auto r = p.b->ReadPacket(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrShortBuffer));
}

}  // namespace
}  // namespace wd::interop
