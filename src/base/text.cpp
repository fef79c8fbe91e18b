/*
 * Implements strict text codecs and formatters: lowercase hex, padded standard Base64, UTF-8
 * decoding and encoding, Unicode space trimming, duration formatting, quoting with escapes and
 * base-10 integer parsing. ValidUTF8, UTF8Length, TruncateUTF8, TrimSpace and Quote all walk text
 * with DecodeRuneUTF8 or DecodeLastRuneUTF8, and treat a (kRuneError, 1) result as one invalid
 * byte. Quote supplies the quoted input inside integer parse errors, and IsPrintRune also shapes
 * hex error messages. No function keeps state between calls.
 */
#include "base/text.h"

#include <charconv>

namespace wd {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// 0-15 for a lowercase hex digit, -1 otherwise.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte is shown as a code point, so a byte above 0x7F that IsPrintRune accepts is appended in
// its two-byte UTF-8 form; byte 0xE9, for instance, appears as U+00E9 followed by é.
Error HexInvalid(unsigned char c) {
  // "U+0047 'G'": the byte as a code point, and the character itself when printable.
  std::string msg = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (IsPrintRune(c)) {
    msg += " '";
    AppendRuneUTF8(msg, c);
    msg += "'";
  }
  return Error::Wrap(std::move(msg), ErrHexInvalidByte);
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kLowerHex[data[i] >> 4];
    out[2 * i + 1] = kLowerHex[data[i] & 0xF];
  }
  return out;
}

Status HexDecodeInto(std::string_view text, std::span<std::uint8_t> out) {
  // An invalid digit is the earlier fault, so it is reported before an odd length.
  std::size_t pairs = text.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i) {
    int hi = HexValue(static_cast<unsigned char>(text[2 * i]));
    if (hi < 0) return Fail(HexInvalid(static_cast<unsigned char>(text[2 * i])));
    int lo = HexValue(static_cast<unsigned char>(text[2 * i + 1]));
    if (lo < 0) return Fail(HexInvalid(static_cast<unsigned char>(text[2 * i + 1])));
    // Digits past the buffer's end are still checked but not stored, so an over-long text reports
    // its digit errors before ErrHexLength.
    if (i < out.size()) out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  if (text.size() % 2 == 1) {
    unsigned char last = static_cast<unsigned char>(text.back());
    if (HexValue(last) < 0) return Fail(HexInvalid(last));
    return Fail(ErrHexOddLength);
  }
  if (pairs != out.size()) {
    return Fail(Error::Wrap(
        fmt::format("encoding/hex: want {} hex digits, got {}", 2 * out.size(), text.size()),
        ErrHexLength));
  }
  return Ok();
}

Result<std::vector<std::uint8_t>> HexDecode(std::string_view text) {
  // Sizing out to text.size() / 2 makes the length check in HexDecodeInto always pass, so only
  // digit and odd-length errors come back from here.
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto st = HexDecodeInto(text, out); !st) return Fail(st.error());
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Base64 ----
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error B64Corrupt(std::size_t at) {
  return Error::Wrap(fmt::format("illegal base64 data at input byte {}", at), ErrBase64Corrupt);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Each started group of three bytes yields four characters, padding included; 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                      data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", and two give three characters and "="; the
  // unused low bits of the last character are zero, which the decoder requires.
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  // The error points at the first byte of the incomplete last quad, so a 6-byte text reports byte
  // 4. Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return Fail(B64Corrupt(text.size() - text.size() % 4));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    bool last = q + 4 == text.size();
    int v[4] = {0, 0, 0, 0};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[q + k]);
      // '=' is accepted only in the last quad at position 2 or 3; anywhere else B64Value rejects
      // it below, at its own offset.
      if (c == '=' && last && k >= 2) {
        // "xx==" or "xxx=": once padding starts, everything after it must be padding.
        if (k == 2 && text[q + 3] != '=') return Fail(B64Corrupt(q + 2));
        // pad is 2 for "xx==" and 1 for "xxx="; the loop stops there and leaves the padded slots
        // at 0.
        pad = 4 - k;
        break;
      }
      v[k] = B64Value(c);
      if (v[k] < 0) return Fail(B64Corrupt(q + k));
    }
    if (pad == 0) {
      std::uint32_t x = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                        (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
      out.push_back(static_cast<std::uint8_t>(x >> 16));
      out.push_back(static_cast<std::uint8_t>(x >> 8));
      out.push_back(static_cast<std::uint8_t>(x));
    } else if (pad == 2) {
      // Two characters carry 12 bits, but only 8 make a byte: "QQ==" decodes to 0x41, while "QR=="
      // fails at q+1 because R's low four bits are 0001.
      if (v[1] & 0x0F) return Fail(B64Corrupt(q + 1));  // bits that no byte carries
      out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
    } else {
      // Three characters carry 18 bits for two bytes, so the low two bits of the third must be
      // zero.
      if (v[2] & 0x03) return Fail(B64Corrupt(q + 2));
      out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
      out.push_back(static_cast<std::uint8_t>(((v[1] & 0x0F) << 4) | (v[2] >> 2)));
    }
  }
  return out;
}

