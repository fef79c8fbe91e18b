// CRC32c (Castagnoli), the SCTP packet checksum. Kept behind one function so the
// implementation can move to the crypto component without touching callers.
#pragma once

#include <cstdint>
#include <span>

namespace wd::sctp {

// Continues a CRC32c over `data`. Start with crc = 0; chaining calls over consecutive pieces
// gives the CRC of their concatenation.
std::uint32_t Crc32cUpdate(std::uint32_t crc, std::span<const std::uint8_t> data);

// The checksum of a whole packet (at least 12 bytes) with its checksum field taken as zero;
// the packet's own bytes are not altered, so the same routine verifies received packets.
std::uint32_t GeneratePacketChecksum(std::span<const std::uint8_t> packet);

}  // namespace wd::sctp
