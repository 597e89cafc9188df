// The window lifetime watch on Windows: a thread of its own holds a WinEvent
// hook for EVENT_OBJECT_DESTROY, delivered out of context to that thread while
// it waits for messages, and also waits on the owning process, whose end takes
// its windows along even when no destroy event is reported for them. An event
// object, set by the session's and the owner's stop callbacks, wakes it to leave
// quietly. No time-outs: it wakes only for a message, the process's end or a stop.
//
// The stop callbacks belong to the owner's WindowWatch, not to the watcher
// thread, and go only after that thread has been joined. A std::stop_callback
// destroyed while another thread is still running it waits for that run to
// finish, and in the mingw-w64 build (libstdc++ 12 without a futex) that wait
// can miss its wake-up and block for good: the atomic-wait fallback signals its
// condition variable without taking the mutex the waiter checks under. A watcher
// that owned its callbacks would be woken by the callback itself and destroy it
// while the stopping thread was still returning from SetEvent. Destroyed after
// the join, on the owner's thread, a callback has finished running: the owner's
// stop ran on that same thread, a cancel from the watcher has returned, and a
// session cancelled earlier from elsewhere is long done. Only a session
// cancelled from a third thread at the very moment the owner drops the watch
// still meets that wait.
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/log.h"
#include "desktop/lifetime.h"
#include "desktop/win/system_error_win.h"
#include "desktop/win/win32.h"

namespace quorinth::desktop {
namespace {

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  [[nodiscard]] HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

struct Watch {
  WindowHandle hwnd = 0;
  std::function<void()> cancel;
  bool destroyed = false;  // set by the hook, on the watcher thread
};

// The watch of the calling thread: the system calls the hook with no user data,
// and calls it only on the thread that installed it, which runs one watch.
thread_local Watch* currentWatch = nullptr;

void CALLBACK OnObjectDestroyed(HWINEVENTHOOK /*hook*/, DWORD event, HWND hwnd, LONG /*object*/, LONG /*child*/,
                                DWORD /*thread*/, DWORD /*time*/) {
  Watch* watch = currentWatch;
  // Any destroy event reported for the window ends the watch, whatever part of
  // it the object id names. The handle 0 is no window: events for objects
  // without a window (the cursor, the caret) carry it.
  if (watch == nullptr || event != EVENT_OBJECT_DESTROY || watch->hwnd == 0 || win::FromHWND(hwnd) != watch->hwnd) {
    return;
  }
  watch->destroyed = true;
}

struct SetEventOnStop {
  HANDLE event;
  void operator()() const { ::SetEvent(event); }
};

// What the owner keeps while the watch runs (see the top of the file). The
// event is declared first so that it outlives the callbacks that set it.
struct Wakers {
  std::shared_ptr<OwnedHandle> event;
  std::optional<std::stop_callback<SetEventOnStop>> onSessionEnd;
  std::optional<std::stop_callback<SetEventOnStop>> onOwnerStop;
};

// The watcher thread's work once the hook is in place. Returns why it ended.
enum class End { kWindowGone, kStopped, kFailed };

End Wait(Watch& watch, HANDLE wake, HANDLE process) {
  const HANDLE handles[2] = {wake, process};
  const DWORD count = process != nullptr ? 2 : 1;
  for (;;) {
    // MWMO_INPUTAVAILABLE: also wake for messages that arrived before the wait.
    const DWORD woke = ::MsgWaitForMultipleObjectsEx(count, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_FAILED) return End::kFailed;
    // Pumping the queue is what calls the hook, so it runs first: a destroy
    // reported together with a stop is still told.
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
    }
    if (watch.destroyed) return End::kWindowGone;
    if (woke == WAIT_OBJECT_0) return End::kStopped;
    if (woke == WAIT_OBJECT_0 + 1) return End::kWindowGone;  // the process ended
  }
}

void Run(Watch& watch, HANDLE wake, std::promise<bool>& started) {
  // A thread has a message queue only after its first call that needs one;
  // the hook's events wait in it.
  MSG message;
  ::PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  // Only the window's own process reports its destruction: hook that process
  // alone when it is known, so other programs' windows do not wake us.
  DWORD pid = 0;
  if (watch.hwnd != 0) ::GetWindowThreadProcessId(win::ToHWND(watch.hwnd), &pid);
  OwnedHandle process(pid != 0 ? ::OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr);
  currentWatch = &watch;
  const HWINEVENTHOOK hook = ::SetWinEventHook(EVENT_OBJECT_DESTROY, EVENT_OBJECT_DESTROY, nullptr, OnObjectDestroyed,
                                               pid, 0, WINEVENT_OUTOFCONTEXT);
  started.set_value(hook != nullptr);
  if (hook == nullptr) {
    currentWatch = nullptr;
    return;  // the stream runs without the watch
  }
  const End end = Wait(watch, wake, process.Get());
  const DWORD waitError = end == End::kFailed ? ::GetLastError() : 0;
  ::UnhookWinEvent(hook);
  currentWatch = nullptr;
  switch (end) {
    case End::kWindowGone:
      log::Printf("Window HWND=0x{:X} closed, stopping stream...\n", watch.hwnd);
      watch.cancel();
      break;
    case End::kFailed:
      // Without the watch nobody would end the stream when the window goes.
      log::Printf("Warning: the watch of window HWND=0x{:X} failed: {}", watch.hwnd,
                  win::WindowsError(waitError, "MsgWaitForMultipleObjectsEx"));
      watch.cancel();
      break;
    case End::kStopped:
      break;
  }
}

}  // namespace

WindowWatch TieContextToWindowLifetime(std::stop_token session, std::function<void()> cancel, WindowHandle hwnd) {
  auto wakers = std::make_shared<Wakers>();
  wakers->event = std::make_shared<OwnedHandle>(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (wakers->event->Get() == nullptr) {
    log::Printf("Warning: cannot watch window HWND=0x{:X}: {}", hwnd, win::LastError("CreateEventW"));
    return {};
  }
  auto watch = std::make_unique<Watch>();
  watch->hwnd = hwnd;
  watch->cancel = std::move(cancel);
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> hooked = started->get_future();
  std::jthread thread([watch = std::move(watch), wake = wakers->event, started] {
    try {
      Run(*watch, wake->Get(), *started);
    } catch (const std::exception& e) {
      log::Printf("Warning: the watch of window HWND=0x{:X} failed: {}", watch->hwnd, e.what());
      try {
        started->set_value(false);
      } catch (const std::future_error&) {
        // already told
      }
    }
  });
  // The hook is in place before this returns, so a window closed right after is noticed.
  if (!hooked.get()) return {};
  // The event is manual-reset: a stop that comes before the watcher waits still wakes it.
  wakers->onSessionEnd.emplace(session, SetEventOnStop{wakers->event->Get()});
  wakers->onOwnerStop.emplace(thread.get_stop_token(), SetEventOnStop{wakers->event->Get()});
  return WindowWatch(std::move(thread), std::move(wakers));
}

}  // namespace quorinth::desktop
