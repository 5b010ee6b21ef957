# The stand-in Zelk runtime (runtime-standin/) is plain Node.js: nothing to build. Its
# tests run with the machine's node, one CTest test per file so that ctest -j spreads them.
find_program(BRENVO_NODE_EXECUTABLE node REQUIRED)

file(GLOB BRENVO_STANDIN_TESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/standin/*.test.js")
foreach(test_file IN LISTS BRENVO_STANDIN_TESTS)
  get_filename_component(test_name "${test_file}" NAME_WE)
  add_test(NAME standin.${test_name}
           COMMAND "${BRENVO_NODE_EXECUTABLE}" --test "${test_file}"
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
  set_tests_properties(standin.${test_name} PROPERTIES LABELS standin TIMEOUT 300)
endforeach()
