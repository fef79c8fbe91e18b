// The ledger's byte formats checked against values built here independently: expected bytes are
// laid out field by field from the format tables, and hashes and signatures come straight from
// libsodium, not through the client's own code.
#include <sodium.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sdk/keys.h"
#include "sdk/script.h"
#include "sdk/transaction.h"
#include "sdk/utxo.h"

namespace wd::sdk {
namespace {

// Reads the string two hex digits at a time, so a trailing odd digit is dropped. Each pair goes
// through std::stoi with base 16, which throws when the pair does not start with a hex digit.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
// Copies exactly N bytes out of the parsed hex, so the string must hold at least 2N digits. Every
// caller here passes exactly 2N.
template <std::size_t N>
std::array<std::uint8_t, N> ArrayFromHex(std::string_view hex) {
  Bytes b = FromHex(hex);
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}
// Writes each byte high nibble first in lowercase, to match the lowercase literals the
// expectations compare against. An empty span gives an empty string.
std::string ToHex(std::span<const std::uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Independent primitives for the expected values.
const bool kSodiumReady = sodium_init() >= 0;

// Unkeyed BLAKE2b with an output as long as Hash, computed directly by libsodium. The expectation
// fails the current test if sodium_init reported an error, since every reference value depends on
// it.
Hash RefBlake2b(std::span<const std::uint8_t> data) {
  EXPECT_TRUE(kSodiumReady);
  Hash h{};
  crypto_generichash_blake2b(h.data(), h.size(), data.data(), data.size(), nullptr, 0);
  return h;
}
// Makes a detached Ed25519 signature with libsodium's 64-byte secret key, which is the seed
// followed by the public key. Keys.Rfc8032Test1 checks that PrivateKey has this layout, so the
// client's keys can be passed straight in.
Signature RefSign(const PrivateKey& sk, std::span<const std::uint8_t> msg) {
  Signature s{};
  crypto_sign_ed25519_detached(s.data(), nullptr, msg.data(), msg.size(), sk.data());
  return s;
}
// Appends the low width bytes of v, most significant first. For example, PutBE(out, 236, 4)
// appends 00 00 00 ec, and any bytes above width are dropped.
void PutBE(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Concatenates the spans in order; used to build the preimages of the target fold.
Bytes Cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a fixed key pair from a seed of 32 copies of fill, so each fill value always gives the
// same keys and no randomness is involved.
KeyPair TestKey(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return KeyPairFromSeed(seed);
}

// Fixed digests for the empty input and for "abc". The empty case checks that a zero-length
// message is hashed rather than rejected.
TEST(LedgerHash, IsUnkeyedBlake2b256) {
  EXPECT_EQ(ToHex(LedgerHash({})),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(ToHex(LedgerHash(abc)),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
}

// RFC 8032 section 7.1, test 1: the Ed25519 step of key derivation and pure signing.
TEST(Keys, Rfc8032Test1) {
  const auto seed =
      ArrayFromHex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // KeyPairFromSeed must use the seed directly as the Ed25519 seed, unlike DeriveKeyPair, or the
  // public key would not match the vector.
  const KeyPair kp = KeyPairFromSeed(seed);
  EXPECT_EQ(ToHex(kp.Public), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The private key must be the seed followed by the public key, which is the layout RefSign
  // relies on.
  EXPECT_EQ(ToHex(std::span(kp.Private).first(32)), ToHex(seed));
  EXPECT_EQ(ToHex(std::span(kp.Private).last(32)), ToHex(kp.Public));
  // Signs the empty message. Ed25519 is deterministic, so the signature must equal the vector byte
  // for byte.
  const Signature sig = Sign(kp.Private, {});
  EXPECT_EQ(ToHex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Verify(kp.Public, {}, sig));
  // A one-byte message checked against the empty message's signature must be refused, which shows
  // that Verify binds the message.
  const Bytes other = {0x72};
  EXPECT_FALSE(Verify(kp.Public, other, sig));
}

// Each case writes the adjusted seed out by hand. The expected keys come from hashing all 32
// adjusted bytes with BLAKE2b and feeding the result to libsodium's seed keypair, so they never
// pass through DeriveKeyPair.
TEST(Keys, DeriveKeyPairAddsIndexToLowEightBytesLittleEndian) {
  struct Case {
    const char* name;
    std::string seedHex;
    std::uint32_t index;
    std::string adjustedHex;  // the seed after the addition, written out by hand
  };
  const std::string tail = "11223344556677889900aabbccddeeff0123456789abcdef";  // bytes 8..31
  // The first eight bytes are read as a little-endian 64-bit number, and the index is added modulo
  // 2^64. So fe + 3 = 0x101 gives 01 01; all ff + 1 wraps to zero and leaves byte 8 untouched; and
  // 1 + 0xFFFFFFFF = 0x100000000 sets byte 4.
  const Case cases[] = {
      {"index 0 keeps the seed", "0000000000000000" + tail, 0, "0000000000000000" + tail},
      {"little-endian low byte", "fe00000000000000" + tail, 3, "0101000000000000" + tail},
      {"wraps without carry into byte 8", "ffffffffffffffff" + tail, 1, "0000000000000000" + tail},
      {"largest index", "0100000000000000" + tail, 0xFFFFFFFFu, "0000000001000000" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = ArrayFromHex<32>(c.seedHex);
    const Bytes adjusted = FromHex(c.adjustedHex);
    // The whole adjusted seed, tail included, is hashed, so a change in bytes 8..31 also changes
    // the keys.
    const Hash edSeed = RefBlake2b(adjusted);
    std::array<std::uint8_t, 32> pk;
    std::array<std::uint8_t, 64> sk;
    crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), edSeed.data());
    const KeyPair kp = DeriveKeyPair(seed, c.index);
    EXPECT_EQ(ToHex(kp.Public), ToHex(pk));
    EXPECT_EQ(ToHex(kp.Private), ToHex(sk));
  }
}

// The owner lock serializes as the 0x4F operation followed by the 32-byte BLAKE2b of the public
// key, 33 bytes in all.
TEST(Script, OwnerLockIsOpFollowedByKeyHash) {
  const KeyPair kp = TestKey(7);
  const LockingScript lock = LockByPublicKey(kp.Public);
  auto bytes = lock.Serialize();
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 33u);
  EXPECT_EQ((*bytes)[0], 0x4F);
  EXPECT_EQ(ToHex(std::span(*bytes).subspan(1)), ToHex(RefBlake2b(kp.Public)));
  auto h = lock.Hash();
  ASSERT_TRUE(h);
  // The lock hash covers the whole serialized script, operation byte included, so it must differ
  // from the bare key hash checked on the next line.
  EXPECT_EQ(ToHex(*h), ToHex(RefBlake2b(*bytes)));
  EXPECT_NE(*h, RefBlake2b(kp.Public));

  // A default LockingScript is invalid. Hash and Serialize return ErrInvalid, and Satisfied is
  // false even when given the key hash the owner lock would accept.
  const LockingScript invalid;
  EXPECT_TRUE(Is(invalid.Hash().error(), ErrInvalid));
  EXPECT_TRUE(Is(invalid.Serialize().error(), ErrInvalid));
  EXPECT_FALSE(invalid.Satisfied(KeySet({RefBlake2b(kp.Public)}), 0));
  EXPECT_EQ(invalid.Hash().error().Message(), "sdk: invalid locking script");
}

// The scripts are written byte by byte rather than through LockingScript, so this table pins down
// the evaluator itself. 0x4F takes a 32-byte key hash, 0x40 takes an 8-byte time, and 0x26 and
// 0x7C combine the top two entries as the case names say.
TEST(Script, EvaluatorTable) {
  Hash a{}, b{};
  a.fill(0xA1);
  b.fill(0xB2);
  const KeySet keys({a});
  const std::int64_t now = 1'700'000'000;
  auto owner = [](const Hash& h) {
    Bytes s = {0x4F};
    s.insert(s.end(), h.begin(), h.end());
    return s;
  };
  // The time operand is t in two's complement, least significant byte first.
  auto time = [](std::int64_t t) {
    Bytes s = {0x40};
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(t) >> (8 * i)));
    return s;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Dropping the last byte leaves the operation with only 31 bytes of hash, and evaluation must
  // fail rather than read past the end.
  Bytes truncated = owner(a);
  truncated.pop_back();
  // now - 256 (low byte zero) written big-endian: a big-endian reader would see a past time, a
  // little-endian one a far future.
  Bytes bigEndianTime = {0x40};
  PutBE(bigEndianTime, static_cast<std::uint64_t>(now - 256), 8);
  // Read together, the cases give these rules. A script holds only if it ends with exactly one
  // true entry. Any unlisted byte fails the whole script, even after a valid prefix. And and or
  // need two entries. A time holds only when strictly before now, negative times included. A short
  // operand fails.
  const struct {
    const char* name;
    Bytes script;
    bool want;
  } cases[] = {
      {"empty script", {}, false},
      {"owner of supplied key", owner(a), true},
      {"owner of other key", owner(b), false},
      {"owner cut short (O + 31 bytes)", truncated, false},
      {"two true entries left", cat({owner(a), owner(a)}), false},
      {"unlisted operation", {0x00}, false},
      {"unlisted after valid", cat({owner(a), {0x21}}), false},
      {"and of true,true", cat({owner(a), owner(a), {0x26}}), true},
      {"and of true,false", cat({owner(a), owner(b), {0x26}}), false},
      {"or of false,true", cat({owner(b), owner(a), {0x7C}}), true},
      {"or of false,false", cat({owner(b), owner(b), {0x7C}}), false},
      {"and with one entry", cat({owner(a), {0x26}}), false},
      {"or on empty stack", {0x7C}, false},
      {"time equal to now", time(now), false},
      {"time one second earlier", time(now - 1), true},
      {"time later", time(now + 1), false},
      {"negative time", time(-5), true},
      {"time operand is little-endian", bigEndianTime, false},
      {"time cut short", {0x40, 1, 2, 3}, false},
      {"owner or time", cat({owner(b), time(now - 10), {0x7C}}), true},
      {"owner and unexpired time", cat({owner(a), time(now + 10), {0x26}}), false},
  };
  // SCOPED_TRACE attaches the case name to any failure inside the loop, since nothing else tells
  // the rows apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EvaluateScript(c.script, keys, now), c.want);
  }
}

// Packed layout: a two-byte big-endian total length, one version byte, an eight-byte big-endian
// value, the 32-byte lock hash, then the data. Here that is 2 + 1 + 8 + 32 + 2 = 45 = 0x002d.
TEST(Utxo, PackedGoldenAndHash) {
  Hash lock{};
  lock.fill(0xAA);
  const Bytes data = {'h', 'i'};
  auto packed = Pack(1, 0x0102030405060708ull, lock, data);
  ASSERT_TRUE(packed);
  EXPECT_EQ(ToHex(*packed), "002d" "01" "0102030405060708" + std::string(64, 'a') + "6869");
  // UTXOHash is computed from the fields alone and compared with a fixed digest, so any change to
  // the preimage layout shows up here.
  EXPECT_EQ(ToHex(UTXOHash(1, 0x0102030405060708ull, lock, data)),
            "e9abc08fb70b661862a4bcab08522e930912787d3a5dccb37b99f90affdfbf8b");
  UTXO u{.hash = {}, .version = 1, .value = 0x0102030405060708ull, .lockingScriptHash = lock,
         .data = data, .state = UTXOFrozen};
  u.hash.fill(0x55);  // the stored hash plays no part in the preimage
  // The hash preimage is the packed record without its length prefix. Neither the stored hash nor
  // the state is part of it.
  EXPECT_EQ(UTXOHashBytes(u), Bytes(packed->begin() + 2, packed->end()));

  // Unpack reports how many bytes it used and recomputes the hash from the fields, since the
  // packed form carries no hash. The result must equal the digest above.
  auto back = Unpack(*packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->consumed, packed->size());
  EXPECT_EQ(back->utxo.version, 1);
  EXPECT_EQ(back->utxo.value, 0x0102030405060708ull);
  EXPECT_EQ(back->utxo.lockingScriptHash, lock);
  EXPECT_EQ(back->utxo.data, data);
  EXPECT_EQ(ToHex(back->utxo.hash),
            "e9abc08fb70b661862a4bcab08522e930912787d3a5dccb37b99f90affdfbf8b");
}

// A record is at least 43 bytes, which is the packed size with no data. The declared total must be
// at least that and must fit inside the buffer.
TEST(Utxo, UnpackBoundaries) {
  Hash lock{};
  // A record with empty data, exactly 43 bytes long.
  const Bytes bare = *Pack(0, 50, lock, {});
  // Returns a zero-filled buffer with only the two length bytes set, so every field after them is
  // zero.
  auto withTotal = [&](std::uint16_t total, std::size_t size) {
    Bytes b(size, 0);
    b[0] = static_cast<std::uint8_t>(total >> 8);
    b[1] = static_cast<std::uint8_t>(total);
    return b;
  };
  // In the last case the record declares 45 bytes inside a 50-byte buffer. That gives 45 - 43 = 2
  // bytes of data, and the 5 bytes after the record are left unconsumed for the caller.
  const struct {
    const char* name;
    Bytes in;
    bool ok;
    std::size_t consumed;
    std::size_t dataLen;
  } cases[] = {
      {"total 43 has no data", bare, true, 43, 0},
      {"42 bytes present", Bytes(bare.begin(), bare.end() - 1), false, 0, 0},
      {"declared total 42", withTotal(42, 60), false, 0, 0},
      {"declared total 0", withTotal(0, 60), false, 0, 0},
      {"declared beyond buffer", withTotal(50, 49), false, 0, 0},
      {"trailing bytes are left", withTotal(45, 50), true, 45, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Unpack(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    // Every failure is ErrMalformed with one fixed message, whichever boundary was broken.
    if (!c.ok) {
      EXPECT_TRUE(Is(u.error(), ErrMalformed));
      EXPECT_EQ(u.error().Message(), "sdk: malformed packed utxo");
      continue;
    }
    EXPECT_EQ(u->consumed, c.consumed);
    EXPECT_EQ(u->utxo.data.size(), c.dataLen);
  }

  // DecodeAll reads records back to back until the buffer ends. Using two records with different
  // data lengths checks that each length prefix moves the reader to the next record.
  Bytes two = *Pack(0, 100, lock, Bytes{1, 2, 3});
  const Bytes second = *Pack(2, 200, lock, {});
  two.insert(two.end(), second.begin(), second.end());
  auto all = DecodeAll(two);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].data, (Bytes{1, 2, 3}));
  EXPECT_EQ((*all)[1].value, 200u);
  // An empty buffer decodes successfully rather than returning an error.
  EXPECT_TRUE(DecodeAll({}).has_value());
  two.push_back(0);  // a stray byte after the last record
  // The lone byte is too short to be a length prefix, so the whole decode fails instead of
  // returning the two good records.
  EXPECT_TRUE(Is(DecodeAll(two).error(), ErrMalformed));
}

TEST(Utxo, SizeLimits) {
  Hash lock{};
  // kMaxUTXOData is the data length that makes the packed size 65535, the largest value the
  // two-byte prefix can hold, so the prefix is ff ff.
  auto max = Pack(0, 1, lock, Bytes(kMaxUTXOData, 0));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 65535u);
  EXPECT_EQ((*max)[0], 0xFF);
  EXPECT_EQ((*max)[1], 0xFF);
  // One more byte of data would overflow the prefix, so Pack returns ErrTooLarge instead.
  EXPECT_TRUE(Is(Pack(0, 1, lock, Bytes(kMaxUTXOData + 1, 0)).error(), ErrTooLarge));

  const LockingScript s = LockByPublicKey(TestKey(1).Public);
  // BuildOutput requires the value to be at least the packed size, which is 43 plus the data
  // length: 48 passes with 5 bytes of data and 47 fails. When the data is one byte over the limit,
  // the size error wins even though the value is large.
  const struct {
    const char* name;
    std::uint64_t value;
    std::size_t dataLen;
    const Error* want;
  } cases[] = {
      {"value equal to packed length", 43 + 5, 5, nullptr},
      {"one unit less", 43 + 5 - 1, 5, &ErrOutputValueTooSmall},
      {"largest data", 65535, kMaxUTXOData, nullptr},
      {"data one byte over", 1'000'000, kMaxUTXOData + 1, &ErrTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = BuildOutput({.value = c.value, .lockingScript = s, .data = Bytes(c.dataLen, 9)});
    if (c.want == nullptr) {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(out->packed.size(), 43 + c.dataLen);
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(Is(out.error(), *c.want)) << out.error().Message();
    }
  }
  // An output with a default, invalid locking script fails with ErrInvalid.
  EXPECT_TRUE(Is(BuildOutput({.value = 100, .lockingScript = {}, .data = {}}).error(), ErrInvalid));
}

// A spendable input locked to `kp`.
TransactionInput OwnedInput(const KeyPair& kp, std::uint64_t value, Bytes data = {}) {
  // The UTXO's lock hash is taken from the lock itself, so the input passes Build's lock-hash
  // check. Dereferencing Hash relies on the lock being valid, which LockByPublicKey provides here.
  const LockingScript lock = LockByPublicKey(kp.Public);
  TransactionInput in;
  // The stored hash stays zero; the hand-built transaction test shows that Build does not read it.
  in.utxo = {.hash = {}, .version = 0, .value = value, .lockingScriptHash = *lock.Hash(),
             .data = std::move(data), .state = UTXOCommitted};
  in.lockingScript = lock;
  in.keys = {kp};
  return in;
}

// One owner-locked input with one key and no data, one output without data: every byte and the
// target rebuilt here from the format's definition.
TEST(Transaction, OneInputOneOutputByHand) {
  const KeyPair owner = TestKey(0x11);
  const KeyPair payee = TestKey(0x22);
  // A large value checks that all eight big-endian value bytes are written, not just the low ones.
  const std::uint64_t inValue = 92233720368547ull;
  const std::uint64_t outValue = 1000;
  const std::int64_t now = 1'750'000'000;

  Transaction tx;
  tx.inputs.push_back(OwnedInput(owner, inValue));
  tx.outputs.push_back({.value = outValue, .lockingScript = LockByPublicKey(payee.Public), .data = {}});

  // Locks: 'O' || H(public key); lock hash = H(lock).
  Bytes ownerLock = {0x4F};
  const Hash ownerKeyHash = RefBlake2b(owner.Public);
  ownerLock.insert(ownerLock.end(), ownerKeyHash.begin(), ownerKeyHash.end());
  const Hash ownerLockHash = RefBlake2b(ownerLock);
  Bytes payeeLock = {0x4F};
  const Hash payeeKeyHash = RefBlake2b(payee.Public);
  payeeLock.insert(payeeLock.end(), payeeKeyHash.begin(), payeeKeyHash.end());
  const Hash payeeLockHash = RefBlake2b(payeeLock);

  // UTXO hashes: H(version || value BE || lock hash || data).
  Bytes inPre = {0x00};
  PutBE(inPre, inValue, 8);
  inPre.insert(inPre.end(), ownerLockHash.begin(), ownerLockHash.end());
  const Hash inHash = RefBlake2b(inPre);
  Bytes outPre = {0x00};
  PutBE(outPre, outValue, 8);
  outPre.insert(outPre.end(), payeeLockHash.begin(), payeeLockHash.end());
  const Hash outHash = RefBlake2b(outPre);

  // Target: acc = 0^32; acc = H(inHash || acc); acc = H(outHash || acc).
  const Hash zero{};
  // The fold starts from 32 zero bytes. Each step hashes the next UTXO hash followed by the
  // running value, taking inputs first and then outputs.
  const Hash acc1 = RefBlake2b(Cat({inHash, zero}));
  const Hash target = RefBlake2b(Cat({outHash, acc1}));
  EXPECT_EQ(TargetHash(std::vector<Hash>{inHash}, std::vector<Hash>{outHash}), target);

  // The single key signs the 32-byte target, and the signature goes into the unlocking bytes
  // below.
  const Signature sig = RefSign(owner.Private, target);
  Bytes want;
  // The header is eight bytes: the four-byte total length (which counts itself), two fixed bytes,
  // then the input count and the output count.
  PutBE(want, 236, 4);  // 8 + 185 + 43
  want.push_back(0x00);
  want.push_back('T');
  want.push_back(1);
  want.push_back(1);
  // The 55 is the block's four length fields (4 + 4 + 4 + 2 = 14) plus version, value and lock
  // hash (1 + 8 + 32 = 41). So the block length includes its own four bytes.
  PutBE(want, 55 + 0 + 33 + 97, 4);  // input block length
  PutBE(want, 33, 4);                // script length
  // Each key adds 97 unlocking bytes: 'c', the 32-byte public key and the 64-byte signature.
  PutBE(want, 97, 4);                // unlocking length
  PutBE(want, 0, 2);                 // data length
  want.insert(want.end(), inPre.begin(), inPre.end());  // version, value, lock hash (no data)
  want.insert(want.end(), ownerLock.begin(), ownerLock.end());
  want.push_back('c');
  want.insert(want.end(), owner.Public.begin(), owner.Public.end());
  want.insert(want.end(), sig.begin(), sig.end());
  // The output is written in the packed UTXO format with version 0. Its 43 bytes are the length
  // prefix followed by the preimage.
  PutBE(want, 43, 2);  // packed output
  want.insert(want.end(), outPre.begin(), outPre.end());

  auto built = Build(tx, now);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->packed.size(), 236u);
  EXPECT_EQ(ToHex(built->packed), ToHex(want));
  ASSERT_EQ(built->outputs.size(), 1u);
  // The built output's hash equals the UTXO hash computed by hand, so callers can track the new
  // output without decoding it.
  EXPECT_EQ(built->outputs[0].hash, outHash);
  EXPECT_EQ(built->outputs[0].lockingScriptHash, payeeLockHash);
  EXPECT_EQ(built->outputs[0].version, 0);

  // The stored hash and state of the input play no part; the same build gives the same bytes.
  Transaction again = tx;
  // Changing the stored hash and the state must not change the bytes. This also shows that Build
  // is deterministic for the same now.
  again.inputs[0].utxo.hash.fill(0x77);
  again.inputs[0].utxo.state = UTXOStateUnknown;
  auto second = Build(again, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packed, built->packed);
}

TEST(Transaction, TargetDependsOnOrder) {
  Hash a{}, b{}, c{};
  a.fill(1);
  b.fill(2);
  c.fill(3);
  // The fold is not commutative: swapping two inputs, or two outputs, changes the target.
  const Hash ab = TargetHash(std::vector<Hash>{a, b}, std::vector<Hash>{c});
  EXPECT_EQ(ab, TargetHash(std::vector<Hash>{a, b}, std::vector<Hash>{c}));
  EXPECT_NE(ab, TargetHash(std::vector<Hash>{b, a}, std::vector<Hash>{c}));
  EXPECT_NE(TargetHash(std::vector<Hash>{a}, std::vector<Hash>{b, c}),
            TargetHash(std::vector<Hash>{a}, std::vector<Hash>{c, b}));
  // With no hashes at all, the fold never runs and the target is the 32 zero bytes it starts from.
  EXPECT_EQ(TargetHash({}, {}), Hash{});
}

TEST(Transaction, ExtraKeysSignAndAddBytes) {
  const KeyPair owner = TestKey(3);
  const KeyPair extra = TestKey(4);
  Transaction tx;
  tx.inputs.push_back(OwnedInput(owner, 500));
  // The owner lock does not need this extra key, yet it still signs and adds a second 97-byte
  // unlocking entry.
  tx.inputs[0].keys.push_back(extra);
  tx.outputs.push_back({.value = 500, .lockingScript = LockByPublicKey(owner.Public), .data = {}});
  // The output takes all 500 units of the input, so nothing is left over.
  auto built = Build(tx, 0);
  ASSERT_TRUE(built) << built.error().Message();
  // The size is the 8-byte header, one input block of 185 + 97 bytes and one 43-byte output. Byte
  // 7 of the packed transaction is the header's output count.
  EXPECT_EQ(built->packed.size(), 236u + 97u);
  // Equal totals are allowed and Build adds no change output.
  EXPECT_EQ(built->packed[7], 1);
}

// Each case breaks the check under test and every later one, so the expected error shows that
// the earlier checks come first.
TEST(Transaction, BuildErrorsInOrder) {
  const KeyPair owner = TestKey(5);
  const KeyPair stranger = TestKey(6);
  const LockingScript lock = LockByPublicKey(owner.Public);
  const TransactionOutput goodOut{.value = 100, .lockingScript = lock, .data = {}};
  // This output has value 1 and an invalid script, so it fails every output check. Cases use it
  // where a later check must also be broken.
  const TransactionOutput badOut{.value = 1, .lockingScript = {}, .data = {}};
  auto good = [&] {
    Transaction tx;
    tx.inputs.push_back(OwnedInput(owner, 1000));
    tx.outputs.push_back(goodOut);
    return tx;
  };
  KeyPair mismatched = owner;  // right public key, private key of another seed
  mismatched.Private = stranger.Private;

  // The table shows this order of checks: input count, output count, keys per input, output checks
  // (script, data size, value, sum), input checks (data size, script, lock hash, sum), funds,
  // satisfiability, key pairs, and finally total size.
  const struct {
    const char* name;
    std::function<void(Transaction&)> change;
    const Error* want;
  } cases[] = {
      {"no inputs and no outputs", [](Transaction& t) { t.inputs.clear(); t.outputs.clear(); },
       &ErrInputCount},
      {"256 inputs",
       [&](Transaction& t) { t.inputs.assign(256, t.inputs[0]); t.outputs.clear(); },
       &ErrInputCount},
      {"no outputs", [&](Transaction& t) { t.outputs.clear(); t.inputs[0].keys.clear(); },
       &ErrOutputCount},
      {"256 outputs", [&](Transaction& t) { t.outputs.assign(256, badOut); }, &ErrOutputCount},
      {"too many keys",
       [&](Transaction& t) { t.inputs[0].keys.assign(kMaxKeysPerInput + 1, owner); t.outputs = {badOut}; },
       &ErrKeyCount},
      {"output invalid script", [&](Transaction& t) { t.outputs = {badOut}; t.inputs[0].lockingScript = {}; },
       &ErrInvalid},
      {"output data too large",
       [&](Transaction& t) { t.outputs[0].data.assign(kMaxUTXOData + 1, 0); t.outputs[0].value = 1; },
       &ErrTooLarge},
      {"output value too small",
       [&](Transaction& t) { t.outputs[0].value = 42; t.inputs[0].utxo.data.assign(kMaxUTXOData + 1, 0); },
       &ErrOutputValueTooSmall},
      {"output sum overflows",
       [&](Transaction& t) {
         // The second output's value is the largest uint64, so 100 plus it overflows the output
         // sum. The oversized input data shows that this overflow is caught before any input check
         // runs.
         t.outputs = {goodOut, goodOut};
         t.outputs[1].value = ~0ull;
         t.inputs[0].utxo.data.assign(kMaxUTXOData + 1, 0);
       },
       &ErrValueOverflow},
      {"input data too large",
       [&](Transaction& t) { t.inputs[0].utxo.data.assign(kMaxUTXOData + 1, 0); t.inputs[0].lockingScript = {}; },
       &ErrInputDataTooLarge},
      {"input invalid script",
       [&](Transaction& t) { t.inputs[0].lockingScript = {}; t.inputs[0].utxo.value = 1; },
       &ErrInvalid},
      {"input lock hash mismatch",
       [&](Transaction& t) { t.inputs[0].lockingScript = LockByPublicKey(stranger.Public); t.inputs[0].utxo.value = 1; },
       &ErrLockingScriptMismatch},
      {"input sum overflows",
       [&](Transaction& t) {
         // A copy of the first input with the largest value overflows the input sum. The stranger
         // key shows that the sum is checked before satisfiability.
         t.inputs.push_back(t.inputs[0]);
         t.inputs[1].utxo.value = ~0ull;
         t.inputs[1].keys = {stranger};
       },
       &ErrValueOverflow},
      {"insufficient funds",
       [&](Transaction& t) { t.inputs[0].utxo.value = 99; t.inputs[0].keys = {stranger}; },
       &ErrInsufficientFunds},
      {"unsatisfiable", [&](Transaction& t) { t.inputs[0].keys = {stranger}; }, &ErrUnsatisfiable},
      {"no keys", [&](Transaction& t) { t.inputs[0].keys.clear(); }, &ErrUnsatisfiable},
      {"key halves do not belong together",
       [&](Transaction& t) { t.inputs[0].keys = {mismatched}; }, &ErrBadKey},
      {"bad extra key after a good one",
       [&](Transaction& t) { t.inputs[0].keys = {owner, mismatched}; }, &ErrBadKey},
      {"packed transaction too large",
       [&](Transaction& t) {
         // An input block with data is 185 bytes plus the data length, so each input here is 65677
         // bytes.
         const TransactionInput big = OwnedInput(owner, 1000, Bytes(kMaxUTXOData, 1));
         t.inputs.assign(17, big);  // 17 * (185 + 65492) > 1048574
       },
       &ErrTransactionTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = good();
    c.change(tx);
    // now is 0 throughout, so no case depends on a time lock.
    auto built = Build(tx, 0);
    ASSERT_FALSE(built);
    EXPECT_TRUE(Is(built.error(), *c.want)) << built.error().Message();
    // The messages must also match exactly, so each error keeps its own text.
    EXPECT_EQ(built.error().Message(), c.want->Message());
  }

  // 15 inputs of the largest data fit: 8 + 15 * (185 + 65492) + 43 = 985206 bytes.
  Transaction fits = good();
  // Replacing the inputs keeps the single output of value 100, well below the 15000 units of input
  // value.
  fits.inputs.assign(15, OwnedInput(owner, 1000, Bytes(kMaxUTXOData, 1)));
  auto built = Build(fits, 0);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(built->packed.size(), 8u + 15u * (185u + kMaxUTXOData) + 43u);
}

TEST(Transaction, DeriveOutputUTXO) {
  const KeyPair kp = TestKey(8);
  const Bytes data = {1, 2, 3, 4};
  // 47 is exactly the packed size 43 + 4, the smallest value allowed; 46 below is one short.
  auto u = DeriveOutputUTXO({.value = 47, .lockingScript = LockByPublicKey(kp.Public), .data = data});
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->version, 0);
  EXPECT_EQ(u->value, 47u);
  EXPECT_EQ(u->data, data);
  // The derived UTXO carries version 0 and state UTXOStateUnknown, and its hash is recomputed from
  // its fields.
  EXPECT_EQ(u->state, UTXOStateUnknown);
  EXPECT_EQ(u->lockingScriptHash, *LockByPublicKey(kp.Public).Hash());
  EXPECT_EQ(u->hash, RefBlake2b(UTXOHashBytes(*u)));
  EXPECT_TRUE(Is(DeriveOutputUTXO({.value = 46, .lockingScript = LockByPublicKey(kp.Public), .data = data}).error(),
                 ErrOutputValueTooSmall));
}

TEST(Transaction, ReconstructSeedUTXO) {
  Seed seed{};
  // Each seed byte is i * 7 truncated to a byte, giving a fixed pattern.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  auto s = ReconstructSeedUTXO(seed, 1234, {.version = 0, .value = 92233720368547ull, .data = {}});
  ASSERT_TRUE(s) << s.error().Message();
  // The key pair comes from DeriveKeyPair with the same seed and index, and the lock and its hash
  // both follow from the public key.
  EXPECT_EQ(s->keyPair, DeriveKeyPair(seed, 1234));
  EXPECT_EQ(s->lockingScript, LockByPublicKey(s->keyPair.Public));
  EXPECT_EQ(s->lockingScriptHash, *s->lockingScript.Hash());
  EXPECT_EQ(s->utxo.lockingScriptHash, s->lockingScriptHash);
  EXPECT_EQ(s->utxo.value, 92233720368547ull);
  EXPECT_EQ(s->utxo.state, UTXOStateUnknown);
  EXPECT_EQ(s->utxo.hash, RefBlake2b(UTXOHashBytes(s->utxo)));

  // The rebuilt output is spendable with its derived key.
  Transaction tx;
  // Building a spend shows that the rebuilt lock hash matches the lock and that the derived key
  // satisfies it.
  tx.inputs.push_back({.utxo = s->utxo, .lockingScript = s->lockingScript, .keys = {s->keyPair}});
  tx.outputs.push_back({.value = s->utxo.value, .lockingScript = LockByPublicKey(TestKey(9).Public), .data = {}});
  EXPECT_TRUE(Build(tx, 0).has_value());

  EXPECT_TRUE(Is(ReconstructSeedUTXO(seed, 1, {.version = 0, .value = 1, .data = Bytes(kMaxUTXOData + 1)}).error(),
                 ErrTooLarge));
  // With two data bytes the smallest allowed value is 43 + 2 = 45. The error message carries both
  // numbers, and a value of exactly 45 is accepted.
  auto low = ReconstructSeedUTXO(seed, 1, {.version = 0, .value = 44, .data = Bytes(2)});
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(), "sdk: seed UTXO value 44 is below the packed length 45");
  EXPECT_TRUE(ReconstructSeedUTXO(seed, 1, {.version = 0, .value = 45, .data = Bytes(2)}).has_value());
}

}  // namespace
}  // namespace wd::sdk
