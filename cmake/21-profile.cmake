# The runtime profile: package manifest, workspace file, module links and marketplace block.
file(GLOB BRENVO_PROFILE_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/profile/*_test.cpp")
brenvo_add_test(profile_test SOURCES ${BRENVO_PROFILE_TESTS})
