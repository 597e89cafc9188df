# What the Windows cross-build (cmake/toolchains/mingw-w64.cmake) builds.
#
# Debian packages no mingw-w64 build of most of our libraries, so only the
# modules that need nothing beyond the Windows API, fmt and nlohmann_json are
# built here; the rest is left out, named once below.
set(QUORINTH_WINDOWS_CROSS ON)

# Module folders under src/ and test folders under tests/unit/ that are built.
set(QUORINTH_WINDOWS_MODULES core desktop config platform capture opus)
set(QUORINTH_WINDOWS_TESTS core desktop config platform capture layering)
message(STATUS "Windows cross-build: leaving out the modules whose libraries have no Debian mingw-w64 package: "
               "rtc (GStreamer, libnice), networking and devhost (Boost.Beast, OpenCV), http, authenticator and "
               "quorinth_api (libcurl, OpenSSL), ocr and ocr-engine (OpenCV), frontend and app (they need the modules above), "
               "the opus tests (they link libopus itself, for its decoder), the integration tests and the quorinth-host program")

# mingw-w64's C library declares the POSIX reentrant time functions
# (localtime_r, which the logger uses) only when asked.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# fmt and nlohmann_json have no mingw-w64 build in Debian. Both work from their
# headers alone: the host's headers are offered through a folder of their own,
# so the target compiler never sees the rest of /usr/include.
set(_quorinth_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_quorinth_host_headers})
foreach(_dir fmt nlohmann)
  if(NOT EXISTS /usr/include/${_dir})
    message(FATAL_ERROR "/usr/include/${_dir} is missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${_dir} ${_quorinth_host_headers}/${_dir} SYMBOLIC)
endforeach()

add_library(quorinth_host_fmt INTERFACE)
target_include_directories(quorinth_host_fmt SYSTEM INTERFACE ${_quorinth_host_headers})
target_compile_definitions(quorinth_host_fmt INTERFACE FMT_HEADER_ONLY)
add_library(fmt::fmt ALIAS quorinth_host_fmt)

add_library(quorinth_host_json INTERFACE)
target_include_directories(quorinth_host_json SYSTEM INTERFACE ${_quorinth_host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS quorinth_host_json)

# libstdc++ 12 without a futex (as on mingw-w64) loses wake-ups in its atomic
# waits: a waiter compares the value before it takes the pool's mutex, and the
# notifier signals without taking it, so a notification that lands in between
# is missed and the waiter sleeps for ever. std::latch, the semaphores and the
# end of a std::stop_callback that another thread is running all wait this way
# (the Win32 window watch hung in it about one run in four). A copy of the
# toolchain's header with the compare and the signal under the mutex is put
# ahead of the compiler's own; a libstdc++ whose header differs (GCC 13 mends
# it) is used as it is.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE _quorinth_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_quorinth_atomic_wait ${_quorinth_gcc_include}/c++/bits/atomic_wait.h)
if(EXISTS ${_quorinth_atomic_wait})
  file(READ ${_quorinth_atomic_wait} _quorinth_header)
  set(_wait_before "\t__platform_wait_t __val;\n\t__atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);\n\tif (__val == __old)\n\t  {\n\t    lock_guard<mutex> __l(_M_mtx);\n\t    _M_cv.wait(_M_mtx);\n\t  }\n")
  set(_wait_after "\t__platform_wait_t __val;\n\tlock_guard<mutex> __l(_M_mtx);\n\t__atomic_load(__addr, &__val, __ATOMIC_SEQ_CST);\n\tif (__val == __old)\n\t  _M_cv.wait(_M_mtx);\n")
  set(_notify_before "#else\n\tif (__all)\n\t  _M_cv.notify_all();\n")
  set(_notify_after "#else\n\tlock_guard<mutex> __l(_M_mtx);\n\tif (__all)\n\t  _M_cv.notify_all();\n")
  string(FIND "${_quorinth_header}" "${_wait_before}" _wait_at)
  string(FIND "${_quorinth_header}" "${_notify_before}" _notify_at)
  if(_wait_at GREATER -1 AND _notify_at GREATER -1)
    string(REPLACE "${_wait_before}" "${_wait_after}" _quorinth_header "${_quorinth_header}")
    string(REPLACE "${_notify_before}" "${_notify_after}" _quorinth_header "${_quorinth_header}")
    set(_quorinth_mended ${PROJECT_BINARY_DIR}/libstdcxx-mended)
    # Written through a copy that only changes when its text does, so a new
    # configure run does not rebuild everything.
    file(WRITE ${_quorinth_mended}/atomic_wait.h.new "${_quorinth_header}")
    configure_file(${_quorinth_mended}/atomic_wait.h.new ${_quorinth_mended}/bits/atomic_wait.h COPYONLY)
    include_directories(BEFORE SYSTEM ${_quorinth_mended})
    message(STATUS "Windows cross-build: libstdc++'s atomic waits mended (${_quorinth_atomic_wait})")
  else()
    message(STATUS "Windows cross-build: ${_quorinth_atomic_wait} is not the one with lost wake-ups; used as it is")
  endif()
else()
  message(STATUS "Windows cross-build: no ${_quorinth_atomic_wait}; libstdc++'s atomic waits used as they are")
endif()
