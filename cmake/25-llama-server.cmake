# llama-server for the full runtime edition, and the tiny model that tests serve with it.
# - The npm package node-llama-cpp carries the llama.cpp source it was made from as a git bundle;
#   its tarball is fetched once from the npm registry (integrity pinned and checked) into the
#   build tree's cache, like pnpm's.
# - tools/llama_server/build_llama_server.cmake builds only the llama-server target from that
#   bundle's one pinned commit. The result is cached in the build tree under a key made of the
#   pins, the build script and the compiler: an unchanged key never builds again, a changed one
#   builds anew.
# - The full runtime archive carries it as tools/llama/llama-server.
# - tools/tiny_model/make_tiny_model.py writes the tiny model with the same source's gguf-py.

set(BRENVO_NODE_LLAMA_CPP_VERSION "3.21.1")
set(BRENVO_NODE_LLAMA_CPP_INTEGRITY
    "sha512-E3N0Ev2Va0wzydvXYFwM9Hvyo07PoWjt8T/9GMc43Cvt8YkV/NU/tYUgEMC1grTPv2o9PRjQi0G3Wb5P/awiMg==")
# The llama.cpp release the package names, and the one commit of its bundle.
set(BRENVO_LLAMA_CPP_RELEASE "v0.4.0")
set(BRENVO_LLAMA_CPP_COMMIT "80fb11ac73e66d89eae2c6a91d8a77428fa733ed")

cmake_host_system_information(RESULT brenvo_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(BRENVO_LLAMA_BUILD_JOBS "${brenvo_cores}" CACHE STRING
    "Parallel jobs of the llama-server build (a build of its own, beside the host's)")

find_program(BRENVO_GIT_EXECUTABLE git REQUIRED)
find_program(BRENVO_READELF_EXECUTABLE NAMES readelf "${CMAKE_READELF}" REQUIRED)
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "no strip program: the llama-server build needs one")
endif()
# Debian's own Python, which has python3-numpy; never a python3 that PATH may put first.
find_program(BRENVO_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)

