# The control bridge. Boost.Beast (header-only) parses its HTTP requests.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(brenvo_core PRIVATE Boost::headers)

find_package(CURL REQUIRED)
file(GLOB BRENVO_BRIDGE_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/bridge/*_test.cpp")
brenvo_add_test(bridge_test SOURCES ${BRENVO_BRIDGE_TESTS} LIBS CURL::libcurl)
