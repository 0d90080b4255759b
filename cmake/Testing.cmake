# ostrel_add_gtest(NAME name SOURCES a.cpp... LIBS lib... LABELS unit core ... [HEAVY kind])
#
# Labels say where a test runs:
#   unit        fast, no display, no services (every build)
#   core        also built and run under ASan+UBSan (base, supervisor, framework core)
#   tsan        also built and run under ThreadSanitizer (concurrency tests)
#   integration needs real services (PostgreSQL, Syncthing, hub-api) in a network namespace
#   gui         needs a display (run under Xvfb by scripts/test)
# In sanitizer builds (OSTREL_CORE_ONLY) only tests labelled core or tsan are built.
include(GoogleTest)

# What a heavy test takes from the machine, so that a parallel run (ctest -jN) starts no more of them at once than
# it carries: ctest counts a test's PROCESSORS against N, so a run on a small machine takes them one by one, and
# every run leaves room for the light tests beside them.
#   webkit    a page in WebKit or Chromium: the browser's processes and a display server
#   postgres  a PostgreSQL cluster of its own
#   e2e       the whole application: its display, pages and services
#   e2e-pair  two whole applications at once
function(ostrel_heavy_processors kind out)
  if(kind STREQUAL "webkit" OR kind STREQUAL "postgres")
    set(${out} 2 PARENT_SCOPE)
  elseif(kind STREQUAL "e2e")
    set(${out} 4 PARENT_SCOPE)
  elseif(kind STREQUAL "e2e-pair")
    set(${out} 8 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "unknown kind of heavy test: ${kind}")
  endif()
endfunction()

# ostrel_heavy_test(KIND test...): declares what the named (add_test) tests take, as above.
function(ostrel_heavy_test kind)
  ostrel_heavy_processors(${kind} processors)
  set_tests_properties(${ARGN} PROPERTIES PROCESSORS ${processors})
endfunction()
function(ostrel_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;HEAVY" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(OSTREL_CORE_ONLY AND NOT ("core" IN_LIST T_LABELS OR "tsan" IN_LIST T_LABELS))
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main ostrel_warnings)
  # gtest_discover_tests flattens list-valued PROPERTIES ("unit;core" would lose "core"), so the labels and
  # the environment are set by an include file of our own that CTest reads after the discovered tests.
  set(heavy_properties "")
  if(T_HEAVY)
    ostrel_heavy_processors(${T_HEAVY} processors)
    set(heavy_properties PROCESSORS ${processors})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT} ${heavy_properties})
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${properties_file}
       "set(ostrel_tests_file [==[${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}[1]_tests.cmake]==])\n"
       "set(ostrel_test_labels [==[${T_LABELS}]==])\n"
       "set(ostrel_test_env [==[${T_ENV}]==])\n"
       "include([==[${PROJECT_SOURCE_DIR}/cmake/LabelDiscoveredTests.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
