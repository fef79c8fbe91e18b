/*
 * Checks Select on hand-built output sets. The checks cover which record wins, when the pair
 * counts as corrupted, and what each diagnostic reports: its kinds in order, its counts, and its
 * details capped at the smallest hashes.
 */
#include "kv/selection.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "sdk/keys.h"
#include "sdk/utxo.h"

namespace wd::kv::selection {
namespace {

// The seed is 32 copies of b, so Key(7) and Key(8) are two fixed, distinct keys.
sdk::KeyPair Key(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return sdk::KeyPairFromSeed(seed);
}

const sdk::KeyPair kKey = Key(7);
const sdk::KeyPair kOther = Key(8);

// Signs a record with the given key into a frozen output whose locking script hash belongs to that
// key.
sdk::UTXO Carrier(std::uint64_t index, std::uint64_t monetary, std::string value,
                  const sdk::KeyPair& kp = kKey) {
  auto u = blob::EncodeOutput(kp.Private, index, monetary, sdk::Bytes(value.begin(), value.end()));
  EXPECT_TRUE(u);
  u->state = sdk::UTXOFrozen;
  return *u;
}

// An output locked to lock with arbitrary, unsigned data. Its hash is computed from the same
// fields.
sdk::UTXO Raw(const sdk::Hash& lock, std::uint64_t monetary, sdk::Bytes data) {
  sdk::UTXO u;
  u.value = monetary;
  u.lockingScriptHash = lock;
  u.data = std::move(data);
  u.hash = sdk::UTXOHash(0, monetary, lock, u.data);
  u.state = sdk::UTXOFrozen;
  return u;
}

// Flips one bit in the record bytes and recomputes the output hash, so the output stays consistent
// and Decode reports the signature.
sdk::UTXO BadSignature(std::uint64_t index, std::uint64_t monetary) {
  sdk::UTXO u = Carrier(index, monetary, "xyz");
  u.data[3] ^= 0x40;
  u.hash = sdk::UTXOHash(0, u.value, u.lockingScriptHash, u.data);
  return u;
}

std::string Value(const Outcome& o) {
  return std::string(o.record.value.begin(), o.record.value.end());
}

const Diagnostic* FindDiag(const Outcome& o, DiagnosticKind k) {
  for (const Diagnostic& d : o.diagnostics)
    if (d.kind == k) return &d;
  return nullptr;
}

TEST(Select, Cases) {
  const sdk::Hash lock = blob::LockingScriptHash(kKey.Public);
  // Index 0 with an empty value is never a candidate.
  const sdk::UTXO init = Carrier(0, 120, "");
  const sdk::UTXO a3 = Carrier(3, 500, "three");
  const sdk::UTXO a5lo = Carrier(5, 200, "five");
  const sdk::UTXO a5hi = Carrier(5, 300, "five");
  const sdk::UTXO a5other = Carrier(5, 250, "FIVE");
  const sdk::UTXO a5empty = Carrier(5, 120, "");
  // Empty data is shorter than a header, so funding reads as malformed.
  const sdk::UTXO funding = Raw(lock, 5000, {});
  // Signed under another key, so its locking script hash differs from kKey's. It is passed over
  // before decoding.
  const sdk::UTXO foreign = Carrier(9, 900, "nine", kOther);
  const sdk::UTXO bad = BadSignature(9, 400);

  struct Case {
    const char* name;
    std::vector<sdk::UTXO> utxos;
    Kind kind;
    std::uint64_t index;
    std::string value;
    std::vector<DiagnosticKind> diagnostics;
  } cases[] = {
      {"empty set", {}, KindNoCandidate, 0, "", {}},
      {"only the initialization record", {init}, KindNoCandidate, 0, "", {}},
      {"funding reads as malformed", {init, funding}, KindNoCandidate, 0, "", {DiagnosticMalformed}},
      {"empty value at index 5", {init, a5empty}, KindSelected, 5, "", {}},
      {"greatest index wins", {a3, a5lo, init}, KindSelected, 5, "five", {}},
      {"greater monetary value among equals", {a5lo, a5hi}, KindSelected, 5, "five",
       {DiagnosticIdenticalGreatestIndex}},
      {"differing values at the greatest index", {a3, a5lo, a5other}, KindCorrupted, 5, "",
       {DiagnosticDifferingGreatestIndex}},
      {"duplicate counts once", {a3, a3}, KindSelected, 3, "three", {DiagnosticDuplicateHash}},
      {"foreign, malformed and bad signature are passed over",
       {bad, foreign, Raw(lock, 300, {1, 2, 3}), a3},
       KindSelected,
       3,
       "three",
       {DiagnosticForeignLockingScriptHash, DiagnosticMalformed, DiagnosticSignature}},
  };
  // Select does not read complete. It is set only to mirror a full read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::UTXOSet set;
    set.utxos = c.utxos;
    set.complete = true;
    const Outcome o = Select(set, kKey.Public);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.index, c.index);
    EXPECT_EQ(Value(o), c.value);
    std::vector<DiagnosticKind> kinds;
    for (const Diagnostic& d : o.diagnostics) kinds.push_back(d.kind);
    // The expected kinds follow kKinds order, not input order. The last case lists the signature
    // kind last even though bad comes first in the input.
    EXPECT_EQ(kinds, c.diagnostics);
  }
}

