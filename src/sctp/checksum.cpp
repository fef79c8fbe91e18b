/*
 * Wraps the crypto component's CRC32c and computes a packet checksum by chaining it over the first
 * 8 header bytes, four zero bytes, then everything after byte 12.
 */
#include "sctp/checksum.h"

#include "crypto/crc32.h"

namespace wd::sctp {

std::uint32_t Crc32cUpdate(std::uint32_t crc, std::span<const std::uint8_t> data) {
  return crypto::Crc32c(data, crc);
}

std::uint32_t GeneratePacketChecksum(std::span<const std::uint8_t> packet) {
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  std::uint32_t c = crypto::Crc32c(packet.subspan(0, 8));
  c = crypto::Crc32c(kZero, c);
  return crypto::Crc32c(packet.subspan(12), c);
}

}  // namespace wd::sctp
