# Tests of the status page and the command allow-list in the real window: the real program and a
# probe built from the real host (its context, pages and allow-list; only a log of what it saw
# added), each under an X server of the test's own. The key and click helper uses XTest; the
# screenshots are kept under test-artifacts in the build tree. Labelled "window".

find_package(X11 REQUIRED)
if(NOT TARGET X11::Xtst)
  message(FATAL_ERROR "the window tests need the XTest library (libxtst-dev)")
endif()

add_executable(brenvo_status_probe "${CMAKE_SOURCE_DIR}/tests/window/status_probe.cpp")
target_link_libraries(brenvo_status_probe PRIVATE brenvo_shell_webkit brenvo_status_page_assets brenvo_core)
target_include_directories(brenvo_status_probe PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_options(brenvo_status_probe PRIVATE -Wall -Wextra)

add_executable(brenvo_x11_input "${CMAKE_SOURCE_DIR}/tests/window/x11_input.cpp")
target_link_libraries(brenvo_x11_input PRIVATE X11::X11 X11::Xtst)
target_include_directories(brenvo_x11_input PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_options(brenvo_x11_input PRIVATE -Wall -Wextra)

# Prints what the X clipboard holds: what a user who copied the start-up log would paste.
add_executable(brenvo_x11_clipboard "${CMAKE_SOURCE_DIR}/tests/window/x11_clipboard.cpp")
target_link_libraries(brenvo_x11_clipboard PRIVATE X11::X11)
target_compile_options(brenvo_x11_clipboard PRIVATE -Wall -Wextra)

set(BRENVO_TEST_ARTIFACTS "${CMAKE_BINARY_DIR}/test-artifacts")

# As brenvo_add_test, with the label that lets `ctest -L window` pick these out.
add_executable(status_page_window_test "${CMAKE_SOURCE_DIR}/tests/window/status_page_window_test.cpp")
target_include_directories(status_page_window_test PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(status_page_window_test PRIVATE brenvo_status_page_assets brenvo_core GTest::gtest GTest::gtest_main)
target_compile_definitions(status_page_window_test PRIVATE
  BRENVO_EXE="$<TARGET_FILE:brenvo>"
  BRENVO_STATUS_PROBE="$<TARGET_FILE:brenvo_status_probe>"
  BRENVO_X11_CLOSE="$<TARGET_FILE:brenvo_x11_close>"
  BRENVO_X11_INPUT="$<TARGET_FILE:brenvo_x11_input>"
  BRENVO_X11_CLIPBOARD="$<TARGET_FILE:brenvo_x11_clipboard>"
  BRENVO_TEST_ARTIFACTS="${BRENVO_TEST_ARTIFACTS}")
add_dependencies(status_page_window_test brenvo brenvo_status_probe brenvo_x11_close brenvo_x11_input
                 brenvo_x11_clipboard)
gtest_discover_tests(status_page_window_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS window)

# brenvo_add_program_window_test(NAME): tests/window/NAME.cpp, a test of the real program in a
# window session, labelled "window".
function(brenvo_add_program_window_test name)
  add_executable(${name} "${CMAKE_SOURCE_DIR}/tests/window/${name}.cpp")
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE brenvo_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    BRENVO_EXE="$<TARGET_FILE:brenvo>"
    BRENVO_X11_CLOSE="$<TARGET_FILE:brenvo_x11_close>"
    BRENVO_X11_INPUT="$<TARGET_FILE:brenvo_x11_input>"
    BRENVO_TEST_ARTIFACTS="${BRENVO_TEST_ARTIFACTS}")
  add_dependencies(${name} brenvo brenvo_x11_close brenvo_x11_input)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS window)
endfunction()

brenvo_add_program_window_test(host_death_window_test)
# How the real program ends on a signal or when its X server dies, and the renderer setting it
# gives itself.
brenvo_add_program_window_test(host_end_window_test)
# The real program when the runtime it shows ends by itself, and another program takes its port.
brenvo_add_program_window_test(runtime_end_window_test)
target_compile_definitions(runtime_end_window_test PRIVATE BRENVO_TEST_ARTIFACTS="${BRENVO_TEST_ARTIFACTS}")

# The local-model flow driven from the real window: the program itself with a test catalog (the
# tiny model) and the fake model hosts' certificate authority set before it runs.
add_executable(brenvo_model_flow_host "${CMAKE_SOURCE_DIR}/tests/window/model_flow_host.cpp")
target_include_directories(brenvo_model_flow_host PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_model_flow_host PRIVATE brenvo_program brenvo_shell_webkit brenvo_runtime_archive_full)
target_compile_options(brenvo_model_flow_host PRIVATE -Wall -Wextra)
brenvo_add_program_window_test(model_flow_window_test)
brenvo_use_tiny_model(model_flow_window_test)
target_compile_definitions(model_flow_window_test PRIVATE
  BRENVO_MODEL_FLOW_HOST="$<TARGET_FILE:brenvo_model_flow_host>"
  BRENVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BRENVO_NODE_EXECUTABLE="${BRENVO_NODE_EXECUTABLE}")
add_dependencies(model_flow_window_test brenvo_model_flow_host)

# The status page's question for the saved language while the settings file is held open: the
# program started through a launcher whose seccomp filter lets the test hold one open.
add_executable(brenvo_open_hold_launcher "${CMAKE_SOURCE_DIR}/tests/window/open_hold_launcher.cpp")
target_compile_options(brenvo_open_hold_launcher PRIVATE -Wall -Wextra)
brenvo_add_program_window_test(settings_window_test)
target_compile_definitions(settings_window_test PRIVATE
  BRENVO_OPEN_HOLD_LAUNCHER="$<TARGET_FILE:brenvo_open_hold_launcher>")
add_dependencies(settings_window_test brenvo_open_hold_launcher)
