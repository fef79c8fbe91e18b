# Addresses (values only: parsing, printing, comparing), for pure protocol cores too.
wd_component(addr SOURCES ${CMAKE_CURRENT_LIST_DIR}/addr.cpp DEPS wd_runtime wd_textlog)

# Sockets.
wd_component(net SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/net_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_fd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/interfaces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/udp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_socket.cpp
  DEPS wd_addr wd_runtime wd_textlog)

wd_test(base_addr_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/addr_test.cpp DEPS wd_base)
wd_test(base_interfaces_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/interfaces_test.cpp DEPS wd_base
  LABELS net)
wd_test(base_udp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_test.cpp DEPS wd_base
  LABELS net concurrency)
wd_test(base_tcp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_test.cpp DEPS wd_base
  LABELS net concurrency)
wd_test(base_local_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_socket_test.cpp
  DEPS wd_base LABELS net concurrency)
