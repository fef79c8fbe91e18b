/*
 * Tests the request encoders and the answer readers of the node protocol against hand-built byte
 * streams. The cases cover whole request frames, ReadResponse on wrong types, oversized lengths
 * and truncation, the one-byte status, get_utxos answers, and roster documents built record by
 * record. Each rejection is checked for both the sentinel it wraps and its exact message. Helpers
 * build the bytes: Frame for answer frames, Record and Document for roster layouts, and a counting
 * BytesReader that shows how far ReadResponse read before it stopped.
 */
#include "sdk/wire.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace wd::sdk {
namespace {

// A reader over fixed bytes that counts what was taken, to show what a reader did not touch.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(Bytes data) : data_(std::move(data)) {}
  // Hands out whatever part of buf the remaining bytes fill, and returns ErrEOF only once nothing
  // is left, so a short stream yields a partial read before the error.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == data_.size()) return Fail(ErrEOF);
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Bytes handed out so far. A bound of 5 shows that the reader stopped after the header.
  std::size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Keeps each Write call as its own entry so a test can count the calls. With fail set, every write
// returns ErrConnClosed and nothing is recorded.
class RecordingWriter final : public Writer {
 public:
  Status Write(std::span<const std::uint8_t> data) override {
    if (fail) return Fail(ErrConnClosed);
    writes.emplace_back(data.begin(), data.end());
    return Ok();
  }
  std::vector<Bytes> writes;
  bool fail = false;
};

void PutBE(Bytes& out, std::uint64_t v, int width) {
  // Appends the low width bytes of v, most significant first; for example v=256, width=4 appends
  // 00 00 01 00.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The declared length is separate from the payload so a test can make them disagree. The seal is
// filled with 0xEE, so accepted frames show that seal bytes need not be zero; a seal of 0 or 71
// bytes ends the stream early.
Bytes Frame(std::uint32_t length, std::uint8_t type, const Bytes& payload, std::size_t seal = 72) {
  Bytes f;
  PutBE(f, length, 4);
  f.push_back(type);
  f.insert(f.end(), payload.begin(), payload.end());
  f.resize(f.size() + seal, 0xEE);
  return f;
}

TEST(Wire, RosterRequestFrame) {
  RecordingWriter w;
  ASSERT_TRUE(WriteRequest(w, kMsgRoster, {}));
  ASSERT_EQ(w.writes.size(), 1u);  // one write for the whole frame
  // 5 header bytes (length 0, type 0x86, which is 134), then 72 zero seal bytes: 77 bytes.
  Bytes want = {0x00, 0x00, 0x00, 0x00, 0x86};
  want.resize(77, 0x00);
  EXPECT_EQ(w.writes[0], want);

  RecordingWriter broken;
  broken.fail = true;
  auto st = WriteRequest(broken, kMsgRoster, {});
  ASSERT_FALSE(st);
  // The failing writer's ErrConnClosed stays beneath ErrTransport, and its message ends the chain.
  EXPECT_TRUE(Is(st.error(), ErrTransport));
  EXPECT_TRUE(Is(st.error(), ErrConnClosed));
  EXPECT_EQ(st.error().Message(),
            "sdk: transport error: write request: use of closed network connection");
}

TEST(Wire, RequestPayloads) {
  Hash h{};
  h.fill(0x5A);
  Bytes want(h.begin(), h.end());
  Bytes maxDefault = want;
  for (std::uint8_t b : {0x00, 0x10, 0x00, 0x00}) maxDefault.push_back(b);
  EXPECT_EQ(GetUTXOsRequest(h, 1048576), maxDefault);
  EXPECT_EQ(IsSpendableRequest(h), want);
  const Bytes tx = {1, 2, 3};
  EXPECT_EQ(PushRequest(tx), (Bytes{0xFF, 0xFF, 1, 2, 3}));
  const Bytes frame = EncodeRequest(kMsgPush, PushRequest(tx));
  // The push payload is FF FF plus 3 transaction bytes, 5 bytes, so the frame is 5 + 5 + 72 = 82
  // bytes, with length 5 in its fourth byte and type 131 in its fifth.
  EXPECT_EQ(frame.size(), 5u + 5u + 72u);
  EXPECT_EQ(frame[3], 5);
  EXPECT_EQ(frame[4], 131);
}

TEST(Wire, ReadResponseTable) {
  // An accepted one-byte answer is read whole: 5 + 1 + 72 = 78 bytes. A wrong type or length stops
  // at the 5 header bytes. A 10-byte payload with 3 present stops at 8 bytes, and a 71-byte seal
  // at 77. An empty status frame passes here; OneByteStatus rejects it.
  const struct {
    const char* name;
    std::uint8_t request;
    Bytes stream;
    const Error* want;  // nullptr: accepted
    std::string text;
    std::size_t consumedAtMost;  // bytes the reader may have taken
  } cases[] = {
      {"status answer", kMsgPush, Frame(1, kMsgPush, {0xF6}), nullptr, "", 78},
      {"empty status passes the frame reader", kMsgIsSpendable, Frame(0, kMsgIsSpendable, {}),
       nullptr, "", 77},
      {"type differs, payload untouched", kMsgPush, Frame(1, kMsgRoster, {0}), &ErrProtocol,
       "sdk: protocol error: response type 134 != request type 131", 5},
      {"push answer of 2 bytes", kMsgPush, Frame(2, kMsgPush, {0, 0}), &ErrProtocol,
       "sdk: protocol error: response payload 2 exceeds maximum 1 for type 131", 5},
      {"is_spendable answer of 2 bytes", kMsgIsSpendable, Frame(2, kMsgIsSpendable, {0, 0}),
       &ErrProtocol, "sdk: protocol error: response payload 2 exceeds maximum 1 for type 132", 5},
      {"get_utxos over its limit", kMsgGetUTXOs, Frame(1048586, kMsgGetUTXOs, {}), &ErrProtocol,
       "sdk: protocol error: response payload 1048586 exceeds maximum 1048585 for type 133", 5},
      {"roster over its limit", kMsgRoster, Frame(1048577, kMsgRoster, {}), &ErrProtocol,
       "sdk: protocol error: response payload 1048577 exceeds maximum 1048576 for type 134", 5},
      {"short header", kMsgPush, Bytes{0, 0, 0}, &ErrTransport,
       "sdk: transport error: read header: unexpected EOF", 3},
      {"no answer at all", kMsgPush, Bytes{}, &ErrTransport, "sdk: transport error: read header: EOF",
       0},
      {"payload cut short", kMsgRoster, Frame(10, kMsgRoster, {1, 2, 3}, 0), &ErrTransport,
       "sdk: transport error: read payload: unexpected EOF", 8},
      {"seal cut short", kMsgPush, Frame(1, kMsgPush, {0}, 71), &ErrTransport,
       "sdk: transport error: read seal: unexpected EOF", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.stream);
    auto got = ReadResponse(r, c.request);
    // Checked on success too, so an accepted frame is shown not to read past its own end.
    EXPECT_LE(r.consumed(), c.consumedAtMost);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), *c.want));
    EXPECT_EQ(got.error().Message(), c.text);
  }
}

