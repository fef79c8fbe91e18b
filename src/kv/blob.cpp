/*
 * Stores a key-value record in a UTXO's data and reads it back authenticated. The layout is magic
 * bytes, version, an 8-byte big-endian index, a signature field and the value. EncodeOutput
 * derives the UTXO once with the signature field zeroed, signs its hash bytes, writes the
 * signature and derives again. Decode rebuilds the same preimage, zeroes the signature region in
 * it and verifies with the public key.
 */
#include "kv/blob.h"

#include <algorithm>
#include <cstring>

#include "sdk/keys.h"
#include "sdk/script.h"
#include "sdk/transaction.h"
#include "sdk/utxo.h"

namespace wd::kv::blob {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'L', 'K', 'V'};
// Where the record's data starts inside the UTXO hash preimage: version, value, lock hash.
constexpr std::size_t kPreimageDataOffset = 1 + 8 + 32;

}  // namespace

// The first 32 bytes seed a new key pair, which is accepted only if its private key equals the
// given one.
std::pair<sdk::PublicKey, bool> DerivePublicKey(const sdk::PrivateKey& privateKey) {
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(privateKey.begin(), 32, seed.begin());
  const sdk::KeyPair kp = sdk::KeyPairFromSeed(seed);
  if (kp.Private != privateKey) return {sdk::PublicKey{}, false};
  return {kp.Public, true};
}

sdk::Hash LockingScriptHash(const sdk::PublicKey& publicKey) {
  auto h = sdk::LockByPublicKey(publicKey).Hash();
  return h ? *h : sdk::Hash{};
}

Result<sdk::UTXO> EncodeOutput(const sdk::PrivateKey& privateKey, std::uint64_t index,
                               std::uint64_t monetaryValue, std::span<const std::uint8_t> value) {
  // Index 0 must carry an empty value, and a value longer than MaxValueBytes is refused.
  if (value.size() > MaxValueBytes || (index == 0 && !value.empty()))
    return Fail("kv: invalid value record");
  const auto [publicKey, ok] = DerivePublicKey(privateKey);
  if (!ok) return Fail("kv: invalid private key");

  sdk::Bytes record(kHeaderBytes + value.size(), 0);
  std::copy(std::begin(kMagic), std::end(kMagic), record.begin() + MagicOffset);
  record[VersionOffset] = Version1;
  for (int i = 0; i < 8; ++i)
    record[IndexOffset + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  std::copy(value.begin(), value.end(), record.begin() + ValueOffset);

  sdk::TransactionOutput out{monetaryValue, sdk::LockByPublicKey(publicKey), record};
  auto unsigned_ = sdk::DeriveOutputUTXO(out);
  if (!unsigned_) return Fail(unsigned_.error());
  // The signature covers data whose signature area is still zero, as record was zero-initialised.
  // Decode zeroes the same area before verifying.
  const sdk::Signature sig = sdk::Sign(privateKey, sdk::UTXOHashBytes(*unsigned_));
  std::copy(sig.begin(), sig.end(), out.data.begin() + SignatureOffset);
  return sdk::DeriveOutputUTXO(out);
}

Decoded Decode(const sdk::UTXO& utxo, const sdk::PublicKey& publicKey) {
  return Decode(utxo, publicKey, LockingScriptHash(publicKey));
}

Decoded Decode(const sdk::UTXO& utxo, const sdk::PublicKey& publicKey,
               const sdk::Hash& lockingScriptHash) {
  Decoded d;
  const sdk::Bytes& data = utxo.data;
  if (data.size() < kHeaderBytes ||
      !std::equal(std::begin(kMagic), std::end(kMagic), data.begin() + MagicOffset) ||
      data[VersionOffset] != Version1)
    return d;
  std::uint64_t index = 0;
  for (int i = 0; i < 8; ++i) index = (index << 8) | data[IndexOffset + i];
  // Same rule as the encoder: index 0 with any value bytes is not a record.
  if (index == 0 && data.size() > kHeaderBytes) return d;
  if (data.size() > sdk::kMaxUTXOData) return d;
  sdk::Bytes preimage =
      sdk::HashBytes(utxo.version, utxo.value, utxo.lockingScriptHash, data);
  // The lock hash is compared before any signature check, so a foreign record never reaches
  // Verify.
  if (utxo.lockingScriptHash != lockingScriptHash) {
    d.condition = ConditionForeignKey;
    return d;
  }
  sdk::Signature sig{};
  std::copy_n(data.begin() + SignatureOffset, sig.size(), sig.begin());
  // The data begins 41 bytes into the preimage, after the version byte, 8 value bytes and 32
  // lock-hash bytes.
  std::fill_n(preimage.begin() + kPreimageDataOffset + SignatureOffset, sig.size(), 0);
  if (!sdk::Verify(publicKey, preimage, sig)) {
    d.condition = ConditionSignature;
    return d;
  }
  d.condition = ConditionAuthenticated;
  d.record = Record{Version1, index,
                    sdk::Bytes(data.begin() + ValueOffset, data.end())};
  return d;
}

}  // namespace wd::kv::blob
