# The runtime child: its readiness probe is a blocking HTTP GET through libcurl.
find_package(CURL REQUIRED)
target_link_libraries(brenvo_core PUBLIC CURL::libcurl)

# Its tests run the real stand-in runtime with the machine's node.
find_program(BRENVO_NODE_EXECUTABLE node REQUIRED)
file(GLOB BRENVO_ZELK_PROCESS_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/zelk_process/*_test.cpp")
# The readiness wait with its designed minute runs in a suite of its own, labelled "slow".
brenvo_add_test(zelk_process_test SLOW_SUITES SlowLaunchTest SOURCES ${BRENVO_ZELK_PROCESS_TESTS})
target_compile_definitions(zelk_process_test PRIVATE
  BRENVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BRENVO_NODE_EXECUTABLE="${BRENVO_NODE_EXECUTABLE}")

# The redaction of 8 MiB holding a known secret beside the same text without it; run by
# bench/run-redaction-bench.
add_executable(brenvo_redaction_bench "${CMAKE_SOURCE_DIR}/bench/redaction_bench.cpp")
target_link_libraries(brenvo_redaction_bench PRIVATE brenvo_core fmt::fmt)
