/*
 * Tests the Ed25519 wrappers: RFC 8032 answers for key derivation, signing and verification,
 * refusal by Verify of altered, foreign, non-canonical and small-order inputs, the length checks
 * in VerifyBytes, fresh keys from GenerateKeyPair, and byte-for-byte agreement between libsodium
 * and the OpenSSL keys built by ToEvpPrivateKey and ToEvpPublicKey. Most keys use the SHA-256 of a
 * fixed string as their seed, so they are the same on every run.
 */
#include "crypto/ed25519.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "crypto/hash.h"
#include "crypto/hex_testing.h"

namespace wd::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// Turns hex into a fixed-size array. A string of the wrong length records a test failure, at most
// N bytes are copied, and any remaining bytes stay zero.
template <size_t N>
std::array<uint8_t, N> Arr(std::string_view hex) {
  std::array<uint8_t, N> out{};
  const std::vector<uint8_t> bytes = Unhex(hex);
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

struct Rfc8032Case {
  std::string name;
  std::string secret;
  std::string publicKey;
  std::string message;
  std::string signature;
};

// RFC 8032 section 7.1.
TEST(Ed25519, Rfc8032KnownAnswers) {
  const std::vector<Rfc8032Case> cases = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ed25519KeyPair pair = KeyPairFromSeed(Arr<32>(c.secret));
    EXPECT_EQ(Hex(pair.publicKey), c.publicKey);
    // The private key's hex must be the secret's hex followed by the public key's hex, which
    // checks the seed-then-public layout.
    EXPECT_EQ(Hex(pair.privateKey), c.secret + c.publicKey);
    EXPECT_EQ(PublicKeyOf(pair.privateKey), pair.publicKey);
    const std::vector<uint8_t> msg = Unhex(c.message);
    const Ed25519Signature sig = Sign(pair.privateKey, msg);
    EXPECT_EQ(Hex(sig), c.signature);
    // Verify must accept the signature that Sign just produced.
    EXPECT_TRUE(Verify(pair.publicKey, msg, sig));
  }
}

