// Serial-number arithmetic (RFC 1982): TSNs, MIDs and FSNs are 32-bit serial numbers, SSNs
// 16-bit ones. Two values exactly half the space apart are neither before nor after each other.
#pragma once

#include <cstdint>

namespace wd::sctp {

constexpr bool Sna32LT(std::uint32_t a, std::uint32_t b) {
  return (a < b && b - a < (1u << 31)) || (a > b && a - b > (1u << 31));
}
constexpr bool Sna32LTE(std::uint32_t a, std::uint32_t b) { return a == b || Sna32LT(a, b); }
constexpr bool Sna32GT(std::uint32_t a, std::uint32_t b) { return Sna32LT(b, a); }
constexpr bool Sna32GTE(std::uint32_t a, std::uint32_t b) { return a == b || Sna32LT(b, a); }

constexpr bool Sna16LT(std::uint16_t a, std::uint16_t b) {
  return (a < b && b - a < 0x8000) || (a > b && a - b > 0x8000);
}
constexpr bool Sna16LTE(std::uint16_t a, std::uint16_t b) { return a == b || Sna16LT(a, b); }
constexpr bool Sna16GT(std::uint16_t a, std::uint16_t b) { return Sna16LT(b, a); }
constexpr bool Sna16GTE(std::uint16_t a, std::uint16_t b) { return a == b || Sna16LT(b, a); }

}  // namespace wd::sctp
