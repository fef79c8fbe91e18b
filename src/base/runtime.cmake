# Contexts, clocks, queues and tasks: the runtime every component waits through.
target_sources(wd_base PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp)

wd_test(base_clock_test SOURCES clock_test.cpp DEPS wd_base LABELS unit concurrency)
wd_test(base_context_test SOURCES context_test.cpp DEPS wd_base LABELS unit concurrency)
