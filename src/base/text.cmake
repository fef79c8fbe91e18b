# Bytes, text and logging.
wd_component(textlog SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bytes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_leveled.cpp
  DEPS wd_runtime)

wd_test(base_bytes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytes_test.cpp DEPS wd_base LABELS unit)
wd_test(base_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp DEPS wd_base LABELS unit)

wd_test(base_log_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp DEPS wd_base
  LABELS unit concurrency)

wd_fuzz(base_text_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_fuzz.cpp DEPS wd_base
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/text)
