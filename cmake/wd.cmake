# wd_component(NAME SOURCES ... [DEPS ...])
#   A static library wd_NAME with includes rooted at src/.
function(wd_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(wd_${name} STATIC ${A_SOURCES})
  target_include_directories(wd_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(wd_${name} PUBLIC ${A_DEPS})
endfunction()

# A test that cannot run on this machine (no root, no virtual display, a tool missing) ends with
# this status and CTest reports it as skipped, never as passed. CTest's skip regular expressions
# are not used: a match there turns a failed run into a skipped one.
set(WD_SKIP_STATUS 77)

# GoogleTest's main, except that a run in which a test skipped and none failed ends with
# WD_SKIP_STATUS; compiled once for every test executable.
if(NOT TARGET wd_test_main)
  add_library(wd_test_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
  target_link_libraries(wd_test_main PRIVATE GTest::gtest GTest::gmock)
endif()

# wd_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable registered with CTest. Labels group tests:
#   unit, net, netns, interop, gui, slow, concurrency.
function(wd_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock wd_test_main)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "WD_SOURCE_DIR=${CMAKE_SOURCE_DIR}" SKIP_RETURN_CODE ${WD_SKIP_STATUS})
  wd_mark_concurrency(${name} "${A_LABELS}")
endfunction()

# wd_command_test(NAME COMMAND ... LABELS ... [TIMEOUT s] [ENVIRONMENT ...])
#   A test that runs a command (a shell script, the ledger node's Python tests) rather than a
#   GoogleTest executable. The command ends with WD_SKIP_STATUS when it cannot run here.
function(wd_command_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_COMMAND OR NOT A_LABELS)
    message(FATAL_ERROR "wd_command_test(${name}): COMMAND and LABELS are required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(env "WD_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_ENVIRONMENT})
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "${env}" SKIP_RETURN_CODE ${WD_SKIP_STATUS})
endfunction()

# wd_window_test(NAME SCREEN WxHxD SCRIPT ARGS ... [TIMEOUT s] [ENVIRONMENT ...])
#   A shell script that drives real windows under a virtual display (label gui); skipped where
#   there is no virtual display to run it in.
function(wd_window_test name)
  cmake_parse_arguments(A "" "SCREEN;SCRIPT;TIMEOUT" "ARGS;ENVIRONMENT" ${ARGN})
  wd_command_test(${name}
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/under_xvfb.sh ${A_SCREEN} ${A_SCRIPT} ${A_ARGS}
    LABELS gui TIMEOUT ${A_TIMEOUT} ENVIRONMENT ${A_ENVIRONMENT})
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

# wd_fuzz(NAME SOURCES ... [DEPS ...] CORPUS dir)
#   A fuzz target: SOURCES define LLVMFuzzerTestOneInput; CORPUS is the seed folder (relative
#   to the calling CMakeLists). In the ordinary builds the target links a main that replays
#   every corpus file and is registered with CTest (label unit), so the sanitizer builds check
#   the corpus. With WD_FUZZ=ON (scripts/fuzz, clang++-16) it links libFuzzer instead.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
# The corpus replay main, compiled once for every fuzz target.
if(NOT WD_FUZZ AND NOT TARGET wd_fuzz_replay_main)
  add_library(wd_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
endif()
function(wd_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES OR NOT A_CORPUS)
    message(FATAL_ERROR "wd_fuzz(${name}): SOURCES and CORPUS are required")
  endif()
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "wd_fuzz(${name}): corpus folder ${corpus} does not exist")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  add_dependencies(fuzzers ${name})
  if(WD_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY WD_FUZZ_TARGETS "${name} ${corpus}")
  else()
    target_link_libraries(${name} PRIVATE wd_fuzz_replay_main)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endfunction()

# scripts/fuzz reads the list of targets and their corpus folders from the build folder.
function(wd_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY WD_FUZZ_TARGETS)
  list(JOIN targets "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${text}\n")
endfunction()
if(WD_FUZZ)
  cmake_language(DEFER CALL wd_write_fuzz_list)
endif()

# wd_settings_beside(TARGET): the deployment settings file (deploy/) beside the executable, as
# an installation places it; the program reads it from there when it makes a new state file.
function(wd_settings_beside target)
  set(src ${CMAKE_SOURCE_DIR}/deploy/wendrall-drop.settings.json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/wendrall-drop.settings.json)
  if(NOT TARGET wd_settings_${target})
    add_custom_command(OUTPUT ${out} DEPENDS ${src}
      COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out})
    add_custom_target(wd_settings_${target} DEPENDS ${out})
    add_dependencies(${target} wd_settings_${target})
  endif()
endfunction()
