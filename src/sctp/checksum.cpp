#include "sctp/checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace wd::sctp {
namespace {

constexpr std::uint32_t kCastagnoliPoly = 0x82F63B78u;

constexpr std::array<std::uint32_t, 256> MakeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCastagnoliPoly : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> kCastagnoliTable = MakeTable();

std::uint32_t TableUpdate(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) reg = kCastagnoliTable[(reg ^ p[i]) & 0xff] ^ (reg >> 8);
  return reg;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t HwUpdate(std::uint32_t reg, const std::uint8_t* p,
                                                         std::size_t n) {
  std::uint64_t r = reg;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    r = _mm_crc32_u64(r, v);
    p += 8;
    n -= 8;
  }
  std::uint32_t r32 = static_cast<std::uint32_t>(r);
  while (n > 0) {
    r32 = _mm_crc32_u8(r32, *p++);
    --n;
  }
  return r32;
}

bool HaveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

std::uint32_t Crc32cUpdate(std::uint32_t crc, std::span<const std::uint8_t> data) {
  std::uint32_t reg = ~crc;
#if defined(__x86_64__)
  if (HaveSse42()) return ~HwUpdate(reg, data.data(), data.size());
#endif
  return ~TableUpdate(reg, data.data(), data.size());
}

std::uint32_t GeneratePacketChecksum(std::span<const std::uint8_t> packet) {
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  std::uint32_t c = Crc32cUpdate(0, packet.subspan(0, 8));
  c = Crc32cUpdate(c, kZero);
  return Crc32cUpdate(c, packet.subspan(12));
}

}  // namespace wd::sctp
