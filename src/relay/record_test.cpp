/*
 * Tests the sealed shared-relay record format and the hint and tombstone codecs built on it. As
 * the size and layout checks here pin it, a record is an 8-byte header (version, kind, big-endian
 * key ID, big-endian payload length), then a payload of at most 700 bytes, then a 32-byte tag, so
 * every record is 40 to 740 bytes long. Helpers build a fixed key, hint and tombstone. Each test
 * seals with them and opens through a one-key keyring, checking either the value read back or the
 * exact error sentinel and message for each way a record can be wrong.
 */
#include "relay/record.h"

#include <algorithm>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

namespace wd::relay {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Key ID 7 filled with 0x5a is what every keyring here holds. A different id gives a key-unknown
// error, and a different fill under the same id gives a tag mismatch.
SharedRelayKey TestKey(std::uint32_t id = 7, std::uint8_t fill = 0x5a) {
  SharedRelayKey k;
  k.ID = id;
  k.Key.fill(fill);
  return k;
}

// Every field gets a distinct non-default value, so a round trip that drops or swaps one shows up
// in the comparison. lineageSize must lie between 1 and 64 for the hint to encode.
sharedRelayHintRecord TestHint(std::size_t lineageSize = 32) {
  sharedRelayHintRecord h;
  h.targetKey = "00112233445566778899aabbccddeeff";
  h.lineage.assign(lineageSize, 0xab);
  h.generation = 0x0102030405060708;
  h.bindOrdinal = 3;
  h.localBind = AddrPort(IPAddr::V4(0, 0, 0, 0), 40003);
  h.credentialTag.fill(0xcd);
  h.relayedAddr = AddrPort(IPAddr::V4(198, 51, 100, 7), 50123);
  // Issued at 1,700,000,000 s with 600 s of validity, the hint expires at 1,700,000,600 s, the
  // instant ValidUntilExactlyItsExpiry probes.
  h.issuedAt = SharedRelaySeconds(1'700'000'000s);
  h.validity = 600s;
  return h;
}

// Sealed with its 32-byte lineage, this tombstone has a 65-byte payload, hence the 105-byte record
// checked below.
sharedRelayTombstoneRecord TestTombstone() {
  return {"ffeeddccbbaa99887766554433221100", Bytes(32, 0x11), 4, 5};
}

// The payload is payloadSize bytes of 0x42. The result is dereferenced without a check, so
// payloadSize must stay at most 700.
Bytes Sealed(std::uint8_t kind, std::size_t payloadSize, const SharedRelayKey& key = TestKey()) {
  return *sealSharedRelayRecord(kind, Bytes(payloadSize, 0x42), key);
}

// Every check of opening, in its order. Each broken record also carries the faults that only
// later checks look at, so a check running out of order picks the wrong error.
TEST(OpenSharedRelayRecord, ChecksRunInOrder) {
  const sharedRelayKeyring ring{TestKey()};
  struct Case {
    const char* name;
    std::function<Bytes()> record;
    std::uint8_t wanted;
    std::optional<Error> sentinel;  // nothing: opens
    const char* text;
  };
  // Cases follow the check order: overall size, version, kind known at all, declared length, key
  // ID, tag, and last the wanted kind. For example, "kind 0 with a wrong length" must report the
  // kind, and "other key ID and a flipped tag" must report the key, not the tag.
  const std::vector<Case> cases = {
      {"39 bytes with a bad version", [] { Bytes r(39, 0); return r; }, 1,
       errSharedRelayRecordBounds, "shared relay record size out of bounds: record size 39"},
      {"741 bytes", [] { Bytes r = Sealed(1, 700); r.push_back(0); return r; }, 1,
       errSharedRelayRecordBounds, "shared relay record size out of bounds: record size 741"},
      {"version 2 with kind 0",
       [] { Bytes r = Sealed(1, 10); r[0] = 2; r[1] = 0; return r; }, 1,
       errSharedRelayRecordVersion, "shared relay record version not readable: version 2"},
      {"kind 0 with a wrong length", [] { Bytes r = Sealed(1, 10); r[1] = 0; r[7] = 11; return r; },
       1, errSharedRelayRecordKind, "shared relay record kind not the expected one: kind 0"},
      {"kind 3", [] { Bytes r = Sealed(1, 10); r[1] = 3; return r; }, 1,
       errSharedRelayRecordKind, "shared relay record kind not the expected one: kind 3"},
      {"declared one byte long, other key ID",
       [] { Bytes r = Sealed(1, 10); r[7] = 11; r[5] ^= 1; return r; }, 1,
       errSharedRelayRecordBounds, "shared relay record size out of bounds: declared payload 11"},
      {"declared one byte short", [] { Bytes r = Sealed(1, 10); r[7] = 9; return r; }, 1,
       errSharedRelayRecordBounds, "shared relay record size out of bounds: declared payload 9"},
      {"other key ID, tag right for that ID", [] { return Sealed(1, 10, TestKey(8)); }, 1,
       errSharedRelayRecordKeyUnknown,
       "shared relay record authenticated with an unknown key: key ID 8"},
      {"other key ID and a flipped tag",
       [] { Bytes r = Sealed(1, 10, TestKey(8)); r.back() ^= 1; return r; }, 1,
       errSharedRelayRecordKeyUnknown,
       "shared relay record authenticated with an unknown key: key ID 8"},
      {"payload bit flipped, wrong kind wanted",
       [] { Bytes r = Sealed(1, 10); r[12] ^= 0x10; return r; }, 2,
       errSharedRelayRecordTagMismatch, "shared relay record authentication tag mismatch"},
      {"tag bit flipped", [] { Bytes r = Sealed(2, 10); r.back() ^= 1; return r; }, 2,
       errSharedRelayRecordTagMismatch, "shared relay record authentication tag mismatch"},
      {"header bit flipped (kind 1 to 2)", [] { Bytes r = Sealed(1, 10); r[1] = 2; return r; }, 2,
       errSharedRelayRecordTagMismatch, "shared relay record authentication tag mismatch"},
      {"other key bytes, same ID", [] { return Sealed(1, 10, TestKey(7, 0x5b)); }, 1,
       errSharedRelayRecordTagMismatch, "shared relay record authentication tag mismatch"},
      {"authentic tombstone wanted as hint", [] { return Sealed(2, 10); }, 1,
       errSharedRelayRecordKind,
       "shared relay record kind not the expected one: got kind 2, want 1"},
      {"empty payload", [] { return Sealed(1, 0); }, 1, std::nullopt, ""},
      {"700-byte payload", [] { return Sealed(2, 700); }, 2, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is built once and kept alive, because a successful open returns a view into it
    // that is compared by address.
    const Bytes record = c.record();
    // wanted is the kind the caller expects. It is compared only after the tag verifies, so a
    // tampered record reports a tag mismatch even when its kind is also wrong.
    auto got = openSharedRelayRecord(c.wanted, record, ring);
    if (!c.sentinel) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // Opening yields a view, not a copy. It starts after the 8-byte header and stops before the
      // 32-byte tag, so a 50-byte record with a 10-byte payload gives 10 bytes at offset 8.
      EXPECT_EQ(got->data(), record.data() + 8);
      EXPECT_EQ(got->size(), record.size() - 40);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The message is checked as well as the sentinel, because it carries the offending value, such
    // as "record size 741" or "key ID 8".
    EXPECT_TRUE(Is(got.error(), *c.sentinel));
    EXPECT_EQ(got.error().Message(), c.text);
  }
}

TEST(SealSharedRelayRecord, LayoutAndPayloadLimit) {
  // ID 0x01020304 makes the big-endian key ID visible in the header as the bytes 1, 2, 3, 4.
  const SharedRelayKey key = TestKey(0x01020304);
  Bytes r = Sealed(2, 700, key);
  ASSERT_EQ(r.size(), 740u);
  // Version 1, kind 2, key ID 1,2,3,4, then the payload length 700 = 0x02bc in big-endian order.
  EXPECT_EQ((Bytes{r.begin(), r.begin() + 8}), (Bytes{1, 2, 1, 2, 3, 4, 0x02, 0xbc}));

  // 701 bytes is one past the payload limit, so sealing refuses it with a bounds error.
  auto tooBig = sealSharedRelayRecord(1, Bytes(701, 0), key);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_TRUE(Is(tooBig.error(), errSharedRelayRecordBounds));
  EXPECT_EQ(tooBig.error().Message(), "shared relay record size out of bounds: payload size 701");
}

TEST(SharedRelayHint, RoundTripsAndHasItsSize) {
  const SharedRelayKey key = TestKey();
  const sharedRelayKeyring ring{key};
  // 1 and 64 are the ends of the accepted lineage range; 32 is the size the other tests use.
  for (std::size_t lineage : {1u, 32u, 64u}) {
    SCOPED_TRACE(lineage);
    sharedRelayHintRecord h = TestHint(lineage);
    // Mapped addresses are written as IPv4 and read back as IPv4.
    h.relayedAddr = AddrPort(IPAddr::Parse("::ffff:198.51.100.7").value(), 50123);
    auto sealed = emitSharedRelayHint(h, key);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    // 106 is 40 bytes of header and tag plus 66 fixed payload bytes, so a 32-byte lineage gives a
    // 138-byte record.
    EXPECT_EQ(sealed->size(), 106 + lineage);
    // Parsed at the issue time itself, well inside the 600 s validity.
    auto back = parseSharedRelayHint(*sealed, WallTime(1'700'000'000s), ring);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // The comparison is against a fresh TestHint, which holds the plain IPv4 relayed address.
    // Equality therefore proves the mapped form was narrowed on the way out.
    sharedRelayHintRecord want = TestHint(lineage);
    EXPECT_EQ(*back, want);
  }
}

TEST(SharedRelayHint, ValidUntilExactlyItsExpiry) {
  const sharedRelayKeyring ring{TestKey()};
  // ring.active is the key the ring was built from, so a record sealed with it opens through the
  // ring.
  const Bytes sealed = *emitSharedRelayHint(TestHint(), ring.active);
  const WallTime expiry(1'700'000'600s);
  struct Case {
    WallTime now;
    bool valid;
  };
  // Expiry is inclusive: at issuedAt + validity the hint still parses, and one nanosecond later it
  // is reported as expired.
  for (const Case& c : {Case{WallTime(1'700'000'000s), true}, Case{expiry, true},
                        Case{expiry + 1ns, false}, Case{expiry + 1s, false}}) {
    auto got = parseSharedRelayHint(sealed, c.now, ring);
    EXPECT_EQ(got.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(Is(got.error(), errSharedRelayHintExpired));
    }
  }
}

// A hint far in the future (issue time up to 2^62 s) must neither overflow nor read as expired.
TEST(SharedRelayHint, LargestIssueTimeIsReadable) {
  const sharedRelayKeyring ring{TestKey()};
  sharedRelayHintRecord h = TestHint();
  // 2^62 s is the largest issue time a parse accepts, and 4294967295 s is the largest validity, so
  // together they give the furthest expiry a hint can carry.
  h.issuedAt = SharedRelaySeconds(std::chrono::seconds(std::int64_t{1} << 62));
  h.validity = 4294967295s;
  // Even at WallTime::max() this hint is not expired, so computing its expiry neither overflows
  // nor wraps into the past.
  auto back = parseSharedRelayHint(*emitSharedRelayHint(h, ring.active), WallTime::max(), ring);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->issuedAt, h.issuedAt);

  // One second past 2^62 still emits but no longer parses. At the epoch it cannot be expired, so
  // the malformed error comes from the issue time itself.
  h.issuedAt += 1s;
  auto beyond = parseSharedRelayHint(*emitSharedRelayHint(h, ring.active), WallTime(), ring);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_TRUE(Is(beyond.error(), errSharedRelayRecordMalformed));
}

// Correctly sealed payloads that are not a hint.
TEST(SharedRelayHint, MalformedPayloads) {
  const SharedRelayKey key = TestKey();
  const sharedRelayKeyring ring{key};
  const Bytes good = *emitSharedRelayHint(TestHint(), key);
  // The bare payload, between the 8-byte header and the 32-byte tag. Cases damage it and reseal
  // it, so the tag stays correct.
  const Bytes payload(good.begin() + 8, good.end() - 32);
  struct Case {
    const char* name;
    std::function<Bytes()> payload;
  };
  // Byte 16 of the payload is the lineage length, and the last four bytes are the validity in
  // seconds.
  const std::vector<Case> cases = {
      {"empty", [] { return Bytes{}; }},
      {"one byte after validity", [&] { Bytes p = payload; p.push_back(0); return p; }},
      {"ends inside validity", [&] { return Bytes(payload.begin(), payload.end() - 1); }},
      {"ends inside lineage", [&] { return Bytes(payload.begin(), payload.begin() + 20); }},
      {"lineage length 0", [&] { Bytes p = payload; p[16] = 0; return p; }},
      {"lineage length 65", [&] { Bytes p = payload; p[16] = 65; return p; }},
      {"validity 0", [&] { Bytes p = payload; std::fill(p.end() - 4, p.end(), 0); return p; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload is resealed with the right key and the hint kind, so every failure here comes
    // from decoding the payload, not from opening the record.
    const Bytes sealed = *sealSharedRelayRecord(kSharedRelayRecordHint, c.payload(), key);
    auto got = parseSharedRelayHint(sealed, WallTime(1'700'000'000s), ring);
    ASSERT_FALSE(got.has_value());
    // Parsing reports every bad payload as malformed, a bad lineage length included. Emitting a
    // bad lineage reports a bounds error instead.
    EXPECT_TRUE(Is(got.error(), errSharedRelayRecordMalformed)) << got.error().Message();
  }
}

TEST(SharedRelayHint, EncodingErrorsReturnNothing) {
  struct Case {
    const char* name;
    std::function<void(sharedRelayHintRecord&)> change;
    Error sentinel;
    std::string text;
  };
  const std::string malformed = "shared relay record payload malformed: ";
  // A hint emits only with a target key of 32 lowercase hex characters, a lineage of 1 to 64
  // bytes, IPv4 addresses on both sides, an issue time not before the epoch, and a validity of at
  // least 1 s and below 2^32 s.
  const std::vector<Case> cases = {
      {"short target key", [](auto& h) { h.targetKey.pop_back(); }, errSharedRelayRecordMalformed,
       malformed + "target key"},
      {"uppercase target key", [](auto& h) { h.targetKey[0] = 'A'; },
       errSharedRelayRecordMalformed, malformed + "target key"},
      {"empty lineage", [](auto& h) { h.lineage.clear(); }, errSharedRelayRecordBounds,
       "shared relay record size out of bounds: lineage size 0"},
      {"65-byte lineage", [](auto& h) { h.lineage.assign(65, 1); }, errSharedRelayRecordBounds,
       "shared relay record size out of bounds: lineage size 65"},
      {"IPv6 local bind", [](auto& h) { h.localBind = AddrPort(IPAddr::V6Loopback(), 9); },
       errSharedRelayRecordMalformed, malformed + "address [::1]:9 is not IPv4"},
      {"IPv6 relayed address",
       [](auto& h) { h.relayedAddr = AddrPort(IPAddr::Parse("2001:db8::1").value(), 5); },
       errSharedRelayRecordMalformed, malformed + "address [2001:db8::1]:5 is not IPv4"},
      {"issued before 1970", [](auto& h) { h.issuedAt = SharedRelaySeconds(-1s); },
       errSharedRelayRecordMalformed, malformed + "hint issue time before unix epoch"},
      {"validity 0.9 s", [](auto& h) { h.validity = 900ms; }, errSharedRelayRecordMalformed,
       malformed + "hint validity out of range"},
      {"validity 2^32 s", [](auto& h) { h.validity = 4294967296s; },
       errSharedRelayRecordMalformed, malformed + "hint validity out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sharedRelayHintRecord h = TestHint();
    c.change(h);
    auto got = emitSharedRelayHint(h, TestKey());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), c.sentinel));
    EXPECT_EQ(got.error().Message(), c.text);
  }
  sharedRelayHintRecord h = TestHint();
  // 4294967295.999 s is cut to 4294967295 s, the largest validity, so it is accepted even though
  // it exceeds that number of seconds.
  h.validity = 4294967295s + 999ms;  // the fraction is dropped
  EXPECT_TRUE(emitSharedRelayHint(h, TestKey()).has_value());
}

TEST(SharedRelayTombstone, RoundTripAndMalformed) {
  const SharedRelayKey key = TestKey();
  const sharedRelayKeyring ring{key};
  auto sealed = emitSharedRelayTombstone(TestTombstone(), key);
  ASSERT_TRUE(sealed.has_value());
  // 105 is 40 bytes of header and tag plus the 65-byte payload of a tombstone with a 32-byte
  // lineage.
  EXPECT_EQ(sealed->size(), 105u);
  auto back = parseSharedRelayTombstone(*sealed, ring);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, TestTombstone());

  // A tombstone is never read as a hint, nor the other way round.
  auto asHint = parseSharedRelayHint(*sealed, WallTime(), ring);
  ASSERT_FALSE(asHint.has_value());
  EXPECT_TRUE(Is(asHint.error(), errSharedRelayRecordKind));
  // A correctly tagged hint opened as a tombstone fails on the wanted-kind check that opening runs
  // last.
  auto asTombstone = parseSharedRelayTombstone(*emitSharedRelayHint(TestHint(), key), ring);
  ASSERT_FALSE(asTombstone.has_value());
  EXPECT_TRUE(Is(asTombstone.error(), errSharedRelayRecordKind));

  const Bytes payload(sealed->begin() + 8, sealed->end() - 32);
  // One byte short and one byte over: the tombstone payload has an exact length, and either
  // deviation is malformed.
  for (const Bytes& p : {Bytes(payload.begin(), payload.end() - 1),
                         [&] { Bytes q = payload; q.push_back(0); return q; }()}) {
    // Sealed as kind 2, the tombstone kind, so opening succeeds and the failure comes from payload
    // decoding.
    auto got = parseSharedRelayTombstone(*sealSharedRelayRecord(2, p, key), ring);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), errSharedRelayRecordMalformed));
  }
}

}  // namespace
}  // namespace wd::relay
