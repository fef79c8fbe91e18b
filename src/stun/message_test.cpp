/*
 * Tests the STUN codec against the RFC 5769 sample datagrams and against messages built here.
 * Decoded samples are read and verified, and one is rebuilt byte for byte. The tests also cover
 * the type-bit interleaving, a round trip of every writer through Decode, strict dropping of
 * attributes that integrity does not cover, refusal of malformed datagrams, tamper detection,
 * reader errors, error responses and ChannelData framing. Hex and BuildWith make the input bytes,
 * and every check reads the message back through Message::Decode, so assertions see the decoder's
 * view rather than the writer's.
 */
#include "stun/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/hash.h"

namespace wd::stun {
namespace {

// Spaces and newlines are stripped so vectors can be written in groups. Bad hex records a test
// failure and yields an empty vector, which Decode refuses, so a typo fails loudly instead of
// crashing.
std::vector<uint8_t> Hex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\n') clean.push_back(c);
  auto out = HexDecode(clean);
  EXPECT_TRUE(out.has_value()) << text;
  return out.value_or(std::vector<uint8_t>{});
}

// The span views the string's own characters, so the argument must outlive every use; the literals
// and constants passed here do.
std::span<const uint8_t> Bytes(std::string_view s) { return crypto::AsBytes(s); }

// RFC 5769 section 2.1: a Binding request with short-term credentials. Its padding bytes are
// blanks, which a decoder must not care about.
const std::vector<uint8_t> kSampleRequest = Hex(
    "000100582112a442b7e7a701bc34d686fa87dfae"
    "802200105354554e20746573742063"
    "6c69656e74"
    "002400046e0001ff"
    "80290008932ff9b151263b36"
    "000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf");

// Section 2.2: a Binding success response carrying 192.0.2.1 port 32853.
const std::vector<uint8_t> kSampleIpv4Response = Hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");

// Section 2.3: the same with 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const std::vector<uint8_t> kSampleIpv6Response = Hex(
    "010100482112a442b7e7a701bc34d686fa87dfae"
    "8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c");

// Section 2.4: a request with long-term credentials (user name in Katakana, the password
// "TheMatrIX" after SASLprep), zero padding throughout.
const std::vector<uint8_t> kSampleLongTermRequest = Hex(
    "000100602112a44278ad3433c6ad72c029da412e"
    "00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
    "0014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666");

// Keys MESSAGE-INTEGRITY in the request and both responses; as a short-term key its bytes are used
// as they are.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// The username's UTF-8 bytes, spelled out as escapes; it feeds both LongTermKey and the expected
// USERNAME text.
const std::string kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf"
                                  "\xe3\x82\xb9";

// The expected USERNAME has 9 characters while the attribute is padded to 12 with blanks, so this
// also checks that GetText stops at the declared length.
TEST(StunVectors, SampleRequestDecodesAndVerifies) {
  auto m = Message::Decode(kSampleRequest);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Type(), (MessageType{Method::kBinding, Class::kRequest}));
  EXPECT_EQ(m->GetText(AttrType::kSoftware).value(), "STUN test client");
  EXPECT_EQ(m->GetUint32(AttrType::kPriority).value(), 0x6e0001ffu);
  EXPECT_EQ(m->GetUint64(AttrType::kIceControlled).value(), 0x932ff9b151263b36u);
  EXPECT_EQ(m->GetText(AttrType::kUsername).value(), "evtj:h6vY");
  EXPECT_TRUE(m->VerifyIntegrity(Bytes(kShortTermPassword)));
  EXPECT_TRUE(m->VerifyFingerprint());
  // The wrong password differs only in its last character: the attribute is present, so the
  // failure must be ErrIntegrityMismatch and not ErrAttributeNotFound.
  auto wrong = m->VerifyIntegrity(Bytes("VOkJxbRl1RmTxUk/WvJxBu"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrIntegrityMismatch));
}