// The order of the base point, little-endian, for building a non-canonical S = S + L.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Adds L to S, the signature's bytes 32 to 63, as little-endian numbers with a carry. S is below L
// and L is below 2^253, so S + L is below 2^254 and fits in 32 bytes without a final carry. The
// result is the same scalar modulo L in a non-canonical encoding.
Ed25519Signature WithScalarPlusOrder(Ed25519Signature sig) {
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is always 0 or 1.
    const unsigned sum = sig[32 + i] + kGroupOrder[i] + carry;
    sig[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return sig;
}

TEST(Ed25519, RejectsWhatWasNotSigned) {
  // A SHA-256 digest is 32 bytes, which is exactly the seed size KeyPairFromSeed takes.
  const Ed25519KeyPair pair = KeyPairFromSeed(Sha256(AsBytes("seed")));
  const Ed25519KeyPair other = KeyPairFromSeed(Sha256(AsBytes("other seed")));
  const std::vector<uint8_t> msg = {'h', 'e', 'l', 'l', 'o'};
  const Ed25519Signature sig = Sign(pair.privateKey, msg);
  ASSERT_TRUE(Verify(pair.publicKey, msg, sig));

  std::vector<uint8_t> changedMsg = msg;
  changedMsg[4] ^= 1;
  Ed25519Signature changedR = sig;
  changedR[0] ^= 0x80;
  Ed25519Signature changedS = sig;
  // Byte 40 lies inside S, which is the second half of the signature.
  changedS[40] ^= 1;
  // The identity point is a small-order key; with R = identity and S = 0 the verification
  // equation holds for every message, so only a strict verifier refuses it.
  Ed25519PublicKey identity{};
  identity[0] = 1;
  Ed25519Signature identitySig{};
  // R, the signature's first half, gets the same encoding as the key, and S stays zero.
  identitySig[0] = 1;

  struct Case {
    std::string name;
    Ed25519PublicKey key;
    std::vector<uint8_t> message;
    Ed25519Signature signature;
  };
  const std::vector<Case> cases = {
      {"changed message", pair.publicKey, changedMsg, sig},
      {"changed R", pair.publicKey, msg, changedR},
      {"changed S", pair.publicKey, msg, changedS},
      {"other key", other.publicKey, msg, sig},
      {"non-canonical S (S + L)", pair.publicKey, msg, WithScalarPlusOrder(sig)},
      {"small-order key", identity, msg, identitySig},
      {"all-zero signature", pair.publicKey, msg, Ed25519Signature{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must be refused.
    EXPECT_FALSE(Verify(c.key, c.message, c.signature));
  }
}

TEST(Ed25519, VerifyBytesRefusesWrongLengths) {
  const Ed25519KeyPair pair = GenerateKeyPair();
  const std::vector<uint8_t> msg = {1, 2, 3};
  const Ed25519Signature sig = Sign(pair.privateKey, msg);
  const std::span<const uint8_t> key(pair.publicKey);
  const std::span<const uint8_t> s(sig);
  EXPECT_TRUE(VerifyBytes(key, msg, s));
  // A 31-byte key, a 63-byte signature and empty inputs all fail the length check before libsodium
  // is reached.
  EXPECT_FALSE(VerifyBytes(key.first(31), msg, s));
  EXPECT_FALSE(VerifyBytes(key, msg, s.first(63)));
  EXPECT_FALSE(VerifyBytes({}, msg, {}));
}

TEST(Ed25519, GeneratedKeysDiffer) {
  // Each call draws a new random seed, so equal keys would mean the seed source repeated.
  EXPECT_NE(GenerateKeyPair().publicKey, GenerateKeyPair().publicKey);
}

TEST(Ed25519, OpenSslKeySignsLikeLibsodium) {
  const Ed25519KeyPair pair = KeyPairFromSeed(Sha256(AsBytes("tls")));
  Result<EvpPkeyPtr> key = ToEvpPrivateKey(pair.privateKey);
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  Result<Ed25519PublicKey> pub = PublicKeyFromEvp(key->get());
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(*pub, pair.publicKey);

  // Ed25519 is deterministic, so OpenSSL must produce libsodium's signature byte for byte.
  const std::vector<uint8_t> msg = {'c', 'e', 'r', 't'};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest type is null because Ed25519 hashes the message internally and needs OpenSSL's
  // one-shot EVP_DigestSign.
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key->get()), 1);
  Ed25519Signature sig{};
  size_t sigLen = sig.size();
  ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &sigLen, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(ctx);
  // Ed25519 signatures are deterministic, so both libraries must produce the same bytes for the
  // same key and message.
  EXPECT_EQ(sig, Sign(pair.privateKey, msg));

  Result<EvpPkeyPtr> pubKey = ToEvpPublicKey(pair.publicKey);
  ASSERT_TRUE(pubKey.has_value());
  // A public-only EVP key must also read back through PublicKeyFromEvp.
  EXPECT_EQ(PublicKeyFromEvp(pubKey->get()).value(), pair.publicKey);
}

TEST(Ed25519, OpenSslConversionRefusesMismatchedOrForeignKeys) {
  Ed25519PrivateKey tampered = KeyPairFromSeed(Sha256(AsBytes("a"))).privateKey;
  // Byte 63 is the last byte of the stored public half, so the seed is unchanged and the key
  // OpenSSL derives no longer matches.
  tampered[63] ^= 1;
  Result<EvpPkeyPtr> key = ToEvpPrivateKey(tampered);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(Is(key.error(), ErrKeyMismatch));

  // A P-256 key is an OpenSSL key of another type, which PublicKeyFromEvp must refuse.
  EvpPkeyPtr p256(EVP_EC_gen("P-256"));
  ASSERT_TRUE(p256);
  Result<Ed25519PublicKey> pub = PublicKeyFromEvp(p256.get());
  ASSERT_FALSE(pub.has_value());
  EXPECT_TRUE(Is(pub.error(), ErrNotEd25519));
  EXPECT_TRUE(Is(PublicKeyFromEvp(nullptr).error(), ErrNotEd25519));
}

}  // namespace
}  // namespace wd::crypto
