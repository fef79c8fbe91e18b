// Feeds hostile text to the text and address parsers. The first byte picks the parser; every
// value that parses must format back to text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/addr.h"
#include "base/text.h"

namespace {

using namespace wd;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto ip = IPAddr::Parse(text);
      if (!ip) break;
      auto again = IPAddr::Parse(ip->String());
      Check(again && *again == *ip);
      break;
    }
    case 1: {
      auto ap = AddrPort::Parse(text);
      if (!ap) break;
      auto again = AddrPort::Parse(ap->String());
      Check(again && *again == *ap);
      break;
    }
    case 2: {
      auto bytes = HexDecode(text);
      if (!bytes) break;
      Check(ToLowerASCII(HexEncode(*bytes)) == ToLowerASCII(text));
      break;
    }
    case 3: {
      auto bytes = Base64Decode(text);
      if (!bytes) break;
      // The decoder is strict, so only the canonical text of a byte string decodes.
      Check(Base64Encode(*bytes) == text);
      break;
    }
    case 4: {
      if (auto v = ParseInt64(text)) Check(ParseInt64(FormatInt(*v)).value_or(~*v) == *v);
      if (auto v = ParseUint64(text)) Check(ParseUint64(FormatUint(*v)).value_or(~*v) == *v);
      break;
    }
    case 5: {
      // Walking the runes must use up the text in steps of one to four bytes; valid text has
      // no replacement runes of width one.
      bool valid = ValidUTF8(text);
      std::size_t runes = 0;
      std::string rebuilt;
      for (std::string_view rest = text; !rest.empty(); ++runes) {
        auto r = DecodeRuneUTF8(rest);
        Check(r.size >= 1 && r.size <= 4 && r.size <= rest.size());
        if (valid) AppendRuneUTF8(rebuilt, r.rune);
        rest.remove_prefix(r.size);
      }
      Check(runes == UTF8Length(text));
      if (valid) Check(rebuilt == text);
      for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, runes / 2}) {
        auto cut = TruncateUTF8(text, n);
        Check(text.substr(0, cut.size()) == cut && UTF8Length(cut) <= n);
      }
      break;
    }
    default: {
      std::string_view trimmed = TrimSpace(text);
      Check(TrimSpace(trimmed) == trimmed);
      (void)Quote(text);
      break;
    }
  }
  return 0;
}
