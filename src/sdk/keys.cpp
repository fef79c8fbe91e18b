/*
 * Derives ledger keys from a seed and wraps hashing, signing and verification. DeriveKeyPair adds
 * the index to the seed's first eight bytes, hashes the result with LedgerHash, and passes that
 * digest to KeyPairFromSeed.
 */
#include "sdk/keys.h"

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"

namespace wd::sdk {

Hash LedgerHash(std::span<const std::uint8_t> data) { return crypto::Blake2b256(data); }

KeyPair KeyPairFromSeed(const std::array<std::uint8_t, 32>& seed) {
  const crypto::Ed25519KeyPair kp = crypto::KeyPairFromSeed(seed);
  return KeyPair{.Public = kp.publicKey, .Private = kp.privateKey};
}

KeyPair DeriveKeyPair(const Seed& seed, std::uint32_t index) {
  Seed adjusted = seed;
  // Wraps modulo 2^64 by definition; bytes 8..31 never see a carry.
  PutU64LE(adjusted, GetU64LE(adjusted) + index);
  // The digest, not the adjusted seed, is the Ed25519 seed. So index 0 still yields
  // KeyPairFromSeed(LedgerHash(seed)), not KeyPairFromSeed(seed).
  return KeyPairFromSeed(LedgerHash(adjusted));
}

Signature Sign(const PrivateKey& key, std::span<const std::uint8_t> message) {
  return crypto::Sign(key, message);
}

bool Verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  return crypto::Verify(key, message, sig);
}

}  // namespace wd::sdk
