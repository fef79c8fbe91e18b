// Candidate line fuzz target: parsing never faults, and a parsed line written back parses to a
// candidate with the same transport address that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = wd::ice::UnmarshalCandidate(line);
  if (!c) return 0;
  (void)(*c)->String();
  const std::string once = (*c)->Marshal();
  auto again = wd::ice::UnmarshalCandidate(once);
  if (!again) std::abort();
  if ((*again)->Marshal() != once) std::abort();
  if (!(*again)->TransportAddressEqual(**c)) std::abort();
  return 0;
}
