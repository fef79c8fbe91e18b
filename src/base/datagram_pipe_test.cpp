/*
 * Tests an in-memory datagram pipe that can lose, duplicate, reorder and delay packets on an
 * injected clock, and the fallback of batched calls on a connection that has only single-packet
 * calls. Each packet carries a four-byte number written by Pkt and read back by Num, so the reader
 * can see order, duplicates and gaps. Drain reads whatever is due by setting the read deadline to
 * now, and RunPipe writes on a fake clock, advances past the hold time and then drains. Most tests
 * write first, then move the clock, then read, and their expected results depend on that order.
 */
#include "base/datagram_pipe_testing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wd::testing {
namespace {

using namespace std::chrono_literals;

// Puts the lowest byte first, so 258 becomes {2, 1, 0, 0}.
std::vector<std::uint8_t> Pkt(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::uint32_t Num(std::span<const std::uint8_t> b) {
  // The top byte is cast to unsigned before the shift so that a value of 128 or more lands in bit
  // 31 of an unsigned result, not of an int. Only the first four bytes are read, so callers must
  // pass at least four.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// Everything end `e` can read now, in order, without waiting.
std::vector<std::uint32_t> Drain(PipeEnd& e, Clock& clock) {
  std::vector<std::uint32_t> got;
  std::vector<std::uint8_t> buf(16);
  // With a deadline of now, each read returns at once: either a packet that is due, or ErrTimeout,
  // which ends the loop. Any other error fails the test.
  e.SetReadDeadline(clock.Now());
  for (;;) {
    auto r = e.ReadPacket(buf);
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().Message();
      break;
    }
    got.push_back(Num(std::span(buf).first(*r)));
  }
  return got;
}

// Writes n numbered packets A->B on virtual time and returns what B reads once the last
// held-back packet has been let go.
std::vector<std::uint32_t> RunPipe(const Impairment& imp, std::uint32_t n) {
  FakeClock clock;
  PipeOptions o;
  o.clock = &clock;
  o.aToB = imp;
  Pipe p = NewPipe(o);
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_TRUE(p.a->WritePacket(Pkt(i)));
  // This releases packets held back for reordering that no later packet overtook; with no delay
  // set, all the others are due already.
  clock.Advance(o.reorderHold);
  return Drain(*p.b, clock);
}

TEST(DatagramPipe, ImpairmentsAreSeededAndRoughlyAsAsked) {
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
    // Two runs with the same seed must give the same sequence, duplicates and order included.
    EXPECT_EQ(got, RunPipe(c.imp, n)) << "same seed, same delivery";
    std::size_t outOfOrder = 0, dups = 0;
    std::vector<int> seen(n);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // seen counts deliveries of each number, so distinct is received minus repeats and lost is n
      // minus distinct. For example, 3620 received with 20 repeats gives 3600 distinct and a loss
      // of 0.1.
      if (seen[got[i]]++) ++dups;
      // Counts each place where a number is smaller than the one read just before it.
      if (i > 0 && got[i] < got[i - 1]) ++outOfOrder;
    }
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

TEST(DatagramPipe, DelayAndHoldBackRunOnTheInjectedClock) {
  FakeClock clock;
  PipeOptions o;
  o.clock = &clock;
  o.aToB.delay = 10ms;
  Pipe p = NewPipe(o);
  ASSERT_TRUE(p.a->WritePacket(Pkt(1)));
  // Packet 1, written at 0ms, is due at 10ms; packet 2, written at 5ms, is due at 15ms. So the
  // drains below get nothing, then {1}, then {2}.
  clock.Advance(5ms);
  ASSERT_TRUE(p.a->WritePacket(Pkt(2)));
  EXPECT_TRUE(Drain(*p.b, clock).empty()) << "nothing is due before its delay";
  clock.Advance(5ms);
  EXPECT_EQ(Drain(*p.b, clock), std::vector<std::uint32_t>{1});
  clock.Advance(5ms);
  EXPECT_EQ(Drain(*p.b, clock), std::vector<std::uint32_t>{2});

  // A reader blocked without a deadline is woken by the clock reaching the packet's time.
  p.b->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(p.a->WritePacket(Pkt(3)));
  std::vector<std::uint8_t> buf(16);
  Result<std::size_t> r = Fail(ErrEOF);
  std::jthread reader([&] { r = p.b->ReadPacket(buf); });
  // The clock is advanced only once a timer is pending, so it cannot move before the blocked
  // reader is waiting on it.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(10ms);
  reader.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Num(buf), 3u);

  // A held-back packet with no later one to overtake it goes after the hold time.
  p.a->SetImpairment({.reorder = 1.0});
  ASSERT_TRUE(p.a->WritePacket(Pkt(4)));
  EXPECT_TRUE(Drain(*p.b, clock).empty());
  clock.Advance(o.reorderHold);
  EXPECT_EQ(Drain(*p.b, clock), std::vector<std::uint32_t>{4});
}

TEST(DatagramPipe, CloseAndDeadlinesWakeABlockedRead) {
  Pipe p = NewPipe();
  std::vector<std::uint8_t> buf(16);
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    // A deadline already past, set while the read is blocked, must wake that read with ErrTimeout.
    p.b->SetReadDeadline(SystemClock().Now() - 1s);
  });
  auto r = p.b->ReadPacket(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout));
  t.join();

  p.b->SetReadDeadline(std::nullopt);
  std::jthread c([&] {
    std::this_thread::sleep_for(20ms);
    (void)p.b->Close();
  });
  r = p.b->ReadPacket(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrConnClosed));
  EXPECT_TRUE(Is(p.b->WritePacket(Pkt(1)).error(), ErrConnClosed));
  EXPECT_TRUE(p.a->WritePacket(Pkt(1))) << "as with UDP, writing towards a closed end is no error";
}

