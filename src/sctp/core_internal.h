// Helpers shared by the source files of the association core; not part of its interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "sctp/codec.h"

namespace wd::sctp::core_detail {

inline constexpr std::uint32_t kCommonHeaderSize = 12;
inline constexpr std::uint32_t kDataChunkHeaderSize = 16;
inline constexpr std::uint32_t kIDataChunkHeaderSize = 20;

inline std::int64_t Ns(MonoTime t) { return t.time_since_epoch().count(); }

template <class T>
const T* FindParam(const std::vector<Param>& params, bool last = false) {
  const T* found = nullptr;
  for (const auto& p : params)
    if (auto* t = std::get_if<T>(&p)) {
      found = t;
      if (!last) break;
    }
  return found;
}

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace wd::sctp::core_detail
