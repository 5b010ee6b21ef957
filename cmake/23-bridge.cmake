# The control bridge. Boost.Beast (header-only) parses its HTTP requests.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(brenvo_core PRIVATE Boost::headers)
