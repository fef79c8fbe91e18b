// Fuzz target: the strict signaling value decoder on the ICE agent's candidate parser. A value it
// accepts must encode to a value that decodes to the same record, and must become a keeper
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "session/keeper_adapters.h"
#include "session/signaling.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wd::session;
  auto rec = decodeSignalingValue(std::span(data, size), parseCandidateFacts);
  if (!rec) return 0;
  auto enc = encodeSignalingValue(*rec, parseCandidateFacts);
  if (!enc) std::abort();
  auto back = decodeSignalingValue(*enc, parseCandidateFacts);
  if (!back || !(*back == *rec)) std::abort();
  if (!toKeeperRecord(*rec)) std::abort();
  return 0;
}
