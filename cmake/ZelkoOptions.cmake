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
  # Executables at a fixed address: each test case is a process of its own,
  # and relocating a position-independent test executable (a hundred
  # megabytes of instrumented code and data) took a third of a case's start.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Libraries of the sanitizer build are compiled with -O1, test sources at
# -O0. The tests spend nearly all their time in the system's and the
# substitutes' code, and there -O0 under the sanitizers made every use of a
# standard container or smart pointer a chain of calls: the suite took three
# times the processor time. Test sources cost twice as long to compile at -O1
# and are little of a run. -Wmaybe-uninitialized, which only optimisation
# turns on, stays off in the libraries as it is at -O0: GCC 12 raises it
# wrongly inside <regex> in every source that uses it (Clang, which builds
# the fuzz targets, has no such warning). Turn
# ZELKO_OPTIMIZE_LIBRARIES off for a debugger session that steps through them.
option(ZELKO_OPTIMIZE_LIBRARIES "Compile the sanitizer build's libraries with -O1" ON)

# Debug information of the sanitizer build: line tables and function names
# (-g1) are what the sanitizers' reports and a backtrace need. They cost less
# to compile and much less to link than full debug information, and the
# sanitizer build is the one the test command builds from scratch. Turn
# ZELKO_FULL_DEBUG_INFO on for a debugger session with local variables.
option(ZELKO_FULL_DEBUG_INFO "Full debug information in the sanitizer build" OFF)
if(ZELKO_SANITIZE AND NOT ZELKO_FULL_DEBUG_INFO)
  add_compile_options(-g1)
endif()

# The linker: lld when it is installed (scripts/setup-deps.sh installs it). It
# links the large sanitizer test executables several times faster than the
# default linker; without it the default linker is used.
option(ZELKO_USE_LLD "Link with lld when it is available" ON)
if(ZELKO_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZELKO_HAVE_LLD)
  if(ZELKO_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The fuzz build (clang): coverage instrumentation for libFuzzer on every
# library, optimised a little so that a bounded run gets through more inputs.
# Only the fuzz targets are built in it (target `fuzz_targets`).
option(ZELKO_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(ZELKO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link -O1 -gline-tables-only)
endif()
# A clang sanitizer test build builds the libFuzzer targets as well (see
# fuzz/CMakeLists.txt), so that the test command's fuzz step needs no fuzz
# build of its own. Other compilers leave them to the fuzz build.
option(ZELKO_FUZZ_IN_TESTS "Build the libFuzzer targets in a clang sanitizer test build" ON)

# Unity build: a target that asks for it (the UNITY keyword of zelko_library
# and zelko_test) compiles its sources in batches of ZELKO_UNITY_BATCH_SIZE,
# each batch one translation unit. The sources of a batch share the parsing of
# their common headers and, more costly in the sanitizer build, the
# instrumented code of every inline function they all use, which is generated
# once per translation unit. A folder asks for it only once its file-local
# names (anonymous namespaces, statics) are unique across the folder.
# ZELKO_UNITY_BUILD=OFF compiles every source on its own again, e.g. to
# rebuild a single changed file quickly while working on a folder. Batches
# of 16 took about 5% less processor time to build the test build than
# batches of 8, measured side by side; a larger batch only lengthens the
# rebuild after a change to one of its sources.
option(ZELKO_UNITY_BUILD "Compile the targets that ask for it as unity batches" ON)
set(ZELKO_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")

function(zelko_unity_build target)
  if(ZELKO_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${ZELKO_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Folders (from the repository root) whose every zelko_library and zelko_test,
# their subfolders' included, is built in unity batches without the keyword.
# The list is kept here rather than in each folder so that adding a target to
# one of these folders needs nothing more than unique file-local names.
set(ZELKO_UNITY_FOLDERS
  sim/common sim/host sim/kernel sim/zelkodriver sim/gpu sim/win32
  zelkoserver/gpu zelkoserver/storage zelkoserver/core zelkoserver/service)

# Sets `out` to ON when the current folder is one of ZELKO_UNITY_FOLDERS or
# lies below one.
function(zelko_unity_folder out)
  file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} OFF PARENT_SCOPE)
  foreach(folder IN LISTS ZELKO_UNITY_FOLDERS)
    string(FIND "${here}/" "${folder}/" at)
    if(at EQUAL 0)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# zelko_library(name [STATIC|OBJECT] [UNITY] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One library per folder; its headers are reached from the repository root,
# e.g. #include "zelkoserver/platform/paths.h".
function(zelko_library name)
  cmake_parse_arguments(ARG "OBJECT;UNITY" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_OBJECT)
    add_library(${name} OBJECT ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  zelko_unity_folder(folder_unity)
  if(ARG_UNITY OR folder_unity)
    zelko_unity_build(${name})
  endif()
  if(ZELKO_SANITIZE AND ZELKO_OPTIMIZE_LIBRARIES)
    target_compile_options(${name} PRIVATE -O1 $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  endif()
  zelko_library_precompiled_header(${name})
endfunction()
