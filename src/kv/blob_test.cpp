/*
 * Tests the carrier record writer and reader against key pairs built from repeated-byte seeds. The
 * encoding cases cover the value size limit, the rule for index 0, the floor on the monetary value
 * and a private key whose public half is wrong. Each successful encode is checked for its layout,
 * for its hash against one the ledger derives, and for a decode back to the same record. Each
 * decoding case changes one thing in a good carrier and expects the verdict tied to that change.
 */
#include "kv/blob.h"

#include <gtest/gtest.h>

#include "sdk/keys.h"
#include "sdk/transaction.h"

namespace wd::kv::blob {
namespace {

// The seed is 32 copies of b, so the same byte always gives the same key pair. A test that needs
// two distinct keys passes two different bytes.
sdk::KeyPair Key(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return sdk::KeyPairFromSeed(seed);
}

TEST(BlobEncode, Limits) {
  const sdk::KeyPair kp = Key(1);
  // Bytes 32 to 63 hold the public half, as the mixed key in the DerivePublicKey test shows.
  // Flipping byte 63 leaves a seed whose stored public half no longer matches, so encoding fails
  // with "kv: invalid private key".
  sdk::PrivateKey badKey = kp.Private;
  badKey[63] ^= 1;
  // The monetary floor grows with the data: 120 passes with an empty value (77 data bytes) and 120
  // + MaxValueBytes passes with the largest value. Yet 129 fails with a 10-byte value. Index 0
  // accepts only an empty value.
  struct Case {
    const char* name;
    sdk::PrivateKey key;
    std::uint64_t index;
    std::size_t valueLen;
    std::uint64_t monetary;
    const char* error;  // nullptr: encodes
  } cases[] = {
      {"largest value", kp.Private, 1, MaxValueBytes, 120 + MaxValueBytes, nullptr},
      {"one byte too many", kp.Private, 1, MaxValueBytes + 1, 1u << 20, "kv: invalid value record"},
      {"initialization record", kp.Private, 0, 0, 120, nullptr},
      {"index 0 with a value", kp.Private, 0, 1, 1000, "kv: invalid value record"},
      {"empty value at index 5", kp.Private, 5, 0, 120, nullptr},
      {"monetary value below packed size", kp.Private, 1, 10, 129,
       "sdk: output value below packed utxo size"},
      {"public half of another seed", badKey, 1, 3, 1000, "kv: invalid private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::Bytes value(c.valueLen, 0xAB);
    auto out = EncodeOutput(c.key, c.index, c.monetary, value);
    // A failing case stops here, so the round-trip checks below run only for outputs that encoded.
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    // 77 is ValueOffset, the header length, so the data is the header followed by the value and
    // nothing else.
    EXPECT_EQ(out->data.size(), 77 + c.valueLen);
    EXPECT_EQ(out->value, c.monetary);
    EXPECT_EQ(out->lockingScriptHash, LockingScriptHash(kp.Public));
    // The hash is the one the ledger gives the output of the carrier's transaction.
    sdk::TransactionOutput txo{c.monetary, sdk::LockByPublicKey(kp.Public), out->data};
    // DeriveOutputUTXO computes the hash from the transaction output alone, so equality shows
    // EncodeOutput stores the same hash the ledger would give.
    auto derived = sdk::DeriveOutputUTXO(txo);
    ASSERT_TRUE(derived);
    EXPECT_EQ(out->hash, derived->hash);
    const Decoded d = Decode(*out, kp.Public);
    EXPECT_EQ(d.condition, ConditionAuthenticated);
    // Every successful encode writes record version 1, whatever the index or value length.
    EXPECT_EQ(d.record, (Record{1, c.index, value}));
  }
}

TEST(BlobEncode, Layout) {
  const sdk::KeyPair kp = Key(2);
  const sdk::Bytes value = {'h', 'i'};
  // The index 0x0102030405060708 makes the big-endian order visible one byte at a time at offsets
  // 69 to 76.
  auto out = EncodeOutput(kp.Private, 0x0102030405060708ULL, 500, value);
  ASSERT_TRUE(out);
  const sdk::Bytes& d = out->data;
  EXPECT_EQ(std::string(d.begin() + 64, d.begin() + 68), "VLKV");
  EXPECT_EQ(d[68], 1);
  EXPECT_EQ(sdk::Bytes(d.begin() + 69, d.begin() + 77),
            (sdk::Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(sdk::Bytes(d.begin() + 77, d.end()), value);
}

TEST(BlobDecode, TamperedCarriers) {
  const sdk::KeyPair kp = Key(3);
  const sdk::KeyPair other = Key(4);
  auto good = EncodeOutput(kp.Private, 9, 1000, sdk::Bytes{1, 2, 3, 4});
  ASSERT_TRUE(good);
  // The initialization record has index 0 and an empty value, so its data is the 77-byte header
  // alone.
  auto init = EncodeOutput(kp.Private, 0, 200, {});
  ASSERT_TRUE(init);
  // A changed monetary value, output version, index or value byte fails the signature, since the
  // signature covers the whole hash preimage. A changed lock hash reports ConditionForeignKey
  // rather than ConditionSignature. A bad magic, version, length, or a zero index with a value
  // reports ConditionMalformed. A flipped stored hash still authenticates, so Decode does not rely
  // on it.
  struct Case {
    const char* name;
    std::function<void(sdk::UTXO&)> tamper;
    Condition want;
  } cases[] = {
      {"intact", [](sdk::UTXO&) {}, ConditionAuthenticated},
      {"stored hash is not used", [](sdk::UTXO& u) { u.hash[0] ^= 1; }, ConditionAuthenticated},
      {"monetary value", [](sdk::UTXO& u) { u.value += 1; }, ConditionSignature},
      {"output version", [](sdk::UTXO& u) { u.version = 1; }, ConditionSignature},
      {"lock hash", [](sdk::UTXO& u) { u.lockingScriptHash[5] ^= 1; }, ConditionForeignKey},
      {"signature byte", [](sdk::UTXO& u) { u.data[10] ^= 1; }, ConditionSignature},
      {"magic byte", [](sdk::UTXO& u) { u.data[65] ^= 1; }, ConditionMalformed},
      {"record version", [](sdk::UTXO& u) { u.data[68] = 2; }, ConditionMalformed},
      {"index byte", [](sdk::UTXO& u) { u.data[76] ^= 1; }, ConditionSignature},
      {"index cleared with a value", [](sdk::UTXO& u) { std::fill(u.data.begin() + 69, u.data.begin() + 77, 0); },
       ConditionMalformed},
      {"value byte", [](sdk::UTXO& u) { u.data.back() ^= 1; }, ConditionSignature},
      {"value byte appended", [](sdk::UTXO& u) { u.data.push_back(0); }, ConditionSignature},
      {"cut into the header", [](sdk::UTXO& u) { u.data.resize(76); }, ConditionMalformed},
      {"no data", [](sdk::UTXO& u) { u.data.clear(); }, ConditionMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the good carrier, so one case's change never leaks
    // into the next.
    sdk::UTXO u = *good;
    c.tamper(u);
    EXPECT_EQ(Decode(u, kp.Public).condition, c.want);
  }
  // Read with another key: the lock is not that key's.
  EXPECT_EQ(Decode(*good, other.Public).condition, ConditionForeignKey);
  // The initialization record with one byte added is malformed, not a bad signature.
  sdk::UTXO grown = *init;
  // Index 0 carrying a value is reported as malformed, even though the signature would not match
  // either.
  grown.data.push_back(7);
  EXPECT_EQ(Decode(grown, kp.Public).condition, ConditionMalformed);
  EXPECT_EQ(Decode(*init, kp.Public).condition, ConditionAuthenticated);
}

TEST(BlobKeys, DerivePublicKey) {
  const sdk::KeyPair kp = Key(5);
  auto [pub, ok] = DerivePublicKey(kp.Private);
  EXPECT_TRUE(ok);
  EXPECT_EQ(pub, kp.Public);
  // The mixed key keeps the seed of Key(5) and takes the public half of Key(6), which is the
  // mismatch the false flag reports.
  sdk::PrivateKey mixed = kp.Private;
  const sdk::PublicKey foreign = Key(6).Public;
  std::copy(foreign.begin(), foreign.end(), mixed.begin() + 32);
  EXPECT_FALSE(DerivePublicKey(mixed).second);
}

}  // namespace
}  // namespace wd::kv::blob
