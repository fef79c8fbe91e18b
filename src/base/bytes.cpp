/*
 * Bulk copies for ByteReader and SpanWriter, built on their bounds-checked Take, so a short buffer
 * follows the header's failure rules.
 */
#include "base/bytes.h"

#include <algorithm>

namespace wd {

void ByteReader::CopyTo(std::span<std::uint8_t> out) {
  auto src = Bytes(out.size());
  // Bytes returns an empty span on failure, so a size mismatch means the read failed.
  if (src.size() == out.size()) {
    std::copy(src.begin(), src.end(), out.begin());
  } else {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
  }
}

void SpanWriter::Bytes(std::span<const std::uint8_t> b) {
  if (b.empty()) return;
  if (auto s = Take(b.size()); !s.empty()) std::copy(b.begin(), b.end(), s.begin());
}

void SpanWriter::Zeros(std::size_t n) {
  if (n == 0) return;
  if (auto s = Take(n); !s.empty()) std::fill(s.begin(), s.end(), std::uint8_t{0});
}

}  // namespace wd
