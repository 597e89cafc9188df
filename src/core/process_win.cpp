#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/command_line.h"
#include "core/process.h"
#include "core/process_child.h"
#include "core/wide_text.h"

namespace quorinth {

namespace {

// Big enough for a whole encoded picture, so a reader sees it in one burst.
constexpr DWORD kStdoutPipeSize = 1 << 20;
constexpr DWORD kChunk = 64 * 1024;
// The exit code a child we terminated ends with: what a shell reports for a
// SIGKILL elsewhere, so a log line reads alike on both systems.
constexpr UINT kKilledExitCode = 137;

// Closes the handle it owns unless released.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  [[nodiscard]] HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  void Reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

UniqueHandle NewEvent() {
  return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// One job for every child, killing them all when its last handle closes. Its
// handle is never closed by us: the system closes it when this process ends,
// however it ends, and takes the children with it.
Result<HANDLE> ChildrenJob() {
  static const Result<HANDLE> job = []() -> Result<HANDLE> {
    HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);
    if (handle == nullptr) return Fail(WindowsError(::GetLastError(), "create the children's job"));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      const DWORD err = ::GetLastError();
      ::CloseHandle(handle);
      return Fail(WindowsError(err, "set the children's job limits"));
    }
    return handle;
  }();
  return job;
}

// A pipe whose end on our side is overlapped, so that a wait on it can also
// wait for a close or a stop; the child's end is an ordinary synchronous
// handle, inheritable, as a console program expects. Anonymous pipes cannot be
// overlapped, hence a named one under a name nobody else can have taken
// (FILE_FLAG_FIRST_PIPE_INSTANCE fails if it exists).
struct PipePair {
  UniqueHandle ours;
  UniqueHandle childs;
};

Result<PipePair> NewPipe(bool childWrites, DWORD size) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\quorinth-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  const DWORD direction = childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  UniqueHandle ours(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       childWrites ? 0 : size, childWrites ? size : 0, 0, nullptr));
  if (!ours) return Fail(WindowsError(::GetLastError(), "create a pipe"));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle childs(::CreateFileW(name.c_str(), childWrites ? GENERIC_WRITE : GENERIC_READ, 0, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));
  if (!childs) return Fail(WindowsError(::GetLastError(), "open a pipe"));
  return PipePair{std::move(ours), std::move(childs)};
}

// One overlapped transfer on `handle`, waited for together with `stop` (may be
// null). Returns the bytes moved, or the error code: ERROR_OPERATION_ABORTED
// when `stop` was set first.
struct Transfer {
  DWORD bytes = 0;
  DWORD error = 0;
};

Transfer Overlapped(HANDLE handle, HANDLE stop, bool write, void* data, DWORD size) {
  UniqueHandle done = NewEvent();
  if (!done) return Transfer{.bytes = 0, .error = ::GetLastError()};
  OVERLAPPED overlapped{};
  overlapped.hEvent = done.Get();
  const BOOL started = write ? ::WriteFile(handle, data, size, nullptr, &overlapped)
                             : ::ReadFile(handle, data, size, nullptr, &overlapped);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return Transfer{.bytes = 0, .error = ::GetLastError()};
  if (stop != nullptr) {
    HANDLE waits[2] = {done.Get(), stop};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) ::CancelIoEx(handle, &overlapped);
  }
  Transfer result;
  // Waits for the transfer or for its cancellation to complete: the buffer is
  // the system's until then.
  if (!::GetOverlappedResult(handle, &overlapped, &result.bytes, TRUE)) result.error = ::GetLastError();
  return result;
}

}  // namespace

ProcessId CurrentProcessId() {
  return static_cast<ProcessId>(::GetCurrentProcessId());
}

std::string ExitStatus::ToString() const {
  // Exception codes (0xC0000005 and the like) read best in hex.
  if (Code < 0) return fmt::format("exit status 0x{:08X}", static_cast<std::uint32_t>(Code));
  return fmt::format("exit status {}", Code);
}

