# The application shell: the core library reads settings with libyaml's event parser; the WebKitGTK
# backend goes only into the program and the real-window test, the headless backend into the unit
# tests. The backends are object libraries: the core calls into whichever is linked, so its objects
# must be in the link whatever the order of the static libraries.

pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
target_link_libraries(brenvo_core PUBLIC PkgConfig::LIBYAML)
# yaml-cpp reads the settings in the tests as the host read them before, for comparison.
find_package(yaml-cpp REQUIRED)

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)

find_package(X11 REQUIRED)
add_library(brenvo_shell_webkit OBJECT
  "${CMAKE_SOURCE_DIR}/src/shell/webkit/webkit_shell.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/webkit/renderer_environment.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/webkit/x11_display.cpp")
target_link_libraries(brenvo_shell_webkit PUBLIC brenvo_core PkgConfig::WEBKITGTK X11::X11)
target_compile_options(brenvo_shell_webkit PRIVATE -Wall -Wextra)

add_library(brenvo_shell_headless OBJECT "${CMAKE_SOURCE_DIR}/src/shell/headless/headless_shell.cpp")
target_link_libraries(brenvo_shell_headless PUBLIC brenvo_core)
target_compile_options(brenvo_shell_headless PRIVATE -Wall -Wextra)

# The program's run: the executable's, and that of test programs that are the program with a
# test seam set first. Each links the runtime archive of its edition itself.
add_library(brenvo_program OBJECT "${CMAKE_SOURCE_DIR}/src/program.cpp")
target_link_libraries(brenvo_program PUBLIC brenvo_shell_webkit brenvo_status_page_assets brenvo_core)
target_compile_options(brenvo_program PRIVATE -Wall -Wextra)

add_executable(brenvo "${CMAKE_SOURCE_DIR}/src/main.cpp")
# Objects of an object library reach only the targets that name it.
target_link_libraries(brenvo PRIVATE brenvo_program brenvo_shell_webkit)
target_compile_options(brenvo PRIVATE -Wall -Wextra)

brenvo_add_test(shell_test
  SOURCES
    "${CMAKE_SOURCE_DIR}/tests/shell/answer_later_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/backend_lifetime_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/commands_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/invoke_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/run_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/settings_reader_test.cpp"
  LIBS brenvo_shell_headless brenvo_status_page_assets yaml-cpp)
target_compile_definitions(shell_test PRIVATE
  BRENVO_SETTINGS_CORPUS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/settings_yaml")

# The real window: the host under an X server of the test's own. The probe is the host with
# pages of the test's own; the close helper asks a window to close as a window manager would.
add_executable(brenvo_window_probe "${CMAKE_SOURCE_DIR}/tests/shell/window/window_probe.cpp")
target_link_libraries(brenvo_window_probe PRIVATE brenvo_shell_webkit brenvo_status_page_assets brenvo_core)
target_include_directories(brenvo_window_probe PRIVATE "${CMAKE_SOURCE_DIR}/tests")
add_executable(brenvo_x11_close "${CMAKE_SOURCE_DIR}/tests/shell/window/x11_close.cpp")
target_link_libraries(brenvo_x11_close PRIVATE X11::X11)
target_include_directories(brenvo_x11_close PRIVATE "${CMAKE_SOURCE_DIR}/tests")
brenvo_add_test(shell_window_test SOURCES "${CMAKE_SOURCE_DIR}/tests/shell/window/real_window_test.cpp")
target_compile_definitions(shell_window_test PRIVATE
  BRENVO_EXE="$<TARGET_FILE:brenvo>"
  BRENVO_WINDOW_PROBE="$<TARGET_FILE:brenvo_window_probe>"
  BRENVO_X11_CLOSE="$<TARGET_FILE:brenvo_x11_close>")
add_dependencies(shell_window_test brenvo brenvo_window_probe brenvo_x11_close)

# The shell's backend lifetime under ThreadSanitizer: the lifetime test with the shell, the
# headless backend and the few core sources they reach, all built instrumented, apart from the
# core library (code that is not instrumented hides the synchronisation it does).
set(BRENVO_TSAN_SHELL_SOURCES
  "${CMAKE_SOURCE_DIR}/tests/shell/backend_lifetime_test.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/app.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/event_listeners.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/invoke.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/operations.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/path_operations.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/shell.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/shell_core.cpp"
  "${CMAKE_SOURCE_DIR}/src/shell/headless/headless_shell.cpp"
  "${CMAKE_SOURCE_DIR}/src/config/allow_list.cpp"
  "${CMAKE_SOURCE_DIR}/src/config/allow_list_origin.cpp"
  "${CMAKE_SOURCE_DIR}/src/config/permissions.cpp"
  "${CMAKE_SOURCE_DIR}/src/config/permissions_lookup.cpp"
  "${BRENVO_PERMISSIONS_SOURCE}"
  "${CMAKE_SOURCE_DIR}/src/os/paths.cpp"
  "${CMAKE_SOURCE_DIR}/src/support/error.cpp"
  "${CMAKE_SOURCE_DIR}/src/support/fatal.cpp"
  "${CMAKE_SOURCE_DIR}/src/support/json.cpp"
  "${CMAKE_SOURCE_DIR}/src/support/url.cpp"
  "${CMAKE_SOURCE_DIR}/src/support/utf8.cpp")
add_executable(shell_lifetime_tsan_test ${BRENVO_TSAN_SHELL_SOURCES})
target_include_directories(shell_lifetime_tsan_test PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/tests")
target_compile_options(shell_lifetime_tsan_test PRIVATE -fsanitize=thread)
target_link_options(shell_lifetime_tsan_test PRIVATE -fsanitize=thread)
target_link_libraries(shell_lifetime_tsan_test PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads PkgConfig::ICU_UC
  GTest::gtest GTest::gtest_main)
gtest_discover_tests(shell_lifetime_tsan_test TEST_PREFIX "tsan."
  DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")

# The read of settings.yaml at the reader's limit beside that of a one-line file; run by
# bench/run-settings-bench.
add_executable(brenvo_settings_bench "${CMAKE_SOURCE_DIR}/bench/settings_bench.cpp")
target_include_directories(brenvo_settings_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_settings_bench PRIVATE brenvo_core yaml-cpp)

# settings.yaml as the runtime's YAML writers save it: the npm packages `yaml` and `js-yaml`
# (pinned in tests/shell/settings_writers/package-lock.json, installed there from the npm registry
# when missing) write the files before the test reads them.
set(BRENVO_SETTINGS_WRITERS_DIR "${CMAKE_BINARY_DIR}/settings-writers")
add_test(NAME settings_writers_files
  COMMAND "${CMAKE_SOURCE_DIR}/tests/shell/settings_writers/run" "${BRENVO_SETTINGS_WRITERS_DIR}")
set_tests_properties(settings_writers_files PROPERTIES FIXTURES_SETUP settings_writers TIMEOUT 600)
add_executable(settings_writers_test "${CMAKE_SOURCE_DIR}/tests/shell/settings_writers_test.cpp")
target_include_directories(settings_writers_test PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(settings_writers_test PRIVATE brenvo_core GTest::gtest GTest::gtest_main)
target_compile_definitions(settings_writers_test PRIVATE
  BRENVO_SETTINGS_WRITERS_DIR="${BRENVO_SETTINGS_WRITERS_DIR}")
gtest_discover_tests(settings_writers_test DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED settings_writers)
