#include "crypto/random.h"

#include <array>
#include <initializer_list>
#include <limits>

#include <gtest/gtest.h>

namespace wd::crypto {
namespace {

TEST(Random, BytesFillTheWholeBufferAndDiffer) {
  // A fault that fills only part of the buffer, or repeats, shows as equal or zero halves.
  const std::vector<uint8_t> a = RandomBytes(64);
  const std::vector<uint8_t> b = RandomBytes(64);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector<uint8_t>(a.begin() + 32, a.end()), std::vector<uint8_t>(32, 0));
  EXPECT_NE(RandomArray<16>(), RandomArray<16>());
  EXPECT_NE(RandomUint64(), RandomUint64());
  EXPECT_TRUE(RandomBytes(0).empty());
}

TEST(Random, SystemRandomDrawsFromTheCsprng) {
  RandomSource& r = SystemRandom();
  EXPECT_EQ(&r, &SystemRandom());
  std::array<uint8_t, 32> a{}, b{};
  r.Fill(a);
  r.Fill(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
  for (int i = 0; i < 100; ++i) EXPECT_LT(r.Below(7), 7u);
}

TEST(Random, BelowStaysInRange) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  // Bounds just past a power of two reject close to half the draws.
  for (uint64_t n : std::initializer_list<uint64_t>{2, 3, 1000, (uint64_t{1} << 63) + 1,
                                                   std::numeric_limits<uint64_t>::max()})
    for (int i = 0; i < 200; ++i) EXPECT_LT(RandomBelow(n), n);
}

TEST(Random, BelowCoversEveryValueEvenly) {
  constexpr int kDraws = 60000;
  std::array<int, 6> counts{};
  for (int i = 0; i < kDraws; ++i) ++counts[RandomBelow(counts.size())];
  // Each count is binomial with mean 10000 and deviation about 91: 10 deviations of slack.
  for (int c : counts) {
    EXPECT_GT(c, 9100);
    EXPECT_LT(c, 10900);
  }
}

}  // namespace
}  // namespace wd::crypto