TEST(Wire, OneByteStatus) {
  const Bytes neg = {0xF6};
  // 0xF6 read as a signed byte is -10, and 0x0C is 12.
  EXPECT_EQ(*OneByteStatus(neg), -10);
  const Bytes pos = {0x0C};
  EXPECT_EQ(*OneByteStatus(pos), 12);
  auto empty = OneByteStatus({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrProtocol));
  EXPECT_EQ(empty.error().Message(), "sdk: protocol error: expected 1-byte status, got 0 bytes");
}

TEST(Wire, GetUTXOsAnswerTable) {
  const struct {
    const char* name;
    Bytes payload;
    std::string err;
  } cases[] = {
      {"empty", {}, "sdk: protocol error: empty get_utxos response"},
      {"status 0", {0, 0, 0, 0, 0, 0, 0, 0, 0}, "sdk: protocol error: unexpected get_utxos status 0"},
      {"status printed signed", {0xFF}, "sdk: protocol error: unexpected get_utxos status -1"},
      {"short", {1, 0, 0, 0, 0, 0, 0, 0}, "sdk: protocol error: short get_utxos response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGetUTXOsResponse(c.payload);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrProtocol));
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // Nine bytes make a complete answer with no outputs.
  auto empty = ParseGetUTXOsResponse(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->complete);
  EXPECT_EQ(empty->committed, 0u);
  EXPECT_TRUE(empty->packed.empty());
  // Committed is 00 00 00 03 = 3, frozen is 00 00 01 00 = 256, and the tenth byte is left as the
  // packed output bytes.
  auto partial = ParseGetUTXOsResponse(Bytes{2, 0, 0, 0, 3, 0, 0, 1, 0, 0xAB});
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->complete);
  EXPECT_EQ(partial->committed, 3u);
  EXPECT_EQ(partial->frozen, 256u);
  EXPECT_EQ(partial->packed, Bytes{0xAB});
}

// A roster record as the table lays it out.
Bytes Record(std::uint8_t identity, char ipType, std::string ip, std::uint16_t port,
             std::size_t length = 0, char keyType = 'c') {
  // The text field is 16 bytes for '6'-less records and 46 for '6', giving default lengths 88 and
  // 118. The identity is 32 copies of its byte, so identity order follows that byte. The key is 32
  // bytes of 0x77. An explicit length pads the record with zeros or cuts it short.
  const std::size_t textWidth = ipType == '6' ? 46 : 16;
  if (length == 0) length = 72 + textWidth;
  Bytes r;
  PutBE(r, length, 4);
  r.resize(r.size() + 32, identity);
  r.push_back(static_cast<std::uint8_t>(keyType));
  r.push_back(static_cast<std::uint8_t>(ipType));
  PutBE(r, port, 2);
  r.resize(r.size() + 32, 0x77);  // node public key
  Bytes text(ip.begin(), ip.end());
  text.resize(textWidth, 0);
  r.insert(r.end(), text.begin(), text.end());
  r.resize(length, 0);
  return r;
}

// L is 8 plus the record bytes, so it counts the header but never the trailer. Passing count makes
// it disagree with the records given.
Bytes Document(const std::vector<Bytes>& records, std::optional<std::uint32_t> count = {},
               std::size_t trailer = 0) {
  Bytes body;
  for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
  Bytes doc;
  PutBE(doc, 8 + body.size(), 4);
  PutBE(doc, count.value_or(static_cast<std::uint32_t>(records.size())), 4);
  doc.insert(doc.end(), body.begin(), body.end());
  doc.resize(doc.size() + trailer, 0x99);
  return doc;
}

TEST(Wire, RosterDocumentParses) {
  const Bytes doc = Document({Record(1, '4', "10.0.0.1", 7000), Record(2, '6', "::1", 7001),
                              Record(3, '6', "::ffff:10.0.0.1", 7000)});
  // The same document parses with no trailer and with an 8-byte trailer, and document holds only
  // the L bytes in both cases.
  for (std::size_t trailer : {0, 8}) {
    SCOPED_TRACE(trailer);
    Bytes payload = doc;
    payload.resize(doc.size() + trailer, 0x42);
    auto got = ParseRosterResponse(payload);
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->records.size(), 3u);
    EXPECT_EQ(got->document, doc);
    EXPECT_EQ(got->records[0].address, *AddrPort::Parse("10.0.0.1:7000"));
    EXPECT_EQ(got->records[1].address, *AddrPort::Parse("[::1]:7001"));
    // An IPv4-mapped address counts as IPv6 and differs from its IPv4 form.
    EXPECT_TRUE(got->records[2].address.Addr().Is6());
    EXPECT_EQ(got->records[0].masterIdentity[0], 1);
    EXPECT_EQ(got->records[0].publicKey[0], 0x77);
  }
  // An empty roster, L=8 and count 0, is accepted with no records.
  auto none = ParseRosterResponse(Document({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
}

TEST(Wire, RosterDocumentErrors) {
  const Bytes good4 = Record(1, '4', "10.0.0.1", 7000);
  Bytes sixteenChars = Record(1, '4', "", 7000);
  // All 16 text bytes are '1', so no zero ends the text.
  std::memset(sixteenChars.data() + 72, '1', 16);
  Bytes lateZeroAfterText = Record(2, '4', "10.0.0.2", 7000);
  lateZeroAfterText[72 + 12] = 'x';  // bytes after the first zero are not read

  // L=4 clears the 8-byte payload check but is below the header size.
  Bytes lengthBelow8;
  PutBE(lengthBelow8, 4, 4);
  PutBE(lengthBelow8, 0, 4);
  Bytes plus4 = Document({good4});
  // With 4 extra bytes the payload is 100, neither L=96 nor L+8=104.
  plus4.resize(plus4.size() + 4, 0);

  // Worked numbers for these cases: count 2 exceeds (96-8)/88 = 1. Two IPv6 records take 236 of
  // 264 record bytes, leaving 28 for a third record that needs 40. The types 'd' and '5' print as
  // 100 and 53. Two IPv4 records make L=184, of which count 1 consumes 96.
  const struct {
    const char* name;
    Bytes payload;
    std::string err;  // empty: accepted
  } cases[] = {
      {"short header", Bytes{0, 0, 0, 8}, "short roster header"},
      {"length below header", lengthBelow8, "roster length 4 is below header size"},
      {"payload L + 4", plus4, "roster payload length 100 does not match declared 96"},
      {"count impossible", Document({good4}, 2), "roster count 2 is impossible for 88 record bytes"},
      {"record header short",  // two IPv6 records leave 28 of 264 bytes for a third
       Document({Record(1, '6', "::1", 1), Record(2, '6', "::2", 1), Bytes(28, 0)}, 3),
       "short roster record 2 header"},
      {"record length below 40",
       [&] {
         Bytes r = good4;
         // 39 is below the 40-byte record header.
         r[3] = 39;
         return Document({r});
       }(),
       "invalid roster record 0 length 39"},
      {"record length beyond document",
       [&] {
         Bytes r = good4;
         // 89 exceeds the 88 bytes left in the document.
         r[3] = 89;
         return Document({r});
       }(),
       "invalid roster record 0 length 89"},
      {"key type", Document({Record(1, '4', "10.0.0.1", 7000, 0, 'd')}), "unsupported roster key type 100"},
      {"ip type", Document({Record(1, '5', "10.0.0.1", 7000)}), "unsupported roster IP type 53"},
      {"length for type", Document({Record(1, '4', "10.0.0.1", 7000, 118)}), "roster record 0 length 118, want 88"},
      {"no zero byte", Document({sixteenChars}), "roster record 0 has invalid IP text"},
      {"empty text", Document({Record(1, '4', "", 7000)}), "roster record 0 has invalid IP text"},
      {"not an address", Document({Record(1, '4', "10.0.0.256", 7000)}), "roster record 0 has invalid IP text"},
      {"zone", Document({Record(1, '6', "fe80::1%eth0", 7000)}), "roster record 0 has invalid IP text"},
      {"v6 text in v4 record", Document({Record(1, '4', "::1", 7000)}), "roster record 0 IP family mismatch"},
      {"v4 text in v6 record", Document({Record(1, '6', "10.0.0.1", 7000)}), "roster record 0 IP family mismatch"},
      {"zero port", Document({Record(1, '4', "10.0.0.1", 0)}), "roster record 0 has zero port"},
      {"duplicate", Document({good4, Record(2, '4', "10.0.0.1", 7000)}), "duplicate roster address 10.0.0.1:7000"},
      {"equal identities", Document({good4, Record(1, '4', "10.0.0.2", 7000)}),
       "roster identities are not strictly increasing"},
      {"decreasing identities", Document({Record(5, '4', "10.0.0.1", 7000), Record(4, '4', "10.0.0.2", 7000)}),
       "roster identities are not strictly increasing"},
      {"uncounted bytes", Document({good4, Record(2, '4', "10.0.0.2", 7000)}, 1),
       "roster records consume 96 of 184 bytes"},
      {"text followed by zeros and junk", Document({good4, lateZeroAfterText}), ""},
  };
  // An empty message marks an accepted case. Every rejection must wrap ErrProtocol and carry its
  // prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRosterResponse(c.payload);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrProtocol));
    EXPECT_EQ(got.error().Message(), "sdk: protocol error: " + c.err);
  }
}

}  // namespace
}  // namespace wd::sdk
