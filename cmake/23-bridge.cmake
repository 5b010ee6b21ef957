# The control bridge. Boost.Beast (header-only) parses its HTTP requests.
find_package(Boost 1.74 REQUIRED)
target_link_libraries(brenvo_core PRIVATE Boost::headers)

find_package(CURL REQUIRED)
file(GLOB BRENVO_BRIDGE_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/bridge/*_test.cpp")
set(BRENVO_BRIDGE_TEST_SOURCES ${BRENVO_BRIDGE_TESTS})

# Two routes call operations that other areas of the host provide. Until their definitions are
# in src/ (a definition starts its line with its return type), the bridge tests link stand-ins
# that behave as those operations do in the cases the tests use; once a definition is there,
# the tests run against it instead.
file(GLOB_RECURSE BRENVO_BRIDGE_SCAN CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/*.cpp")
set(BRENVO_HAS_CONTROL_SNAPSHOT FALSE)
set(BRENVO_HAS_MARKETPLACE FALSE)
foreach(source IN LISTS BRENVO_BRIDGE_SCAN)
  file(STRINGS "${source}" hits REGEX "^[A-Za-z_][^=;]*[ \t*&:]build_control_snapshot\\(")
  if(hits)
    set(BRENVO_HAS_CONTROL_SNAPSHOT TRUE)
  endif()
  file(STRINGS "${source}" hits REGEX "^[A-Za-z_][^=;]*[ \t*&:]set_marketplace_selection\\(")
  if(hits)
    set(BRENVO_HAS_MARKETPLACE TRUE)
  endif()
endforeach()
if(NOT BRENVO_HAS_CONTROL_SNAPSHOT)
  list(APPEND BRENVO_BRIDGE_TEST_SOURCES "${CMAKE_SOURCE_DIR}/tests/bridge/standin_control_snapshot.cpp")
endif()
if(NOT BRENVO_HAS_MARKETPLACE)
  list(APPEND BRENVO_BRIDGE_TEST_SOURCES "${CMAKE_SOURCE_DIR}/tests/bridge/standin_marketplace.cpp")
endif()

brenvo_add_test(bridge_test SOURCES ${BRENVO_BRIDGE_TEST_SOURCES} LIBS CURL::libcurl)
