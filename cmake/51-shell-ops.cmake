# The shell's own page operations: the path operations on text, and every operation through the
# host's allow-list on the headless shell.

brenvo_add_test(shell_operations_test
  SOURCES
    "${CMAKE_SOURCE_DIR}/tests/shell/path_operations_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/shell_operations_test.cpp"
  LIBS brenvo_shell_headless brenvo_status_page_assets)
