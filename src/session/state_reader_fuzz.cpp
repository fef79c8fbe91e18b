// Fuzz target: the state file reader. Whatever it accepts must write back to a text that reads
// to the same document; whatever it refuses, its error must not carry what the file held (keys
// and hashes are long hexadecimal runs, and no error text of the reader has one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/state.h"

namespace {

bool HasHexRun(std::string_view text, std::size_t length) {
  std::size_t run = 0;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    run = hex ? run + 1 : 0;
    if (run >= length) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = wd::session::decodeState(text);
  if (!doc) {
    if (HasHexRun(doc.error().Message(), 16)) std::abort();
    return 0;
  }
  auto again = wd::session::decodeState(wd::session::encodeState(*doc));
  if (!again || !(*again == *doc)) std::abort();
  (void)wd::session::validateIdentity(doc->identity);
  return 0;
}