// One loop covers both address families, so XOR-MAPPED-ADDRESS decoding is checked with 4-byte and
// 16-byte addresses under the same password.
TEST(StunVectors, SampleResponsesGiveTheMappedAddress) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    const char* mapped;
  } cases[] = {
      {"ipv4", &kSampleIpv4Response, "192.0.2.1:32853"},
      {"ipv6", &kSampleIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Decode(*c.bytes);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Type(), (MessageType{Method::kBinding, Class::kSuccess}));
    EXPECT_EQ(m->GetText(AttrType::kSoftware).value(), "test vector");
    auto mapped = m->GetXorAddress(AttrType::kXorMappedAddress);
    ASSERT_TRUE(mapped) << mapped.error().Message();
    // The expected address is parsed rather than built, so the port and every address byte must
    // survive the XOR.
    EXPECT_EQ(*mapped, AddrPort::Parse(c.mapped).value());
    EXPECT_TRUE(m->VerifyIntegrity(Bytes(kShortTermPassword)));
    EXPECT_TRUE(m->VerifyFingerprint());
  }
}

// A long-term sample: the HMAC key is derived instead of being the password itself.
TEST(StunVectors, LongTermRequestVerifiesAndIsRebuiltByteForByte) {
  auto m = Message::Decode(kSampleLongTermRequest);
  ASSERT_TRUE(m) << m.error().Message();
  // The three strings go in as given; any change to one of them, even case, gives a different MD5
  // key and the check below fails.
  const auto key = LongTermKey(kLongTermUser, "example.org", "TheMatrIX");
  EXPECT_TRUE(m->VerifyIntegrity(key));
  EXPECT_EQ(m->GetText(AttrType::kUsername).value(), kLongTermUser);
  EXPECT_EQ(m->GetText(AttrType::kRealm).value(), "example.org");
  // The sample carries no FINGERPRINT, so the check reports absence, not a mismatch.
  auto fp = m->VerifyFingerprint();
  ASSERT_FALSE(fp);
  EXPECT_TRUE(Is(fp.error(), ErrAttributeNotFound));

  // Its padding is zero, as this encoder writes it, so building it again from its parts must
  // give the same bytes, the integrity tag included.
  Message built(MessageType{Method::kBinding, Class::kRequest}, m->Id());
  // Added in the sample's wire order: USERNAME, NONCE, REALM, then integrity. Any other order
  // moves bytes, and with them the HMAC. There is no AddFingerprint because the sample has none.
  built.AddText(AttrType::kUsername, kLongTermUser);
  built.AddText(AttrType::kNonce, m->GetText(AttrType::kNonce).value());
  built.AddText(AttrType::kRealm, "example.org");
  built.AddIntegrity(key);
  EXPECT_EQ(HexEncode(built.Bytes()), HexEncode(kSampleLongTermRequest));
}

// Worked example: class bits go to wire bits 4 and 8, method bits 7 and up shift left by 2, bits 4
// to 6 by 1. So Binding error is 0x001|0x010|0x100 = 0x0111, and method 0x080 (bit 7) lands on bit
// 9, giving 0x0200. Unnamed methods print in lowercase hex.
TEST(StunMessage, TypeInterleavesClassBitsIntoTheMethod) {
  struct Case {
    Method method;
    Class cls;
    uint16_t wire;
    const char* text;
  } cases[] = {
      {Method::kBinding, Class::kRequest, 0x0001, "Binding request"},
      {Method::kBinding, Class::kIndication, 0x0011, "Binding indication"},
      {Method::kBinding, Class::kSuccess, 0x0101, "Binding success response"},
      {Method::kBinding, Class::kError, 0x0111, "Binding error response"},
      {Method::kAllocate, Class::kError, 0x0113, "Allocate error response"},
      {Method::kRefresh, Class::kSuccess, 0x0104, "Refresh success response"},
      {Method::kSend, Class::kIndication, 0x0016, "Send indication"},
      {Method::kData, Class::kIndication, 0x0017, "Data indication"},
      {Method::kCreatePermission, Class::kRequest, 0x0008, "CreatePermission request"},
      {Method::kChannelBind, Class::kSuccess, 0x0109, "ChannelBind success response"},
      {static_cast<Method>(0xFFF), Class::kError, 0x3FFF, "0xfff error response"},
      {static_cast<Method>(0x080), Class::kRequest, 0x0200, "0x80 request"},
  };
  for (const auto& c : cases) {
    const MessageType t{c.method, c.cls};
    EXPECT_EQ(t.Value(), c.wire) << c.text;
    EXPECT_EQ(MessageType::FromValue(c.wire), t) << c.text;
    EXPECT_EQ(t.String(), c.text);
  }
}

