// Sanitizer settings for the networking tests' binary. The sanitizers ask for
// these hooks themselves; other builds ignore them.

// OpenCV's image codecs register GDAL's drivers at their first use, and GDAL
// takes two of its own mutexes in either order while doing so; no lock of
// ours is involved.
extern "C" __attribute__((used)) const char* __tsan_default_suppressions() {
  // The pattern names exactly one loaded library.
  return "deadlock:libgdal.so\n";
}
