// Comparison of secrets (MAC tags, pinned keys) whose timing must not reveal where they differ.
#pragma once

#include <cstdint>
#include <span>

namespace wd::crypto {

// True when a and b hold the same bytes. The time taken depends only on the sizes; different
// sizes are unequal at once (sizes are not secret).
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace wd::crypto
