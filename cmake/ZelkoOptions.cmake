# Warnings everywhere; the sanitizers in the test build.
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

option(ZELKO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_compile_options(-Wall -Wextra)

if(ZELKO_SANITIZE)
  set(ZELKO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${ZELKO_SANITIZER_FLAGS})
  add_link_options(${ZELKO_SANITIZER_FLAGS})
endif()

# The fuzz build (clang): coverage instrumentation for libFuzzer on every
# library, optimised a little so that a bounded run gets through more inputs.
# Only the fuzz targets are built in it (target `fuzz_targets`).
option(ZELKO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(ZELKO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link -O1 -gline-tables-only)
endif()

# zelko_library(name [STATIC|OBJECT] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One library per folder; its headers are reached from the repository root,
# e.g. #include "zelkoserver/platform/paths.h".
function(zelko_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()