TEST(DatagramPipe, ShortBufferFullQueueAndWriteDeadline) {
  PipeOptions o;
  o.queuePackets = 2;
  Pipe p = NewPipe(o);
  // With room for two, the third write still succeeds; only the overflow counter shows the drop.
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(p.a->WritePacket(Pkt(i)));
  EXPECT_EQ(p.a->Stats().overflowed.load(), 1u) << "a full queue drops, as a socket buffer does";
  std::vector<std::uint8_t> small(2);
  auto r = p.b->ReadPacket(small);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrShortBuffer));
  p.a->SetWriteDeadline(SystemClock().Now() - 1s);
  EXPECT_TRUE(Is(p.a->WritePacket(Pkt(9)).error(), ErrTimeout));
}

TEST(DatagramPipe, BatchesTakeWhatWaitsAndStopBeforeAPacketThatDoesNotFit) {
  Pipe p = NewPipe();
  // big is 8 bytes, while each read buffer below holds 4.
  const std::vector<std::uint8_t> p0 = Pkt(0), p1 = Pkt(1), p2 = Pkt(2), big(8, 7);
  const std::span<const std::uint8_t> out[] = {p0, p1, big, p2};
  std::size_t written = 0;
  ASSERT_TRUE(p.a->WritePackets(out, written));
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(p.a->Stats().written.load(), 4u);

  std::vector<std::uint8_t> storage(4 * 4);
  std::vector<std::span<std::uint8_t>> bufs;
  for (int i = 0; i < 4; ++i) bufs.push_back(std::span(storage).subspan(4 * i, 4));
  std::size_t lengths[4] = {};
  auto r = p.b->ReadPackets(bufs, lengths);
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, 2u) << "the batch ends before the packet that does not fit";
  EXPECT_EQ(Num(bufs[0].first(lengths[0])), 0u);
  EXPECT_EQ(Num(bufs[1].first(lengths[1])), 1u);
  // big is now first in line and fails with ErrShortBuffer. The next call returns packet 2, which
  // shows the failed read removed big.
  r = p.b->ReadPackets(bufs, lengths);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrShortBuffer));
  r = p.b->ReadPackets(bufs, lengths);
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(Num(bufs[0].first(lengths[0])), 2u);
}

// A transport with only single-packet calls: the batched forms fall back to them.
class SinglePacketConn final : public DatagramConn {
 public:
  Result<std::size_t> ReadPacket(std::span<std::uint8_t> buf) override {
    // Returns one packet per call, so the batched read stops after a single buffer and reports 1.
    buf[0] = 42;
    return std::size_t{1};
  }
  Status WritePacket(std::span<const std::uint8_t>) override {
    // With failAt at 2, the first two writes succeed and the third fails.
    if (writes == failAt) return Fail(ErrConnClosed);
    ++writes;
    return Ok();
  }
  void SetReadDeadline(std::optional<MonoTime>) override {}
  void SetWriteDeadline(std::optional<MonoTime>) override {}
  Status Close() override { return Ok(); }
  int writes = 0;
  int failAt = 2;
};

TEST(DatagramConn, BatchedCallsFallBackToOnePacketAtATime) {
  SinglePacketConn c;
  std::uint8_t a[4], b[4];
  const std::span<std::uint8_t> bufs[] = {a, b};
  std::size_t lengths[2] = {};
  auto r = c.ReadPackets(bufs, lengths);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(lengths[0], 1u);
  EXPECT_EQ(a[0], 42);
  const std::uint8_t x[1] = {1};
  const std::span<const std::uint8_t> out[] = {x, x, x};
  // Starts at 9 to show that WritePackets overwrites it with the number of packets sent before the
  // failure.
  std::size_t written = 9;
  auto w = c.WritePackets(out, written);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), ErrConnClosed));
  EXPECT_EQ(written, 2u) << "the packets before the failure went out";
}

}  // namespace
}  // namespace wd::testing
