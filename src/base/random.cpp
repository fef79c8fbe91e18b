#include "base/random.h"

#include <algorithm>
#include <bit>

namespace wd {

std::uint32_t RandomSource::Uint32() {
  std::array<std::uint8_t, 4> b;
  Fill(b);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

std::uint64_t RandomSource::Uint64() {
  std::array<std::uint8_t, 8> b;
  Fill(b);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[std::size_t(i)];
  return v;
}

std::uint64_t RandomSource::Below(std::uint64_t n) {
  if (n <= 1) return 0;
  // The lowest 2^64 mod n values would make the low residues more likely; draw again for those.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const std::uint64_t r = Uint64();
    if (r >= threshold) return r % n;
  }
}

namespace {

// Spreads a seed over the whole state, so that nearby seeds give unrelated streams and no seed
// gives the all-zero state the generator cannot leave.
std::uint64_t SplitMix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

SeededRandom::SeededRandom(std::uint64_t seed) {
  for (auto& w : s_) w = SplitMix(seed);
}

// xoshiro256**: fast, with a long period and no visible pattern; not for secrets.
std::uint64_t SeededRandom::NextLocked() {
  const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

void SeededRandom::Fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  while (!out.empty()) {
    std::uint64_t v = NextLocked();
    // Little-endian by construction, so the bytes do not depend on the machine.
    const std::size_t n = std::min<std::size_t>(out.size(), 8);
    for (std::size_t i = 0; i < n; ++i, v >>= 8) out[i] = std::uint8_t(v);
    out = out.subspan(n);
  }
}

}  // namespace wd
