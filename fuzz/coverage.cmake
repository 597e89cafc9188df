# Coverage hooks for the fuzz build, set for every target defined after this
# file is included: our libraries and the header libraries they instantiate
# (nlohmann/json, Boost.Beast), which are part of what decodes outside input.
# GoogleTest is not built in this configuration and system libraries are not
# compiled, so nothing else is instrumented. fuzz/engine opts itself out.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "The fuzz targets are built with GCC's coverage hooks; see fuzz/README.md")
endif()

set(QUORINTH_FUZZ_COVERAGE "trace-pc,trace-cmp" CACHE STRING
    "GCC -fsanitize-coverage= kinds for the fuzz build: trace-pc, or trace-pc,trace-cmp")
add_compile_options(-fsanitize-coverage=${QUORINTH_FUZZ_COVERAGE})
