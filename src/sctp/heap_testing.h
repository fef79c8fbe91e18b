// Memory the process has allocated and not freed, where the allocator can tell (the
// AddressSanitizer builds, which CI runs): tests and fuzz targets bound what a core holds with
// it, beside what the core itself counts.
#pragma once

#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WD_HEAP_IN_USE_ASAN 1
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace wd::sctp::testing {

inline std::optional<std::size_t> HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(WD_HEAP_IN_USE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  return std::nullopt;
#endif
}

}  // namespace wd::sctp::testing
