# The host's core library: every source under src/ except the program's entry and run and the
# shell backends, which are chosen by linking.
file(GLOB_RECURSE BRENVO_CORE_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/*.cpp")
list(FILTER BRENVO_CORE_SOURCES EXCLUDE REGEX "/src/(main|program)\\.cpp$")
list(FILTER BRENVO_CORE_SOURCES EXCLUDE REGEX "/src/shell/(webkit|headless)/")
list(FILTER BRENVO_CORE_SOURCES EXCLUDE REGEX "/src/keeper/")

add_library(brenvo_core STATIC ${BRENVO_CORE_SOURCES})
target_include_directories(brenvo_core PUBLIC "${CMAKE_SOURCE_DIR}/src")
target_compile_options(brenvo_core PRIVATE -Wall -Wextra)
target_link_libraries(brenvo_core PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

# The keeper of the runtime child: a program of its own, carried inside every executable that links
# the core (src/keeper/embedded_keeper.cpp) and run from memory, so that no file beside the program
# is needed or trusted. It uses nothing of the host but header-only parts (the protocol, pidfds), and is linked
# statically: it loads no library, neither the host's nor one that the child's environment names.
set(BRENVO_KEEPER_FILE "${CMAKE_BINARY_DIR}/keeper/brenvo-keeper")
add_executable(brenvo-keeper "${CMAKE_SOURCE_DIR}/src/keeper/keeper.cpp")
set_target_properties(brenvo-keeper PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/keeper"
                                               POSITION_INDEPENDENT_CODE ON)
target_include_directories(brenvo-keeper PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_compile_options(brenvo-keeper PRIVATE -Wall -Wextra)
target_link_options(brenvo-keeper PRIVATE -static-pie -s)
target_sources(brenvo_core PRIVATE "${CMAKE_SOURCE_DIR}/src/keeper/embedded_keeper.cpp")
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/keeper/embedded_keeper.cpp" PROPERTIES
  COMPILE_DEFINITIONS "BRENVO_KEEPER_FILE=\"${BRENVO_KEEPER_FILE}\""
  OBJECT_DEPENDS "${BRENVO_KEEPER_FILE}")
add_dependencies(brenvo_core brenvo-keeper)

# brenvo_add_test(NAME [TEST_PREFIX p.] [SLOW_SUITES Suite1:Suite2] SOURCES a.cpp b.cpp [LIBS x y]):
# one GoogleTest executable, its cases registered with CTest (under the prefix, when one program
# is built twice). Cases of the SLOW_SUITES take minutes by design: they carry the label "slow".
function(brenvo_add_test name)
  cmake_parse_arguments(T "" "TEST_PREFIX;SLOW_SUITES" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${T_LIBS} brenvo_core GTest::gtest GTest::gtest_main)
  if(T_SLOW_SUITES)
    string(REPLACE ":" ".*:" slow_filter "${T_SLOW_SUITES}.*")
    gtest_discover_tests(${name} TEST_PREFIX "${T_TEST_PREFIX}" TEST_FILTER "-${slow_filter}"
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${name} TEST_PREFIX "${T_TEST_PREFIX}" TEST_FILTER "${slow_filter}"
                         DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS slow)
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${T_TEST_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The URL parser's internationalised host names: ICU's UTS #46 processing.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(brenvo_core PUBLIC PkgConfig::ICU_UC)
