#include "base/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

namespace wd {
namespace {

// Hands out the 64-bit values it is given, little-endian, so a test can choose every draw.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<std::uint64_t> draws) : draws_(draws.begin(), draws.end()) {}
  void Fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      std::uint64_t v = draws_.front();
      draws_.pop_front();
      for (std::size_t j = i; j < out.size() && j < i + 8; ++j, v >>= 8) out[j] = std::uint8_t(v);
    }
  }
  std::size_t Left() const { return draws_.size(); }

 private:
  std::deque<std::uint64_t> draws_;
};

TEST(SeededRandom, SameSeedGivesTheSameStream) {
  SeededRandom a(7), b(7), c(8);
  std::vector<std::uint8_t> ba(37), bb(37), bc(37);
  a.Fill(ba);
  b.Fill(bb);
  c.Fill(bc);
  EXPECT_EQ(ba, bb);
  EXPECT_NE(ba, bc);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(a.Below(1000), b.Below(1000));
    ASSERT_EQ(a.Uint32(), b.Uint32());
  }
}

TEST(SeededRandom, StreamIsFixedAcrossMachinesAndBuilds) {
  // Simulations replay recorded seeds, so the stream for a seed must never change. Values from
  // an independent implementation of the same generator (splitmix64 seeding, xoshiro256**).
  SeededRandom r(42);
  EXPECT_EQ(r.Uint64(), 0x15780b2e0c2ec716ULL);
  std::vector<std::uint8_t> b(8);
  r.Fill(b);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0x7e, 0x3a, 0x11, 0x6d, 0x86, 0xd9, 0x04, 0x61}));
  EXPECT_EQ(r.Uint32(), 0x39e499a1u);  // the low half of the third value; the rest is unused
}

TEST(RandomSource, BelowRejectsTheBiasedLowRangeAndNothingElse) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> draws;
    std::uint64_t want;
    std::size_t used;
  };
  const Case cases[] = {
      {0, {}, 0, 0},
      {1, {}, 0, 0},
      // 2^64 mod 3 is 1: only the draw 0 is rejected.
      {3, {0, 0, 5}, 2, 3},
      {3, {1}, 1, 1},
      // A power of two divides 2^64: nothing is rejected.
      {1024, {0}, 0, 1},
      // 2^64 mod (2^63 + 1) is 2^63 - 1: draws below it are rejected.
      {(1ULL << 63) + 1, {(1ULL << 63) - 2, (1ULL << 63) - 1}, (1ULL << 63) - 1, 2},
      {kMax, {0, kMax - 1}, kMax - 1, 2},
  };
  for (const Case& c : cases) {
    ScriptedRandom r(c.draws);
    EXPECT_EQ(r.Below(c.n), c.want) << "n=" << c.n;
    EXPECT_EQ(c.draws.size() - r.Left(), c.used) << "n=" << c.n;
  }
}

TEST(RandomSource, BelowCoversTheRangeEvenly) {
  SeededRandom r(1);
  std::vector<int> counts(6);
  for (int i = 0; i < 60000; ++i) ++counts[r.Below(6)];
  // Each count is binomial with mean 10000 and deviation about 91: 10 deviations of slack.
  for (int c : counts) {
    EXPECT_GT(c, 9100);
    EXPECT_LT(c, 10900);
  }
}

TEST(RandomSource, IntegersAreLittleEndianOverTheFilledBytes) {
  ScriptedRandom r({0x0807060504030201ULL, 0x1122334455667788ULL});
  EXPECT_EQ(r.Uint64(), 0x0807060504030201ULL);
  EXPECT_EQ(r.Uint32(), 0x55667788u);
}

}  // namespace
}  // namespace wd
