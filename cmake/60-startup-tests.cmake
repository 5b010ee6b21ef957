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
