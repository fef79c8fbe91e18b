/*
 * Wraps libsodium's Ed25519 key derivation, signing and strict verification, and converts keys to
 * and from OpenSSL EVP_PKEY objects. Every libsodium call is preceded by EnsureSodium so the
 * library is initialised first, and unexpected library failures abort through Fatal instead of
 * returning errors. Private keys are 64 bytes, the seed then the public key, so PublicKeyOf and
 * ToEvpPrivateKey split them at kEd25519SeedSize. ToEvpPrivateKey gives OpenSSL only the seed,
 * then checks the public key OpenSSL derives against the stored half through PublicKeyFromEvp.
 */
#include "crypto/ed25519.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/internal.h"
#include "crypto/random.h"

namespace wd::crypto {

// The header's sizes must equal libsodium's so the fixed-size spans and arrays can be passed
// straight to its functions; a mismatch stops the build.
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == kEd25519PrivateKeySize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

Ed25519KeyPair KeyPairFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  detail::EnsureSodium();
  Ed25519KeyPair pair;
  // libsodium fills both arrays, and privateKey receives the seed followed by the public key, the
  // layout PublicKeyOf and ToEvpPrivateKey rely on.
  if (crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data()) != 0)
    detail::Fatal("crypto_sign_seed_keypair");
  return pair;
}

Ed25519KeyPair GenerateKeyPair() {
  Ed25519Seed seed = RandomArray<kEd25519SeedSize>();
  Ed25519KeyPair pair = KeyPairFromSeed(seed);
  // The seed alone recreates the private key, so it is wiped once the pair has been derived.
  sodium_memzero(seed.data(), seed.size());
  return pair;
}

Ed25519PublicKey PublicKeyOf(std::span<const uint8_t, kEd25519PrivateKeySize> privateKey) {
  Ed25519PublicKey pub;
  // A plain copy of bytes 32 to 63 with no curve arithmetic, so a private key with an altered tail
  // yields that altered tail.
  std::copy_n(privateKey.begin() + kEd25519SeedSize, pub.size(), pub.begin());
  return pub;
}

Ed25519Signature Sign(std::span<const uint8_t, kEd25519PrivateKeySize> privateKey,
                      std::span<const uint8_t> message) {
  detail::EnsureSodium();
  Ed25519Signature sig;
  // No length output is requested because a detached signature always has kEd25519SignatureSize
  // bytes.
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                           privateKey.data()) != 0)
    detail::Fatal("crypto_sign_detached");
  return sig;
}

bool Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey,
            std::span<const uint8_t> message,
            std::span<const uint8_t, kEd25519SignatureSize> signature) {
  detail::EnsureSodium();
  // Any failure from libsodium becomes false, with no detail about why.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     publicKey.data()) == 0;
}

bool VerifyBytes(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                 std::span<const uint8_t> signature) {
  // The lengths are checked before first<N>(), which needs at least N bytes; testing for
  // inequality also turns away longer inputs.
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize)
    return false;
  return Verify(publicKey.first<kEd25519PublicKeySize>(), message,
                signature.first<kEd25519SignatureSize>());
}

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<EvpPkeyPtr> ToEvpPrivateKey(std::span<const uint8_t, kEd25519PrivateKeySize> privateKey) {
  // Only the first 32 bytes, the seed, go to OpenSSL, which derives the public key itself.
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(),
                                              kEd25519SeedSize));
  if (!key) detail::Fatal("EVP_PKEY_new_raw_private_key");
  Result<Ed25519PublicKey> derived = PublicKeyFromEvp(key.get());
  if (!derived) return Fail(derived.error());
  // CRYPTO_memcmp compares in constant time. A private key whose byte 63 was flipped keeps its
  // seed, so OpenSSL derives a different public key and the call fails here.
  if (CRYPTO_memcmp(derived->data(), privateKey.data() + kEd25519SeedSize, derived->size()) != 0)
    return Fail(ErrKeyMismatch);
  return key;
}

Result<EvpPkeyPtr> ToEvpPublicKey(std::span<const uint8_t, kEd25519PublicKeySize> publicKey) {
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  // Any 32 bytes are accepted as a raw Ed25519 public key, so failure means no memory.
  if (!key) detail::Fatal("EVP_PKEY_new_raw_public_key");
  return key;
}

Result<Ed25519PublicKey> PublicKeyFromEvp(const EVP_PKEY* key) {
  // A null pointer and a key of another type, such as a P-256 key, both give ErrNotEd25519.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) return Fail(ErrNotEd25519);
  Ed25519PublicKey pub;
  // size is passed in as the buffer's capacity and comes back as the bytes written, so any result
  // other than 32 bytes is refused.
  size_t size = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &size) != 1 || size != pub.size())
    return Fail(ErrNotEd25519);
  return pub;
}

}  // namespace wd::crypto