// One message exercises every writer; integrity and fingerprint come last so that all the other
// attributes are kept when it is decoded.
TEST(StunMessage, EveryAttributeRoundTrips) {
  Message m(MessageType{Method::kAllocate, Class::kSuccess});
  const auto v4 = AddrPort::Parse("203.0.113.5:49152").value();
  const auto v6 = AddrPort::Parse("[2001:db8::7]:3478").value();
  m.AddXorAddress(AttrType::kXorRelayedAddress, v4);
  m.AddXorAddress(AttrType::kXorPeerAddress, v6);
  m.AddXorAddress(AttrType::kXorMappedAddress,
                  AddrPort::Parse("[::ffff:198.51.100.7]:61000").value());
  m.AddAddress(AttrType::kMappedAddress, v4);
  m.AddUint32(AttrType::kLifetime, 600);
  m.AddUint32(AttrType::kPriority, 1694498815);
  m.AddFlag(AttrType::kUseCandidate);
  m.AddUint64(AttrType::kIceControlling, 0x0102030405060708);
  m.AddText(AttrType::kUsername, "abc:defgh");  // 9 bytes: padded
  m.AddText(AttrType::kRealm, "test.invalid");
  m.AddText(AttrType::kNonce, "n0nce");
  m.AddRequestedTransport(17);
  m.AddChannelNumber(0x4001);
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  m.Add(AttrType::kData, payload);
  m.AddIntegrity(Bytes("pw"));
  m.AddFingerprint();
  // Each attribute is padded to 4 bytes, so the total stays a multiple of 4, and the header length
  // must equal the size less 20.
  ASSERT_EQ(m.Bytes().size() % 4, 0u);
  ASSERT_TRUE(IsExactMessage(m.Bytes()));

  auto d = Message::Decode(m.Bytes());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Type(), m.Type());
  EXPECT_EQ(d->Id(), m.Id());
  EXPECT_EQ(d->AttrTypes(), m.AttrTypes());
  EXPECT_EQ(d->GetXorAddress(AttrType::kXorRelayedAddress).value(), v4);
  EXPECT_EQ(d->GetXorAddress(AttrType::kXorPeerAddress).value(), v6);
  // A mapped IPv4 address goes out in the IPv4 family.
  EXPECT_EQ(d->GetXorAddress(AttrType::kXorMappedAddress).value(),
            AddrPort::Parse("198.51.100.7:61000").value());
  EXPECT_EQ(d->GetAddress(AttrType::kMappedAddress).value(), v4);
  EXPECT_EQ(d->GetUint32(AttrType::kLifetime).value(), 600u);
  EXPECT_EQ(d->GetUint32(AttrType::kPriority).value(), 1694498815u);
  EXPECT_TRUE(d->Has(AttrType::kUseCandidate));
  // A flag attribute is present but has an empty value.
  EXPECT_EQ(d->Get(AttrType::kUseCandidate)->size(), 0u);
  EXPECT_EQ(d->GetUint64(AttrType::kIceControlling).value(), 0x0102030405060708u);
  EXPECT_EQ(d->GetText(AttrType::kUsername).value(), "abc:defgh");
  EXPECT_EQ(d->GetText(AttrType::kRealm).value(), "test.invalid");
  EXPECT_EQ(d->GetText(AttrType::kNonce).value(), "n0nce");
  // REQUESTED-TRANSPORT's first value byte is the protocol number.
  EXPECT_EQ((*d->Get(AttrType::kRequestedTransport))[0], 17);
  EXPECT_EQ(d->GetChannelNumber().value(), 0x4001);
  auto data = d->Get(AttrType::kData).value();
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), payload);
  EXPECT_TRUE(d->VerifyIntegrity(Bytes("pw")));
  EXPECT_TRUE(d->VerifyFingerprint());
}

// Two fresh 96-bit random IDs are taken to differ; the header's bytes 8 to 19 follow type (2),
// length (2) and cookie (4).
TEST(StunMessage, TransactionIdsAreFreshAndInTheHeader) {
  Message a(MessageType{Method::kBinding, Class::kRequest});
  Message b(MessageType{Method::kBinding, Class::kRequest});
  EXPECT_NE(a.Id(), b.Id());
  EXPECT_TRUE(std::equal(a.Id().begin(), a.Id().end(), a.Bytes().begin() + 8));
}

