// The single-instance lock over a named pipe. The pipe is the lock: the first
// start creates its one instance (FILE_FLAG_FIRST_PIPE_INSTANCE, at most one
// instance), which no later start can create again while it exists; a later
// start connects to it instead, writes its start, waits for the one byte
// that says the running one has it, and ends. The running one accepts one
// start at a time on a listener thread and queues it for the handler, so a
// slow handler never keeps a later start waiting.
//
// The pipe's name carries the user's SID and the session, and only that user
// may open it: another user's start, or the same user's in another session,
// gets an instance of its own and never hands a sign-in callback to ours.

#include <windows.h>
// After windows.h, whose types they use.
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/wide_text.h"
#include "platform/guarded.h"
#include "platform/serial_worker.h"
#include "platform/single_instance.h"

namespace quorinth::platform {
namespace {

// A start is its working directory and arguments; no real command line comes
// near this, and a bigger message is not read to its end.
constexpr std::size_t kMaxMessageBytes = 256 * 1024;
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// How long a later start waits for the running one to take its previous
// hand-over off the pipe, and then to take its own, before it gives up: the
// running one answers at once unless it hangs.
constexpr DWORD kAnswerWaitMs = 10'000;
// What the running one answers once it has read a whole start.
constexpr char kTaken = 1;
// Rounds of "the pipe exists" / "it is gone" when the running instance ends
// just as we start; more than a couple means something else is wrong.
constexpr int kMaxAttempts = 5;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// Text from LocalAlloc'd memory of the system's.
struct LocalMemory {
  void* memory = nullptr;
  LocalMemory() = default;
  ~LocalMemory() {
    if (memory != nullptr) ::LocalFree(memory);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
};

// The current user's SID as text ("S-1-5-21-…").
Result<std::wstring> UserSid() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
    return Fail(WindowsError(::GetLastError(), "could not read this process's user"));
  }
  const Handle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) {
    return Fail(WindowsError(::GetLastError(), "could not read this process's user"));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LocalMemory text;
  if (!::ConvertSidToStringSidW(user->User.Sid, reinterpret_cast<wchar_t**>(&text.memory))) {
    return Fail(WindowsError(::GetLastError(), "could not read this process's user"));
  }
  return std::wstring(static_cast<const wchar_t*>(text.memory));
}

Result<std::wstring> PipeName(std::string_view instanceId, const std::wstring& sid) {
  // The id becomes part of a file name: a GUID's characters only.
  const bool guidLike = !instanceId.empty() && std::ranges::all_of(instanceId, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
  if (!guidLike) return Fail(Errorf("the single-instance id \"{}\" is not a GUID", instanceId));
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return Fail(WindowsError(::GetLastError(), "could not read this process's session"));
  }
  return L"\\\\.\\pipe\\Quorinth-" + std::wstring(instanceId.begin(), instanceId.end()) + L"-" +
         std::to_wstring(session) + L"-" + sid;
}

// Owned by the user alone: nobody else may connect, nor create the pipe's name.
class PipeSecurity {
 public:
  Status Init(const std::wstring& sid) {
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_.memory,
                                                                nullptr)) {
      return Fail(WindowsError(::GetLastError(), "could not describe the single-instance pipe's access"));
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_.memory;
    attributes_.bInheritHandle = FALSE;
    return {};
  }
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  LocalMemory descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The message: its length, the number of strings, then each as its byte
// count and bytes (all counts 32-bit little-endian); the working directory
// first, then the arguments.
void PutCount(std::string& out, std::size_t count) {
  const auto value = static_cast<std::uint32_t>(count);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFFU));
}

std::string Encode(const SecondInstanceData& start) {
  std::string body;
  PutCount(body, start.args.size() + 1);
  PutCount(body, start.workingDirectory.size());
  body += start.workingDirectory;
  for (const std::string& arg : start.args) {
    PutCount(body, arg.size());
    body += arg;
  }
  std::string out;
  PutCount(out, body.size());
  return out + body;
}

std::optional<std::uint32_t> TakeCount(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return value;
}

// The body, after the length.
std::optional<SecondInstanceData> Decode(std::string_view in) {
  const auto count = TakeCount(in);
  if (!count || *count == 0) return std::nullopt;
  std::vector<std::string> strings;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto size = TakeCount(in);
    if (!size || *size > in.size()) return std::nullopt;
    strings.emplace_back(in.substr(0, *size));
    in.remove_prefix(*size);
  }
  if (!in.empty()) return std::nullopt;
  SecondInstanceData start;
  start.workingDirectory = std::move(strings.front());
  start.args.assign(std::make_move_iterator(strings.begin() + 1), std::make_move_iterator(strings.end()));
  return start;
}

