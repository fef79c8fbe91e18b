// The system's cryptographically secure random numbers (libsodium's randombytes, seeded by the
// kernel). Anything a peer could exploit by guessing comes from here; it is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/random.h"

namespace wd::crypto {

// The CSPRNG as an injectable source, for code that takes a RandomSource& (tests pass a
// SeededRandom instead). Lives as long as the process; safe from any thread.
RandomSource& SystemRandom();

void RandomBytes(std::span<uint8_t> out);

// `n` fresh random bytes.
std::vector<uint8_t> RandomBytes(size_t n);

template <size_t N>
std::array<uint8_t, N> RandomArray() {
  std::array<uint8_t, N> out;
  RandomBytes(std::span<uint8_t>(out));
  return out;
}

uint64_t RandomUint64();
uint32_t RandomUint32();

// Uniform in [0, n), without modulo bias. RandomBelow(0) is 0.
uint64_t RandomBelow(uint64_t n);

}  // namespace wd::crypto
