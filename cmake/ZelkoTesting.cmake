find_package(GTest REQUIRED)
include(GoogleTest)

# zelko_test(name SOURCES ... LIBS ...): one GoogleTest binary; each test case
# runs in its own process so that process-wide state of the substitutes
# cannot leak from one case into the next.
function(zelko_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zelko_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()
