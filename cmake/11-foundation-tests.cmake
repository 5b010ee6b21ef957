add_executable(brenvo_fd_probe "${CMAKE_SOURCE_DIR}/tests/support/fd_probe.cpp")

file(GLOB BRENVO_FOUNDATION_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/foundation/*_test.cpp")
brenvo_add_test(foundation_test SOURCES ${BRENVO_FOUNDATION_TESTS})
target_compile_definitions(foundation_test PRIVATE BRENVO_FD_PROBE="$<TARGET_FILE:brenvo_fd_probe>")
add_dependencies(foundation_test brenvo_fd_probe)
