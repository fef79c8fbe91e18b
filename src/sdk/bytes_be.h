// Big-endian integer access for the ledger formats.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace wd::sdk::be {

// Most significant byte first: 0x1234 appends 12 then 34.
inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Shifts of 24, 16, 8 and 0 pick each byte from the top down: 0x01020304 appends 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
inline std::uint16_t Get16(std::span<const std::uint8_t> in) {
  // Reads in[0] and in[1] with no length check, so the span must hold at least two bytes; Get32
  // and Get64 likewise need four and eight.
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
inline std::uint32_t Get32(std::span<const std::uint8_t> in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
         (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}
inline std::uint64_t Get64(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace wd::sdk::be
