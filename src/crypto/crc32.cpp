#include "crypto/crc32.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include <zlib.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace wd::crypto {

uint32_t Crc32(std::span<const uint8_t> data, uint32_t prev) {
  if (data.empty()) return prev;
  return static_cast<uint32_t>(crc32_z(prev, data.data(), data.size()));
}

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78;

using SliceTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr SliceTables MakeTables() {
  SliceTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCastagnoliReflected : c >> 1;
    t[0][i] = c;
  }
  for (size_t s = 1; s < 8; ++s)
    for (size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  return t;
}

constexpr SliceTables kTables = MakeTables();

uint64_t LoadLittle64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The register after feeding `zeros` zero bytes is a linear function of the register before, so
// it is four table lookups, one per byte of the register. This lets three independent streams
// run through the CPU's CRC unit at once (its latency is three times its issue rate) and be
// joined afterwards: reg(A ‖ B) = Shift_|B|(reg(A)) ^ reg_from_zero(B).
class ZeroShift {
 public:
  explicit ZeroShift(size_t zeros) {
    std::array<uint32_t, 32> basis;
    for (size_t bit = 0; bit < 32; ++bit) {
      uint32_t r = uint32_t{1} << bit;
      for (size_t i = 0; i < zeros; ++i) r = kTables[0][r & 0xff] ^ (r >> 8);
      basis[bit] = r;
    }
    for (size_t k = 0; k < 4; ++k)
      for (size_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (size_t j = 0; j < 8; ++j)
          if ((b >> j) & 1) v ^= basis[8 * k + j];
        table_[k][b] = v;
      }
  }

  uint32_t operator()(uint32_t r) const {
    return table_[0][r & 0xff] ^ table_[1][(r >> 8) & 0xff] ^ table_[2][(r >> 16) & 0xff] ^
           table_[3][r >> 24];
  }

 private:
  std::array<std::array<uint32_t, 256>, 4> table_;
};

// Long blocks for bulk data; short ones so that a 1 KiB packet still gains from three streams.
constexpr size_t kLongBlock = 8192;
constexpr size_t kShortBlock = 256;

#if defined(__x86_64__)
// Three interleaved streams over consecutive blocks of `block` bytes each, while data lasts.
__attribute__((target("sse4.2"))) inline uint32_t Crc32cSse42Triple(const uint8_t*& p, size_t& n,
                                                                    uint32_t crc, size_t block,
                                                                    const ZeroShift& shift) {
  while (n >= 3 * block) {
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    const uint8_t* const end = p + block;
    for (; p < end; p += 8) {
      c0 = _mm_crc32_u64(c0, LoadLittle64(p));
      c1 = _mm_crc32_u64(c1, LoadLittle64(p + block));
      c2 = _mm_crc32_u64(c2, LoadLittle64(p + 2 * block));
    }
    crc = shift(static_cast<uint32_t>(c0)) ^ static_cast<uint32_t>(c1);
    crc = shift(crc) ^ static_cast<uint32_t>(c2);
    p += 2 * block;
    n -= 3 * block;
  }
  return crc;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cSse42(const uint8_t* p, size_t n, uint32_t prev) {
  static const ZeroShift longShift(kLongBlock);
  static const ZeroShift shortShift(kShortBlock);
  uint32_t crc = ~prev;
  // Align so the 8-byte loads never straddle a cache line.
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = _mm_crc32_u8(crc, *p++);
    --n;
  }
  crc = Crc32cSse42Triple(p, n, crc, kLongBlock, longShift);
  crc = Crc32cSse42Triple(p, n, crc, kShortBlock, shortShift);
  uint64_t crc64 = crc;
  for (; n >= 8; n -= 8, p += 8) crc64 = _mm_crc32_u64(crc64, LoadLittle64(p));
  crc = static_cast<uint32_t>(crc64);
  for (; n > 0; --n) crc = _mm_crc32_u8(crc, *p++);
  return ~crc;
}
#endif

}  // namespace

uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t prev) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint32_t crc = ~prev;
  for (; n >= 8; n -= 8, p += 8) {
    const uint64_t v = LoadLittle64(p) ^ crc;
    crc = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^ kTables[5][(v >> 16) & 0xff] ^
          kTables[4][(v >> 24) & 0xff] ^ kTables[3][(v >> 32) & 0xff] ^
          kTables[2][(v >> 40) & 0xff] ^ kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
  }
  for (; n > 0; --n) crc = kTables[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

bool HasCrc32cHardware() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
#else
  return false;
#endif
}

uint32_t Crc32cHardware(std::span<const uint8_t> data, uint32_t prev) {
#if defined(__x86_64__)
  return Crc32cSse42(data.data(), data.size(), prev);
#else
  return Crc32cPortable(data, prev);
#endif
}

uint32_t Crc32c(std::span<const uint8_t> data, uint32_t prev) {
  return HasCrc32cHardware() ? Crc32cHardware(data, prev) : Crc32cPortable(data, prev);
}

}  // namespace wd::crypto
