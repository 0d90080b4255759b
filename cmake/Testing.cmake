# ostrel_add_gtest(NAME name SOURCES a.cpp... LIBS lib... LABELS unit core ...)
#
# Labels say where a test runs:
#   unit        fast, no display, no services (every build)
#   core        also built and run under ASan+UBSan (base, supervisor, framework core)
#   tsan        also built and run under ThreadSanitizer (concurrency tests)
#   integration needs real services (PostgreSQL, Syncthing, hub-api) in a network namespace
#   gui         needs a display (run under Xvfb by scripts/test)
# In sanitizer builds (OSTREL_CORE_ONLY) only tests labelled core or tsan are built.
include(GoogleTest)
function(ostrel_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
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
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_properties.cmake)
  file(WRITE ${properties_file}
       "set(ostrel_tests_file [==[${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}[1]_tests.cmake]==])\n"
       "set(ostrel_test_labels [==[${T_LABELS}]==])\n"
       "set(ostrel_test_env [==[${T_ENV}]==])\n"
       "include([==[${PROJECT_SOURCE_DIR}/cmake/LabelDiscoveredTests.cmake]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
