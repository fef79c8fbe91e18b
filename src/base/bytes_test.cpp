/*
 * Checks the byte-order helpers by comparing exact byte sequences. The free Put functions write
 * into a fixed array. ByteWriter grows its own buffer and SpanWriter fills a caller's span; both
 * must yield identical bytes, which ByteReader reads back. Reads or writes that do not fit fail,
 * consume or write nothing, and keep failing, so later calls yield zeros or are dropped.
 * ByteWriter can patch a length field once the body after it is known.
 */
#include "base/bytes.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace wd {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BytesTest, FreeFunctionsUseTheNamedByteOrder) {
  std::array<std::uint8_t, 8> b{};
  // Each Put overwrites only a prefix of `b`, so every check compares just the width it wrote.
  PutU16BE(b, 0x0102);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x01, 0x02}));
  PutU16LE(b, 0x0102);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0x02, 0x01}));
  PutU32BE(b, 0x01020304);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{1, 2, 3, 4}));
  PutU32LE(b, 0x01020304);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{4, 3, 2, 1}));
  PutU64BE(b, 0x0102030405060708);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  PutU64LE(b, 0x0102030405060708);
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(BytesTest, RoundTripsThroughWriterAndReader) {
  // Values with the high bit set in every byte position catch sign-extension faults.
  struct Case {
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0xFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF},
      {0x8001, 0x80000001, 0x8000000000000001},
      {0x1234, 0x89ABCDEF, 0xFEDCBA9876543210},
  };
  for (const Case& c : cases) {
    ByteWriter w;
    w.U8(0xA5);
    w.U16BE(c.u16);
    w.U32BE(c.u32);
    w.U64BE(c.u64);
    w.U16LE(c.u16);
    w.U32LE(c.u32);
    w.U64LE(c.u64);
    // One tag byte plus each width written twice (big- then little-endian): 1 + 2 * 14 = 29 bytes,
    // the size of `fixed` below.
    ASSERT_EQ(w.Size(), 1u + 2 * (2 + 4 + 8));

    std::array<std::uint8_t, 29> fixed{};
    SpanWriter sw(fixed);
    sw.U8(0xA5);
    sw.U16BE(c.u16);
    sw.U32BE(c.u32);
    sw.U64BE(c.u64);
    sw.U16LE(c.u16);
    sw.U32LE(c.u32);
    sw.U64LE(c.u64);
    ASSERT_TRUE(sw.Ok());
    // The writer that grows and the writer over a fixed span must produce the same bytes.
    EXPECT_EQ(Bytes(fixed.begin(), fixed.end()), Bytes(w.Data().begin(), w.Data().end()));

    ByteReader r(w.Data());
    EXPECT_EQ(r.U8(), 0xA5);
    EXPECT_EQ(r.U16BE(), c.u16);
    EXPECT_EQ(r.U32BE(), c.u32);
    EXPECT_EQ(r.U64BE(), c.u64);
    EXPECT_EQ(r.U16LE(), c.u16);
    EXPECT_EQ(r.U32LE(), c.u32);
    EXPECT_EQ(r.U64LE(), c.u64);
    EXPECT_TRUE(r.Ok());
    EXPECT_TRUE(r.Empty());
  }
}

