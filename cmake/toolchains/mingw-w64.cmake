# Cross-build for 64-bit Windows with Debian's mingw-w64 (the POSIX-threads
# compilers: std::thread and friends need winpthreads) and run the results
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORINTH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORINTH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORINTH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORINTH_MINGW_TRIPLE}-windres)

# Libraries and headers of the target only; programs (node, python) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORINTH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime linked in, so an .exe starts with no DLL beside it
# and nothing is looked up on the DLL search path.
#
# GCC 12's <typeinfo> defines std::type_info::operator== inline in C++23 mode
# while its static libstdc++ still carries an out-of-line copy (GCC bug
# 110572, fixed in GCC 13.3): the two are the same comparison, so the linker
# may keep either.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--allow-multiple-definition")

# ctest (and test discovery) run the target's programs through Wine.
find_program(QUORINTH_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUORINTH_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORINTH_WINE64})
endif()
# Tests are listed when ctest runs, not at build time: the build needs no
# Wine prefix and no display, and ctest's environment (the test preset) names
# the prefix.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
