/*
 * Reads the current thread's description through GetThreadDescription. It is looked up at run time
 * in kernel32, so the probe still loads where the function is missing. The returned wide string is
 * narrowed to a std::string and then freed with LocalFree.
 */
#include <windows.h>

#include "core/wide_text.h"
#include "thread_name_probe.h"

namespace quorinth::testing {

std::optional<std::string> CurrentThreadName() {
  using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto get = reinterpret_cast<GetThreadDescriptionFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "GetThreadDescription")));
  // Without the function the name cannot be read back, so the probe returns nullopt.
  if (get == nullptr) return std::nullopt;
  PWSTR description = nullptr;
  if (FAILED(get(::GetCurrentThread(), &description))) return std::nullopt;
  std::string name = Narrow(description);
  ::LocalFree(description);
  return name;
}

}  // namespace quorinth::testing
