# Precompiled headers of the clang sanitizer build, the one the test command
# builds from scratch. Its sources parse the same outside headers again and
# again (the standard library, GoogleTest, the logging, RPC and message
# libraries); in the test sources, compiled at -O0, that parsing is most of
# their compile time. Each kind of source shares one precompiled header:
#
# - the libraries (-O1, position-independent code): cmake/precompiled/library.h;
# - the test executables (-O0, position-independent executables): test.h.
#
# clang takes a precompiled header only for a source compiled with the same
# optimisation level, sanitizers, code model and -pthread, so each is held by
# a target of its own kind and its users get -pthread as the holder has it.
# A macro that a source defines on its command line may not differ from the
# holder's (clang refuses it); one the holder lacks is fine. GCC takes a
# precompiled header only when every option matches, so it parses as before.
# The library copies of the fuzz targets (fuzz/CMakeLists.txt), compiled with
# coverage instrumentation, do not take it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND ZELKO_SANITIZE)
  set(zelko_precompiled_default ON)
else()
  set(zelko_precompiled_default OFF)
endif()
option(ZELKO_PRECOMPILED_HEADERS "Share precompiled outside headers (clang sanitizer build)"
       ${zelko_precompiled_default})

set(zelko_precompiled_dir ${CMAKE_CURRENT_LIST_DIR}/precompiled)
if(ZELKO_PRECOMPILED_HEADERS)
  add_library(zelko_library_precompiled STATIC ${zelko_precompiled_dir}/holder.cpp)
  target_link_libraries(zelko_library_precompiled PRIVATE spdlog::spdlog fmt::fmt
                        gRPC::grpc++ protobuf::libprotobuf)
  target_compile_options(zelko_library_precompiled PRIVATE -pthread)
  if(ZELKO_OPTIMIZE_LIBRARIES)
    target_compile_options(zelko_library_precompiled PRIVATE -O1)
  endif()
  target_precompile_headers(zelko_library_precompiled PRIVATE ${zelko_precompiled_dir}/library.h)

  if(ZELKO_BUILD_TESTS)
    # An executable, for the position-independent executable code of the
    # tests; GoogleTest's main makes it link.
    add_executable(zelko_test_precompiled ${zelko_precompiled_dir}/holder.cpp)
    target_link_libraries(zelko_test_precompiled PRIVATE spdlog::spdlog fmt::fmt
                          gRPC::grpc++ protobuf::libprotobuf GTest::gmock GTest::gtest_main)
    target_compile_options(zelko_test_precompiled PRIVATE -pthread)
    target_precompile_headers(zelko_test_precompiled PRIVATE ${zelko_precompiled_dir}/test.h)
  endif()
endif()

# The sources of `target` take the precompiled header held by `holder`, with
# -pthread as the holder has it.
function(zelko_reuse_precompiled_header target holder)
  if(ZELKO_PRECOMPILED_HEADERS)
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()

# The sources of library `target` take the libraries' precompiled header.
function(zelko_library_precompiled_header target)
  zelko_reuse_precompiled_header(${target} zelko_library_precompiled)
endfunction()

# The sources of test executable `target` take the tests' precompiled header.
function(zelko_test_precompiled_header target)
  zelko_reuse_precompiled_header(${target} zelko_test_precompiled)
endfunction()