TEST(Select, GroupDetails) {
  const sdk::UTXO lo = Carrier(5, 200, "five");
  const sdk::UTXO hi = Carrier(5, 300, "five");
  sdk::UTXOSet set;
  set.utxos = {lo, hi};
  Outcome o = Select(set, kKey.Public);
  ASSERT_EQ(o.kind, KindSelected);
  EXPECT_EQ(o.utxo, hi);
  const Diagnostic* d = FindDiag(o, DiagnosticIdenticalGreatestIndex);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->count, 2);
  EXPECT_TRUE(d->hasIndex);
  EXPECT_EQ(d->index, 5u);
  // Details are sorted by hash, so the expected order depends on which of the two hashes is
  // smaller.
  const bool loFirst = lo.hash < hi.hash;
  const std::vector<sdk::Hash> wantHashes =
      loFirst ? std::vector<sdk::Hash>{lo.hash, hi.hash} : std::vector<sdk::Hash>{hi.hash, lo.hash};
  const std::vector<std::uint64_t> wantValues =
      loFirst ? std::vector<std::uint64_t>{200, 300} : std::vector<std::uint64_t>{300, 200};
  EXPECT_EQ(d->hashes, wantHashes);
  EXPECT_EQ(d->values, wantValues);
  // "five" is 4 bytes long for both outputs.
  EXPECT_EQ(d->valueLengths, (std::vector<int>{4, 4}));

  // Equal monetary values: the smaller hash is chosen, whatever the order. The twin is the same
  // record in an output of another version, signed for it.
  const sdk::UTXO x = Carrier(6, 400, "six");
  sdk::UTXO y = x;
  y.version = 1;
  std::fill_n(y.data.begin(), 64, 0);
  const sdk::Signature sig = sdk::Sign(kKey.Private, sdk::UTXOHashBytes(y));
  std::copy(sig.begin(), sig.end(), y.data.begin());
  y.hash = sdk::UTXOHash(y.version, y.value, y.lockingScriptHash, y.data);
  ASSERT_EQ(blob::Decode(y, kKey.Public).condition, blob::ConditionAuthenticated);
  const sdk::Hash smaller = std::min(x.hash, y.hash);
  for (auto order : {std::vector<sdk::UTXO>{x, y}, std::vector<sdk::UTXO>{y, x}}) {
    set.utxos = order;
    o = Select(set, kKey.Public);
    ASSERT_EQ(o.kind, KindSelected);
    EXPECT_EQ(o.utxo.hash, smaller);
  }
}

// The corrupted group at index 8 hides the valid record at index 7. The lengths are sorted because
// detail order follows the hashes.
TEST(Select, CorruptedGroupOffersNoLowerRecord) {
  sdk::UTXOSet set;
  const sdk::UTXO a = Carrier(8, 300, "a");
  const sdk::UTXO b = Carrier(8, 300, "bb");
  set.utxos = {Carrier(7, 300, "valid"), a, b};
  const Outcome o = Select(set, kKey.Public);
  EXPECT_EQ(o.kind, KindCorrupted);
  EXPECT_EQ(o.index, 8u);
  EXPECT_TRUE(o.record.value.empty());
  const Diagnostic* d = FindDiag(o, DiagnosticDifferingGreatestIndex);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->count, 2);
  std::vector<int> lengths = d->valueLengths;
  std::sort(lengths.begin(), lengths.end());
  EXPECT_EQ(lengths, (std::vector<int>{1, 2}));
}

// 20 malformed outputs give a count of 20, but only the 8 smallest hashes appear in the details.
// The kept ones can be any mix of short and long outputs, so valueLengths holds between 0 and 8
// entries.
TEST(Select, FloodKeepsSmallestHashes) {
  const sdk::Hash lock = blob::LockingScriptHash(kKey.Public);
  sdk::UTXOSet set;
  std::vector<sdk::Hash> hashes;
  for (int i = 0; i < 20; ++i) {
    // Half are too short for a header, half are 80-byte junk: both malformed.
    sdk::Bytes data(i % 2 ? 80 : 10, static_cast<std::uint8_t>(i));
    set.utxos.push_back(Raw(lock, 1000 + i, data));
    hashes.push_back(set.utxos.back().hash);
  }
  // One valid carrier shows that selection still succeeds despite the flood.
  set.utxos.push_back(Carrier(1, 500, "v"));
  const Outcome o = Select(set, kKey.Public);
  EXPECT_EQ(o.kind, KindSelected);
  ASSERT_EQ(o.diagnostics.size(), 1u);
  const Diagnostic& d = o.diagnostics[0];
  EXPECT_EQ(d.kind, DiagnosticMalformed);
  EXPECT_EQ(d.count, 20);
  std::sort(hashes.begin(), hashes.end());
  hashes.resize(8);
  EXPECT_EQ(d.hashes, hashes);
  ASSERT_EQ(d.values.size(), 8u);
  // Only the 80-byte outputs have a value length (3 bytes past the header).
  for (int len : d.valueLengths) EXPECT_EQ(len, 3);
  // Single-output diagnostics never carry an index.
  EXPECT_FALSE(d.hasIndex);
}

}  // namespace
}  // namespace wd::kv::selection