// Builds a message whose attribute list is given as raw (type, value) pairs, with correct
// integrity (key "k") and fingerprint where the list asks for them.
std::vector<uint8_t> BuildWith(const std::vector<AttrType>& types) {
  // The writer does not enforce attribute order, so attributes can be placed after integrity or
  // FINGERPRINT to test the decoder.
  Message m(MessageType{Method::kBinding, Class::kSuccess});
  for (AttrType t : types) {
    // The SHA-256 integrity value is 32 arbitrary bytes, not a real tag; only its position matters
    // to strict decoding. Every other type gets a 4-byte value of 1.
    if (t == AttrType::kMessageIntegrity) m.AddIntegrity(Bytes("k"));
    else if (t == AttrType::kFingerprint) m.AddFingerprint();
    else if (t == AttrType::kMessageIntegritySha256) m.Add(t, std::vector<uint8_t>(32, 7));
    else m.AddUint32(t, 1);
  }
  // The bytes are copied out because the span dies with m.
  return std::vector<uint8_t>(m.Bytes().begin(), m.Bytes().end());
}

// Dropping is the decoder's work: BuildWith writes every listed attribute, and only AttrTypes of
// the decoded message shrinks.
TEST(StunMessage, StrictDecodingDropsWhatIntegrityDoesNotCover) {
  using A = AttrType;
  struct Case {
    const char* name;
    std::vector<A> wire;
    std::vector<A> kept;
  } cases[] = {
      {"lifetime after integrity is dropped",
       {A::kPriority, A::kMessageIntegrity, A::kLifetime, A::kFingerprint},
       {A::kPriority, A::kMessageIntegrity, A::kFingerprint}},
      {"sha256 integrity and fingerprint follow integrity",
       {A::kMessageIntegrity, A::kMessageIntegritySha256, A::kFingerprint},
       {A::kMessageIntegrity, A::kMessageIntegritySha256, A::kFingerprint}},
      {"only fingerprint follows the sha256 integrity",
       {A::kMessageIntegritySha256, A::kMessageIntegrity, A::kLifetime, A::kFingerprint},
       {A::kMessageIntegritySha256, A::kFingerprint}},
      {"nothing follows fingerprint",
       {A::kLifetime, A::kFingerprint, A::kPriority, A::kMessageIntegrity},
       {A::kLifetime, A::kFingerprint}},
      {"no integrity keeps everything", {A::kLifetime, A::kPriority}, {A::kLifetime, A::kPriority}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must still decode; dropped attributes are not an error.
    auto m = Message::Decode(BuildWith(c.wire));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->AttrTypes(), c.kept);
  }
  // The integrity and fingerprint in the first case still verify over the raw bytes, and the
  // dropped LIFETIME reads as absent.
  auto m = Message::Decode(BuildWith(cases[0].wire)).value();
  // LIFETIME is still in Bytes() and inside the bytes the integrity covers, yet it reads as
  // absent.
  EXPECT_TRUE(m.VerifyIntegrity(Bytes("k")));
  EXPECT_TRUE(m.VerifyFingerprint());
  EXPECT_TRUE(Is(m.GetUint32(A::kLifetime).error(), ErrAttributeNotFound));
}

TEST(StunMessage, MalformedDatagramsAreRefused) {
  // 20 header bytes plus one attribute of 4 header and 4 value bytes; byte 3 is the low byte of
  // the header length, bytes 22 and 23 the attribute length.
  const auto good = BuildWith({AttrType::kLifetime});  // 28 bytes, body 8
  // Each edit works on its own copy of good, so cases do not leak into each other.
  auto with = [&](auto edit) {
    auto d = good;
    edit(d);
    return d;
  };
  // A length of 7 breaks the multiple-of-4 rule and 12 overruns the 8-byte body. An attribute
  // length of 5 pads to 8, so 4 + 8 = 12 bytes do not fit the body either: that fault is found
  // only while walking attributes, hence ErrMalformed.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const Error* sentinel;
  } cases[] = {
      {"empty", {}, &ErrNotStun},
      {"19 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 19), &ErrNotStun},
      {"top bits set", with([](auto& d) { d[0] |= 0x40; }), &ErrNotStun},
      {"no magic cookie", with([](auto& d) { d[4] ^= 1; }), &ErrNotStun},
      {"length not a multiple of 4", with([](auto& d) { d[3] = 7; }), &ErrNotStun},
      {"one byte longer than the length", with([](auto& d) { d.push_back(0); }), &ErrNotStun},
      {"length past the datagram", with([](auto& d) { d[3] = 12; }), &ErrNotStun},
      {"attribute past the message", with([](auto& d) { d[23] = 5; }), &ErrMalformed},
      {"attribute length 0xffff", with([](auto& d) { d[22] = d[23] = 0xff; }), &ErrMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Message::Decode(c.bytes);
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), *c.sentinel)) << m.error().Message();
    // Only header-level refusals must also fail the quick test; attribute faults pass
    // IsExactMessage and are caught by Decode alone.
    if (c.sentinel == &ErrNotStun) {
      EXPECT_FALSE(IsExactMessage(c.bytes));
    }
  }
  // The unedited message must pass, so each refusal above comes from its single edit.
  EXPECT_TRUE(IsExactMessage(good));
}

