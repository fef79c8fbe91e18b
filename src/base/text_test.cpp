/*
 * Unit tests for the text helpers in base/text.h: hex and base64 codecs, UTF-8 validation, length,
 * truncation and last-rune decoding, Unicode white-space trimming, duration formatting, quoting,
 * and 64-bit integer parsing and formatting. Most tests build a table of inputs and expected
 * outputs and check each row in one shared loop, naming the input on failure through SCOPED_TRACE
 * or a streamed message. Error cases are checked against a sentinel Error with Is, and some also
 * by exact message text, so both the kind and the wording of an error are fixed.
 */
#include "base/text.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wd {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Copies the characters of s into a byte vector, so string literals can be fed to encoders and
// compared with decoder output.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(HexTest, EncodesLowercaseAndRoundTrips) {
  // Every byte value from 0 to 255 in ascending order, so the encoding starts with the digits of
  // 00 01 02 and ends with those of fe ff.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = HexEncode(all);
  // Two lowercase digits per byte: 256 bytes give 512 characters.
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  auto back = HexDecode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
  // Empty input encodes to an empty string and decodes to an empty vector, not to an error.
  EXPECT_EQ(HexEncode({}), "");
  EXPECT_EQ(HexDecode("").value(), Bytes{});
}

TEST(HexTest, RefusesUppercaseOddLengthAndStrangers) {
  struct Case {
    std::string_view in;
    // Points at the sentinel the error must match with Is, so the table can name global Error
    // objects without copying them.
    const Error* want;
    std::string_view text;
  };
  // Uppercase digits are rejected like any other non-hex byte. The message shows the byte as U+
  // and four hex digits, followed by the character in quotes when it is printable; the newline row
  // shows that a non-printable byte gets no quoted form.
  const Case cases[] = {
      {"0A", &ErrHexInvalidByte, "encoding/hex: invalid byte: U+0041 'A'"},
      {"abc", &ErrHexOddLength, "encoding/hex: odd length hex string"},
      // The bad digit comes first, so it is what is reported.
      {"zz0", &ErrHexInvalidByte, "encoding/hex: invalid byte: U+007A 'z'"},
      {"abG", &ErrHexInvalidByte, "encoding/hex: invalid byte: U+0047 'G'"},
      {"0 ", &ErrHexInvalidByte, "encoding/hex: invalid byte: U+0020 ' '"},
      {"0\n", &ErrHexInvalidByte, "encoding/hex: invalid byte: U+000A"},
      {"0x00", &ErrHexInvalidByte, "encoding/hex: invalid byte: U+0078 'x'"},
  };
  for (const Case& c : cases) {
    // The loop body is shared by all rows, so the trace tags each failure with the row's input.
    SCOPED_TRACE(c.in);
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), *c.want));
    EXPECT_EQ(got.error().Message(), c.text);
  }
  // Lowering the case first is how uppercase input is accepted: 0A becomes 0a, which decodes to
  // the single byte 0x0A.
  EXPECT_EQ(HexDecode(ToLowerASCII("0A")).value(), Bytes{0x0A});
}

TEST(HexTest, DecodeIntoNeedsTheExactLength) {
  // Room for exactly two bytes, so only a four-digit input fits.
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(HexDecodeInto("beef", out).has_value());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xBE, 0xEF}));
  // Too short, too long and empty inputs all fail with ErrHexLength instead of filling part of the
  // array.
  for (std::string_view in : {"be", "beef00", ""}) {
    auto st = HexDecodeInto(in, out);
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_TRUE(Is(st.error(), ErrHexLength));
  }
}

TEST(TextTest, ToLowerASCIILeavesOtherBytesAlone) {
  // Only A to Z change. '@' sits just before A and '[' just after Z, so both edges of the letter
  // range are checked, and the bytes of a two-byte UTF-8 character pass through untouched.
  EXPECT_EQ(ToLowerASCII("AbZ09@[\xC3\x84"), "abz09@[\xC3\x84");
}

TEST(Base64Test, RFC4648Vectors) {
  // Each pair is checked both ways. Input lengths 1 to 6 cover every form of the final quantum:
  // two padding characters, one, or none.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(B(plain)), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(*back, B(plain));
  }
  // Every byte value, including the two non-alphanumeric symbols of the alphabet.
  Bytes all(256);
  // Descending order, 255 down to 0; the test checks that the output contains both + and /, so the
  // last two alphabet symbols are exercised in both directions.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  std::string text = Base64Encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(Base64Decode(text).value(), all);
}

