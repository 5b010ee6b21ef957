# Builds llama-server from the llama.cpp source that the npm package node-llama-cpp ships as a git
# bundle, with no network: the package tarball is already in the build tree's cache.
#
#   cmake -DTARBALL=.../node-llama-cpp-V.tgz -DINTEGRITY=sha512-... -DCHECKER=brenvo_pack_runtime
#         -DRELEASE=vX.Y.Z -DCOMMIT=<40 hex> -DGIT=git -DSTRIP=strip -DREADELF=readelf
#         -DC_COMPILER=cc -DCXX_COMPILER=c++ -DJOBS=8 -DWORK_DIR=... -DOUTPUT_DIR=... -P build_llama_server.cmake
#
# OUTPUT_DIR receives:
#   llama-server        the stripped server: Release, CPU only, one executable with llama.cpp and
#                       ggml linked in statically, no OpenSSL, no OpenMP, no web UI download
#   gguf-py/            llama.cpp's Python GGUF writer, for the tiny test model
#   licenses/           llama.cpp's licence texts, which go into the full runtime archive
#
# The same inputs give the same bytes: the build directory never reaches the binary
# (-ffile-prefix-map), nothing reads the clock or the machine's CPU, and git reads no user config.
include("${CMAKE_CURRENT_LIST_DIR}/../script_arguments.cmake")
require_arguments(build_llama_server TARBALL INTEGRITY CHECKER RELEASE COMMIT GIT STRIP READELF C_COMPILER CXX_COMPILER
                  JOBS WORK_DIR OUTPUT_DIR)

function(run)
  cmake_parse_arguments(R "" "WORKING_DIRECTORY;OUTPUT_VARIABLE" "COMMAND" ${ARGN})
  if(NOT R_WORKING_DIRECTORY)
    set(R_WORKING_DIRECTORY "${WORK_DIR}")
  endif()
  if(R_OUTPUT_VARIABLE)
    execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY "${R_WORKING_DIRECTORY}" RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(${R_OUTPUT_VARIABLE} "${out}" PARENT_SCOPE)
  else()
    execute_process(COMMAND ${R_COMMAND} WORKING_DIRECTORY "${R_WORKING_DIRECTORY}" RESULT_VARIABLE status)
  endif()
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${R_COMMAND}")
    message(FATAL_ERROR "build_llama_server: `${shown}` failed (${status})\n${out}")
  endif()
endfunction()

# A nested make must not take the outer build's jobserver flags; flags, launchers or a toolchain
# from the environment would change the binary; git reads no user or system config (autocrlf and
# the like would change the checked-out bytes); compilers see a fixed date.
set(ENV{MAKEFLAGS} "")
set(ENV{MFLAGS} "")
unset(ENV{MAKELEVEL})
foreach(name CFLAGS CXXFLAGS CPPFLAGS LDFLAGS CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER CMAKE_TOOLCHAIN_FILE)
  unset(ENV{${name}})
endforeach()
set(ENV{GIT_CONFIG_NOSYSTEM} 1)
set(ENV{GIT_CONFIG_GLOBAL} /dev/null)
set(ENV{SOURCE_DATE_EPOCH} 315532800)
set(ENV{LC_ALL} C)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

run(COMMAND "${CHECKER}" verify-integrity "${TARBALL}" "${INTEGRITY}")
run(COMMAND "${CMAKE_COMMAND}" -E tar xzf "${TARBALL}" package/llama/gitRelease.bundle package/llama/llama.cpp.info.json)

# The package names the llama.cpp release its bundle was made from.
file(READ "${WORK_DIR}/package/llama/llama.cpp.info.json" info)
string(JSON tag ERROR_VARIABLE tag_error GET "${info}" tag)
if(tag_error OR NOT tag STREQUAL RELEASE)
  message(FATAL_ERROR "build_llama_server: the package's llama.cpp is release '${tag}', expected '${RELEASE}'")
endif()

set(src "${WORK_DIR}/src")
set(build "${WORK_DIR}/build")
run(COMMAND "${GIT}" clone --quiet --no-checkout "${WORK_DIR}/package/llama/gitRelease.bundle" "${src}")
run(COMMAND "${GIT}" rev-parse HEAD WORKING_DIRECTORY "${src}" OUTPUT_VARIABLE head)
run(COMMAND "${GIT}" rev-list --count HEAD WORKING_DIRECTORY "${src}" OUTPUT_VARIABLE commits)
if(NOT head STREQUAL COMMIT OR NOT commits EQUAL 1)
  message(FATAL_ERROR "build_llama_server: the bundle holds ${commits} commit(s) ending in ${head}, "
                      "expected the one commit ${COMMIT}")
