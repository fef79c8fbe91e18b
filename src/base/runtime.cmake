# Errors, contexts, clocks, queues, tasks and randomness: the runtime every component waits
# through.
wd_component(runtime SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/condition.cpp
  ${CMAKE_CURRENT_LIST_DIR}/executor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/random.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/select.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/task_group.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
  DEPS fmt::fmt Threads::Threads)

wd_test(base_clock_test SOURCES clock_test.cpp DEPS wd_base LABELS unit concurrency)
wd_test(base_context_test SOURCES context_test.cpp DEPS wd_base LABELS unit concurrency)
wd_test(base_queue_test SOURCES queue_test.cpp shared_slot_test.cpp DEPS wd_base LABELS unit concurrency)
wd_test(base_select_test SOURCES select_test.cpp DEPS wd_base LABELS unit concurrency)
wd_test(base_timer_test SOURCES timer_test.cpp DEPS wd_base LABELS unit concurrency)
# Thread starts that fail on demand, for the tests of callers that must survive them.
wd_component(base_thread_start_testing
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_start_testing.cpp
  DEPS ${CMAKE_DL_LIBS})
wd_test(base_task_group_test SOURCES task_group_test.cpp
  DEPS wd_base wd_base_thread_start_testing LABELS unit concurrency)
# Replaces the global allocator to fail chosen allocations, so it is a program of its own.
wd_test(base_alloc_failure_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/alloc_failure_test.cpp
  DEPS wd_base LABELS unit concurrency)
wd_test(base_random_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/random_test.cpp DEPS wd_base)
wd_test(base_condition_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/condition_test.cpp DEPS wd_base
  LABELS unit concurrency)
wd_test(base_executor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/executor_test.cpp DEPS wd_base
  LABELS unit concurrency)