// Every input must fail with ErrBase64Corrupt. The decoder accepts only the standard alphabet,
// with full padding, zero pad bits and no white space.
TEST(Base64Test, StrictDecodingRefuses) {
  const std::string_view bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Zh==",      // non-zero bits after the last byte
      "Zm9=",      // the same for two bytes
      "Z===",      // padding too early in the quantum
      "Zg==Zg==",  // padding in the middle
      "Zm=v",      // padding followed by data
      "Zm9v\n",    // line break
      "Zm 9v",     // space
      "Zm9-",      // URL alphabet
      "Zm9_",
      "====",
  };
  for (std::string_view in : bad) {
    auto got = Base64Decode(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(Is(got.error(), ErrBase64Corrupt)) << in;
  }
  // The message gives the zero-based offset of the first bad byte: the '-' in Zm9- is at index 3.
  EXPECT_EQ(Base64Decode("Zm9-").error().Message(), "illegal base64 data at input byte 3");
}

TEST(UTF8Test, Validity) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  // The rows cover the edges of the valid range: the largest code point, overlong forms of each
  // length, both ends of the surrogate range, one past the maximum, a lead byte that starts no
  // sequence, and truncated or broken sequences.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},                  // U+00E9
      {"\xE2\x82\xAC", true},              // U+20AC
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xEF\xBF\xBD", true},              // U+FFFD itself
      {"\xC0\xAF", false},                 // overlong '/'
      {"\xC1\xBF", false},                 // overlong
      {"\xE0\x80\xAF", false},             // overlong 3-byte
      {"\xF0\x80\x80\xAF", false},         // overlong 4-byte
      {"\xED\xA0\x80", false},             // U+D800 surrogate
      {"\xED\xBF\xBF", false},             // U+DFFF surrogate
      {"\xF4\x90\x80\x80", false},         // U+110000
      {"\xF5\x80\x80\x80", false},         // lead byte beyond range
      {"\xE2\x82", false},                 // truncated
      {"abc\xF0\x9F\x98", false},          // truncated at the end
      {"\x80", false},                     // lone continuation
      {"\xC3\x28", false},                 // bad continuation
      {std::string_view("a\0b", 3), true},  // NUL is a valid code point
  };
  // Quote makes the failing input readable, since many of these bytes do not print.
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.valid) << Quote(c.in);
}

