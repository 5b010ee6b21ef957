# Command permissions and the resolved command allow-list.

brenvo_add_test(permissions_test
  SOURCES
    "${CMAKE_SOURCE_DIR}/tests/permissions/origin_test.cpp")
