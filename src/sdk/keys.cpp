#include "sdk/keys.h"

#include <sodium.h>

#include <cstring>

namespace wd::sdk {

namespace {
void InitSodium() {
  static const bool ok = sodium_init() >= 0;
  (void)ok;
}
}  // namespace

Hash LedgerHash(std::span<const std::uint8_t> data) {
  InitSodium();
  Hash out{};
  crypto_generichash_blake2b(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

KeyPair KeyPairFromSeed(const std::array<std::uint8_t, 32>& seed) {
  InitSodium();
  KeyPair kp;
  crypto_sign_ed25519_seed_keypair(kp.Public.data(), kp.Private.data(), seed.data());
  return kp;
}

KeyPair DeriveKeyPair(const Seed& seed, std::uint32_t index) {
  Seed adjusted = seed;
  std::uint64_t low = 0;
  for (int i = 7; i >= 0; --i) low = (low << 8) | adjusted[static_cast<std::size_t>(i)];
  low += index;  // wraps modulo 2^64 by definition; bytes 8..31 never see a carry
  for (std::size_t i = 0; i < 8; ++i) adjusted[i] = static_cast<std::uint8_t>(low >> (8 * i));
  return KeyPairFromSeed(LedgerHash(adjusted));
}

Signature Sign(const PrivateKey& key, std::span<const std::uint8_t> message) {
  InitSodium();
  Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key.data());
  return sig;
}

bool Verify(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& sig) {
  InitSodium();
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(),
                                             key.data()) == 0;
}

}  // namespace wd::sdk
