#include "base/thread_start_testing.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> gFailing{0};
std::atomic<std::size_t> gFailed{0};

using StartFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Every start of the test program comes here; the next definition in the lookup order (the
// sanitizer's, or the C library's) does the work.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  if (gFailing.load() > 0) {
    gFailed.fetch_add(1);
    return EAGAIN;
  }
  static const auto next = reinterpret_cast<StartFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) return EAGAIN;
  return next(thread, attr, start, arg);
}

namespace wd::testing {

FailThreadStarts::FailThreadStarts() { gFailing.fetch_add(1); }
FailThreadStarts::~FailThreadStarts() { gFailing.fetch_sub(1); }

std::size_t FailedThreadStarts() { return gFailed.load(); }

}  // namespace wd::testing
