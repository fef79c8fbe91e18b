// For tests: thread starts that fail as they do in a process at its thread limit. A test program
// that links this has its pthread_create replaced; outside a FailThreadStarts scope every start
// goes through to the system's.
#pragma once

#include <cstddef>

namespace wd::testing {

// While one is alive, every thread the process starts, from any thread, fails with EAGAIN.
class FailThreadStarts {
 public:
  FailThreadStarts();
  ~FailThreadStarts();
  FailThreadStarts(const FailThreadStarts&) = delete;
  FailThreadStarts& operator=(const FailThreadStarts&) = delete;
};

// Thread starts failed so far by FailThreadStarts, in the whole process.
std::size_t FailedThreadStarts();

}  // namespace wd::testing
