# The start-up sequence and the plugin recovery against real parts: the lite runtime archive
# (these tests rely on its answers, such as 409 "local_inference_unavailable"), the stand-in
# runtime run by the machine's node, the control bridge over loopback and the headless shell.
file(GLOB BRENVO_STARTUP_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/startup/*_test.cpp")
brenvo_add_test(startup_test SOURCES ${BRENVO_STARTUP_TESTS}
  LIBS brenvo_shell_headless brenvo_status_page_assets brenvo_runtime_archive_lite CURL::libcurl)
target_compile_definitions(startup_test PRIVATE
  BRENVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BRENVO_NODE_EXECUTABLE="${BRENVO_NODE_EXECUTABLE}")
# The bridge client's request records are written with their leading members only.
target_compile_options(startup_test PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
# The program's run on the headless shell in a process of its own, which recovers a plugin and
# closes its window while the removal runs: what outlives the host is seen from outside it.
add_executable(brenvo_recovery_host "${CMAKE_SOURCE_DIR}/tests/startup/recovery_host.cpp")
target_include_directories(brenvo_recovery_host PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_recovery_host PRIVATE brenvo_shell_headless brenvo_status_page_assets
                                                   brenvo_runtime_archive_lite brenvo_core)
target_compile_options(brenvo_recovery_host PRIVATE -Wall -Wextra)
target_compile_definitions(startup_test PRIVATE BRENVO_RECOVERY_HOST="$<TARGET_FILE:brenvo_recovery_host>")
add_dependencies(startup_test brenvo_recovery_host)
