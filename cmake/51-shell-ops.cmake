# The shell's own page operations: the path operations on text, and every operation through the
# host's allow-list on the headless shell.

brenvo_add_test(shell_operations_test
  SOURCES
    "${CMAKE_SOURCE_DIR}/tests/shell/path_operations_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/shell_operations_test.cpp"
  LIBS brenvo_shell_headless brenvo_status_page_assets)

# In the real window (under Xvfb, as the shell's own window test): a probe host whose pages
# subscribe and call the shell's operations from an admitted and a refused origin.
add_executable(brenvo_operations_probe "${CMAKE_SOURCE_DIR}/tests/shell/window/operations_probe.cpp")
target_link_libraries(brenvo_operations_probe PRIVATE brenvo_shell_webkit brenvo_status_page_assets brenvo_core)
target_include_directories(brenvo_operations_probe PRIVATE "${CMAKE_SOURCE_DIR}/tests")
brenvo_add_test(shell_operations_window_test
  SOURCES "${CMAKE_SOURCE_DIR}/tests/shell/window/operations_window_test.cpp")
target_compile_definitions(shell_operations_window_test PRIVATE
  BRENVO_OPERATIONS_PROBE="$<TARGET_FILE:brenvo_operations_probe>"
  BRENVO_X11_CLOSE="$<TARGET_FILE:brenvo_x11_close>")
add_dependencies(shell_operations_window_test brenvo_operations_probe brenvo_x11_close)
