// Feeds hostile dropped data to the parser that turns it into paths. The first byte picks the
// MIME type and whether the drive-letter rule applies; the rest is the data. Whatever the
// input, the paths are non-empty, hold no NUL byte and appear once each.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "app/drop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* types[] = {"text/uri-list", "text/plain", "application/octet-stream"};
  const char* type = types[data[0] % 3];
  bool windows = (data[0] & 4) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto paths = wd::app::PathsFromTransfers({{type, text}}, windows);
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (p.empty() || p.find('\0') != std::string::npos || !seen.insert(p).second) std::abort();
  }
  return 0;
}
