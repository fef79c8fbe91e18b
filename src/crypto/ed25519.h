// Ed25519 keys and signatures (RFC 8032) through libsodium, whose private key layout is the
// 32-byte seed followed by the 32-byte public key. Verification is libsodium's strict one: it
// rejects non-canonical signatures and small-order public keys, which OpenSSL 3.0 accepts, so
// every Ed25519 verification in the system goes through Verify here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "base/error.h"

namespace wd::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519Seed = std::array<uint8_t, kEd25519SeedSize>;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519PrivateKey = std::array<uint8_t, kEd25519PrivateKeySize>;  // seed ‖ public key
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Ed25519PrivateKey privateKey;
  Ed25519PublicKey publicKey;
};

inline const Error ErrKeyMismatch =
    Error::New("crypto: ed25519 private key does not match its public half");
inline const Error ErrNotEd25519 = Error::New("crypto: key is not an ed25519 key");

// The key pair a 32-byte seed determines.
Ed25519KeyPair KeyPairFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);
// A key pair from a fresh random seed.
Ed25519KeyPair GenerateKeyPair();

// The public half stored in the last 32 bytes of a private key.
Ed25519PublicKey PublicKeyOf(std::span<const uint8_t, kEd25519PrivateKeySize> privateKey);

Ed25519Signature Sign(std::span<const uint8_t, kEd25519PrivateKeySize> privateKey,
                      std::span<const uint8_t> message);

// Strict verification. Sizes are part of the type; callers holding wire bytes check lengths
// before converting (or use VerifyBytes).
bool Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey,
            std::span<const uint8_t> message,
            std::span<const uint8_t, kEd25519SignatureSize> signature);
// As Verify, for a key and signature of unchecked length: a wrong length is simply invalid.
bool VerifyBytes(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                 std::span<const uint8_t> signature);

// OpenSSL key objects, for the TLS layer's certificates.
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// An OpenSSL Ed25519 private key from a libsodium-layout private key. Fails with ErrKeyMismatch
// when the stored public half is not the one the seed derives.
Result<EvpPkeyPtr> ToEvpPrivateKey(std::span<const uint8_t, kEd25519PrivateKeySize> privateKey);
// An OpenSSL Ed25519 public key. Only for building certificates: never verify with it.
Result<EvpPkeyPtr> ToEvpPublicKey(std::span<const uint8_t, kEd25519PublicKeySize> publicKey);
// The raw public key of an OpenSSL Ed25519 key (public or private); ErrNotEd25519 otherwise.
Result<Ed25519PublicKey> PublicKeyFromEvp(const EVP_PKEY* key);

}  // namespace wd::crypto
