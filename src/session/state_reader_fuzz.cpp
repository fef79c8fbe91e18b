// Fuzz target: the state file reader. Whatever it accepts must write back to a text that reads
// to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = wd::session::decodeState(text);
  if (!doc) return 0;
  auto again = wd::session::decodeState(wd::session::encodeState(*doc));
  if (!again || !(*again == *doc)) std::abort();
  (void)wd::session::validateIdentity(doc->identity);
  return 0;
}
