# Command permissions and the resolved command allow-list. A host-side generator reads
# config/permissions.json and writes the registry, the shell's operation table and the allow-list
# as one C++ source of the core library, so the registry and the allow-list cannot disagree.

add_executable(brenvo_allow_list_generator
  "${CMAKE_SOURCE_DIR}/tools/allow_list/generate_allow_list.cpp"
  "${CMAKE_SOURCE_DIR}/src/config/permissions.cpp")
target_include_directories(brenvo_allow_list_generator PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(brenvo_allow_list_generator PRIVATE nlohmann_json::nlohmann_json)
target_compile_options(brenvo_allow_list_generator PRIVATE -Wall -Wextra)

set(BRENVO_PERMISSIONS_DATA "${CMAKE_SOURCE_DIR}/config/permissions.json")
set(BRENVO_PERMISSIONS_SOURCE "${CMAKE_BINARY_DIR}/generated/config/permissions_data.cpp")
add_custom_command(
  OUTPUT "${BRENVO_PERMISSIONS_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/generated/config"
  COMMAND brenvo_allow_list_generator "${BRENVO_PERMISSIONS_DATA}" "${BRENVO_PERMISSIONS_SOURCE}"
  DEPENDS brenvo_allow_list_generator "${BRENVO_PERMISSIONS_DATA}"
  COMMENT "Resolving the command allow-list from config/permissions.json"
  VERBATIM)
target_sources(brenvo_core PRIVATE "${BRENVO_PERMISSIONS_SOURCE}")

brenvo_add_test(permissions_test
  SOURCES
    "${CMAKE_SOURCE_DIR}/tests/permissions/registry_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/permissions/allow_list_test.cpp"
    "${CMAKE_SOURCE_DIR}/tests/permissions/origin_test.cpp")


brenvo_add_test(permissions_generator_test
  SOURCES "${CMAKE_SOURCE_DIR}/tests/permissions/generator_test.cpp")
target_compile_definitions(permissions_generator_test PRIVATE
  BRENVO_ALLOW_LIST_GENERATOR="$<TARGET_FILE:brenvo_allow_list_generator>"
  BRENVO_PERMISSIONS_DATA="${BRENVO_PERMISSIONS_DATA}")
add_dependencies(permissions_generator_test brenvo_allow_list_generator)
