// A library the loader tests load by name: one exported function to find.
#if defined(_WIN32)
#define QUORINTH_PROBE_EXPORT __declspec(dllexport)
#else
#define QUORINTH_PROBE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" QUORINTH_PROBE_EXPORT int quorinth_probe_answer() {
  return 42;
}
