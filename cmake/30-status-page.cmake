# The fixed application configuration and the status page: the page table generator, the table's
# library, the window icon, and the C++ and browser tests of the page.

pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_package(OpenSSL REQUIRED)

# The report action of the start-up log dialog opens this address. The default is a reserved
# ".invalid" name that points at nobody; release builds set the project's real new-issue page.
set(BRENVO_NEW_ISSUE_URL "https://brenvo.invalid/issues/new" CACHE STRING
    "Address of the project's new-issue page, opened from the status page")
if(NOT BRENVO_NEW_ISSUE_URL MATCHES "^https://[^\"'`<>\\\\ ]+$")
  message(FATAL_ERROR "BRENVO_NEW_ISSUE_URL must be an https address without quotes, blanks or angle brackets")
endif()

set(BRENVO_STATUS_PAGE_DIR "${CMAKE_SOURCE_DIR}/status_page")
set(BRENVO_STATUS_PAGE_GENERATED "${CMAKE_BINARY_DIR}/generated/status_page")

# Run-time Brotli decoding of the page table belongs to the core's lookup code.
target_link_libraries(brenvo_core PUBLIC PkgConfig::BROTLIDEC)

# The default window icon: raw RGBA pixels, compiled into the core as read-only data.
set(BRENVO_WINDOW_ICON "${CMAKE_SOURCE_DIR}/resources/window-icon-32x32.rgba")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BRENVO_WINDOW_ICON}")
file(SIZE "${BRENVO_WINDOW_ICON}" brenvo_icon_size)
if(NOT brenvo_icon_size EQUAL 4096)
  message(FATAL_ERROR "${BRENVO_WINDOW_ICON} must hold 32 x 32 RGBA pixels (4096 bytes)")
endif()
file(READ "${BRENVO_WINDOW_ICON}" brenvo_icon_hex HEX)
string(REGEX REPLACE "(..)" "0x\\1," brenvo_icon_bytes "${brenvo_icon_hex}")
file(CONFIGURE OUTPUT "${BRENVO_STATUS_PAGE_GENERATED}/window_icon.cpp" CONTENT
"// Generated from resources/window-icon-32x32.rgba. Do not edit.
#include <array>
#include <cstdint>
namespace brenvo::config {
extern const std::array<std::uint8_t, 32 * 32 * 4> kDefaultWindowIconRgba;
const std::array<std::uint8_t, 32 * 32 * 4> kDefaultWindowIconRgba = {@brenvo_icon_bytes@};
}  // namespace brenvo::config
" @ONLY)
target_sources(brenvo_core PRIVATE "${BRENVO_STATUS_PAGE_GENERATED}/window_icon.cpp")

# The generator, built for the build machine and run while building.
add_executable(brenvo_page_table tools/page_table/page_table.cpp)
target_compile_options(brenvo_page_table PRIVATE -Wall -Wextra)
target_link_libraries(brenvo_page_table PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)

# The settings the generator substitutes live in a file that changes only with them, so that a new
# value regenerates the table with every generator.
file(CONFIGURE OUTPUT "${BRENVO_STATUS_PAGE_GENERATED}/settings.txt"
     CONTENT "BRENVO_NEW_ISSUE_URL=${BRENVO_NEW_ISSUE_URL}\n")
file(GLOB_RECURSE BRENVO_STATUS_PAGE_FILES CONFIGURE_DEPENDS "${BRENVO_STATUS_PAGE_DIR}/*")
add_custom_command(
  OUTPUT "${BRENVO_STATUS_PAGE_GENERATED}/status_page_table.cpp"
  COMMAND brenvo_page_table
          --pages "${BRENVO_STATUS_PAGE_DIR}"
          --output "${BRENVO_STATUS_PAGE_GENERATED}/status_page_table.cpp"
          --define "BRENVO_NEW_ISSUE_URL=${BRENVO_NEW_ISSUE_URL}"
  DEPENDS brenvo_page_table ${BRENVO_STATUS_PAGE_FILES} "${BRENVO_STATUS_PAGE_GENERATED}/settings.txt"
  COMMENT "Generating the status page table"
  VERBATIM)

# embedded_status_page_assets(): data only, so it needs nothing of the core at link time. The
# executable links it and hands the table to app_context().
add_library(brenvo_status_page_assets STATIC "${BRENVO_STATUS_PAGE_GENERATED}/status_page_table.cpp")
target_include_directories(brenvo_status_page_assets PUBLIC "${CMAKE_SOURCE_DIR}/src")

# C++ tests: the table, its lookup and policy, and the configuration.
brenvo_add_test(status_page_tests
  SOURCES tests/status_page/status_page_assets_test.cpp tests/status_page/app_config_test.cpp
          tests/status_page/page_table_tool_test.cpp
  LIBS brenvo_status_page_assets PkgConfig::BROTLIENC OpenSSL::Crypto)
target_compile_definitions(status_page_tests PRIVATE
  BRENVO_STATUS_PAGE_DIR="${BRENVO_STATUS_PAGE_DIR}"
  BRENVO_NEW_ISSUE_URL="${BRENVO_NEW_ISSUE_URL}"
  BRENVO_PAGE_TABLE_TOOL="$<TARGET_FILE:brenvo_page_table>")
add_dependencies(status_page_tests brenvo_page_table)

# A small HTTP server that answers from the real table through the real lookup, for the browser tests.
add_executable(brenvo_status_page_server tests/status_page/page_server.cpp)
target_link_libraries(brenvo_status_page_server PRIVATE brenvo_status_page_assets brenvo_core)
# The page in headless Chromium (Debian's /usr/bin/chromium) driven by playwright-core from npm.
add_test(NAME status_page_browser
  COMMAND "${CMAKE_SOURCE_DIR}/tests/page/run" "$<TARGET_FILE:brenvo_status_page_server>")
set_tests_properties(status_page_browser PROPERTIES TIMEOUT 600
  ENVIRONMENT "BRENVO_NEW_ISSUE_URL=${BRENVO_NEW_ISSUE_URL}")
