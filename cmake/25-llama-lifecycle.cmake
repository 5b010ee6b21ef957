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