TEST(StunMessage, TamperingBreaksIntegrityAndFingerprint) {
  // Layout: header 0 to 19, PRIORITY 20 to 27, MESSAGE-INTEGRITY 28 to 51, FINGERPRINT 52 to 59.
  // Bytes 1 and 10 lie in the type and the transaction ID, which both tags cover.
  const auto good = BuildWith({AttrType::kPriority, AttrType::kMessageIntegrity,
                               AttrType::kFingerprint});
  // Byte 27 is inside PRIORITY (covered by both); the last byte is the fingerprint itself.
  for (size_t pos : {size_t{1}, size_t{10}, size_t{27}}) {
    auto d = good;
    d[pos] ^= 0x01;
    auto m = Message::Decode(d);
    // Each flip leaves the top bits, cookie and lengths alone, so the message still decodes and
    // only the tags can catch it.
    ASSERT_TRUE(m) << pos;
    EXPECT_TRUE(Is(m->VerifyIntegrity(Bytes("k")).error(), ErrIntegrityMismatch)) << pos;
    EXPECT_TRUE(Is(m->VerifyFingerprint().error(), ErrFingerprintMismatch)) << pos;
  }
  auto d = good;
  // This flip is inside the FINGERPRINT value, which the integrity tag does not cover, so
  // integrity still verifies.
  d.back() ^= 0x80;
  auto m = Message::Decode(d).value();
  EXPECT_TRUE(m.VerifyIntegrity(Bytes("k")));
  EXPECT_TRUE(Is(m.VerifyFingerprint().error(), ErrFingerprintMismatch));
}

// Decode checks framing only, so each bad value below is refused only by its reader. LIFETIME has
// 3 bytes. The first address has family 3. Family 1 comes with 3 address bytes and family 2 with
// 4. MESSAGE-INTEGRITY has 19 bytes instead of 20.
TEST(StunMessage, AttributeReadErrors) {
  Message m(MessageType{Method::kRefresh, Class::kSuccess});
  m.Add(AttrType::kLifetime, std::vector<uint8_t>{0, 0, 1});
  m.Add(AttrType::kXorMappedAddress, std::vector<uint8_t>{0, 3, 0, 0, 1, 2, 3, 4});
  m.Add(AttrType::kXorPeerAddress, std::vector<uint8_t>{0, 1, 0, 0, 1, 2, 3});
  m.Add(AttrType::kXorRelayedAddress, std::vector<uint8_t>{0, 2, 0, 0, 1, 2, 3, 4});
  m.Add(AttrType::kMessageIntegrity, std::vector<uint8_t>(19));
  auto d = Message::Decode(m.Bytes()).value();
  EXPECT_TRUE(Is(d.GetUint32(AttrType::kLifetime).error(), ErrAttributeSizeInvalid));
  EXPECT_TRUE(Is(d.GetUint32(AttrType::kPriority).error(), ErrAttributeNotFound));
  EXPECT_TRUE(Is(d.GetXorAddress(AttrType::kXorMappedAddress).error(), ErrBadAddressFamily));
  EXPECT_TRUE(Is(d.GetXorAddress(AttrType::kXorPeerAddress).error(), ErrAttributeSizeInvalid));
  EXPECT_TRUE(Is(d.GetXorAddress(AttrType::kXorRelayedAddress).error(), ErrAttributeSizeInvalid));
  EXPECT_TRUE(Is(d.VerifyIntegrity(Bytes("k")).error(), ErrAttributeSizeInvalid));
  EXPECT_TRUE(Is(d.GetErrorCode().error(), ErrAttributeNotFound));
}

