# Fails when a source under ${ROOT}/src that is not a platform backend includes
# a platform header, naming every such include.
#
# Platform backends, where system headers belong:
#   files named *_linux, *_posix, *_win or *_x11 (.cpp or .h);
#   the folders src/<module>/win/ and src/<module>/x11/;
#   src/platform/linux/ and src/platform/windows/.
# GStreamer, GLib and libnice are the WebRTC adaptor's own: src/rtc/ may include
# them (it is built for Linux only), but no system header either.
#
# Platform headers: the Windows API, POSIX and Linux system headers, X11 and
# XCB, GTK/GDK/GLib/WebKitGTK/libsecret, PulseAudio, GStreamer and libnice.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P platform_headers.cmake")
endif()

set(system_headers
    "windows\\.h" "win[a-z0-9_]*\\.h" "ws2[a-z0-9_]*\\.h" "shlobj\\.h" "shellapi\\.h" "knownfolders\\.h" "objbase\\.h"
    "combaseapi\\.h" "mmdeviceapi\\.h" "audioclient\\.h" "functiondiscoverykeys[a-z_]*\\.h" "propsys\\.h" "psapi\\.h"
    "tlhelp32\\.h" "dwmapi\\.h" "io\\.h" "direct\\.h" "process\\.h"
    "unistd\\.h" "pthread\\.h" "fcntl\\.h" "sys/[^>]*" "poll\\.h" "spawn\\.h" "dlfcn\\.h" "signal\\.h" "dirent\\.h"
    "termios\\.h" "netdb\\.h" "arpa/[^>]*" "netinet/[^>]*" "linux/[^>]*" "sched\\.h" "pwd\\.h" "grp\\.h"
    "X11/[^>]*" "xcb/[^>]*" "gtk/[^>]*" "gdk/[^>]*" "webkit[^>]*" "JavaScriptCore/[^>]*" "libsecret/[^>]*"
    "pulse/[^>]*")
set(toolkit_headers "gst/[^>]*" "glib[^>]*" "gio/[^>]*" "gobject/[^>]*" "nice/[^>]*")
list(JOIN system_headers "|" system_pattern)
list(JOIN toolkit_headers "|" toolkit_pattern)

set(backend_pattern "(_linux|_posix|_win|_x11)\\.(cpp|h)$|^src/[^/]+/(win|x11)/|^src/platform/(linux|windows)/")

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/src/*.cpp ${ROOT}/src/*.h)
list(SORT sources)
set(found "")
foreach(source IN LISTS sources)
  if(source MATCHES "${backend_pattern}")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" header "${line}")
    if(header MATCHES "^(${system_pattern})$")
      string(APPEND found "\n  ${source} includes <${header}>")
    elseif(header MATCHES "^(${toolkit_pattern})$" AND NOT source MATCHES "^src/rtc/")
      string(APPEND found "\n  ${source} includes <${header}>")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "platform headers outside the platform backends:${found}\n"
                      "Put the system calls behind a backend file (see tests/unit/layering/platform_headers.cmake).")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources checked")
