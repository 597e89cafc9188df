#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/process.h"
#include "core/process_child.h"

namespace quorinth {

namespace {

// Big enough for a whole encoded picture, so a reader sees it in one burst.
constexpr int kStdoutPipeSize = 1 << 20;
constexpr std::size_t kChunk = 64 * 1024;

// Closes the descriptor it owns unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  [[nodiscard]] int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void Signal(int eventFd) {
  const std::uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow, which still
  // leaves it readable: the waiter wakes either way.
  [[maybe_unused]] const auto n = ::write(eventFd, &one, sizeof one);
}

ExitStatus FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{.Code = -1, .Signal = WTERMSIG(status)};
  if (WIFEXITED(status)) return ExitStatus{.Code = WEXITSTATUS(status), .Signal = 0};
  return ExitStatus{.Code = -1, .Signal = 0};
}

}  // namespace

ProcessId CurrentProcessId() {
  return static_cast<ProcessId>(::getpid());
}

std::string ExitStatus::ToString() const {
  if (Signal != 0) {
    const char* name = sigabbrev_np(Signal);
    return name != nullptr ? fmt::format("killed by signal SIG{}", name) : fmt::format("killed by signal {}", Signal);
  }
  return fmt::format("exit status {}", Code);
}

namespace {

// The pid stays ours until the reaper has marked the child reaped (it reaps
// only under the lock), so a kill can never hit a recycled pid.
struct PosixChild final : detail::ChildState {
  explicit PosixChild(pid_t p) : detail::ChildState(static_cast<ProcessId>(p)), pid(p) {}

  static void Reap(const std::shared_ptr<PosixChild>& state, std::stop_token token, int stderrFd,
                   std::function<void(const ChildExit&)> onExit);

  void Kill() override {
    std::lock_guard lock(mu);
    if (reaped) return;
    ::kill(pid, SIGKILL);
    killSent = true;
  }

  const pid_t pid;
};

// The read end of the child's standard output. A Close from another thread
// wakes a pending Read through an eventfd; the pipe itself is closed only when
// no Read is using it, so its number can never be reused under the reader.
class ChildOutput final : public ReadStream {
 public:
  ChildOutput(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(kClosed, "read from a closed stream");
      if (buffer.empty()) return 0;
      reading_ = true;
    }
    ssize_t n = 0;
    int err = 0;
    for (;;) {
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (fds[1].revents != 0) break;  // closed; reported below
      if (fds[0].revents == 0) continue;
      n = ::read(fd_.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      break;
    }
    std::lock_guard lock(mu_);
    reading_ = false;
    if (closed_) {
      fd_.Reset();
      return Fail(kClosed, "read from a closed stream");
    }
    if (err != 0) return Fail(SystemError(err, "read from child"));
    return static_cast<std::size_t>(n);
  }

  bool HasPending() override {
    std::lock_guard lock(mu_);
    if (closed_ || fd_.Get() < 0) return false;
    int available = 0;
    return ::ioctl(fd_.Get(), FIONREAD, &available) == 0 && available > 0;
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    Signal(wake_.Get());
    if (!reading_) fd_.Reset();
  }

  // For Run, which polls the pipe itself and never hands the stream out.
  [[nodiscard]] int Fd() const { return fd_.Get(); }

 private:
  std::mutex mu_;
  bool closed_ = false;
  bool reading_ = false;
  UniqueFd fd_;
  UniqueFd wake_;
};

// Our end of the child's standard input: a stream socket rather than a pipe,
// so that send(MSG_NOSIGNAL) reports a child that stopped reading as EPIPE
// instead of raising SIGPIPE in this process.
class SocketInput final : public detail::ChildInput {
 public:
  explicit SocketInput(UniqueFd fd) : fd_(std::move(fd)) {}

