# Model downloads: libcurl for the transfers (linked by 24-zelk-process.cmake), OpenSSL for the
# SHA-256 of the model files.
find_package(OpenSSL REQUIRED)
target_link_libraries(brenvo_core PUBLIC OpenSSL::Crypto)

# Their tests run the fake model hosts (tests/support/fake_model_host.js) with the machine's node.
find_program(BRENVO_NODE_EXECUTABLE node REQUIRED)
file(GLOB BRENVO_DOWNLOAD_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/downloads/*_test.cpp")
brenvo_add_test(download_test SOURCES ${BRENVO_DOWNLOAD_TESTS} LIBS CURL::libcurl)
target_compile_definitions(download_test PRIVATE
  BRENVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BRENVO_NODE_EXECUTABLE="${BRENVO_NODE_EXECUTABLE}")

# A host process of their own (the bridge, a full-edition runtime state, the test catalog), for
# the tests that need a second host or a host killed mid-download.
add_executable(brenvo_download_test_host "${CMAKE_SOURCE_DIR}/tests/downloads/download_host.cpp")
target_include_directories(brenvo_download_test_host PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_download_test_host PRIVATE brenvo_core)
target_compile_definitions(download_test PRIVATE BRENVO_DOWNLOAD_TEST_HOST="$<TARGET_FILE:brenvo_download_test_host>")
add_dependencies(download_test brenvo_download_test_host)

# A download against curl and openssl of the same URL and file; run by bench/run-download-bench.
add_executable(brenvo_download_bench "${CMAKE_SOURCE_DIR}/bench/download_bench.cpp")
target_include_directories(brenvo_download_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_download_bench PRIVATE brenvo_core)
target_compile_definitions(brenvo_download_bench PRIVATE
  BRENVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BRENVO_NODE_EXECUTABLE="${BRENVO_NODE_EXECUTABLE}")