// One overlapped operation on the pipe, waited for together with the stop
// event. False when it failed or the lock is going; `error` tells which.
class PipeIo {
 public:
  PipeIo(HANDLE pipe, HANDLE done, HANDLE stopped) : pipe_(pipe), stopped_(stopped) { overlapped_.hEvent = done; }

  // `started` is the return of the call that began the operation.
  bool Finish(BOOL started, DWORD& transferred, DWORD& error) {
    transferred = 0;
    error = started ? ERROR_SUCCESS : ::GetLastError();
    if (!started && error != ERROR_IO_PENDING) return false;
    const HANDLE events[] = {overlapped_.hEvent, stopped_};
    if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // Going (or the wait failed): the operation must end before its
      // OVERLAPPED does.
      ::CancelIoEx(pipe_, &overlapped_);
      ::GetOverlappedResult(pipe_, &overlapped_, &transferred, TRUE);
      error = ERROR_OPERATION_ABORTED;
      return false;
    }
    if (!::GetOverlappedResult(pipe_, &overlapped_, &transferred, FALSE)) {
      error = ::GetLastError();
      return false;
    }
    error = ERROR_SUCCESS;
    return true;
  }

  OVERLAPPED* Overlapped() {
    const HANDLE done = overlapped_.hEvent;
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = done;
    return &overlapped_;
  }

 private:
  HANDLE pipe_;
  HANDLE stopped_;
  OVERLAPPED overlapped_{};
};

class PipeInstanceLock final : public InstanceLock {
 public:
  PipeInstanceLock(Handle pipe, Handle done, Handle stopped, HandOverHandler onHandOver)
      : pipe_(std::move(pipe)),
        done_(std::move(done)),
        stopped_(std::move(stopped)),
        handOvers_([handle = std::move(onHandOver)](SecondInstanceData& start) {
          Guarded("the second-instance handler", [&] {
            if (handle) handle(start);
          });
        }),
        listener_([this](std::stop_token stop) {
          const std::stop_callback wake(stop, [this] { ::SetEvent(stopped_.Get()); });
          Guarded("the single-instance listener", [&] { Listen(stop); });
        }) {}

  PipeInstanceLock(const PipeInstanceLock&) = delete;
  PipeInstanceLock& operator=(const PipeInstanceLock&) = delete;

 private:
  void Listen(const std::stop_token& stop) {
    PipeIo io(pipe_.Get(), done_.Get(), stopped_.Get());
    while (!stop.stop_requested()) {
      DWORD transferred = 0;
      DWORD error = ERROR_SUCCESS;
      const BOOL connecting = ::ConnectNamedPipe(pipe_.Get(), io.Overlapped());
      // A start that connected between two of our calls is already there.
      if (!io.Finish(connecting, transferred, error) && error != ERROR_PIPE_CONNECTED) {
        if (error == ERROR_OPERATION_ABORTED) return;
        // One that connected and went again, without waiting for our answer.
        if (error == ERROR_NO_DATA) {
          ::DisconnectNamedPipe(pipe_.Get());
          continue;
        }
        log::Printf("Warning: {}", WindowsError(error, "the single-instance pipe stopped taking later starts"));
        return;
      }
      bool going = false;
      auto start = Receive(io, going);
      ::DisconnectNamedPipe(pipe_.Get());
      if (going) return;
      if (!start) {
        log::Print("Warning: ignored a malformed hand-over from a later start");
        continue;
      }
      handOvers_.Push(*std::move(start));
    }
  }

  // Reads one whole start, answers that it is taken, and waits for the later
  // start to close its end. `going` is set when the lock is going meanwhile.
  std::optional<SecondInstanceData> Receive(PipeIo& io, bool& going) {
    std::string message;
    std::optional<std::size_t> length;
    std::vector<char> buffer(kPipeBufferBytes);
    DWORD transferred = 0;
    DWORD error = ERROR_SUCCESS;
    while (!length || message.size() < *length + 4) {
      const BOOL reading =
          ::ReadFile(pipe_.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, io.Overlapped());
      if (!io.Finish(reading, transferred, error)) {
        going = error == ERROR_OPERATION_ABORTED;
        return std::nullopt;
      }
      message.append(buffer.data(), transferred);
      if (!length && message.size() >= 4) {
        std::string_view head(message);
        length = TakeCount(head);
        if (*length > kMaxMessageBytes) return std::nullopt;
      }
    }
    if (message.size() != *length + 4) return std::nullopt;
    auto start = Decode(std::string_view(message).substr(4));
    if (!start) return std::nullopt;

    const BOOL answering = ::WriteFile(pipe_.Get(), &kTaken, 1, nullptr, io.Overlapped());
    if (!io.Finish(answering, transferred, error)) {
      going = error == ERROR_OPERATION_ABORTED;
      // Without our answer the later start reports a failure, and so do we.
      return std::nullopt;
    }
    // Until it has read the answer: disconnecting earlier would discard it.
    for (;;) {
      const BOOL draining =
          ::ReadFile(pipe_.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, io.Overlapped());
      if (!io.Finish(draining, transferred, error)) break;
    }
    going = error == ERROR_OPERATION_ABORTED;
    return start;
  }