  Status Write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SystemError(errno, "write to child"));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  [[nodiscard]] int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

// Keeps what the child writes to its standard error until the child has
// ended. The end is told by a pidfd rather than by the end of the pipe: a
// descendant that inherited the pipe may hold it open long after the child
// itself is gone. Without a pidfd (an old kernel) the pipe's end is the sign.
void DrainUntilExit(pid_t pid, int errorsFd, OutputTail& tail) {
  // Through syscall(): this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::array<char, 4096> buffer{};
  auto readSome = [&]() -> ssize_t {
    ssize_t n = 0;
    do {
      n = ::read(errorsFd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) tail.Append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    return n;
  };
  for (;;) {
    pollfd fds[2] = {{errorsFd, POLLIN, 0}, {exited.Get(), POLLIN, 0}};
    const nfds_t count = exited.Get() >= 0 ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the reaper goes on to wait for the child without its words
    }
    if (fds[0].revents != 0) {
      const ssize_t n = readSome();
      if (n == 0 || (n < 0 && errno != EAGAIN)) return;  // every writer has gone
    }
    if (count == 2 && fds[1].revents != 0) {
      // Ended: what it wrote is in the pipe already (the read end does not block).
      while (readSome() > 0) {
      }
      return;
    }
  }
}

}  // namespace

// Waits for the child's end and reaps it, keeping its standard error's tail
// meanwhile. It also holds the token's callback that kills the child, so the
// kill is armed exactly as long as the child lives.
void PosixChild::Reap(const std::shared_ptr<PosixChild>& state, std::stop_token token, int stderrFd,
                      std::function<void(const ChildExit&)> onExit) {
  UniqueFd errors(stderrFd);
  OutputTail tail;
  ChildExit exit;
  {
    std::stop_callback killOnCancel(token, [&state] { state->Kill(); });
    if (errors.Get() >= 0) DrainUntilExit(state->pid, errors.Get(), tail);
    // WNOWAIT leaves the child a zombie, so its pid cannot be reused while we
    // take the lock that Kill also takes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(state->mu);
    int status = 0;
    pid_t reaped = -1;
    do {
      reaped = ::waitpid(state->pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    state->status = reaped == state->pid ? FromWaitStatus(status) : ExitStatus{.Code = -1, .Signal = 0};
    state->reaped = true;
    exit.Status = state->status;
    exit.Killed = state->killSent && state->status.Signal == SIGKILL;
  }
  errors.Reset();
  if (onExit) exit.StderrTail = tail.Lines();
  state->Finish(onExit, exit);
}

namespace {

// The signals a child must start with at their default action, whatever we did
// with them (an ignored SIGPIPE would otherwise be inherited).
sigset_t DefaultSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, sig);
  return set;
}

}  // namespace

Result<ChildProcess> ChildProcess::Spawn(std::stop_token token, const std::string& program,
                                         const std::vector<std::string>& args, SpawnOptions options) {
  const std::string context = "could not start " + program;
  if (token.stop_requested()) return Fail(kCancelled, context + ": cancelled");

  int outPair[2];
  if (::pipe2(outPair, O_CLOEXEC) != 0) return Fail(SystemError(errno, context));
  UniqueFd outRead(outPair[0]);
  UniqueFd outWrite(outPair[1]);
  // Quietly keeps the default size where the system limit is lower.
  ::fcntl(outRead.Get(), F_SETPIPE_SZ, kStdoutPipeSize);

  UniqueFd inOurs;
  UniqueFd inChild;
  if (options.PipeStdin) {
    // A socket rather than a pipe (see Input).
    int inPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return Fail(SystemError(errno, context));
    inOurs.Reset(inPair[0]);
    inChild.Reset(inPair[1]);
    ::shutdown(inOurs.Get(), SHUT_RD);
    ::shutdown(inChild.Get(), SHUT_WR);
  }

  UniqueFd errRead;
  UniqueFd errWrite;
  if (options.KeepStderrTail) {
    int errPair[2];
    if (::pipe2(errPair, O_CLOEXEC) != 0) return Fail(SystemError(errno, context));
    errRead.Reset(errPair[0]);
    errWrite.Reset(errPair[1]);
    // Only our end: the child's writes keep blocking as it expects.
    ::fcntl(errRead.Get(), F_SETFL, ::fcntl(errRead.Get(), F_GETFL) | O_NONBLOCK);
  }

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.Get() < 0) return Fail(SystemError(errno, context));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.PipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, inChild.Get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
  if (options.KeepStderrTail) {
    posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors other code opened without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  const sigset_t defaults = DefaultSignals();
  posix_spawnattr_setsigmask(&attr, &noneBlocked);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outWrite.Reset();
  inChild.Reset();
  errWrite.Reset();
  if (rc != 0) return Fail(SystemError(rc, context));

  auto state = std::make_shared<PosixChild>(pid);
  detail::RegisterChild();
  try {
    std::thread(&PosixChild::Reap, state, token, errRead.Get(), std::move(options.OnExit)).detach();
    errRead.Release();  // the reaper owns it now
  } catch (const std::system_error& e) {
    // Without a reaper nobody would ever collect it: end it here.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    detail::UnregisterChild();
    return Fail(Errorf("{}: could not start its reaper: {}", context, e.what()));
  }

  auto out = std::make_shared<ChildOutput>(std::move(outRead), std::move(wake));
  std::unique_ptr<detail::ChildInput> in;
  if (options.PipeStdin) in = std::make_unique<SocketInput>(std::move(inOurs));
  return ChildProcess(std::move(state), std::move(out), std::move(in));
}

