// The ledger hash and Ed25519 keys: hashing, seeded key derivation, signing and verification.
#pragma once

#include <cstdint>
#include <span>

#include "sdk/types.h"

namespace wd::sdk {

// The ledger hash: unkeyed BLAKE2b with a 32-byte digest.
Hash LedgerHash(std::span<const std::uint8_t> data);

// The standard Ed25519 key pair of a 32-byte seed (private key = seed followed by public key).
KeyPair KeyPairFromSeed(const std::array<std::uint8_t, 32>& seed);

// The key pair of seed-funding output `index`: the seed's first eight bytes, read little-endian,
// plus the index (wrapping, no carry into byte 8), hashed, is the Ed25519 seed.
KeyPair DeriveKeyPair(const Seed& seed, std::uint32_t index);

// Pure Ed25519 (no pre-hash, no context) over the message bytes.
Signature Sign(const PrivateKey& key, std::span<const std::uint8_t> message);
bool Verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig);

}  // namespace wd::sdk
