// Helpers shared by the interop tests and the benchmark driver.
#pragma once

#include <cstdint>
#include <vector>

namespace wd::interop {

// A message whose every byte depends on (stream, index, position), so a receiver can check it
// came whole, in order and on the right stream.
inline std::vector<std::uint8_t> PatternMessage(std::uint16_t stream, std::uint32_t index,
                                                std::size_t size) {
  std::vector<std::uint8_t> m(size);
  std::uint32_t x = (stream + 1u) * 2654435761u ^ (index + 1u) * 40503u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    m[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return m;
}

}  // namespace wd::interop
