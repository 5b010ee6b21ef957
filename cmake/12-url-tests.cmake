brenvo_add_test(url_test SOURCES "${CMAKE_SOURCE_DIR}/tests/url/url_test.cpp")