TEST(BytesTest, ReaderOutOfBoundsFailsAndStaysFailed) {
  const Bytes data{1, 2, 3};
  struct Case {
    const char* name;
    void (*read)(ByteReader&);
  };
  // `data` holds 3 bytes, so each read below asks for at least 4 and must fail; a length of
  // SIZE_MAX must be refused like any other that does not fit.
  const Case cases[] = {
      {"U32BE", [](ByteReader& r) { EXPECT_EQ(r.U32BE(), 0u); }},
      {"U32LE", [](ByteReader& r) { EXPECT_EQ(r.U32LE(), 0u); }},
      {"U64BE", [](ByteReader& r) { EXPECT_EQ(r.U64BE(), 0u); }},
      {"U64LE", [](ByteReader& r) { EXPECT_EQ(r.U64LE(), 0u); }},
      {"Bytes", [](ByteReader& r) { EXPECT_TRUE(r.Bytes(4).empty()); }},
      {"Skip", [](ByteReader& r) { r.Skip(4); }},
      {"HugeLength", [](ByteReader& r) { EXPECT_TRUE(r.Bytes(SIZE_MAX).empty()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader r(data);
    c.read(r);
    EXPECT_FALSE(r.Ok());
    // A failed read consumes nothing, and later reads that would fit still yield zero, so a
    // parser cannot pick up misaligned fields after a failure.
    EXPECT_EQ(r.Remaining(), 3u);
    EXPECT_EQ(r.U8(), 0);
    EXPECT_EQ(r.U16BE(), 0);
    EXPECT_FALSE(r.Ok());
  }
}

TEST(BytesTest, ReaderSubSpansPointIntoTheInput) {
  // A big-endian length prefix (0, 3) gives 3, then a 3-byte body, then one trailing byte.
  const Bytes data{0, 3, 'a', 'b', 'c', 9};
  ByteReader r(data);
  // U16BE yields 3, so Bytes(3) returns a view starting at offset 2 and leaves the reader at
  // offset 5.
  auto body = r.Bytes(r.U16BE());
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(body.data(), data.data() + 2);
  EXPECT_EQ(body.size(), 3u);
  EXPECT_EQ(r.Offset(), 5u);
  // Peek does not advance: Rest still finds the one byte left.
  EXPECT_EQ(r.Peek().size(), 1u);
  auto rest = r.Rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], 9);
  EXPECT_TRUE(r.Empty());
  // A zero-length read at the end succeeds and keeps the reader Ok.
  EXPECT_TRUE(r.Bytes(0).empty());
  EXPECT_TRUE(r.Ok());

  std::array<std::uint8_t, 2> copy{7, 7};
  ByteReader short_reader(std::span<const std::uint8_t>(data).first(1));
  // CopyTo needs 2 bytes but only 1 is readable; the failure zero-fills the destination instead of
  // leaving the 7s.
  short_reader.CopyTo(copy);
  EXPECT_FALSE(short_reader.Ok());
  EXPECT_EQ(copy, (std::array<std::uint8_t, 2>{0, 0}));
}

TEST(BytesTest, SpanWriterRefusesWhatDoesNotFit) {
  std::array<std::uint8_t, 5> buf{};
  // 0xEE marks bytes the writer never touched.
  buf.fill(0xEE);
  SpanWriter w(buf);
  w.U32BE(0x01020304);
  w.U16BE(0x0506);  // needs 2, has 1: nothing of it is written
  EXPECT_FALSE(w.Ok());
  w.U8(0x07);  // dropped after failure even though it would fit
  EXPECT_EQ(w.Size(), 4u);
  EXPECT_EQ(buf[4], 0xEE);

  std::array<std::uint8_t, 3> small{};
  SpanWriter z(small);
  // Filling the span exactly is not a failure; only the next byte past the end is.
  z.Zeros(3);
  EXPECT_TRUE(z.Ok());
  const std::uint8_t one[] = {1};
  z.Bytes(one);
  EXPECT_FALSE(z.Ok());
}

TEST(BytesTest, ByteWriterPatchesLengthFieldsAndKeepsInitialBytes) {
  ByteWriter w(Bytes{0xAA});
  std::size_t lenAt = w.Size();
  w.U16BE(0);
  const std::uint8_t body[] = {1, 2, 3};
  w.Bytes(body);
  w.Zeros(1);
  // lenAt is 1; after the field (2), body (3) and zero (1) Size is 7, so 7 - 1 - 2 = 4 is written
  // big-endian as 0, 4.
  w.PutU16BEAt(lenAt, static_cast<std::uint16_t>(w.Size() - lenAt - 2));
  EXPECT_EQ(w.Take(), (Bytes{0xAA, 0, 4, 1, 2, 3, 0}));
}

}  // namespace
}  // namespace wd
