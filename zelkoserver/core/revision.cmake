# Writes the header naming the source revision the program is built from: the
# short commit id of the checkout, or "unknown" outside one. Run at every
# build; the header is rewritten only when the text changes.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
                OUTPUT_VARIABLE revision RESULT_VARIABLE result
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT result EQUAL 0 OR revision STREQUAL "")
  set(revision "unknown")
endif()
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT
     "#pragma once\n// Generated at build time.\n#define ZELKO_SOURCE_REVISION \"${revision}\"\n"
     @ONLY)
