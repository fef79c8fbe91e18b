#include "crypto/random.h"

#include <sodium.h>

#include "crypto/internal.h"

namespace wd::crypto {

void RandomBytes(std::span<uint8_t> out) {
  detail::EnsureSodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RandomBytes(std::span<uint8_t>(out));
  return out;
}

uint64_t RandomUint64() {
  uint64_t v;
  RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

uint32_t RandomUint32() {
  detail::EnsureSodium();
  return randombytes_random();
}

namespace {

class SodiumRandom final : public RandomSource {
 public:
  void Fill(std::span<std::uint8_t> out) override { RandomBytes(out); }
};

}  // namespace

RandomSource& SystemRandom() {
  // Never destroyed, so that code running in static destructors may still draw from it.
  static SodiumRandom* source = new SodiumRandom();
  return *source;
}

uint64_t RandomBelow(uint64_t n) {
  if (n <= 1) return 0;
  // Values below 2^64 mod n would make the low residues more likely; draw again for those.
  const uint64_t threshold = (0 - n) % n;
  for (;;) {
    const uint64_t r = RandomUint64();
    if (r >= threshold) return r % n;
  }
}

}  // namespace wd::crypto
