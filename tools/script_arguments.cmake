# For the build's `cmake -P` scripts: stops the script unless each named variable was given
# with -D and is not empty.
#   include(".../tools/script_arguments.cmake")
#   require_arguments(script_name VAR ...)
function(require_arguments script)
  foreach(var IN LISTS ARGN)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
      message(FATAL_ERROR "${script}: ${var} is not set")
    endif()
  endforeach()
endfunction()