// ---- UTF-8 ----

DecodedRune DecodeRuneUTF8(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kRuneError, 1};
  // Length and the allowed range of the second byte, which rules out overlongs, surrogates and
  // values above U+10FFFF in one test.
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    // E0 requires a second byte of A0 or more, so E0 80 80, an overlong U+0000, fails; ED caps it
    // at 9F, so surrogates such as ED A0 80 fail.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    // F0 starting at 90 rejects overlong four-byte forms; F4 stopping at 8F rejects anything above
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Leads 0x80-0xC1 and 0xF5-0xFF never start a valid sequence: they are continuation bytes,
    // overlong two-byte leads or leads beyond the Unicode range.
    return kBad;
  }
  // A valid lead followed by too few bytes, such as E2 82 at the end, consumes only the lead, so
  // the caller resumes at the next byte.
  if (s.size() < n) {
    // Truncated: still invalid, one byte at a time.
    return kBad;
  }
  if (b(1) < lo || b(1) > hi) return kBad;
  // For E2 82 AC, r starts as 0x2 from the lead, becomes 0x82 after the second byte and 0x20AC
  // after the third.
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return kBad;
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

DecodedRune DecodeLastRuneUTF8(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<char32_t>(s[start]), 1};
  // At most three continuation bytes are stepped over, the most that a four-byte sequence has.
  std::size_t lim = end >= 4 ? end - 4 : 0;
  // Step back over continuation bytes to the start of the last sequence.
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRuneUTF8(s.substr(start));
  // The decoded sequence must end exactly at the end of s. For "a" followed by 0x80, the walk back
  // reaches 'a', which decodes with size 1 and ends short, so the result is one invalid byte.
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

void AppendRuneUTF8(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
// An invalid byte decodes as (kRuneError, 1); a real U+FFFD takes three bytes.
bool IsInvalid(DecodedRune d) { return d.rune == kRuneError && d.size == 1; }
}  // namespace

bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRuneUTF8(s.substr(i));
    if (IsInvalid(d)) return false;
    i += d.size;
  }
  return true;
}

std::size_t UTF8Length(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRuneUTF8(s.substr(i)).size;
  return count;
}