TEST(StunMessage, ErrorCodesAndResponseErrors) {
  struct Case {
    int code;
    std::string wireReason;
    std::string reason;
  } cases[] = {
      {437, "Allocation Mismatch", "Allocation Mismatch"},
      // Some servers end the phrase with NUL bytes.
      {401, std::string("Unauthorized\0\0", 14), "Unauthorized"},
      {487, "Role Conflict", "Role Conflict"},
      {300, "", ""},
      {699, "x", "x"},
  };
  for (const auto& c : cases) {
    Message m(MessageType{Method::kAllocate, Class::kError});
    // Written as an error response so ResponseError treats it as such; the 401 case keeps its two
    // NULs on the wire.
    m.AddErrorCode(c.code, c.wireReason);
    auto d = Message::Decode(m.Bytes()).value();
    auto ec = d.GetErrorCode();
    ASSERT_TRUE(ec) << c.code;
    EXPECT_EQ(ec->code, c.code);
    EXPECT_EQ(ec->reason, c.reason);
    const Error err = ResponseError(d);
    // The text uses the reason after NUL stripping, and an empty reason still leaves the trailing
    // space.
    EXPECT_EQ(err.Message(), fmt::format("Allocate error response: {} {}", c.code, c.reason));
    const auto* payload = As<ErrorResponse>(err);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->code, c.code);
    EXPECT_EQ(payload->type, m.Type());
    // Still found through a wrap, as the TURN client's callers test it.
    EXPECT_EQ(As<ErrorResponse>(Error::Wrap("turn: allocate", err))->code, c.code);
  }

  // Three bytes are shorter than ERROR-CODE's 4-byte minimum, so ErrAttributeSizeInvalid.
  Message shortCode(MessageType{Method::kBinding, Class::kError});
  shortCode.Add(AttrType::kErrorCode, std::vector<uint8_t>{0, 0, 4});
  Message badNumber(MessageType{Method::kBinding, Class::kError});
  // Class 4 with number byte 100 cannot form class * 100 + number within a class, so it reads as
  // ErrMalformed.
  badNumber.Add(AttrType::kErrorCode, std::vector<uint8_t>{0, 0, 4, 100});
  EXPECT_TRUE(Is(Message::Decode(shortCode.Bytes())->GetErrorCode().error(),
                 ErrAttributeSizeInvalid));
  EXPECT_TRUE(Is(Message::Decode(badNumber.Bytes())->GetErrorCode().error(), ErrMalformed));
  // Without a readable code, ResponseError wraps the reading error and attaches no ErrorResponse
  // payload.
  const Error noCode = ResponseError(Message::Decode(shortCode.Bytes()).value());
  EXPECT_TRUE(Is(noCode, ErrAttributeSizeInvalid));
  EXPECT_EQ(As<ErrorResponse>(noCode), nullptr);
}

TEST(StunChannelData, FramesAndRefusals) {
  const std::vector<uint8_t> payload = {9, 8, 7};
  // Channel 0x4000, length 3, then the payload, with no padding.
  auto frame = EncodeChannelData(0x4000, payload);
  EXPECT_EQ(HexEncode(frame), "40000003090807");
  auto padded = frame;
  padded.push_back(0);  // padding after the payload is ignored
  for (const auto& d : {frame, padded}) {
    auto cd = DecodeChannelData(d);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->channel, 0x4000);
    EXPECT_EQ(std::vector<uint8_t>(cd->payload.begin(), cd->payload.end()), payload);
  }
  // Each case fails a different check: header size, the two ends of the channel range, and a
  // length larger than the bytes that follow.
  const std::vector<std::vector<uint8_t>> refused = {
      {0x40, 0x00, 0x00},                    // shorter than the header
      {0x3f, 0xff, 0x00, 0x00},              // channel below 0x4000
      {0x80, 0x00, 0x00, 0x00},              // channel above 0x7fff
      {0x40, 0x00, 0x00, 0x02, 0x01},        // length past the datagram
  };
  for (const auto& d : refused) {
    EXPECT_FALSE(IsChannelData(d)) << HexEncode(d);
    EXPECT_FALSE(DecodeChannelData(d)) << HexEncode(d);
  }
  // A STUN message is never ChannelData: its first two bits are zero.
  EXPECT_FALSE(IsChannelData(kSampleRequest));
}

}  // namespace
}  // namespace wd::stun
