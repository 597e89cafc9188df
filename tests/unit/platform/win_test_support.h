#pragma once

// What the Windows platform tests share: lock ids of their own, the helper
// program that plays a later start, and a catcher for hand-overs.

#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <stop_token>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/shell.h"
#include "platform/single_instance.h"

namespace quorinth::platform::testing {

// Wine's ntdll exports its version; Windows' does not.
inline bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh GUID, so that runs side by side never share a lock.
inline std::string NewInstanceId() {
  std::random_device random;
  auto word = [&] { return static_cast<std::uint32_t>(random()); };
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:08x}{:04x}", word(), word() & 0xFFFFU, word() & 0xFFFFU,
                     word() & 0xFFFFU, word(), word() & 0xFFFFU);
}

// instance_lock_helper.exe, built beside this test program.
inline std::filesystem::path HelperPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path() / L"instance_lock_helper.exe";
}

// The helper program reads the lock's id from the environment it inherits.
class ScopedInstanceIdVariable {
 public:
  explicit ScopedInstanceIdVariable(const std::string& id) { _putenv_s(kName, id.c_str()); }
  ~ScopedInstanceIdVariable() { _putenv_s(kName, ""); }
  ScopedInstanceIdVariable(const ScopedInstanceIdVariable&) = delete;
  ScopedInstanceIdVariable& operator=(const ScopedInstanceIdVariable&) = delete;

 private:
  static constexpr const char* kName = "QUORINTH_TEST_INSTANCE_ID";
};

// The running instance's side: every hand-over is kept, and Next gives them
// in the order they came. The handler never waits for the test.
class HandOvers {
 public:
  HandOverHandler Handler() {
    return [state = state_](const SecondInstanceData& start) {
      std::lock_guard lock(state->mu);
      state->received.push_back(start);
      state->cv.notify_all();
    };
  }

  // Fails when the deadline comes first.
  std::optional<SecondInstanceData> Next(std::stop_token deadline) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait(lock, deadline, [&] { return !state_->received.empty(); })) return std::nullopt;
    SecondInstanceData start = std::move(state_->received.front());
    state_->received.pop_front();
    return start;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<SecondInstanceData> received;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `program` with the command line `arguments` (after its own quoted
// path) in `directory`, and returns its exit code; nothing when it could not
// start or did not end before the deadline (it is then killed).
inline std::optional<DWORD> RunProgram(const std::filesystem::path& program, const std::wstring& arguments,
                                       const std::filesystem::path& directory, std::stop_token deadline) {
  std::wstring commandLine = L"\"" + program.native() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &process)) {
    ADD_FAILURE() << "could not start " << program.string() << ": error " << ::GetLastError();
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  const HANDLE expired = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::optional<DWORD> code;
  {
    const std::stop_callback onDeadline(deadline, [expired] { ::SetEvent(expired); });
    const HANDLE waited[] = {process.hProcess, expired};
    if (::WaitForMultipleObjects(2, waited, FALSE, INFINITE) == WAIT_OBJECT_0) {
      DWORD exitCode = 0;
      if (::GetExitCodeProcess(process.hProcess, &exitCode)) code = exitCode;
    } else {
      ADD_FAILURE() << program.string() << " did not end in time";
      ::TerminateProcess(process.hProcess, 1);
    }
  }
  ::CloseHandle(expired);
  ::CloseHandle(process.hProcess);
  return code;
}

}  // namespace quorinth::platform::testing

namespace quorinth::platform {

inline bool operator==(const SecondInstanceData& a, const SecondInstanceData& b) {
  return a.args == b.args && a.workingDirectory == b.workingDirectory;
}

inline void PrintTo(const SecondInstanceData& start, std::ostream* out) {
  *out << fmt::format("{{args: [{}], workingDirectory: \"{}\"}}", fmt::join(start.args, ", "), start.workingDirectory);
}

}  // namespace quorinth::platform
