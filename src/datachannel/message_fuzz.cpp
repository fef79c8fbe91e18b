// Data-channel establishment messages as a peer may send them: whatever parses must marshal
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>
#include <algorithm>

#include "datachannel/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = wd::datachannel::Parse(in);
  if (!m) return 0;
  std::vector<std::uint8_t> again;
  if (auto* open = std::get_if<wd::datachannel::Open>(&*m)) {
    auto b = wd::datachannel::Marshal(*open);
    if (!b) std::abort();
    again = *b;
  } else {
    again = wd::datachannel::MarshalAck();
  }
  if (again.size() != size || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  return 0;
}
