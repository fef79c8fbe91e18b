// Feeds hostile carrier outputs to the record reader, checked against one fixed key. Input: a
// flag byte (bit 0: the output is locked to another key), the output's version and value (8
// bytes, big-endian), then its data. A record that authenticates must be one the writer could
// have made: signing its index and value again for the same output gives the same data.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kv/blob.h"
#include "sdk/keys.h"

namespace {

using namespace wd;

void Check(bool ok) {
  if (!ok) std::abort();
}

const sdk::KeyPair& Key() {
  static const sdk::KeyPair kp = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
    return sdk::KeyPairFromSeed(seed);
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  static const sdk::Hash lock = kv::blob::LockingScriptHash(Key().Public);
  sdk::UTXO u;
  u.lockingScriptHash = lock;
  if (data[0] & 1) u.lockingScriptHash.fill(0x5A);
  u.version = data[1];
  for (int i = 0; i < 8; ++i) u.value = (u.value << 8) | data[2 + i];
  u.data.assign(data + 10, data + size);

  const kv::blob::Decoded d = kv::blob::Decode(u, Key().Public);
  if (d.condition != kv::blob::ConditionAuthenticated) return 0;
  Check(u.lockingScriptHash == lock);
  Check(d.record.value.size() <= kv::blob::MaxValueBytes);
  auto again = kv::blob::EncodeOutput(Key().Private, d.record.index, u.value, d.record.value);
  Check(again.has_value());
  if (again->version == u.version) Check(again->data == u.data);
  return 0;
}
