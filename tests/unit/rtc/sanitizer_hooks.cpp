// Sanitizer settings for this binary, which loads GLib, GStreamer, libnice and
// OpenSSL. The sanitizers ask for these hooks themselves; other builds ignore
// them.

// The system libraries have no frame pointers: only the slow unwinder sees far
// enough to tell a library constructor's allocation from ours.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// What those libraries keep for the whole process (GLib's tables made by its
// library constructor, the DTLS certificate kept for later connections) is not
// a leak of ours.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:libcrypto.so\n";
}

// GLib locks with futexes of its own and the other libraries are not built
// for ThreadSanitizer, so it sees only their calls into the C library (memcpy,
// write, ...) and reports those as races. Calls made from inside those
// libraries are left out; every access our own code makes is still checked,
// also when GStreamer's threads run it.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  // Each pattern must name exactly one loaded library (plugins by their path).
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgmodule-2.0.so\n"
         "called_from_lib:libnice.so\n"
         "called_from_lib:libgupnp-igd-1.0.so\n"
         "called_from_lib:libgssdp-1.6.so\n"
         "called_from_lib:libgupnp-1.6.so\n"
         "called_from_lib:libsoup-3.0.so\n"
         "called_from_lib:libcrypto.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libsrtp2.so\n"
         "called_from_lib:libgnutls.so\n"
         "called_from_lib:libnettle.so\n"
         "called_from_lib:libhogweed.so\n"
         "called_from_lib:liborc-0.4.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "called_from_lib:libgstbase-1.0.so\n"
         "called_from_lib:libgstapp-1.0.so\n"
         "called_from_lib:libgstaudio-1.0.so\n"
         "called_from_lib:libgstvideo-1.0.so\n"
         "called_from_lib:libgstnet-1.0.so\n"
         "called_from_lib:libgstpbutils-1.0.so\n"
         "called_from_lib:libgstrtp-1.0.so\n"
         "called_from_lib:libgstsctp-1.0.so\n"
         "called_from_lib:libgstsdp-1.0.so\n"
         "called_from_lib:libgsttag-1.0.so\n"
         "called_from_lib:libgstwebrtc-1.0.so\n"
         "called_from_lib:libgstwebrtcnice-1.0.so\n"
         "called_from_lib:/libgstapp.so\n"
         "called_from_lib:/libgstcoreelements.so\n"
         "called_from_lib:/libgstdtls.so\n"
         "called_from_lib:/libgstnice.so\n"
         "called_from_lib:/libgstrtp.so\n"
         "called_from_lib:/libgstrtpmanager.so\n"
         "called_from_lib:/libgstsctp.so\n"
         "called_from_lib:/libgstsrtp.so\n"
         "called_from_lib:/libgstwebrtc.so\n"
         // Hand-overs through GLib (signal emission, main loops, promises) are
         // ordered by GLib's futex locks, which ThreadSanitizer cannot see:
         // races with a GLib or GStreamer frame on either side are left out.
         // Our own threads and locks, away from GStreamer's, stay checked.
         "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgstreamer-1.0.so\n"
         "race:libgstbase-1.0.so\n"
         "race:libgstwebrtc-1.0.so\n"
         "race:libnice.so\n"
         "race:/gstreamer-1.0/\n"  // the plugins
         // NSS, loaded and unloaded underneath the TLS stack: by its frames.
         "race:libfreeblpriv3.so\n"
         "race:libsoftokn3.so\n"
         "race:libnssutil3.so\n"
         "race:libnss3.so\n"
         "race:libplds4.so\n"
         "race:libplc4.so\n"
         "race:libnspr4.so\n"
         // webrtcbin's threads end on their own just after the element is
         // finalised, and GLib reaps a finished thread only when its last
         // reference goes: one that ended but is not yet reaped when the
         // binary exits is GLib's to join, not ours. Threads we start are
         // still checked.
         "thread:libglib-2.0.so\n";
}
