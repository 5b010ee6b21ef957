# The runtime built into the host, in two editions.
# - brenvo_core reads and installs it (src/platform/runtime/, with libarchive).
# - brenvo_pack_runtime assembles it at build time from the machine's Node.js, the pinned pnpm
#   package from the npm registry and the stand-in runtime's packages; the full edition adds
#   llama-server (cmake/25-llama-server.cmake).
# - brenvo_runtime_archive_lite and brenvo_runtime_archive_full each embed one archive and its
#   outer manifest. The program links the edition BRENVO_EDITION names (brenvo_runtime_archive);
#   each test program links the edition it is about, and every other test links none, so it
#   links fast.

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
set(BRENVO_EDITION "full" CACHE STRING
    "Runtime edition built into the brenvo program: full (with llama-server) or lite (without local inference)")
set_property(CACHE BRENVO_EDITION PROPERTY STRINGS full lite)
if(NOT BRENVO_EDITION MATCHES "^(full|lite)$")
  message(FATAL_ERROR "BRENVO_EDITION must be full or lite, not '${BRENVO_EDITION}'")
endif()

set(brenvo_runtime_dir "${CMAKE_BINARY_DIR}/runtime-archive")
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

# brenvo_add_runtime_archive(EDITION [PACK_ARGS args...] [DEPENDS files...] [TARGETS targets...]):
# packs the archive of one edition (once, whoever links it) from what the TARGETS make, embeds it
# in brenvo_runtime_archive_<EDITION>, and builds runtime_archive_<EDITION>_test, which checks
# and installs that archive.
function(brenvo_add_runtime_archive edition)
  cmake_parse_arguments(A "" "" "PACK_ARGS;DEPENDS;TARGETS" ${ARGN})
  set(name "brenvo-runtime-${BRENVO_RUNTIME_TARGET}-${edition}")
  set(archive "${brenvo_runtime_dir}/${name}.tar.gz")
  set(manifest "${brenvo_runtime_dir}/${name}.json")
  add_custom_command(
    OUTPUT "${archive}" "${manifest}"
    COMMAND brenvo_pack_runtime pack --node "${brenvo_node_binary}" ${brenvo_license_args}
            --pnpm-tarball "${brenvo_pnpm_tarball}" --pnpm-version "${BRENVO_PNPM_VERSION}"
            --pnpm-integrity "${BRENVO_PNPM_INTEGRITY}" ${brenvo_standin_args} --target "${BRENVO_RUNTIME_TARGET}"
            --edition "${edition}" ${A_PACK_ARGS} --archive "${archive}" --outer-manifest "${manifest}"
    DEPENDS brenvo_pack_runtime "${brenvo_pnpm_tarball}" "${brenvo_node_binary}" ${BRENVO_NODE_LICENSE}
            ${brenvo_standin_files} ${A_DEPENDS}
    COMMENT "Assembling the ${edition} runtime archive"
    VERBATIM)

  # A source file of its own per edition, so that each object is rebuilt only when its own
  # archive changes (the rebuild rule is a property of the source file).
  set(library brenvo_runtime_archive_${edition})
  set(source "${CMAKE_BINARY_DIR}/generated/embedded_runtime_${edition}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${CMAKE_SOURCE_DIR}/resources/embedded_runtime.cpp\"\n")
  add_library(${library} STATIC "${source}" "${archive}" "${manifest}")
  add_dependencies(${library} brenvo_npm_pnpm ${A_TARGETS})
  target_include_directories(${library} PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_compile_definitions(${library} PRIVATE "BRENVO_RUNTIME_ARCHIVE_FILE=\"${archive}\""
                                                "BRENVO_RUNTIME_MANIFEST_FILE=\"${manifest}\"")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${archive};${manifest}")

  brenvo_add_test(runtime_archive_${edition}_test TEST_PREFIX "${edition}."
                  SOURCES "${CMAKE_SOURCE_DIR}/tests/runtime/built_archive_test.cpp"
                          "${CMAKE_SOURCE_DIR}/tests/runtime/test_archive.cpp"
                  LIBS ${library} LibArchive::LibArchive OpenSSL::Crypto)
  target_compile_definitions(runtime_archive_${edition}_test PRIVATE "BRENVO_ARCHIVE_EDITION=\"${edition}\"")
endfunction()

# The lite edition is cheap to pack; the full one needs llama-server and is added with it.
brenvo_add_runtime_archive(lite)

# brenvo_runtime_archive is the program's edition, named once both editions are defined; the
# program (and the benchmarks that measure it) link it wherever their own rules are defined.
function(brenvo_link_runtime_archive)
  add_library(brenvo_runtime_archive ALIAS brenvo_runtime_archive_${BRENVO_EDITION})
  if(TARGET brenvo)
    target_link_libraries(brenvo PRIVATE brenvo_runtime_archive)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL brenvo_link_runtime_archive)

# Unit tests build small archives of their own; the built archives have test programs of their own.
file(GLOB brenvo_runtime_test_sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/runtime/*_test.cpp")
list(FILTER brenvo_runtime_test_sources EXCLUDE REGEX "/built_archive_test\\.cpp$")
brenvo_add_test(runtime_test SOURCES ${brenvo_runtime_test_sources} "${CMAKE_SOURCE_DIR}/tests/runtime/test_archive.cpp"
                LIBS LibArchive::LibArchive OpenSSL::Crypto)
add_executable(brenvo_runtime_install_child "${CMAKE_SOURCE_DIR}/tests/runtime/install_child.cpp")
target_include_directories(brenvo_runtime_install_child PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_runtime_install_child PRIVATE brenvo_core)
target_compile_definitions(runtime_test PRIVATE BRENVO_INSTALL_CHILD="$<TARGET_FILE:brenvo_runtime_install_child>")
add_dependencies(runtime_test brenvo_runtime_install_child)

# Installation of the program's archive against `tar -xzf` of the same archive; run by
# bench/run-install-bench.
add_executable(brenvo_install_bench "${CMAKE_SOURCE_DIR}/bench/install_bench.cpp")
target_link_libraries(brenvo_install_bench PRIVATE brenvo_runtime_archive brenvo_core)