  Handle pipe_;
  Handle done_;
  Handle stopped_;
  // Before the listener, which feeds it: it goes after the listener ended.
  SerialWorker<SecondInstanceData> handOvers_;
  std::jthread listener_;  // last: ends before everything it uses
};

// One transfer of the later start's side, given kAnswerWaitMs to finish.
DWORD Transfer(HANDLE pipe, HANDLE done, bool write, char* data, DWORD size, DWORD& transferred) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  const BOOL started = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                             : ::ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!started) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return error;
  }
  if (::WaitForSingleObject(done, kAnswerWaitMs) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
    return ERROR_TIMEOUT;
  }
  if (!::GetOverlappedResult(pipe, &overlapped, &transferred, FALSE)) return ::GetLastError();
  return ERROR_SUCCESS;
}

// Hands the start to the running instance and waits for its answer. False
// when the pipe went away before we could connect (that instance is ending).
Result<bool> HandOver(const std::wstring& name, std::string message) {
  Handle pipe;
  for (;;) {
    // SECURITY_IDENTIFICATION: whoever serves the pipe may learn who we are,
    // never act as us.
    pipe = Handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return false;
    if (error != ERROR_PIPE_BUSY) return Fail(WindowsError(error, "could not reach the running instance"));
    // It is reading an earlier start: wait until it listens again.
    if (!::WaitNamedPipeW(name.c_str(), kAnswerWaitMs)) {
      const DWORD waited = ::GetLastError();
      if (waited == ERROR_FILE_NOT_FOUND) return false;
      return Fail(WindowsError(waited, "the running instance did not take this start"));
    }
  }
  const Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) return Fail(WindowsError(::GetLastError(), "could not create an event"));
  std::size_t written = 0;
  while (written < message.size()) {
    DWORD chunk = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(message.size() - written, kPipeBufferBytes));
    if (const DWORD error = Transfer(pipe.Get(), done.Get(), true, message.data() + written, size, chunk);
        error != ERROR_SUCCESS) {
      return Fail(WindowsError(error, "could not hand this start to the running instance"));
    }
    written += chunk;
  }
  char answer = 0;
  DWORD read = 0;
  if (const DWORD error = Transfer(pipe.Get(), done.Get(), false, &answer, 1, read); error != ERROR_SUCCESS) {
    return Fail(WindowsError(error, "the running instance did not take this start"));
  }
  if (read != 1 || answer != kTaken) return Fail("the running instance did not take this start");
  return true;
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(std::string_view instanceId, const SecondInstanceData& start,
                                                          HandOverHandler onHandOver) {
  auto sid = UserSid();
  if (!sid) return Fail(std::move(sid.error()));
  auto name = PipeName(instanceId, *sid);
  if (!name) return Fail(std::move(name.error()));
  PipeSecurity security;
  if (auto st = security.Init(*sid); !st) return Fail(std::move(st.error()));
  const std::string message = Encode(start);
  if (message.size() > kMaxMessageBytes + 4) return Fail("the command line is too long to hand over");

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Handle pipe(::CreateNamedPipeW(
        name->c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBufferBytes,
        kPipeBufferBytes, 0, security.Attributes()));
    if (pipe) {
      Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      Handle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!done || !stopped) return Fail(WindowsError(::GetLastError(), "could not create an event"));
      return std::make_unique<PipeInstanceLock>(std::move(pipe), std::move(done), std::move(stopped),
                                                std::move(onHandOver));
    }
    const DWORD error = ::GetLastError();
    // The name exists: another start holds the lock.
    if (error != ERROR_ACCESS_DENIED && error != ERROR_PIPE_BUSY) {
      return Fail(WindowsError(error, "could not create the single-instance pipe"));
    }
    auto handed = HandOver(*name, message);
    if (!handed) return Fail(std::move(handed.error()));
    if (*handed) return std::unique_ptr<InstanceLock>();
  }
  return Fail("the single-instance lock changed hands too often to be taken");
}

SecondInstanceData ThisStart(int argc, char** argv) {
  SecondInstanceData start;
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args != nullptr) {
    for (int i = 1; i < count; ++i) start.args.push_back(Narrow(args[i]));
    ::LocalFree(args);
  } else {
    for (int i = 1; i < argc; ++i) start.args.emplace_back(argv[i]);
  }
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  if (size > 0) {
    std::wstring directory(size, L'\0');
    const DWORD length = ::GetCurrentDirectoryW(size, directory.data());
    if (length > 0 && length < size) {
      directory.resize(length);
      start.workingDirectory = Narrow(directory);
    }
  }
  return start;
}

}  // namespace quorinth::platform
