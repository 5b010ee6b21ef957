# The control bridge. Boost.Beast (header-only) parses its HTTP requests.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(brenvo_core PRIVATE Boost::headers)

find_package(CURL REQUIRED)
file(GLOB BRENVO_BRIDGE_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/bridge/*_test.cpp")
brenvo_add_test(bridge_test SOURCES ${BRENVO_BRIDGE_TESTS} LIBS CURL::libcurl)

# The bridge against a static epoll server under the same load; run by bench/run-bridge-bench.
add_executable(brenvo_bridge_bench "${CMAKE_SOURCE_DIR}/bench/bridge_bench.cpp")
target_include_directories(brenvo_bridge_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_bridge_bench PRIVATE brenvo_core)
