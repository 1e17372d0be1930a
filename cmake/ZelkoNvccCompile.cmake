# Compiles one source of the device image with nvcc and checks what ptxas
# reports: the image must use no static shared memory. Run as a script:
#   cmake -DNVCC=... -DSOURCE=... -DOBJECT=... -DLOG=... -DINCLUDE=... [-DDEVICE_DEBUG=ON]
#         -P ZelkoNvccCompile.cmake
# The flags: relocatable device code for compute capability 8.6 only (machine
# code, no intermediate code), C++17, the host compiler's warnings on; no
# sanitizer, which device code cannot have. At most 64 registers per thread:
# the secondary kernel runs 1024 threads per block, and the engine's step is a
# separately compiled function that both persistent kernels call, so it must
# fit the smaller of their bounds. DEVICE_DEBUG compiles debug device code
# (-G: no device optimisation), as a Debug build does for the host: the
# optimising passes take two minutes of the largest source, the debug build
# seconds, and the image is only compiled here, never run.
set(debug_flags)
if(DEVICE_DEBUG)
  set(debug_flags -G)
endif()
execute_process(
  COMMAND ${NVCC} -x cu -std=c++17 -gencode arch=compute_86,code=sm_86 -rdc=true -maxrregcount=64
          ${debug_flags} -I${INCLUDE} -Xcompiler=-Wall,-Wextra -Xptxas=-v -c ${SOURCE}
          -o ${OBJECT}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(WRITE ${LOG} "${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nvcc failed on ${SOURCE}:\n${output}")
endif()
string(REGEX MATCHALL "[0-9]+ bytes smem" shared "${output}")
foreach(entry IN LISTS shared)
  if(NOT entry MATCHES "^0 bytes")
    message(FATAL_ERROR "${SOURCE}: ptxas reports ${entry}; the image must use no static "
                        "shared memory (its report: ${LOG})")
  endif()
endforeach()
string(REGEX MATCH "[Ww]arning[^\n]*" warning "${output}")
if(warning)
  message(FATAL_ERROR "${SOURCE}: ${warning} (report: ${LOG})")
endif()
