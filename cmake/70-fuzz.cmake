# Fuzz targets of the readers of outside input (tests/fuzz/): each target is one
# LLVMFuzzerTestOneInput with a seed corpus of its own in tests/fuzz/corpus/<target>/, which holds
# the inputs of every fault found in that reader.
# - Replay, always: each target linked with a small driver of our own against the core library
#   (GCC) runs every input of its corpus once: the CTest test "fuzz_replay.<target>".
# - Search, when a clang with libFuzzer is there: the targets built with clang, libFuzzer,
#   AddressSanitizer and UndefinedBehaviorSanitizer, in a build of their own under fuzz/ in the
#   build tree that compiles only the sources they reach; CTest runs each over its corpus once
#   ("fuzz.<target>", no search; a failing input lands in fuzz/findings/<target>/), and
#   tools/fuzz/run searches one for a while.
set(BRENVO_FUZZ_TARGETS bridge_request catalog download_answer json_records page_message proc redaction
                        runtime_archive settings_yaml url)

foreach(target IN LISTS BRENVO_FUZZ_TARGETS)
  add_executable(fuzz_replay_${target} "${CMAKE_SOURCE_DIR}/tests/fuzz/${target}_fuzz.cpp"
                                       "${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp")
  target_include_directories(fuzz_replay_${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests/fuzz")
  target_link_libraries(fuzz_replay_${target} PRIVATE brenvo_core)
  target_compile_options(fuzz_replay_${target} PRIVATE -Wall -Wextra)
  add_test(NAME fuzz_replay.${target}
           COMMAND fuzz_replay_${target} "${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target}")
  set_tests_properties(fuzz_replay.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()

# clang 16 is the first whose C++23 takes GCC 12's <expected>; Debian 12 ships it as clang-16.
find_program(BRENVO_FUZZ_CLANG NAMES clang++-19 clang++-18 clang++-17 clang++-16
             DOC "clang++ (16 or later, with libFuzzer) for the fuzz targets")
# Whether that clang builds a libFuzzer target at all is tried once per compiler.
if(BRENVO_FUZZ_CLANG AND NOT BRENVO_FUZZ_PROBED STREQUAL BRENVO_FUZZ_CLANG)
  set(probe_dir "${CMAKE_BINARY_DIR}/CMakeFiles/fuzz-probe")
  file(MAKE_DIRECTORY "${probe_dir}")
  file(WRITE "${probe_dir}/probe.cpp"
       "#include <cstddef>\n#include <cstdint>\n#include <expected>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t n) {\n"
       "  std::expected<int, int> r = static_cast<int>(n); return r ? 0 : 1; }\n")
  execute_process(COMMAND "${BRENVO_FUZZ_CLANG}" -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L
                          -fsanitize=fuzzer,address,undefined probe.cpp -o probe
                  WORKING_DIRECTORY "${probe_dir}" RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  set(BRENVO_FUZZ_PROBED "${BRENVO_FUZZ_CLANG}" CACHE INTERNAL "the clang the fuzz probe tried")
  if(probe_result EQUAL 0)
    set(BRENVO_FUZZ_READY ON CACHE INTERNAL "that clang builds libFuzzer targets")
  else()
    set(BRENVO_FUZZ_READY OFF CACHE INTERNAL "that clang builds libFuzzer targets")
  endif()
endif()
set(brenvo_fuzz_ready OFF)
if(NOT BRENVO_FUZZ_CLANG)
  message(STATUS "No clang++ 16 or later: fuzz targets skipped (replays still run); scripts/setup installs clang-16")
elseif(NOT BRENVO_FUZZ_READY)
  message(STATUS "${BRENVO_FUZZ_CLANG} cannot build a libFuzzer target: fuzz targets skipped (replays still run)")
else()
  set(brenvo_fuzz_ready ON)
endif()

if(brenvo_fuzz_ready)
  include(ExternalProject)
  ExternalProject_Add(brenvo_fuzz
    SOURCE_DIR "${CMAKE_SOURCE_DIR}/tests/fuzz"
    BINARY_DIR "${CMAKE_BINARY_DIR}/fuzz"
    CMAKE_ARGS "-DCMAKE_CXX_COMPILER=${BRENVO_FUZZ_CLANG}"
               "-DBRENVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
               "-DBRENVO_GENERATED_DIR=${CMAKE_BINARY_DIR}/generated"
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  # The core library's build writes the generated sources the fuzz build compiles too.
  add_dependencies(brenvo_fuzz brenvo_core)
  foreach(target IN LISTS BRENVO_FUZZ_TARGETS)
    # A failing input is written where tools/fuzz/run writes its findings, never beside the tests.
    # The time limit only catches a reader that never ends: a sanitised read of the largest seeds
    # takes seconds, more on a busy machine; their cost is measured in bench/.
    set(findings "${CMAKE_BINARY_DIR}/fuzz/findings/${target}")
    file(MAKE_DIRECTORY "${findings}")
    add_test(NAME fuzz.${target}
             COMMAND "${CMAKE_BINARY_DIR}/fuzz/${target}_fuzzer" -runs=0 -timeout=120 -report_slow_units=120 "-artifact_prefix=${findings}/"
                     "${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${target}")
    set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
  endforeach()
endif()