TEST(UTF8Test, LengthAndTruncation) {
  // One code point each of 1, 2, 3 and 4 bytes: 10 bytes, 4 code points.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(UTF8Length(s), 4u);
  // TruncateUTF8 keeps the first n code points and never splits a sequence: n=2 keeps 3 bytes, n=3
  // keeps 6, and any n at or past the count returns the whole string.
  EXPECT_EQ(TruncateUTF8(s, 0), "");
  EXPECT_EQ(TruncateUTF8(s, 2), "a\xC3\xA9");
  EXPECT_EQ(TruncateUTF8(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(TruncateUTF8(s, 4), s);
  EXPECT_EQ(TruncateUTF8(s, 99), s);
  // Invalid bytes count one each.
  EXPECT_EQ(UTF8Length("\xFF\xE2\x82"), 3u);
  EXPECT_EQ(TruncateUTF8("\xFF\xE2\x82", 2), "\xFF\xE2");
}

TEST(UTF8Test, DecodeLastRune) {
  // The last code point is the three-byte U+20AC, so both the rune and a size of 3 are expected.
  EXPECT_EQ(DecodeLastRuneUTF8("a\xE2\x82\xAC").rune, U'\u20AC');
  EXPECT_EQ(DecodeLastRuneUTF8("a\xE2\x82\xAC").size, 3u);
  // Trailing continuation bytes with no lead byte decode as kRuneError of size 1, so a caller
  // walking backwards moves one byte at a time.
  EXPECT_EQ(DecodeLastRuneUTF8("a\x82\xAC").size, 1u);
  EXPECT_EQ(DecodeLastRuneUTF8("a\x82\xAC").rune, kRuneError);
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";            // U+00A0
  struct Case {
    std::string in;
    std::string want;
  };
  // Unicode white space is trimmed only at both ends, while inner spaces stay. U+200B is not white
  // space. Bytes that merely resemble a space's encoding, such as a lone 0xA0 or a truncated
  // U+3000, are left in place.
  const Case cases[] = {
      {ideographic + nbsp + "a b" + nbsp + ideographic, "a b"},
      {nbsp + "x" + ideographic + "y" + nbsp, "x" + ideographic + "y"},
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xE1\x9A\x80", "x"},                  // U+0085, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},  // U+2000, U+200A, U+202F
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x81\x9F", "x"},  // U+2028, U+2029, U+205F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B zero width: not a space
      {ideographic + nbsp, ""},
      {"", ""},
      {"\xA0x\xA0", "\xA0x\xA0"},  // a bare continuation byte is not U+00A0
      {"x \xE3\x80", "x \xE3\x80"},  // truncated sequence at the end stays
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(DurationTest, PrintsAsTheSystemPrintsDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view want;
  };
  // Below 1µs the output is in ns, below 1ms in µs (written with the two-byte micro sign), below
  // 1s in ms, and below a minute in seconds. From a minute on it gives hours, minutes and seconds.
  // Fractions drop their trailing zeros, zero prints as 0s, and a negative value gets a leading
  // minus.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {100ns, "100ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {-1500ms, "-1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {2min, "2m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1min + 1s + 500ms, "1h1m1.5s"},
      {100h, "100h0m0s"},
      {-250ms, "-250ms"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(QuoteTest, EscapesLikeTheSystemsQuotedForm) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xC2\x80", R"("\u0080")"},             // C1 control
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC2\xA0", R"("\u00a0")"},             // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},         // zero width space
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82z", R"("a\xe2\x82z")"},       // each invalid byte on its own
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate is invalid UTF-8
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},    // a real U+FFFD is printable
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(IntTest, ParseInt64) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  // A leading + and any number of leading zeros are accepted, and both int64 extremes parse.
  const Case good[] = {
      {"0", 0},
      {"+12", 12},
      {"0012", 12},
      {"-1", -1},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"000000000000000000000000009", 9},
  };
  for (const Case& c : good) {
    auto got = ParseInt64(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    std::string_view in;
    const Error* want;
  };
  // Anything beyond an optional sign and decimal digits is ErrSyntax. A well-formed number outside
  // int64 is ErrRange, even one far longer than 19 digits.
  const Bad bad[] = {
      {"", &ErrSyntax},
      {"+", &ErrSyntax},
      {"-", &ErrSyntax},
      {"1 ", &ErrSyntax},
      {" 1", &ErrSyntax},
      {"1_000", &ErrSyntax},
      {"0x10", &ErrSyntax},
      {"--1", &ErrSyntax},
      {"1.0", &ErrSyntax},
      {"9223372036854775808", &ErrRange},
      {"-9223372036854775809", &ErrRange},
      {"99999999999999999999999", &ErrRange},
  };
  for (const Bad& c : bad) {
    auto got = ParseInt64(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_TRUE(Is(got.error(), *c.want)) << c.in;
  }
  // The message quotes the input exactly as it was given, trailing space included.
  EXPECT_EQ(ParseInt64("1 ").error().Message(),
            R"(strconv.ParseInt: parsing "1 ": invalid syntax)");
  EXPECT_EQ(ParseInt64("9223372036854775808").error().Message(),
            R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
}

TEST(IntTest, ParseUint64AndFormat) {
  // ParseUint64 accepts up to UINT64_MAX and rejects one more as out of range. Unlike ParseInt64,
  // it refuses a leading plus sign.
  EXPECT_EQ(ParseUint64("18446744073709551615").value(), UINT64_MAX);
  EXPECT_TRUE(Is(ParseUint64("18446744073709551616").error(), ErrRange));
  EXPECT_TRUE(Is(ParseUint64("+1").error(), ErrSyntax));
  // FormatInt output parses back to the same value for zero, negatives and both extremes.
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, INT64_MIN, INT64_MAX})
    EXPECT_EQ(ParseInt64(FormatInt(v)).value(), v);
  EXPECT_EQ(FormatInt(-42), "-42");
  EXPECT_EQ(FormatUint(UINT64_MAX), "18446744073709551615");
}

}  // namespace
}  // namespace wd
