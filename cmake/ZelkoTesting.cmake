find_package(GTest REQUIRED)
include(GoogleTest)

# Time limit of one test case in seconds. The load check
# (scripts/load-check.sh) raises it while it runs the suite many times at once
# on two cores, so that a slow case is told apart from one that hangs.
set(ZELKO_TEST_TIMEOUT 120 CACHE STRING "Time limit of one test case in seconds")

# zelko_test(name [UNITY] [ROUND_ROBIN] [LONG filter] [TIMEOUT seconds]
#            SOURCES ... LIBS ...):
# one GoogleTest binary; each test case runs in its own process so that
# process-wide state of the substitutes cannot leak from one case into the
# next. UNITY compiles the sources in unity batches (see zelko_unity_build),
# as does any target of a folder listed in ZELKO_UNITY_FOLDERS. ROUND_ROBIN runs the warps of every
# launch of the simulated GPU taking turns on one thread: for cases that
# need the engine running but not its warps on threads of their own, whose
# hundred-odd polling warp threads would otherwise crowd out the threads
# under test on a loaded machine and cost the host a context switch at every
# back-off (the data path's own cases, zelko_gpu_test, run in both modes).
# LONG <filter> names, as a GoogleTest filter, cases that take a minute or
# more while most take seconds: they get a cost (ZELKO_LONG_TEST_COST), so
# that a parallel run starts them before the short cases instead of ending
# on them alone. TIMEOUT <seconds> gives the binary's cases a longer time
# limit than ZELKO_TEST_TIMEOUT; a larger ZELKO_TEST_TIMEOUT (the load
# check's) still applies.
set(ZELKO_LONG_TEST_COST 60)

function(zelko_test name)
  cmake_parse_arguments(ARG "UNITY;ROUND_ROBIN" "LONG;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  # The time limit of a case: ZELKO_TEST_TIMEOUT, raised to TIMEOUT when that
  # is larger; kept on the target for zelko_gpu_test's second run.
  set(timeout ${ZELKO_TEST_TIMEOUT})
  if(ARG_TIMEOUT AND timeout LESS ARG_TIMEOUT)
    set(timeout ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(TARGET ${name} PROPERTY ZELKO_CASE_TIMEOUT ${timeout})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zelko_testing GTest::gmock GTest::gtest_main)
  zelko_unity_folder(folder_unity)
  if(ARG_UNITY OR folder_unity)
    zelko_unity_build(${name})
  endif()
  zelko_test_precompiled_header(${name})
  set(environment "")
  if(ARG_ROUND_ROBIN)
    set(environment ENVIRONMENT ZELKO_SIM_GPU_RUN_MODE=round_robin)
  endif()
  set(short_cases "")
  if(ARG_LONG)
    set(short_cases TEST_FILTER "-${ARG_LONG}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${short_cases}
                       PROPERTIES TIMEOUT ${timeout} ${environment})
  if(ARG_LONG)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_LONG}"
                         PROPERTIES TIMEOUT ${timeout} COST ${ZELKO_LONG_TEST_COST}
                                    ${environment})
  endif()
endfunction()

# zelko_gpu_test(name ...): a test binary, with the arguments of zelko_test,
# whose kernels run on the simulated GPU. Its cases run twice: with a thread
# per warp, and (names ending in ".RoundRobin") with every warp of a launch
# taking turns on one thread. A GoogleTest filter in the variable <name>_ROUND_ROBIN_FILTER, set
# before the call, picks the cases that also run round-robin (default: all),
# for cases whose paths other cases already take in that mode.
function(zelko_gpu_test name)
  zelko_test(${name} ${ARGN})
  get_property(timeout TARGET ${name} PROPERTY ZELKO_CASE_TIMEOUT)
  set(filter "*")
  if(DEFINED ${name}_ROUND_ROBIN_FILTER)
    set(filter "${${name}_ROUND_ROBIN_FILTER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_SUFFIX .RoundRobin TEST_FILTER "${filter}"
                       PROPERTIES TIMEOUT ${timeout}
                                  ENVIRONMENT ZELKO_SIM_GPU_RUN_MODE=round_robin)
endfunction()
