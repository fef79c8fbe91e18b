// Packed outputs: the form in which nodes return outputs and transactions carry them, and the
// UTXO hash over their contents.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "sdk/types.h"

namespace wd::sdk {

inline const Error ErrMalformed = Error::New("sdk: malformed packed utxo");
inline const Error ErrTooLarge = Error::New("sdk: utxo exceeds maximum size");

// An output's content fields with its computed hash.
struct Decoded {
  std::uint8_t version = 0;
  std::uint64_t value = 0;
  Hash lockingScriptHash{};
  Bytes data;
  Hash hash{};
  bool operator==(const Decoded&) const = default;
};

// The UTXO hash preimage: version (1), value (8, big-endian), lock hash (32), data.
Bytes HashBytes(std::uint8_t version, std::uint64_t value, const Hash& lockingScriptHash,
                std::span<const std::uint8_t> data);
Hash UTXOHash(std::uint8_t version, std::uint64_t value, const Hash& lockingScriptHash,
              std::span<const std::uint8_t> data);
// The preimage of a UTXO's version, value, lock hash and data; its stored hash plays no part.
Bytes UTXOHashBytes(const UTXO& u);

// A u16 total length followed by the preimage; ErrTooLarge when data exceeds 65492 bytes.
Result<Bytes> Pack(std::uint8_t version, std::uint64_t value, const Hash& lockingScriptHash,
                   std::span<const std::uint8_t> data);

struct Unpacked {
  Decoded utxo;
  std::size_t consumed = 0;
};
// Reads one packed UTXO from the front of `in`; ErrMalformed when it is cut short.
Result<Unpacked> Unpack(std::span<const std::uint8_t> in);
// Reads consecutive packed UTXOs until `in` is used up; the first error ends it.
Result<std::vector<Decoded>> DecodeAll(std::span<const std::uint8_t> in);

}  // namespace wd::sdk
