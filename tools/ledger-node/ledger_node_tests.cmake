# Tests of the local ledger node (Python): they start the node on free loopback ports.
wd_command_test(ledger_node_test
  COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_SOURCE_DIR}/tools/ledger-node/tests -v
  LABELS net TIMEOUT 600 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
# unittest ends with status 0 when tests skipped. Its summary "OK (skipped=N)" is printed only
# when nothing failed, so matching it cannot turn a failure into a skip.
set_tests_properties(ledger_node_test PROPERTIES SKIP_REGULAR_EXPRESSION "OK \\(skipped=[0-9]+\\)")
