// Fuzz target: the strict signaling value decoder. A value it accepts must encode to a value
// that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session/signaling.h"
#include "session/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wd::session;
  auto rec = decodeSignalingValue(std::span(data, size), testing::ParseLine);
  if (!rec) return 0;
  auto enc = encodeSignalingValue(*rec, testing::ParseLine);
  if (!enc) std::abort();
  auto back = decodeSignalingValue(*enc, testing::ParseLine);
  if (!back || !(*back == *rec)) std::abort();
  return 0;
}
