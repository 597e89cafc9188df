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
               "quorinth_api (libcurl, OpenSSL), ocr and ocr-engine (OpenCV), frontend and app (the web-view shell), "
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