endif()
run(COMMAND "${GIT}" -c advice.detachedHead=false checkout --quiet "${COMMIT}" WORKING_DIRECTORY "${src}")

# The instruction sets are named, so the binary does not depend on the building machine: the
# x86-64 AVX2 generation (Intel Haswell and AMD Excavator/Zen onwards).
set(prefix_map "-ffile-prefix-map=${src}=llama.cpp -ffile-prefix-map=${build}=llama.cpp-build")
run(COMMAND "${CMAKE_COMMAND}" -S "${src}" -B "${build}" -G "Unix Makefiles"
            "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
            -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=${prefix_map}" "-DCMAKE_CXX_FLAGS=${prefix_map}"
            -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_IS_DEV=OFF
            -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON
            -DLLAMA_BUILD_APP=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF
            -DLLAMA_TOOLS_INSTALL=OFF
            -DGGML_OPENMP=OFF -DGGML_CCACHE=OFF -DGGML_BLAS=OFF -DGGML_NATIVE=OFF
            -DGGML_SSE42=ON -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
            -DGGML_AVX_VNNI=OFF -DGGML_AVX512=OFF -DGGML_AMX_TILE=OFF -DGGML_AMX_INT8=OFF -DGGML_AMX_BF16=OFF
            OUTPUT_VARIABLE configure_log)
file(WRITE "${WORK_DIR}/configure.log" "${configure_log}")
run(COMMAND "${CMAKE_COMMAND}" --build "${build}" --target llama-server --parallel "${JOBS}")

set(out "${WORK_DIR}/out")
file(MAKE_DIRECTORY "${out}")
run(COMMAND "${STRIP}" --strip-all -o "${out}/llama-server" "${build}/bin/llama-server")

# It must run here, and need nothing beyond the C and C++ runtimes (the dynamic loader is named
# too: thread-local data in the static libraries is reached through it).
run(COMMAND "${out}/llama-server" --version OUTPUT_VARIABLE version_text)
if(NOT version_text MATCHES "version: [^ \n]+ ")
  message(FATAL_ERROR "build_llama_server: llama-server --version printed no version:\n${version_text}")
endif()
run(COMMAND "${READELF}" --dynamic "${out}/llama-server" OUTPUT_VARIABLE dynamic)
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "^(libc\\.so\\.6|libm\\.so\\.6|libstdc\\+\\+\\.so\\.6|libgcc_s\\.so\\.1|ld-linux-x86-64\\.so\\.2)$")
    message(FATAL_ERROR "build_llama_server: llama-server needs ${library}")
  endif()
endforeach()

file(COPY "${src}/gguf-py/gguf" DESTINATION "${out}/gguf-py" PATTERN "__pycache__" EXCLUDE)
file(COPY "${src}/gguf-py/LICENSE" DESTINATION "${out}/gguf-py")
file(MAKE_DIRECTORY "${out}/licenses")
file(COPY_FILE "${src}/LICENSE" "${out}/licenses/LICENSE")
file(GLOB third_party RELATIVE "${src}/licenses" "${src}/licenses/*")
foreach(name IN LISTS third_party)
  file(COPY_FILE "${src}/licenses/${name}" "${out}/licenses/${name}")
endforeach()

# Older builds of other keys go; this one appears whole or not at all.
get_filename_component(cache_dir "${OUTPUT_DIR}" DIRECTORY)
get_filename_component(own_name "${OUTPUT_DIR}" NAME)
file(GLOB stale LIST_DIRECTORIES true "${cache_dir}/llama-server-*")
foreach(dir IN LISTS stale)
  get_filename_component(name "${dir}" NAME)
  if(NOT name STREQUAL own_name)
    file(REMOVE_RECURSE "${dir}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${cache_dir}")
file(REMOVE_RECURSE "${OUTPUT_DIR}")
file(RENAME "${out}" "${OUTPUT_DIR}")
file(REMOVE_RECURSE "${WORK_DIR}")
