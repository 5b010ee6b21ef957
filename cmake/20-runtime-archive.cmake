# The runtime built into the host.
# - brenvo_core reads and installs it (src/platform/runtime/, with libarchive).
# - brenvo_pack_runtime assembles it at build time from the machine's Node.js, the pinned pnpm
#   package from the npm registry and the stand-in runtime's packages.
# - brenvo_runtime_archive embeds the archive and its outer manifest; only the program and the
#   tests of the real archive link it, so every other test links fast.

find_package(LibArchive 3.6 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(brenvo_core PUBLIC LibArchive::LibArchive ZLIB::ZLIB)

find_program(BRENVO_NODE_EXECUTABLE NAMES node nodejs REQUIRED)
find_program(BRENVO_NPM_EXECUTABLE NAMES npm REQUIRED)
file(REAL_PATH "${BRENVO_NODE_EXECUTABLE}" brenvo_node_binary)
find_file(BRENVO_NODE_LICENSE NAMES LICENSE copyright PATHS /usr/share/doc/nodejs NO_DEFAULT_PATH)
set(BRENVO_RUNTIME_STANDIN_DIR "${CMAKE_SOURCE_DIR}/runtime-standin" CACHE PATH
    "The stand-in runtime whose node_modules/ goes into the archive's lib/node_modules/")

# pnpm 10.x is pure JavaScript with bin/pnpm.cjs and runs on Node 18 and later.
set(BRENVO_PNPM_VERSION "10.34.10")
set(BRENVO_PNPM_INTEGRITY
    "sha512-0/VP2B0ZRYbSINWus5ieYnqjzQrYomFiuuKkpuCkF41emQVtjTP2MDSwYz2pQsf1n4Q7q6Nxapg3qCbJqqAeSg==")
set(BRENVO_RUNTIME_TARGET "linux-x64")
set(BRENVO_RUNTIME_EDITION "lite")

set(brenvo_runtime_dir "${CMAKE_BINARY_DIR}/runtime-archive")
set(BRENVO_RUNTIME_ARCHIVE_FILE
    "${brenvo_runtime_dir}/brenvo-runtime-${BRENVO_RUNTIME_TARGET}-${BRENVO_RUNTIME_EDITION}.tar.gz")
set(BRENVO_RUNTIME_MANIFEST_FILE
    "${brenvo_runtime_dir}/brenvo-runtime-${BRENVO_RUNTIME_TARGET}-${BRENVO_RUNTIME_EDITION}.json")
set(brenvo_pnpm_tarball "${brenvo_runtime_dir}/cache/pnpm-${BRENVO_PNPM_VERSION}.tgz")

add_executable(brenvo_pack_runtime "${CMAKE_SOURCE_DIR}/tools/runtime_archive/pack_runtime.cpp")
target_compile_options(brenvo_pack_runtime PRIVATE -Wall -Wextra)
target_link_libraries(brenvo_pack_runtime PRIVATE LibArchive::LibArchive OpenSSL::Crypto nlohmann_json::nlohmann_json
                                                  fmt::fmt)

# brenvo_fetch_npm_package(PACKAGE VERSION INTEGRITY OUTPUT): fetched once into the build tree
# and kept there, by the target brenvo_npm_<PACKAGE>; whatever uses the tarball depends on that
# target, so that a parallel build fetches it once. The checker only has to be built first: a
# rebuilt checker fetches nothing again.
function(brenvo_fetch_npm_package package version integrity output)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DNPM=${BRENVO_NPM_EXECUTABLE}" "-DPACKAGE=${package}" "-DVERSION=${version}"
            "-DINTEGRITY=${integrity}" "-DCHECKER=$<TARGET_FILE:brenvo_pack_runtime>" "-DOUTPUT=${output}"
            -P "${CMAKE_SOURCE_DIR}/tools/runtime_archive/fetch_npm_package.cmake"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/runtime_archive/fetch_npm_package.cmake"
    COMMENT "Fetching ${package} ${version} from the npm registry"
    VERBATIM)
  add_custom_target(brenvo_npm_${package} DEPENDS "${output}")
  add_dependencies(brenvo_npm_${package} brenvo_pack_runtime)
endfunction()
brenvo_fetch_npm_package(pnpm "${BRENVO_PNPM_VERSION}" "${BRENVO_PNPM_INTEGRITY}" "${brenvo_pnpm_tarball}")

# Globbed even while absent, so that the stand-in's arrival makes CMake look again.
file(GLOB_RECURSE brenvo_standin_files CONFIGURE_DEPENDS "${BRENVO_RUNTIME_STANDIN_DIR}/node_modules/*")
if(brenvo_standin_files)
  set(brenvo_standin_args --standin "${BRENVO_RUNTIME_STANDIN_DIR}")
