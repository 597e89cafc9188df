#include <windows.h>

#include "core/thread_name.h"
#include "core/wide_text.h"

namespace quorinth {

namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came with Windows 10 1607, and Wine has it only in
// later versions: looked up once, at run time, so that the program still
// starts where it is missing.
SetThreadDescriptionFn LookUpSetThreadDescription() {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
}

}  // namespace

void NameCurrentThread(std::string_view name) {
  static const SetThreadDescriptionFn setDescription = LookUpSetThreadDescription();
  if (setDescription == nullptr) return;
  const std::wstring wide = Widen(name);
  static_cast<void>(setDescription(::GetCurrentThread(), wide.c_str()));
}

}  // namespace quorinth
