# wd_component(NAME SOURCES ... [DEPS ...])
#   A static library wd_NAME with includes rooted at src/.
function(wd_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(wd_${name} STATIC ${A_SOURCES})
  target_include_directories(wd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(wd_${name} PUBLIC ${A_DEPS})
endfunction()

# wd_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable registered with CTest. Labels group tests:
#   unit, net, netns, interop, gui, slow, concurrency.
function(wd_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "WD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  wd_mark_concurrency(${name} "${A_LABELS}")
endfunction()

# Tests labelled "concurrency" also run under ThreadSanitizer; this target builds just those.
if(NOT TARGET concurrency_tests)
  add_custom_target(concurrency_tests)
endif()
function(wd_mark_concurrency name labels)
  if("concurrency" IN_LIST labels)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()
