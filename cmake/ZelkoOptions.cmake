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

# Precompiled headers. Most of a source file's compile time here goes into
# parsing the same standard library, spdlog/fmt and GoogleTest headers again and
# again; with this on they are parsed once per library and once for all tests.
# Off by default when the compiler runs through ccache, which does not cache
# compiles that use a precompiled header unless told to be sloppy about it.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(zelko_pch_default OFF)
else()
  set(zelko_pch_default ON)
endif()
option(ZELKO_PCH "Precompile the heavy common headers" ${zelko_pch_default})

# The standard headers most sources use; every precompiled header holds them.
set(ZELKO_PCH_STD_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <filesystem> <functional> <limits> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <thread> <utility> <vector>)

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
  # A library of a few sources gains less from its own precompiled header
  # than the header costs to build.
  list(LENGTH ARG_SOURCES source_count)
  if(ZELKO_PCH AND source_count GREATER_EQUAL 4)
    set(headers ${ZELKO_PCH_STD_HEADERS})
    # spdlog comes with compile definitions of its own, so its headers are
    # precompiled only where the library links it itself.
    if("spdlog::spdlog" IN_LIST ARG_PUBLIC_LIBS OR "spdlog::spdlog" IN_LIST ARG_PRIVATE_LIBS)
      list(APPEND headers <spdlog/spdlog.h> <fmt/format.h>)
    endif()
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
endfunction()
