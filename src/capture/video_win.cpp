#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/testing.h"
#include "capture/video.h"
#include "capture/video_exit.h"
#include "core/dynlib.h"
#include "core/log.h"
#include "core/process.h"

namespace quorinth::capture {

namespace {

constexpr DWORD kStdoutPipeSize = 1 << 20;

Error LastError(std::string_view context) {
  return Errorf("{}: Windows error {}", context, static_cast<unsigned long>(::GetLastError()));
}

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// One argument quoted so that the child's C runtime splits it back out
// unchanged (backslashes double only before a quote).
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The read end of the child's standard output. A Close while a read waits
// cancels that thread's synchronous ReadFile.
class PipeStream final : public ReadStream {
 public:
  explicit PipeStream(HANDLE pipe) : pipe_(pipe) {}
  ~PipeStream() override { ::CloseHandle(pipe_); }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    HANDLE self = nullptr;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kClosed, "read from a closed stream");
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
      reader_ = self;
    }
    DWORD n = 0;
    const BOOL ok = ::ReadFile(pipe_, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr);
    const DWORD err = ok ? 0 : ::GetLastError();
    std::lock_guard lock(mu_);
    reader_ = nullptr;
    if (self != nullptr) ::CloseHandle(self);
    if (closed_) return Fail(kClosed, "read from a closed stream");
    if (!ok && err == ERROR_BROKEN_PIPE) return 0;  // the child ended
    if (!ok) return Fail(Errorf("read from ffmpeg: Windows error {}", static_cast<unsigned long>(err)));
    return static_cast<std::size_t>(n);
  }

  bool HasPending() override {
    std::lock_guard lock(mu_);
    DWORD available = 0;
    return !closed_ && ::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &available, nullptr) && available > 0;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // A reader between taking the lock and entering ReadFile is not reached;
    // it wakes when the session's end kills the child and the pipe breaks.
    if (reader_ != nullptr) ::CancelSynchronousIo(reader_);
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  HANDLE reader_ = nullptr;
  HANDLE pipe_;
};

}  // namespace

Result<std::string> FFmpegPath() {
  if (auto forced = FFmpegPathOverride()) return *forced;
  auto dir = ExecutableDir();
  if (!dir) return Fail(std::move(dir.error()));
  return (*dir / "ffmpeg.exe").string();
}

std::vector<std::string> BuildFFmpegArgs(desktop::WindowHandle hwnd, const config::VideoCaptureOptions& options) {
  return BuildGfxCaptureArgs(hwnd, options);
}

Result<std::shared_ptr<ReadStream>> StartWindowVideoCapture(std::stop_token session, desktop::WindowHandle hwnd,
                                                            const config::VideoCaptureOptions& options) {
  auto program = FFmpegPath();
  if (!program) return Fail(std::move(program.error()));
  auto overridden = getOverrideFFMPEGArgs();
  const auto args = overridden ? std::move(*overridden) : BuildFFmpegArgs(hwnd, options);

  std::string line = *program;
  std::wstring commandLine;
  AppendQuoted(commandLine, Widen(*program));
  for (const auto& arg : args) {
    line += ' ';
    line += arg;
    commandLine += L' ';
    AppendQuoted(commandLine, Widen(arg));
  }
  line += '\n';
  log::Print(line);

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, kStdoutPipeSize)) return Fail(LastError("create pipe"));
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Its standard error goes to a pipe of its own, whose last lines tell why it
  // ended if it fails (an encoder missing from the driver says so only there).
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (!::CreatePipe(&errRead, &errWrite, &inheritable, 0)) {
    const Error error = LastError("create pipe");
    ::CloseHandle(readEnd);
    ::CloseHandle(writeEnd);
    return Fail(error);
  }
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);

  // Only these handles reach the child, whatever else is inheritable here.
  HANDLE inherited[] = {writeEnd, errWrite, nul};
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<std::byte> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = errWrite;
  startup.lpAttributeList = attrs;

  PROCESS_INFORMATION info{};
  const std::wstring programW = Widen(*program);
  const BOOL started =
      ::CreateProcessW(programW.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
  const Error startError = LastError("could not start " + *program);
  ::DeleteProcThreadAttributeList(attrs);
  ::CloseHandle(writeEnd);
  ::CloseHandle(errWrite);
  ::CloseHandle(nul);
  if (!started) {
    ::CloseHandle(readEnd);
    ::CloseHandle(errRead);
    return Fail(startError);
  }
  ::CloseHandle(info.hThread);

  // The watcher: kills the child when the session ends, keeps the last lines
  // of its standard error until it has ended (the pipe breaks when the child
  // is gone: ffmpeg starts no processes of its own that could hold it), tells
  // a failure it was not told to die of, and releases its handles.
  HANDLE process = info.hProcess;
  try {
    std::thread([process, errRead, session] {
      OutputTail tail;
      std::atomic<bool> killed{false};
      {
        std::stop_callback kill(session, [process, &killed] {
          killed = true;
          ::TerminateProcess(process, 1);
        });
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(errRead, buffer, sizeof buffer, &n, nullptr) && n > 0) {
          tail.Append(std::string_view(buffer, n));
        }
        ::WaitForSingleObject(process, INFINITE);
      }
      DWORD code = 0;
      const bool known = ::GetExitCodeProcess(process, &code) != 0;
      ::CloseHandle(errRead);
      // Only now that no kill can still run is the handle let go.
      ::CloseHandle(process);
      ReportFFmpegExit(known && code != 0, killed.load() || session.stop_requested(),
                       fmt::format("exit status {}", static_cast<unsigned long>(code)), tail.Lines());
    }).detach();
  } catch (const std::system_error& e) {
    ::TerminateProcess(process, 1);
    ::CloseHandle(process);
    ::CloseHandle(errRead);
    ::CloseHandle(readEnd);
    return Fail(Errorf("could not start {}: {}", *program, e.what()));
  }
  return std::shared_ptr<ReadStream>(std::make_shared<PipeStream>(readEnd));
}

}  // namespace quorinth::capture
