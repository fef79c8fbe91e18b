/*
 * Computes a copy's whole percentage and decides, from the last report passed on, whether the next
 * report passes.
 */
#include "dropnet/pace.h"

#include <cstdint>

namespace wd::dropnet {

int pacePercent(std::int64_t done, std::int64_t size) {
  if (size <= 0) return 100;
  if (done >= size) return 100;
  if (done <= 0) return 0;
  // Up to INT64_MAX / 100 the product done * 100 fits in 64 bits; larger counts are divided in
  // long double.
  if (done <= INT64_MAX / 100) return static_cast<int>(done * 100 / size);
  return static_cast<int>(static_cast<long double>(done) * 100 / static_cast<long double>(size));
}

paceStep paceCopy(const pace& p, std::int64_t done, std::int64_t size, MonoTime now) {
  const int percent = pacePercent(done, size);
  const bool pass = !p.lastPercent || done >= size || percent != *p.lastPercent ||
                    now - p.lastAt >= kPaceInterval;
  if (!pass) return {false, p};
  return {true, pace{percent, now}};
}

}  // namespace wd::dropnet
