// The record kept in a carrier's data: 64-byte Ed25519 signature, "VLKV", version 1, the index
// (u64 big-endian) and the value. The signature covers the carrier's whole UTXO hash preimage
// with the signature bytes zero, so a record only authenticates in the output it was made for.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"
#include "sdk/types.h"

namespace wd::kv::blob {

inline constexpr std::size_t SignatureOffset = 0;
inline constexpr std::size_t MagicOffset = 64;
inline constexpr std::size_t VersionOffset = 68;
inline constexpr std::size_t IndexOffset = 69;
inline constexpr std::size_t ValueOffset = 77;
inline constexpr std::uint8_t Version1 = 1;
inline constexpr std::size_t MaxValueBytes = 65415;
inline constexpr std::size_t kHeaderBytes = ValueOffset;

struct Record {
  std::uint8_t version = 0;
  std::uint64_t index = 0;
  sdk::Bytes value;
  bool operator==(const Record&) const = default;
};

// The verdict of a decode. Inside namespace wd::kv::blob this name hides the runtime's
// condition variable (wd::Condition), which the decoder never waits on.
enum Condition : std::uint8_t {
  ConditionAuthenticated = 0,
  ConditionMalformed = 1,
  ConditionForeignKey = 2,
  ConditionSignature = 3,
};

// The signed carrier that the output {monetaryValue, owner lock of the key, record} creates.
Result<sdk::UTXO> EncodeOutput(const sdk::PrivateKey& privateKey, std::uint64_t index,
                               std::uint64_t monetaryValue, std::span<const std::uint8_t> value);

struct Decoded {
  Record record;  // meaningful only for ConditionAuthenticated
  Condition condition = ConditionMalformed;
};
Decoded Decode(const sdk::UTXO& utxo, const sdk::PublicKey& publicKey);
// The same with the key's locking-script hash computed once by the caller.
Decoded Decode(const sdk::UTXO& utxo, const sdk::PublicKey& publicKey,
               const sdk::Hash& lockingScriptHash);

// The public key of the private key's seed; the flag is false when the stored public half does
// not belong to the seed.
std::pair<sdk::PublicKey, bool> DerivePublicKey(const sdk::PrivateKey& privateKey);

// The locking-script hash of the key's owner lock.
sdk::Hash LockingScriptHash(const sdk::PublicKey& publicKey);

}  // namespace wd::kv::blob