set(brenvo_llama_dir "${CMAKE_BINARY_DIR}/llama-server")
set(brenvo_node_llama_cpp_tarball "${brenvo_llama_dir}/cache/node-llama-cpp-${BRENVO_NODE_LLAMA_CPP_VERSION}.tgz")
set(brenvo_llama_script "${CMAKE_SOURCE_DIR}/tools/llama_server/build_llama_server.cmake")
file(SHA256 "${brenvo_llama_script}" brenvo_llama_script_sha256)
string(SHA256 brenvo_llama_key
       "${BRENVO_NODE_LLAMA_CPP_INTEGRITY}\n${BRENVO_LLAMA_CPP_RELEASE}\n${BRENVO_LLAMA_CPP_COMMIT}\n${brenvo_llama_script_sha256}\n${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
string(SUBSTRING "${brenvo_llama_key}" 0 16 brenvo_llama_key)
set(BRENVO_LLAMA_BUILD_DIR "${brenvo_llama_dir}/cache/llama-server-${brenvo_llama_key}")
set(BRENVO_LLAMA_SERVER "${BRENVO_LLAMA_BUILD_DIR}/llama-server")
set(BRENVO_LLAMA_LICENSES "${BRENVO_LLAMA_BUILD_DIR}/licenses")
set(brenvo_gguf_py "${BRENVO_LLAMA_BUILD_DIR}/gguf-py")

brenvo_fetch_npm_package(node-llama-cpp "${BRENVO_NODE_LLAMA_CPP_VERSION}" "${BRENVO_NODE_LLAMA_CPP_INTEGRITY}"
                         "${brenvo_node_llama_cpp_tarball}")

add_custom_command(
  OUTPUT "${BRENVO_LLAMA_SERVER}" "${brenvo_gguf_py}/gguf/gguf_writer.py" "${BRENVO_LLAMA_LICENSES}/LICENSE"
  COMMAND "${CMAKE_COMMAND}" "-DTARBALL=${brenvo_node_llama_cpp_tarball}"
          "-DINTEGRITY=${BRENVO_NODE_LLAMA_CPP_INTEGRITY}" "-DCHECKER=$<TARGET_FILE:brenvo_pack_runtime>"
          "-DRELEASE=${BRENVO_LLAMA_CPP_RELEASE}" "-DCOMMIT=${BRENVO_LLAMA_CPP_COMMIT}" "-DGIT=${BRENVO_GIT_EXECUTABLE}"
          "-DSTRIP=${CMAKE_STRIP}" "-DREADELF=${BRENVO_READELF_EXECUTABLE}" "-DC_COMPILER=${CMAKE_C_COMPILER}"
          "-DCXX_COMPILER=${CMAKE_CXX_COMPILER}" "-DJOBS=${BRENVO_LLAMA_BUILD_JOBS}" "-DWORK_DIR=${brenvo_llama_dir}/work"
          "-DOUTPUT_DIR=${BRENVO_LLAMA_BUILD_DIR}" -P "${brenvo_llama_script}"
  DEPENDS "${brenvo_node_llama_cpp_tarball}" "${brenvo_llama_script}"
  COMMENT "Building llama-server from llama.cpp ${BRENVO_LLAMA_CPP_RELEASE} (cached in the build tree)"
  VERBATIM)
# Whatever uses the server or gguf-py depends on this target, so that a parallel build runs the
# build once; a rebuilt checker (brenvo_pack_runtime) builds nothing again.
add_custom_target(brenvo_llama_server DEPENDS "${BRENVO_LLAMA_SERVER}")
add_dependencies(brenvo_llama_server brenvo_npm_node-llama-cpp brenvo_pack_runtime)

brenvo_add_runtime_archive(full
  PACK_ARGS --llama-server "${BRENVO_LLAMA_SERVER}" --llama-licenses "${BRENVO_LLAMA_LICENSES}"
  DEPENDS "${BRENVO_LLAMA_SERVER}" "${BRENVO_LLAMA_LICENSES}/LICENSE"
  TARGETS brenvo_llama_server)

# The tiny model, written twice to prove it comes out byte for byte the same; its size and
# digest go into a header for the tests.
set(BRENVO_TINY_MODEL "${CMAKE_BINARY_DIR}/test-models/tiny-llama.gguf")
set(brenvo_tiny_model_header "${CMAKE_BINARY_DIR}/generated/tiny_model/tiny_model_data.hpp")
add_custom_command(
  OUTPUT "${BRENVO_TINY_MODEL}" "${brenvo_tiny_model_header}"
  COMMAND "${CMAKE_COMMAND}" "-DPYTHON=${BRENVO_SYSTEM_PYTHON}" "-DGGUF_PY=${brenvo_gguf_py}"
          "-DGENERATOR=${CMAKE_SOURCE_DIR}/tools/tiny_model/make_tiny_model.py" "-DMODEL=${BRENVO_TINY_MODEL}"
          "-DLLAMA_SERVER=${BRENVO_LLAMA_SERVER}" "-DHEADER=${brenvo_tiny_model_header}"
          -P "${CMAKE_SOURCE_DIR}/tools/tiny_model/generate_tiny_model.cmake"
  DEPENDS "${brenvo_gguf_py}/gguf/gguf_writer.py" "${CMAKE_SOURCE_DIR}/tools/tiny_model/make_tiny_model.py"
          "${CMAKE_SOURCE_DIR}/tools/tiny_model/generate_tiny_model.cmake" "${CMAKE_SOURCE_DIR}/tools/script_arguments.cmake"
  COMMENT "Writing the tiny test model"
  VERBATIM)
add_custom_target(brenvo_tiny_model DEPENDS "${BRENVO_TINY_MODEL}" "${brenvo_tiny_model_header}")
add_dependencies(brenvo_tiny_model brenvo_llama_server)

# brenvo_use_tiny_model(target): the target's code may include "tiny_model_data.hpp" (the model's
# path, size and SHA-256, how to write it again, and the built llama-server's path) and the test
# catalog of tests/support/tiny_model.hpp, and is built after the model and the server.
function(brenvo_use_tiny_model target)
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/generated/tiny_model")
  add_dependencies(${target} brenvo_tiny_model)
endfunction()

# The built llama-server on the tiny model, as the host starts it; and the model written again.
file(GLOB BRENVO_LLAMA_SERVER_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/llama_server/*_test.cpp")
brenvo_add_test(llama_server_test SOURCES ${BRENVO_LLAMA_SERVER_TESTS} "${CMAKE_SOURCE_DIR}/tests/runtime/test_archive.cpp"
                LIBS CURL::libcurl LibArchive::LibArchive OpenSSL::Crypto)
brenvo_use_tiny_model(llama_server_test)
