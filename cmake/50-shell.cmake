# The application shell: the core library reads settings with yaml-cpp; the WebKitGTK backend goes
# only into the program and the real-window test, the headless backend into the unit tests. The
# backends are object libraries: the core calls into whichever is linked, so its objects must be
# in the link whatever the order of the static libraries.

find_package(yaml-cpp REQUIRED)
target_link_libraries(brenvo_core PUBLIC yaml-cpp)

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
    "${CMAKE_SOURCE_DIR}/tests/shell/commands_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/invoke_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/shell/run_test.cpp"
  LIBS brenvo_shell_headless brenvo_status_page_assets)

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
