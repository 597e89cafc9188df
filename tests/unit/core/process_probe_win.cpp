/*
 * Waits for a process to end on a handle opened with only SYNCHRONIZE rights. The handle becomes
 * signalled when the process exits.
 */
#include <windows.h>

#include "process_probe.h"

namespace quorinth::testing {

bool WaitUntilGone(ProcessId pid, std::chrono::milliseconds within) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  // A timeout or a failed wait both count as not gone.
  const bool gone = ::WaitForSingleObject(process, static_cast<DWORD>(within.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return gone;
}

}  // namespace quorinth::testing