// Run polls the pipes itself. The streams are the kinds Spawn made.
struct RunAccess {
  static int StdoutFd(const ChildProcess& child) { return static_cast<const ChildOutput&>(*child.stdout_).Fd(); }
  static int StdinFd(const ChildProcess& child) {
    return child.stdin_ ? static_cast<const SocketInput&>(*child.stdin_).Fd() : -1;
  }
};

Result<RunResult> Run(std::stop_token token, const std::string& program, const std::vector<std::string>& args,
                      std::span<const std::uint8_t> input) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.Get() < 0) return Fail(SystemError(errno, "could not start " + program));
  auto child = ChildProcess::Spawn(token, program, args, SpawnOptions{.PipeStdin = true});
  if (!child) return Fail(std::move(child.error()));
  // The child is killed by the token already; this wakes the poll below even
  // if something else still holds the child's output open.
  std::stop_callback wakeOnCancel(token, [fd = wake.Get()] { Signal(fd); });

  const int outFd = RunAccess::StdoutFd(*child);
  std::size_t written = 0;
  if (input.empty()) child->CloseStdin();

  RunResult result;
  std::vector<std::uint8_t> buffer(kChunk);
  bool cancelled = false;
  for (;;) {
    pollfd fds[3] = {{wake.Get(), POLLIN, 0}, {outFd, POLLIN, 0}, {RunAccess::StdinFd(*child), POLLOUT, 0}};
    const nfds_t count = RunAccess::StdinFd(*child) >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      child->Kill();
      (void)child->Wait();
      return Fail(SystemError(err, "wait for " + program));
    }
    if (fds[0].revents != 0) {
      cancelled = true;
      break;
    }
    if (count == 3 && fds[2].revents != 0) {
      const std::size_t size = std::min(kChunk, input.size() - written);
      const ssize_t n = ::send(RunAccess::StdinFd(*child), input.data() + written, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += static_cast<std::size_t>(n);
      // A child that stops reading early (EPIPE and the like) may still have
      // written everything it meant to: keep reading its output.
      const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
      if (written == input.size() || failed) child->CloseStdin();
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::read(outFd, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n > 0) {
        result.Stdout.insert(result.Stdout.end(), buffer.begin(), buffer.begin() + n);
      } else if (errno != EINTR && errno != EAGAIN) {
        const int err = errno;
        child->Kill();
        (void)child->Wait();
        return Fail(SystemError(err, "read from " + program));
      }
    }
  }
  child->CloseStdin();
  if (cancelled) {
    child->Kill();
    (void)child->Wait();
    return Fail(kCancelled, program + ": cancelled");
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
