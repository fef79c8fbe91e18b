#include "dropfile/dropfile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "base/text.h"

namespace wd::dropfile {

namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The last element of a slash-separated path: "" gives ".", trailing slashes go, and a path of
// slashes only gives "/".
std::string_view LastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (auto i = p.rfind('/'); i != std::string_view::npos) p.remove_prefix(i + 1);
  return p;
}

// `name` (valid UTF-8) with each disguising character replaced by "_". Every one of them takes
// at least one byte, so the result is never longer than the name.
std::string ReplaceDisguising(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const DecodedRune d = DecodeRuneUTF8(name);
    if (IsDisguisingRune(d.rune)) {
      out.push_back('_');
    } else {
      out.append(name.substr(0, d.size));
    }
    name.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

// In a name these could colour or move a log line, show "evil\u202etxt.exe" as "evilexe.txt",
// split a card's one line in two, or hide inside a name that then looks like another.
bool IsDisguisingRune(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;  // C0, DEL, C1
  switch (r) {
    case 0x061C:  // Arabic letter mark
    case 0x200B:  // zero width space
    case 0x200C:  // zero width non-joiner
    case 0x200D:  // zero width joiner
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
    case 0xFEFF:  // zero width no-break space (byte order mark)
      return true;
    default:
      return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  }
}

Result<std::string> CleanName(std::string_view name) {
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view base = TrimSpace(LastElement(slashed));
  if (base.empty() || base == "." || base == ".." ||
      base.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos ||
      !ValidUTF8(base)) {
    return Fail(ErrInvalidName);
  }
  // Measured before the replacement, which never lengthens a name: the names accepted are the
  // same as without it, and none grows past the limit.
  if (base.size() > kMaxNameBytes) return Fail(ErrNameTooLong);
  return ReplaceDisguising(base);
}

Result<std::string> NormalizeID(std::string_view value) {
  std::string id = ToLowerASCII(TrimSpace(value));
  auto raw = HexDecode(id);
  if (!raw || raw->size() != 32) return Fail(ErrInvalidID);
  return id;
}

Status WriteHeader(Writer& w, const Header& h) {
  if (auto id = NormalizeID(h.From); !id) return Fail(id.error());
  auto name = CleanName(h.Name);
  if (!name) return Fail(name.error());
  if (static_cast<std::uint64_t>(h.Size) > static_cast<std::uint64_t>(kMaxSize)) {
    return Fail(ErrTooLarge);
  }
  // The ID goes out without the white space NormalizeID tolerates around it: the line must be
  // the 64 digits alone, or a padded ID could outgrow the reader's line limit (and a trailing LF
  // would split the offer).
  std::string offer;
  offer.reserve(kMagic.size() + 64 + name->size() + 24);
  offer.append(kMagic).push_back('\n');
  offer.append(TrimSpace(h.From)).push_back('\n');
  offer.append(*name).push_back('\n');
  offer.append(std::to_string(h.Size)).push_back('\n');
  return w.Write(Bytes(offer));
}

Result<Header> ReadHeader(Reader& r) {
  auto magic = readLine(r, kMagicLineLimit);
  if (!magic) return Fail(magic.error());
  if (*magic != kMagic) return Fail(ErrUnrecognizedOffer);

  auto from = readLine(r, kIDLineLimit);
  if (!from) return Fail(from.error());
  if (!NormalizeID(*from)) return Fail(ErrUnrecognizedOffer);

  auto nameLine = readLine(r, kNameLineLimit);
  if (!nameLine) return Fail(nameLine.error());
  auto name = CleanName(*nameLine);
  if (!name) return Fail(name.error());

  auto sizeLine = readLine(r, kSizeLineLimit);
  if (!sizeLine) return Fail(sizeLine.error());
  auto size = ParseInt64(*sizeLine);
  if (!size || *size < 0 || *size > kMaxSize) return Fail(ErrUnrecognizedOffer);

  return Header{std::move(*from), std::move(*name), *size};
}

Status WriteReply(Writer& w, std::string_view reply) {
  if (reply != kAccept && reply != kDecline && reply != kBusy) return Fail(ErrInvalidReply);
  std::string line(reply);
  line.push_back('\n');
  return w.Write(Bytes(line));
}

Result<std::string> ReadReply(Reader& r) {
  auto line = readLine(r, kReplyLineLimit);
  if (!line) return Fail(line.error());
  if (*line != kAccept && *line != kDecline && *line != kBusy) return Fail(ErrUnexpectedReply);
  return std::move(*line);
}

Status WriteResult(Writer& w) { return w.Write(Bytes("OK\n")); }

Status ReadResult(Reader& r) {
  auto line = readLine(r, kResultLineLimit);
  if (!line) return Fail(line.error());
  if (*line != kResultOK) return Fail(ErrNotConfirmed);
  return Ok();
}

Status CopyExact(Writer& dst, Reader& src, std::int64_t n,
                 const std::function<void(std::int64_t)>& report) {
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  std::int64_t done = 0;
  while (done < n) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(n - done, static_cast<std::int64_t>(buf.size())));
    ReadFullResult got = ReadFull(src, std::span(buf).first(want));
    if (got.got > 0) {
      if (auto st = dst.Write(std::span(buf).first(got.got)); !st) return st;
      done += static_cast<std::int64_t>(got.got);
      if (report) report(done);
    }
    if (got.err) {
      if (Is(*got.err, ErrEOF) || Is(*got.err, ErrUnexpectedEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(*got.err);
    }
  }
  return Ok();
}

Result<std::string> readLine(Reader& r, std::size_t limit) {
  std::string line;
  std::array<std::uint8_t, 1> b{};
  // Every byte before the LF counts, dropped CRs included, with room for the CR of a line of
  // exactly the limit that ends in CR LF: a peer sending nothing but CRs is refused at the
  // limit instead of being read a byte at a time until the stream's deadline.
  std::size_t read = 0;
  for (;;) {
    auto n = r.Read(b);
    if (!n) {
      if (Is(n.error(), ErrEOF)) return Fail(ErrUnexpectedEOF);
      return Fail(n.error());
    }
    if (*n == 0) continue;
    if (b[0] == '\n') return line;
    if (++read > limit + 1) return Fail(ErrLineTooLong);
    if (b[0] == '\r') continue;
    line.push_back(static_cast<char>(b[0]));
    if (line.size() > limit) return Fail(ErrLineTooLong);
  }
}

}  // namespace wd::dropfile
