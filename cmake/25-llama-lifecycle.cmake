# llama-server's lease and lifecycle: the process table, the lease records and ownership, and the
# server's start, readiness and stop.
file(GLOB BRENVO_LLAMA_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/llama/*_test.cpp")
brenvo_add_test(llama_test SOURCES ${BRENVO_LLAMA_TESTS} LIBS CURL::libcurl)
