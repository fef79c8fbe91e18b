/*
 * Turns configured periods and the granted lifetime into refresh waits, with defaults for unset
 * values.
 */
#include "turn/schedule.h"

#include <algorithm>

namespace wd::turn {

Duration AllocationRefreshPeriod(Duration configured, Duration grantedLifetime) {
  Duration period = configured > Duration::zero() ? configured : kDefaultAllocationRefreshInterval;
  if (grantedLifetime > Duration::zero()) period = std::min(period, grantedLifetime / 2);
  // The floor applies last: a 100 ms lifetime halves to 50 ms and is raised to 100 ms.
  return std::max(period, kMinRefreshInterval);
}

Duration PermissionRefreshPeriod(Duration configured) {
  return configured > Duration::zero() ? configured : kDefaultPermissionRefreshInterval;
}

}  // namespace wd::turn
