#include <windows.h>

#include "core/thread_priority.h"

namespace quorinth {

namespace {
// ERROR_THREAD_MODE_ALREADY_BACKGROUND, which mingw-w64's headers lack.
constexpr DWORD kAlreadyBackground = 400;
}  // namespace

Status LowerCurrentThreadPriority() {
  // Background mode lowers the thread's disk and memory priority as well as
  // its CPU priority, which suits work nobody waits for. Unlike Linux, Windows
  // gives threads this thread starts normal priority again: a thread pool
  // started from here must lower its own threads to get the same effect.
  if (SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) return {};
  const DWORD code = GetLastError();
  // Asking twice is no failure: the thread is where it was meant to be.
  if (code == kAlreadyBackground) return {};
  return Fail(Errorf("could not lower the thread's priority: SetThreadPriority failed with error {}", code));
}

}  // namespace quorinth
