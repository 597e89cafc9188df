#pragma once

// What both shells keep of the page on their UI thread, whatever the web view:
// which document is shown, the events held until its scripts listen, and the
// threads that run its calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/page_bridge.h"
#include "platform/shell.h"

namespace quorinth::platform {

// The shown document and the event scripts held for it. UI thread only.
class PageState {
 public:
  // A new document replaced the page: answers to the old one's calls are
  // void, and events wait until the new one listens.
  void Committed() {
    ++generation_;
    ready_ = false;
  }
  // The page's scripts have run and subscribed to their events: returns what
  // was held back for it, to run now, in order.
  std::vector<std::string> Ready() {
    ready_ = true;
    return std::exchange(held_, {});
  }
  // An event reaches the page once it listens: true when `script` is to run
  // now, false when it was held. One sent while the page is still loading (a
  // sign-in restored at start, faster than the page) would otherwise find no
  // handler and be lost.
  bool Deliver(std::string& script) {
    if (ready_) return true;
    held_.push_back(std::move(script));
    return false;
  }
  [[nodiscard]] std::uint64_t Generation() const { return generation_; }

 private:
  std::uint64_t generation_ = 0;
  bool ready_ = false;
  std::vector<std::string> held_;
};

// Runs each of the page's calls on a thread of its own, so a slow method never
// holds up the window or another call. Started on the UI thread.
class PageCalls {
 public:
  using Settle = std::function<void(std::uint64_t id, Result<std::string> result)>;

  explicit PageCalls(const std::vector<BoundMethod>& methods);
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;
  ~PageCalls() { JoinAll(); }

  // Runs the named method and hands its result to `settle` on the call's
  // thread. An unknown method is settled at once, on this thread.
  void Start(bridge::PageCall call, Settle settle);
  // Waits for every call to return.
  void JoinAll() { calls_.clear(); }

 private:
  using MethodCall = std::function<Result<std::string>(std::string_view)>;
  // A call's thread; `finished` tells that it may be joined without waiting.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  std::unordered_map<std::string, MethodCall> methods_;
  std::vector<Worker> calls_;
};

}  // namespace quorinth::platform
