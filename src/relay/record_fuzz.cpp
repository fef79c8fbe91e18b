// Feeds hostile bytes to the record readers. The first byte picks the wanted kind; the rest is
// the record. Records are also opened under a key that seals the input afresh, so the payload
// decoders are reached past the tag check. Whatever decodes must encode back to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "relay/record.h"

using namespace wd;
using namespace wd::relay;

namespace {

SharedRelayKey FuzzKey() {
  SharedRelayKey k;
  k.ID = 1;
  k.Key.fill(0x33);
  return k;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void Decode(std::span<const std::uint8_t> record, const sharedRelayKeyring& ring) {
  if (auto h = parseSharedRelayHint(record, WallTime(), ring)) {
    auto again = emitSharedRelayHint(*h, ring.active);
    Check(again.has_value() && std::vector<std::uint8_t>(record.begin(), record.end()) == *again);
  }
  if (auto t = parseSharedRelayTombstone(record, ring)) {
    auto again = emitSharedRelayTombstone(*t, ring.active);
    Check(again.has_value() && std::vector<std::uint8_t>(record.begin(), record.end()) == *again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const sharedRelayKeyring ring{FuzzKey()};
  const std::uint8_t wanted = data[0] % 4;
  std::span<const std::uint8_t> input(data + 1, size - 1);

  if (auto payload = openSharedRelayRecord(wanted, input, ring))
    Check(payload->size() + 40 == input.size());
  Decode(input, ring);

  // The same bytes as a payload of a correctly sealed record of the wanted kind.
  if (auto sealed = sealSharedRelayRecord(wanted, input, ring.active)) {
    Check(sealed->size() == input.size() + 40);
    Decode(*sealed, ring);
  }
  return 0;
}