namespace {

// The handle stays open as long as this state lives, so the id cannot be
// reused under a kill.
struct WindowsChild final : detail::ChildState {
  WindowsChild(UniqueHandle p, DWORD i) : detail::ChildState(static_cast<ProcessId>(i)), process(std::move(p)) {}

  static void Reap(const std::shared_ptr<WindowsChild>& state, std::stop_token token, UniqueHandle errors,
                   std::function<void(const ChildExit&)> onExit);

  void Kill() override {
    std::lock_guard lock(mu);
    if (reaped) return;
    if (::TerminateProcess(process.Get(), kKilledExitCode)) killSent = true;
  }

  const UniqueHandle process;
};

// The read end of the child's standard output. A Close from another thread
// wakes a pending Read through an event; the pipe itself is closed only when
// no Read is using it.
class ChildOutput final : public ReadStream {
 public:
  ChildOutput(UniqueHandle pipe, UniqueHandle wake) : pipe_(std::move(pipe)), wake_(std::move(wake)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kClosed, "read from a closed stream");
      if (buffer.empty()) return 0;
      reading_ = true;
    }
    const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    const Transfer read = Overlapped(pipe_.Get(), wake_.Get(), false, buffer.data(), size);
    std::lock_guard lock(mu_);
    reading_ = false;
    if (closed_) {
      pipe_.Reset();
      return Fail(kClosed, "read from a closed stream");
    }
    // Every writer has gone: the child and whatever inherited its output.
    if (read.error == ERROR_BROKEN_PIPE) return 0;
    if (read.error != 0) return Fail(WindowsError(read.error, "read from child"));
    return static_cast<std::size_t>(read.bytes);
  }

  bool HasPending() override {
    std::lock_guard lock(mu_);
    DWORD available = 0;
    return !closed_ && pipe_ && ::PeekNamedPipe(pipe_.Get(), nullptr, 0, nullptr, &available, nullptr) && available > 0;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::SetEvent(wake_.Get());
    if (!reading_) pipe_.Reset();
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  bool reading_ = false;
  UniqueHandle pipe_;
  UniqueHandle wake_;
};

// Our end of the child's standard input. Windows raises no signal for a pipe
// whose reader has gone: the write fails with ERROR_NO_DATA or
// ERROR_BROKEN_PIPE.
class PipeInput final : public detail::ChildInput {
 public:
  explicit PipeInput(UniqueHandle pipe) : pipe_(std::move(pipe)) {}

  Status Write(std::span<const std::uint8_t> bytes) override { return Write(bytes, {}); }

  // Run's writer thread, which is stopped once the child's output has ended.
  Status Write(std::span<const std::uint8_t> bytes, std::stop_token token) {
    UniqueHandle stop = NewEvent();
    if (!stop) return Fail(WindowsError(::GetLastError(), "write to child"));
    std::stop_callback wake(token, [event = stop.Get()] { ::SetEvent(event); });
    while (!bytes.empty()) {
      const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kChunk));
      const Transfer written = Overlapped(pipe_.Get(), stop.Get(), true, const_cast<std::uint8_t*>(bytes.data()), size);
      if (written.error == ERROR_OPERATION_ABORTED && token.stop_requested()) {
        return Fail(kCancelled, "write to child cancelled");
      }
      if (written.error != 0) return Fail(WindowsError(written.error, "write to child"));
      bytes = bytes.subspan(written.bytes);
    }
    return {};
  }

 private:
  UniqueHandle pipe_;
};

