# The build's commit stamp: `git rev-parse HEAD`, or "unknown" outside a git checkout.
# The application and hub-api both compare against it, so it is computed once here.
find_package(Git QUIET)
set(OSTREL_COMMIT "unknown")
set(OSTREL_BRANCH "unknown")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _commit)
    set(OSTREL_COMMIT ${_commit})
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _branch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _branch)
    set(OSTREL_BRANCH ${_branch})
  endif()
endif()
# Re-run configure when HEAD moves so the stamp never goes stale.
if(EXISTS ${CMAKE_SOURCE_DIR}/.git/HEAD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/HEAD)
  if(EXISTS ${CMAKE_SOURCE_DIR}/.git/refs/heads/${OSTREL_BRANCH})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/refs/heads/${OSTREL_BRANCH})
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_stamp.h.in ${CMAKE_BINARY_DIR}/generated/build_stamp.h @ONLY)
add_library(ostrel_build_stamp INTERFACE)
target_include_directories(ostrel_build_stamp INTERFACE ${CMAKE_BINARY_DIR}/generated)
