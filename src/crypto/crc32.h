// CRC-32 (IEEE 802.3, as zlib and the STUN FINGERPRINT use it) and CRC-32C (Castagnoli, the SCTP
// checksum). Both are incremental: Crc(b, Crc(a)) == Crc(a ‖ b), starting from 0.
#pragma once

#include <cstdint>
#include <span>

namespace wd::crypto {

uint32_t Crc32(std::span<const uint8_t> data, uint32_t prev = 0);

// CRC-32C with the fastest implementation this CPU has (SSE4.2 when present).
uint32_t Crc32c(std::span<const uint8_t> data, uint32_t prev = 0);

// The two implementations behind Crc32c, exposed so tests and benchmarks can check one against
// the other. Crc32cHardware must only be called when HasCrc32cHardware() is true.
bool HasCrc32cHardware();
uint32_t Crc32cHardware(std::span<const uint8_t> data, uint32_t prev = 0);
uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t prev = 0);

}  // namespace wd::crypto
