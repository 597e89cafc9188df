#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorinth::desktop::testing {

inline std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

inline std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size, nullptr,
                        nullptr);
  return narrow;
}

// The test window program's full path as the system names it. The build gives
// it with forward slashes (a Unix path when the tests run under Wine, which the
// current drive's root maps to).
inline std::wstring FixturePath() {
  std::wstring path = Wide(QUORINTH_TEST_WINDOW);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  wchar_t full[MAX_PATH];
  const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  return n > 0 && n < MAX_PATH ? std::wstring(full, n) : path;
}

// One argument of a command line, quoted the way the C runtime splits it again.
inline std::wstring QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

// The test window program (tests/fixtures) as a child process: its event lines
// are read from a pipe, so tests wait for what it reports instead of sleeping.
class TestWindow {
 public:
  explicit TestWindow(const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr;
    HANDLE childOut = nullptr;
    if (::CreatePipe(&childIn, &in_, &inheritable, 0) == 0) return;
    if (::CreatePipe(&out_, &childOut, &inheritable, 0) == 0) return;
    // Only the child's ends are inherited.
    ::SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
    HANDLE childErr = nullptr;
    ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), &childErr, 0,
                      TRUE, DUPLICATE_SAME_ACCESS);

    const std::wstring program = FixturePath();
    std::wstring commandLine = QuoteArgument(program);
    for (const std::string& arg : args) commandLine += L" " + QuoteArgument(Wide(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &startup, &info) != 0) {
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
      ::CloseHandle(info.hThread);
    }
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    if (childErr != nullptr) ::CloseHandle(childErr);
    if (process_ == nullptr) return;
    reader_ = std::thread([this] { Read(); });
    if (std::optional<std::string> ready = WaitLine("ready ")) {
      handle_ = std::stoull(ready->substr(6), nullptr, 16);
    }
    drained_ = seen_.size();
  }

  ~TestWindow() {
    if (in_ != nullptr) ::CloseHandle(in_);  // end of input closes the window and ends the program
    if (process_ != nullptr) {
      if (::WaitForSingleObject(process_, static_cast<DWORD>(kSilenceLimit.count())) != WAIT_OBJECT_0) {
        ::TerminateProcess(process_, 1);
        ::WaitForSingleObject(process_, INFINITE);
      }
      ::CloseHandle(process_);
    }
    if (reader_.joinable()) reader_.join();  // the program's end closed its output
    if (out_ != nullptr) ::CloseHandle(out_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  // The window's handle; 0 when the program did not start.
  [[nodiscard]] std::uint64_t Handle() const { return handle_; }
  [[nodiscard]] std::uint32_t PID() const { return pid_; }
  [[nodiscard]] HWND Hwnd() const { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle_)); }

  // Sends a command line ("sync", "focus", "close").
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    DWORD written = 0;
    ::WriteFile(in_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

  // Ends the program at once, without its window being destroyed first.
  void Kill() {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
  }

  // The next line that starts with `prefix`; lines before it are kept in Seen().
  // nullopt when the program ended or stayed silent far longer than any test needs.
  std::optional<std::string> WaitLine(const std::string& prefix) {
    std::unique_lock lock(mu_);
    for (;;) {
      for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        seen_.push_back(line);
        if (line.starts_with(prefix)) return line;
      }
      if (ended_) return std::nullopt;
      if (!cv_.wait_for(lock, kSilenceLimit, [this] { return ended_ || buffer_.find('\n') != std::string::npos; })) {
        return std::nullopt;
      }
    }
  }

  // Every line read so far.
  [[nodiscard]] std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Waits until every message posted to the window so far was reported, and
  // returns the lines reported since the last call.
  std::vector<std::string> Drain() {
    Send("sync");
    WaitLine("synced");
    std::lock_guard lock(mu_);
    std::vector<std::string> lines(seen_.begin() + static_cast<std::ptrdiff_t>(drained_), seen_.end() - 1);
    drained_ = seen_.size();
    return lines;
  }

 private:
  // A guard against a hung child, not a way to order events.
  static constexpr std::chrono::milliseconds kSilenceLimit{20000};

  void Read() {
    for (;;) {
      char chunk[512];
      DWORD n = 0;
      const bool ok = ::ReadFile(out_, chunk, sizeof chunk, &n, nullptr) != 0 && n > 0;
      std::lock_guard lock(mu_);
      if (!ok) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      buffer_.append(chunk, n);
      cv_.notify_all();
    }
  }

  HANDLE process_ = nullptr;
  HANDLE in_ = nullptr;
  HANDLE out_ = nullptr;
  std::uint32_t pid_ = 0;
  std::uint64_t handle_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  bool ended_ = false;
  std::vector<std::string> seen_;
  std::size_t drained_ = 0;
  std::thread reader_;
};

}  // namespace quorinth::desktop::testing
