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

