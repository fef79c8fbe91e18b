// Candidate line fuzz target: parsing never faults, and a parsed line written back parses to the
// same candidate (transport address, type, foundation, priority, component, extensions and the
// related address, which is written only with a port), which writes the same text again.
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
  const wd::ice::Candidate& a = **c;
  const wd::ice::Candidate& b = **again;
  if (b.Marshal() != once) std::abort();
  if (!b.TransportAddressEqual(a) || b.Type() != a.Type()) std::abort();
  auto written = [](const wd::ice::Candidate& c) {
    const auto& r = c.RelatedAddress();
    return r && !r->address.empty() && r->port != 0 ? r : std::nullopt;
  };
  if (written(b) != written(a)) std::abort();
  if (b.Foundation() != a.Foundation() || b.Priority() != a.Priority() ||
      b.Component() != a.Component() || b.Extensions() != a.Extensions())
    std::abort();
  return 0;
}
