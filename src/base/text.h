// Text helpers with exact, strict behaviour: hex, Base64, UTF-8, Unicode space trimming,
// duration and quoted-string forms as the system prints them, and decimal integers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wd {

// ---- Hex: lowercase only. ----
inline const Error ErrHexOddLength = Error::New("encoding/hex: odd length hex string");
// Wrapped as "encoding/hex: invalid byte: U+0047 'G'".
inline const Error ErrHexInvalidByte = Error::New("encoding/hex: invalid byte");
// HexDecodeInto was given text that does not decode to exactly the buffer's size.
inline const Error ErrHexLength = Error::New("encoding/hex: wrong length");

std::string HexEncode(std::span<const std::uint8_t> data);
// Accepts only 0-9 and a-f; uppercase digits are refused (callers lower-case user input first).
Result<std::vector<std::uint8_t>> HexDecode(std::string_view text);
// Decodes into a fixed-size buffer; the text must be exactly 2 * out.size() digits. On failure
// `out` may be partly written.
Status HexDecodeInto(std::string_view text, std::span<std::uint8_t> out);

// ASCII letters A-Z to a-z; every other byte (including UTF-8 sequences) unchanged.
std::string ToLowerASCII(std::string_view s);

// ---- Base64: the standard alphabet with padding (RFC 4648 section 4). ----
// Wrapped as "illegal base64 data at input byte N".
inline const Error ErrBase64Corrupt = Error::New("illegal base64 data");

std::string Base64Encode(std::span<const std::uint8_t> data);
// Strict: the length must be a multiple of 4, padding only at the end and exactly as needed,
// unused trailing bits zero, no characters outside the alphabet (no whitespace or line breaks).
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// ---- UTF-8 ----
inline constexpr char32_t kRuneError = U'\uFFFD';

struct DecodedRune {
  char32_t rune;     // kRuneError for an invalid or truncated sequence
  std::size_t size;  // bytes consumed: 1 for an invalid byte, 0 only for empty input
};
// The first code point of s. Overlong forms, surrogates and values above U+10FFFF are invalid
// and decode as (kRuneError, 1).
DecodedRune DecodeRuneUTF8(std::string_view s);
// The last code point of s, under the same rules.
DecodedRune DecodeLastRuneUTF8(std::string_view s);
// Appends the UTF-8 form of r; surrogates and values above U+10FFFF append U+FFFD.
void AppendRuneUTF8(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Code points in s; each invalid byte counts as one.
std::size_t UTF8Length(std::string_view s);
// The longest prefix of s holding at most n code points (counted as UTF8Length counts them),
// never cutting a valid sequence in two.
std::string_view TruncateUTF8(std::string_view s, std::size_t n);

// True for the Unicode White_Space set: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpaceRune(char32_t r);
// s without leading and trailing White_Space code points; inner text is kept as is.
std::string_view TrimSpace(std::string_view s);

// ---- Durations: "0s", "100ns", "1µs", "1.5ms", "1.5s", "2m0s", "1h0m0s", "-1.5s". ----
std::string FormatDuration(std::chrono::nanoseconds d);

// ---- Quoting: a double-quoted literal with escapes. ----
// Printable code points are kept; \a \b \f \n \r \t \v \\ \" are escaped by name; other
// non-printable code points below U+10000 as \uNNNN and above as \UNNNNNNNN; control bytes
// below 0x20 and 0x7F as \xNN; every byte of invalid UTF-8 as \xNN. Hex digits are lowercase.
std::string Quote(std::string_view s);
// The printable test Quote uses: false for controls (C0, DEL, C1), the spaces other than
// U+0020 (Zs, Zl, Zp), common format characters (soft hyphen, zero-width and bidi controls,
// U+FEFF, U+FFF9..U+FFFB), private-use code points and noncharacters; true otherwise.
// Unassigned code points count as printable (no Unicode tables are carried).
bool IsPrintRune(char32_t r);

// ---- Decimal integers ----
inline const Error ErrSyntax = Error::New("invalid syntax");
inline const Error ErrRange = Error::New("value out of range");

// Base-10 with an optional leading '+' or '-' and any number of leading zeros, nothing else
// (no spaces, no underscores). Errors wrap ErrSyntax or ErrRange with the text
// `strconv.ParseInt: parsing "<input quoted>": invalid syntax` (or "value out of range").
Result<std::int64_t> ParseInt64(std::string_view s);
// Base-10 digits only, no sign; errors as above with "strconv.ParseUint".
Result<std::uint64_t> ParseUint64(std::string_view s);
std::string FormatInt(std::int64_t v);
std::string FormatUint(std::uint64_t v);

}  // namespace wd
