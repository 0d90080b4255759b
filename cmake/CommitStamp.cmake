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
# Re-run configure when HEAD moves so the stamp never goes stale. Git says where HEAD and the branch's ref live:
# in a linked worktree `.git` is a file and they sit in the main repository's folder.
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path HEAD
                          --git-path refs/heads/${OSTREL_BRANCH} --git-path packed-refs
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _stamp_paths
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0)
    string(REPLACE "\n" ";" _stamp_paths "${_stamp_paths}")
    foreach(_stamp_path ${_stamp_paths})
      if(EXISTS ${_stamp_path})
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_stamp_path})
      endif()
    endforeach()
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_stamp.h.in ${CMAKE_BINARY_DIR}/generated/build_stamp.h @ONLY)
add_library(ostrel_build_stamp INTERFACE)
target_include_directories(ostrel_build_stamp INTERFACE ${CMAKE_BINARY_DIR}/generated)