// Keeps what the child writes to its standard error until the child has
// ended. The end is told by the process handle rather than by the end of the
// pipe: a descendant that inherited the pipe may hold it open long after the
// child itself is gone.
void DrainUntilExit(HANDLE process, HANDLE errors, OutputTail& tail) {
  UniqueHandle done = NewEvent();
  if (!done) return;
  char buffer[4096];
  auto append = [&](DWORD n) { tail.Append(std::string_view(buffer, n)); };
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.Get();
    ::ResetEvent(done.Get());
    DWORD n = 0;
    if (!::ReadFile(errors, buffer, sizeof buffer, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) {
      return;  // every writer has gone (or the pipe failed): nothing more to keep
    }
    HANDLE waits[2] = {done.Get(), process};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) {
      // Ended: what it wrote is in the pipe already. Take the pending read's
      // bytes, then whatever else is waiting, without waiting for more.
      ::CancelIoEx(errors, &overlapped);
      if (::GetOverlappedResult(errors, &overlapped, &n, TRUE)) append(n);
      DWORD available = 0;
      while (::PeekNamedPipe(errors, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = done.Get();
        ::ResetEvent(done.Get());
        const DWORD want = std::min<DWORD>(available, sizeof buffer);
        if (!::ReadFile(errors, buffer, want, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING) return;
        if (!::GetOverlappedResult(errors, &overlapped, &n, TRUE)) return;
        append(n);
      }
      return;
    }
    if (woke != WAIT_OBJECT_0 || !::GetOverlappedResult(errors, &overlapped, &n, TRUE)) {
      ::CancelIoEx(errors, &overlapped);
      ::GetOverlappedResult(errors, &overlapped, &n, TRUE);
      return;
    }
    append(n);
  }
}

}  // namespace

// Waits for the child's end, keeping its standard error's tail meanwhile. It
// also holds the token's callback that kills the child, so the kill is armed
// exactly as long as the child lives; the kill signals the process handle the
// reaper waits on.
void WindowsChild::Reap(const std::shared_ptr<WindowsChild>& state, std::stop_token token, UniqueHandle errors,
                        std::function<void(const ChildExit&)> onExit) {
  OutputTail tail;
  ChildExit exit;
  {
    std::stop_callback killOnCancel(token, [&state] { state->Kill(); });
    if (errors) DrainUntilExit(state->process.Get(), errors.Get(), tail);
    ::WaitForSingleObject(state->process.Get(), INFINITE);
    std::lock_guard lock(state->mu);
    DWORD code = 0;
    state->status = ::GetExitCodeProcess(state->process.Get(), &code) ? ExitStatus{.Code = static_cast<int>(code)}
                                                                      : ExitStatus{.Code = -1};
    state->reaped = true;
    exit.Status = state->status;
    exit.Killed = state->killSent && code == kKilledExitCode;
  }
  errors.Reset();
  if (onExit) exit.StderrTail = tail.Lines();
  state->Finish(onExit, exit);
}