std::string_view TruncateUTF8(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeRuneUTF8(s.substr(i)).size;
  return s.substr(0, i);
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRuneUTF8(s);
    // An invalid byte stops trimming, so garbage at an edge is kept; the result is a view into s.
    if (IsInvalid(d) || !IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    DecodedRune d = DecodeLastRuneUTF8(s);
    if (IsInvalid(d) || !IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// ---- Durations ----
namespace {

// Writes backwards into buf ending at w. Puts the low `prec` decimal digits of v as a fraction
// (trailing zeros and a bare point left out) and returns v without them.
std::uint64_t PutFraction(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    // For 1500000 with prec 6, the zeros are skipped until the 5, so ".5" is written and 1 is
    // returned.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void PutInt(char* buf, std::size_t& w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  char buf[40];
  std::size_t w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  // Two's-complement negation in unsigned arithmetic also handles the minimum value.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // Below one second the unit is chosen by size, and prec sets how many low digits become the
  // fraction: 1500000 ns is at least a millisecond, so prec 6 gives "1.5ms".
  if (u < kSecond) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < kMicro) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is U+00B5, two bytes in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFraction(buf, w, u, prec);
    PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up, the nine nanosecond digits are the fraction and the rest splits into
    // seconds, minutes and hours: 90 s leaves 90, printing "30s", then 1 minute, giving "1m30s".
    u = PutFraction(buf, w, u, 9);
    PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // The text fills buf from w to the end; 40 bytes fit the longest value, INT64_MIN, sign
  // included.
  return std::string(buf + w, sizeof buf - w);
}

// ---- Quoting ----

bool IsPrintRune(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;  // DEL and the C1 controls
  if (r == 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // line/paragraph separators, bidi, NNBSP
  if (r >= 0x205F && r <= 0x206F) return false;  // medium space, invisible operators, bidi
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and the private-use area
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;  // noncharacters
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // Masking bit 0 lets one test cover both values in each plane: 0x1FFFF & 0xFFFE equals 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  if (r >= 0xF0000) return false;            // private-use planes, and beyond U+10FFFF
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  auto hex = [&](std::uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xF];
  };
  while (!s.empty()) {
    DecodedRune d = DecodeRuneUTF8(s);
    // Invalid bytes are escaped one at a time, so 0xFF becomes \xff and decoding resumes at the
    // next byte.
    if (IsInvalid(d)) {
      out += "\\x";
      hex(static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(d.size);
    char32_t r = d.rune;
    // The quote and backslash are checked before IsPrintRune, which would otherwise keep them
    // unescaped.
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      AppendRuneUTF8(out, r);
      continue;
    }
    switch (r) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          hex(r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          hex(r, 4);
        } else {
          out += "\\U";
          hex(r, 8);
        }
    }
  }
  out += '"';
  return out;
}

// ---- Decimal integers ----
namespace {

// The message quotes the full original input, sign included, and kind is wrapped as the cause.
Error NumError(std::string_view fn, std::string_view input, const Error& kind) {
  return Error::Wrap(
      fmt::format("strconv.{}: parsing {}: {}", fn, Quote(input), kind.Message()), kind);
}

// Digits only. Sets `overflow` (and stops) when the value exceeds `max`; false on a non-digit
// or empty input.
bool ParseDigits(std::string_view s, std::uint64_t max, std::uint64_t& value, bool& overflow) {
  value = 0;
  overflow = false;
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests whether value * 10 + digit exceeds max without overflowing. With max 2^63 - 1 and
    // input 9223372036854775808, value 922337203685477580 exceeds (max - 8) / 10 =
    // 922337203685477579; with max 2^63, used for a negative sign, it does not.
    if (value > (max - digit) / 10) {
      overflow = true;
      // Scanning stops at the overflowing digit, so a non-digit after it is never seen and the
      // result is a range error.
      return true;
    }
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // A sign alone leaves no digits, which ParseDigits reports as a syntax error.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t v;
  bool overflow;
  if (!ParseDigits(digits, neg ? kLimit : kLimit - 1, v, overflow))
    return Fail(NumError("ParseInt", s, ErrSyntax));
  if (overflow) return Fail(NumError("ParseInt", s, ErrRange));
  if (neg) return static_cast<std::int64_t>(0 - v);  // wraps to INT64_MIN for 2^63
  return static_cast<std::int64_t>(v);
}

Result<std::uint64_t> ParseUint64(std::string_view s) {
  std::uint64_t v;
  bool overflow;
  if (!ParseDigits(s, UINT64_MAX, v, overflow)) return Fail(NumError("ParseUint", s, ErrSyntax));
  if (overflow) return Fail(NumError("ParseUint", s, ErrRange));
  return v;
}

std::string FormatInt(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string FormatUint(std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

}  // namespace wd
