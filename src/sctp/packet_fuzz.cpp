// Fuzz target: SCTP packets as they arrive from the network. The checksum is stamped first
// (unless the input asks not to), so the fuzzer reaches the chunk readers instead of stopping
// at the CRC. Whatever decodes must check, print and encode again without fault, and what it
// encodes must decode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sctp/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wd::sctp;
  if (size == 0) return 0;
  bool keepChecksum = data[0] & 1;
  Buffer raw(data + 1, data + size);
  if (!keepChecksum && raw.size() >= 12) StampChecksum(raw);
  auto p = UnmarshalPacket(raw);
  if (!p) return 0;
  (void)p->String();
  for (const auto& c : p->chunks) {
    (void)CheckChunk(c);
    (void)ChunkTypeOf(c);
  }
  auto again = MarshalPacket(*p, true);
  if (!again) return 0;
  // A packet we encoded is one we can read.
  if (!UnmarshalPacket(*again)) std::abort();
  return 0;
}
