# llama-server's lease and lifecycle: the process table, the lease records and ownership, and the
# server's start, readiness and stop.
file(GLOB BRENVO_LLAMA_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/llama/*_test.cpp")
# The tests with the real server have a program of their own.
list(FILTER BRENVO_LLAMA_TESTS EXCLUDE REGEX "/server_test\\.cpp$")
brenvo_add_test(llama_test SOURCES ${BRENVO_LLAMA_TESTS} LIBS CURL::libcurl)
target_link_libraries(llama_test PRIVATE OpenSSL::Crypto)

# The stand-in for what the real llama-server cannot be made to do.
add_executable(brenvo_props_standin "${CMAKE_SOURCE_DIR}/tests/llama/props_standin.cpp")
target_compile_definitions(llama_test PRIVATE BRENVO_PROPS_STANDIN="$<TARGET_FILE:brenvo_props_standin>")
add_dependencies(llama_test brenvo_props_standin)

# With the real llama-server and the tiny model (cmake/25-llama-server.cmake): the server's
# lifecycle over the bridge, its failures, the lease records and two hosts in two processes; and
# the benchmark.
brenvo_add_test(llama_lifecycle_test SOURCES "${CMAKE_SOURCE_DIR}/tests/llama/server_test.cpp"
                LIBS CURL::libcurl OpenSSL::Crypto)
brenvo_use_tiny_model(llama_lifecycle_test)
add_executable(brenvo_llama_host_child "${CMAKE_SOURCE_DIR}/tests/llama/host_child.cpp")
target_include_directories(brenvo_llama_host_child PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_llama_host_child PRIVATE brenvo_core GTest::gtest OpenSSL::Crypto)
target_compile_definitions(llama_lifecycle_test PRIVATE
                           BRENVO_LLAMA_HOST_CHILD="$<TARGET_FILE:brenvo_llama_host_child>"
                           BRENVO_PROPS_STANDIN="$<TARGET_FILE:brenvo_props_standin>")
add_dependencies(llama_lifecycle_test brenvo_llama_host_child brenvo_props_standin)

add_executable(brenvo_llama_bench "${CMAKE_SOURCE_DIR}/bench/llama_bench.cpp")
target_include_directories(brenvo_llama_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_llama_bench PRIVATE brenvo_core CURL::libcurl)
brenvo_use_tiny_model(brenvo_llama_bench)
