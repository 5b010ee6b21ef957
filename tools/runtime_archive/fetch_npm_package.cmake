# Fetches one package tarball from the npm registry, checks it against its pinned integrity, and
# only then puts it into the build tree's cache.
#   cmake -DNPM=... -DPACKAGE=name -DVERSION=... -DINTEGRITY=sha512-... -DCHECKER=brenvo_pack_runtime
#         -DOUTPUT=.../name-V.tgz -P fetch_npm_package.cmake
include("${CMAKE_CURRENT_LIST_DIR}/../script_arguments.cmake")
require_arguments(fetch_npm_package NPM PACKAGE VERSION INTEGRITY CHECKER OUTPUT)

get_filename_component(cache_dir "${OUTPUT}" DIRECTORY)
# One download directory per package: two fetches may run at once in a parallel build.
set(download_dir "${cache_dir}/download-${PACKAGE}")
file(REMOVE_RECURSE "${download_dir}")
file(MAKE_DIRECTORY "${download_dir}")
execute_process(
  COMMAND "${NPM}" pack "${PACKAGE}@${VERSION}" --pack-destination "${download_dir}" --ignore-scripts --silent
          --no-update-notifier --no-fund --no-audit
  WORKING_DIRECTORY "${download_dir}"
  RESULT_VARIABLE npm_status)
set(tarball "${download_dir}/${PACKAGE}-${VERSION}.tgz")
if(NOT npm_status EQUAL 0 OR NOT EXISTS "${tarball}")
  message(FATAL_ERROR "fetch_npm_package: npm pack ${PACKAGE}@${VERSION} failed (${npm_status})")
endif()
execute_process(COMMAND "${CHECKER}" verify-integrity "${tarball}" "${INTEGRITY}" RESULT_VARIABLE check_status)
if(NOT check_status EQUAL 0)
  file(REMOVE_RECURSE "${download_dir}")
  message(FATAL_ERROR "fetch_npm_package: ${PACKAGE}@${VERSION} does not match the pinned integrity")
endif()
file(RENAME "${tarball}" "${OUTPUT}")
file(REMOVE_RECURSE "${download_dir}")
