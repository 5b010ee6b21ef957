# Fetches the pnpm package tarball from the npm registry once, checks it against the pinned
# integrity, and only then puts it into the build tree's cache.
#   cmake -DNPM=... -DVERSION=... -DINTEGRITY=sha512-... -DCHECKER=brenvo_pack_runtime -DOUTPUT=.../pnpm-V.tgz -P fetch_pnpm.cmake
foreach(var NPM VERSION INTEGRITY CHECKER OUTPUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "fetch_pnpm: ${var} is not set")
  endif()
endforeach()

get_filename_component(cache_dir "${OUTPUT}" DIRECTORY)
set(download_dir "${cache_dir}/download")
file(REMOVE_RECURSE "${download_dir}")
file(MAKE_DIRECTORY "${download_dir}")
execute_process(
  COMMAND "${NPM}" pack "pnpm@${VERSION}" --pack-destination "${download_dir}" --ignore-scripts --silent
          --no-update-notifier --no-fund --no-audit
  WORKING_DIRECTORY "${download_dir}"
  RESULT_VARIABLE npm_status)
set(tarball "${download_dir}/pnpm-${VERSION}.tgz")
if(NOT npm_status EQUAL 0 OR NOT EXISTS "${tarball}")
  message(FATAL_ERROR "fetch_pnpm: npm pack pnpm@${VERSION} failed (${npm_status})")
endif()
execute_process(COMMAND "${CHECKER}" verify-integrity "${tarball}" "${INTEGRITY}" RESULT_VARIABLE check_status)
if(NOT check_status EQUAL 0)
  file(REMOVE_RECURSE "${download_dir}")
  message(FATAL_ERROR "fetch_pnpm: pnpm@${VERSION} does not match the pinned integrity")
endif()
file(RENAME "${tarball}" "${OUTPUT}")
file(REMOVE_RECURSE "${download_dir}")