Result<ChildProcess> ChildProcess::Spawn(std::stop_token token, const std::string& program,
                                         const std::vector<std::string>& args, SpawnOptions options) {
  const std::string context = "could not start " + program;
  if (token.stop_requested()) return Fail(kCancelled, context + ": cancelled");
  auto job = ChildrenJob();
  if (!job) return Fail(Wrap(job.error(), context));

  auto out = NewPipe(true, kStdoutPipeSize);
  if (!out) return Fail(Wrap(std::move(out.error()), context));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) return Fail(WindowsError(::GetLastError(), context));
  PipePair in;
  if (options.PipeStdin) {
    auto pipe = NewPipe(false, kChunk);
    if (!pipe) return Fail(Wrap(std::move(pipe.error()), context));
    in = std::move(*pipe);
  }
  PipePair errors;
  if (options.KeepStderrTail) {
    auto pipe = NewPipe(true, 0);
    if (!pipe) return Fail(Wrap(std::move(pipe.error()), context));
    errors = std::move(*pipe);
  }

  // Only these handles reach the child, whatever else is inheritable here.
  const HANDLE stdinHandle = options.PipeStdin ? in.childs.Get() : nul.Get();
  const HANDLE stderrHandle = options.KeepStderrTail ? errors.childs.Get() : nul.Get();
  std::vector<HANDLE> inherited{out->childs.Get(), nul.Get()};
  if (options.PipeStdin) inherited.push_back(in.childs.Get());
  if (options.KeepStderrTail) inherited.push_back(errors.childs.Get());
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<std::byte> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    return Fail(WindowsError(::GetLastError(), context));
  }
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    const DWORD err = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return Fail(WindowsError(err, context));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = stdinHandle;
  startup.StartupInfo.hStdOutput = out->childs.Get();
  startup.StartupInfo.hStdError = stderrHandle;
  startup.lpAttributeList = attrs;

  std::wstring commandLine = Widen(QuoteCommandLine(program, args));
  const std::wstring programW = Widen(program);
  PROCESS_INFORMATION info{};
  // Suspended until it is in the job, so nothing it starts can escape it.
  const BOOL started = ::CreateProcessW(programW.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &info);
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return Fail(WindowsError(startError, context));
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  out->childs.Reset();
  in.childs.Reset();
  errors.childs.Reset();
  nul.Reset();

  if (!::AssignProcessToJobObject(*job, process.Get())) {
    const DWORD err = ::GetLastError();
    ::TerminateProcess(process.Get(), kKilledExitCode);
    return Fail(WindowsError(err, context + ": could not bind it to this process's life"));
  }
  ::ResumeThread(thread.Get());
  thread.Reset();

  auto state = std::make_shared<WindowsChild>(std::move(process), info.dwProcessId);
  detail::RegisterChild();
  try {
    std::thread(&WindowsChild::Reap, state, token, std::move(errors.ours), std::move(options.OnExit)).detach();
  } catch (const std::system_error& e) {
    // Without a reaper nobody would ever collect it: end it here.
    state->Kill();
    ::WaitForSingleObject(state->process.Get(), INFINITE);
    detail::UnregisterChild();
    return Fail(Errorf("{}: could not start its reaper: {}", context, e.what()));
  }

  UniqueHandle wake = NewEvent();
  if (!wake) {
    state->Kill();
    return Fail(WindowsError(::GetLastError(), context));
  }
  auto output = std::make_shared<ChildOutput>(std::move(out->ours), std::move(wake));
  std::unique_ptr<detail::ChildInput> input;
  if (options.PipeStdin) input = std::make_unique<PipeInput>(std::move(in.ours));
  return ChildProcess(std::move(state), std::move(output), std::move(input));
}

// The input is the kind Spawn made.
struct RunAccess {
  static std::unique_ptr<detail::ChildInput> TakeStdin(ChildProcess& child) { return std::move(child.stdin_); }
  static Status Write(detail::ChildInput& in, std::span<const std::uint8_t> bytes, std::stop_token token) {
    return static_cast<PipeInput&>(in).Write(bytes, std::move(token));
  }
};

Result<RunResult> Run(std::stop_token token, const std::string& program, const std::vector<std::string>& args,
                      std::span<const std::uint8_t> input) {
  auto child = ChildProcess::Spawn(token, program, args, SpawnOptions{.PipeStdin = true});
  if (!child) return Fail(std::move(child.error()));
  const auto out = child->Stdout();
  // The child is killed by the token already; closing its output also wakes
  // the read below if something else still holds that pipe open.
  std::stop_callback closeOnCancel(token, [out] { out->Close(); });

  RunResult result;
  {
    // Input is written on a thread of its own while this one reads, so that
    // neither pipe can fill and stall the child. A child that stops reading
    // early may still have written everything it meant to: its write error
    // is not ours to report.
    std::jthread writer;
    if (auto in = RunAccess::TakeStdin(*child); in && !input.empty()) {
      writer = std::jthread([in = std::move(in), input](std::stop_token stop) mutable {
        (void)RunAccess::Write(*in, input, std::move(stop));
      });
    }
    std::vector<std::uint8_t> buffer(kChunk);
    for (;;) {
      auto n = out->Read(buffer);
      if (!n) {
        writer.request_stop();
        child->Kill();
        (void)child->Wait();
        if (token.stop_requested()) return Fail(kCancelled, program + ": cancelled");
        return Fail(Wrap(std::move(n.error()), "read from " + program));
      }
      if (*n == 0) break;
      result.Stdout.insert(result.Stdout.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // Its output ended: a child still not reading its input never will.
    writer.request_stop();
  }
  auto status = child->Wait(token);
  if (!status) {
    // The token's callback killed it; collect it before returning.
    (void)child->Wait();
    return Fail(kCancelled, program + ": cancelled");
  }
  result.Status = *status;
  return result;
}

}  // namespace quorinth
