# Two uses:
#  - include()d by the top-level CMakeLists.txt: defines the INTERFACE target
#    orvex_version, whose users include "orvex_version.h" from the build tree;
#  - run as a script (cmake -P) at every build, so the commit in the header
#    follows the checkout without a new configure. The header is rewritten
#    only when its text changes, so nothing rebuilds for nothing.
if(CMAKE_SCRIPT_MODE_FILE)
  find_package(Git QUIET)
  set(ORVEX_GIT_COMMIT "")
  if(GIT_FOUND AND EXISTS "${ORVEX_SOURCE_DIR}/.git")
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
      WORKING_DIRECTORY "${ORVEX_SOURCE_DIR}"
      OUTPUT_VARIABLE ORVEX_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0)
      set(ORVEX_GIT_COMMIT "")
    endif()
  endif()
  configure_file("${ORVEX_SOURCE_DIR}/cmake/orvex_version.h.in" "${ORVEX_VERSION_HEADER}" @ONLY)
  return()
endif()

set(ORVEX_VERSION_HEADER "${CMAKE_BINARY_DIR}/generated/orvex_version.h")
set(ORVEX_VERSION_ARGS
  -DORVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}
  -DORVEX_VERSION_HEADER=${ORVEX_VERSION_HEADER}
  -DORVEX_VERSION=${PROJECT_VERSION}
  -DORVEX_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  -DORVEX_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  -DORVEX_VERSION_PATCH=${PROJECT_VERSION_PATCH})
# Once now, so the header is there from the configure on.
execute_process(COMMAND "${CMAKE_COMMAND}" ${ORVEX_VERSION_ARGS} -P "${CMAKE_CURRENT_LIST_FILE}")
add_custom_target(orvex_version_header
  COMMAND "${CMAKE_COMMAND}" ${ORVEX_VERSION_ARGS} -P "${CMAKE_CURRENT_LIST_FILE}"
  BYPRODUCTS "${ORVEX_VERSION_HEADER}"
  COMMENT "Checking the commit for orvex_version.h")
add_library(orvex_version INTERFACE)
target_include_directories(orvex_version INTERFACE "${CMAKE_BINARY_DIR}/generated")
add_dependencies(orvex_version orvex_version_header)
