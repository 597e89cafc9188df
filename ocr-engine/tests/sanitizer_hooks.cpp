// Sanitizer settings for the engine's test binary. The sanitizers ask for
// these hooks themselves; other builds ignore them.

// OpenCV runs the network's layers (and large image operations) on TBB's
// worker threads, and neither library is built for ThreadSanitizer: it sees
// the workers' copies into and out of our buffers but not the TBB hand-overs
// that order them, and reports races. Races with a frame of OpenCV's network
// or image code on either side are left out; our own code, its lock and the
// test's threads stay checked.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  // Each pattern names exactly one loaded library.
  return "race:libopencv_dnn.so\n"
         "race:libopencv_imgproc.so\n"
         // Bytes no other decoder takes reach GDAL's, which takes two of its
         // own mutexes in either order; no lock of ours is involved.
         "deadlock:libgdal.so\n";
}
