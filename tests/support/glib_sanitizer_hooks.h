#pragma once

// Sanitizer settings for binaries that call into GLib-based libraries (a GTK
// window with a WebKit view, the Secret Service through libsecret). The
// sanitizers ask for these hooks themselves; other builds ignore them. Include
// in exactly one file of a binary.

// GTK's font cache, the accessibility bridge's D-Bus connection and
// JavaScriptCore keep process-wide allocations until exit; none of them is
// reached from our code.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

// GLib locks and counts references with futexes and atomics of its own, and
// none of these libraries is built for ThreadSanitizer: it sees only their
// calls into the C library (free, memcpy, ...) and reports those as races.
// Calls made from inside them are left out; every access our own code makes
// is still checked, and our hand-overs to the UI thread take locks of ours.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  // Each called_from_lib pattern must name exactly one loaded library.
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgtk-3.so\n"
         "called_from_lib:libgdk-3.so\n"
         "called_from_lib:libgdk_pixbuf-2.0.so\n"
         "called_from_lib:libwebkit2gtk-4.1.so\n"
         "called_from_lib:libjavascriptcoregtk-4.1.so\n"
         "called_from_lib:libpango-1.0.so\n"
         "called_from_lib:libpangocairo-1.0.so\n"
         "called_from_lib:libpangoft2-1.0.so\n"
         "called_from_lib:libcairo.so\n"
         "called_from_lib:libharfbuzz.so\n"
         "called_from_lib:libfreetype.so\n"
         "called_from_lib:libfontconfig.so\n"
         "called_from_lib:libsoup-3.0.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "called_from_lib:libatk-1.0.so\n"
         "called_from_lib:libatk-bridge-2.0.so\n"
         "called_from_lib:libatspi.so\n"
         "called_from_lib:libdbus-1.so\n"
         "called_from_lib:libsecret-1.so\n"
         // The X and GL libraries lock in one place and unlock in another, and
         // take their locks in orders of their own: those reports, not races,
         // are left out for frames of theirs.
         "mutex:/libX\n"
         "mutex:/libxcb\n"
         "mutex:/libGL\n"
         "mutex:/libEGL\n"
         "deadlock:/libX\n"
         "deadlock:/libxcb\n"
         "deadlock:/libGL\n"
         "deadlock:/libEGL\n";
}
