# Tests of the local ledger node (Python): they start the node on free loopback ports.
add_test(NAME ledger_node_test
         COMMAND /usr/bin/python3 -m unittest discover -s ${CMAKE_SOURCE_DIR}/tools/ledger-node/tests -v)
set_tests_properties(ledger_node_test PROPERTIES LABELS "net" ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