else()
  message(STATUS "No stand-in runtime in ${BRENVO_RUNTIME_STANDIN_DIR}: the runtime archive carries placeholder packages")
  set(brenvo_standin_args)
endif()
if(BRENVO_NODE_LICENSE)
  set(brenvo_license_args --node-license "${BRENVO_NODE_LICENSE}")
else()
  message(WARNING "Node.js licence text not found under /usr/share/doc/nodejs; the runtime archive goes without it")
  set(brenvo_license_args)
endif()

add_custom_command(
  OUTPUT "${BRENVO_RUNTIME_ARCHIVE_FILE}" "${BRENVO_RUNTIME_MANIFEST_FILE}"
  COMMAND brenvo_pack_runtime pack --node "${brenvo_node_binary}" ${brenvo_license_args}
          --pnpm-tarball "${brenvo_pnpm_tarball}" --pnpm-version "${BRENVO_PNPM_VERSION}"
          --pnpm-integrity "${BRENVO_PNPM_INTEGRITY}" ${brenvo_standin_args} --target "${BRENVO_RUNTIME_TARGET}"
          --edition "${BRENVO_RUNTIME_EDITION}" --archive "${BRENVO_RUNTIME_ARCHIVE_FILE}"
          --outer-manifest "${BRENVO_RUNTIME_MANIFEST_FILE}"
  DEPENDS brenvo_pack_runtime "${brenvo_pnpm_tarball}" "${brenvo_node_binary}" ${BRENVO_NODE_LICENSE}
          ${brenvo_standin_files}
  COMMENT "Assembling the built-in runtime archive"
  VERBATIM)

add_library(brenvo_runtime_archive STATIC "${CMAKE_SOURCE_DIR}/resources/embedded_runtime.cpp"
                                          "${BRENVO_RUNTIME_ARCHIVE_FILE}" "${BRENVO_RUNTIME_MANIFEST_FILE}")
add_dependencies(brenvo_runtime_archive brenvo_npm_pnpm)
target_include_directories(brenvo_runtime_archive PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_compile_definitions(brenvo_runtime_archive PRIVATE "BRENVO_RUNTIME_ARCHIVE_FILE=\"${BRENVO_RUNTIME_ARCHIVE_FILE}\""
                                                          "BRENVO_RUNTIME_MANIFEST_FILE=\"${BRENVO_RUNTIME_MANIFEST_FILE}\"")
set_source_files_properties("${CMAKE_SOURCE_DIR}/resources/embedded_runtime.cpp" PROPERTIES
                            OBJECT_DEPENDS "${BRENVO_RUNTIME_ARCHIVE_FILE};${BRENVO_RUNTIME_MANIFEST_FILE}")

# The program links the embedded archive wherever its own rules are defined.
function(brenvo_link_runtime_archive)
  if(TARGET brenvo)
    target_link_libraries(brenvo PRIVATE brenvo_runtime_archive)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL brenvo_link_runtime_archive)

# Unit tests build small archives of their own; the built archive has its own test program.
file(GLOB brenvo_runtime_test_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/runtime/*_test.cpp")
list(FILTER brenvo_runtime_test_sources EXCLUDE REGEX "/built_archive_test\\.cpp$")
brenvo_add_test(runtime_test SOURCES ${brenvo_runtime_test_sources} "${CMAKE_SOURCE_DIR}/tests/runtime/test_archive.cpp"
                LIBS LibArchive::LibArchive OpenSSL::Crypto)
add_executable(brenvo_runtime_install_child "${CMAKE_SOURCE_DIR}/tests/runtime/install_child.cpp")
target_include_directories(brenvo_runtime_install_child PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_runtime_install_child PRIVATE brenvo_core)
target_compile_definitions(runtime_test PRIVATE BRENVO_INSTALL_CHILD="$<TARGET_FILE:brenvo_runtime_install_child>")
add_dependencies(runtime_test brenvo_runtime_install_child)
brenvo_add_test(runtime_archive_test SOURCES "${CMAKE_SOURCE_DIR}/tests/runtime/built_archive_test.cpp"
                "${CMAKE_SOURCE_DIR}/tests/runtime/test_archive.cpp"
                LIBS brenvo_runtime_archive LibArchive::LibArchive OpenSSL::Crypto)

# Installation against `tar -xzf` of the same archive; run by bench/run-install-bench.
add_executable(brenvo_install_bench "${CMAKE_SOURCE_DIR}/bench/install_bench.cpp")
target_link_libraries(brenvo_install_bench PRIVATE brenvo_runtime_archive brenvo_core)
