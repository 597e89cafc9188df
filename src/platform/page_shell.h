#pragma once

// The part of a shell that is the same whatever the window and web view: the
// shell context's plain answers, the page's state and how events and call
// results reach it. `Derived` is the platform's shell; it provides
//   void Post(std::function<void(Derived&)> task);  // any thread -> UI thread
//   void Evaluate(const std::string& script);       // UI thread, into the page

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/guarded.h"
#include "platform/page_bridge.h"
#include "platform/page_session.h"
#include "platform/shell.h"

namespace quorinth::platform {

template <typename Derived>
class PageShell : public Shell {
 public:
  PageShell(std::function<void(const std::string&)> urlOpener, std::string buildType)
      : urlOpener_(std::move(urlOpener)), buildType_(std::move(buildType)) {}

  void EmitEvent(std::string_view name, std::string_view jsonArgument) override {
    // Checked here so a bad argument is reported with its event, not as a
    // script error inside the page.
    if (auto parsed = json::Parse(jsonArgument); !parsed) {
      log::Printf("Warning: event {} not sent: its argument is not JSON: {}", name, parsed.error());
      return;
    }
    Self().Post([script = bridge::EmitScript(name, jsonArgument)](Derived& shell) { shell.Deliver(script); });
  }

  std::string BuildType() const override { return buildType_; }

  std::stop_token Done() const override { return done_.get_token(); }

  // Runs the page's call on a thread of its own; its result is settled on the
  // UI thread, in the page that made it. Nothing starts once the shell is done.
  static void StartCall(const std::shared_ptr<Derived>& shell, PageCalls& calls, bridge::PageCall call) {
    if (shell->Done().stop_requested()) return;
    const std::uint64_t generation = shell->page_.Generation();
    calls.Start(std::move(call), [shell, generation](std::uint64_t id, Result<std::string> result) {
      shell->Post([generation, id, result = std::move(result)](Derived& ui) { ui.Settle(generation, id, result); });
    });
  }

  // UI thread: a new document replaced the page; answers to its calls are void.
  void PageCommitted() { page_.Committed(); }
  // UI thread: the page's scripts have run and subscribed to their events (the
  // page said so; see bridge::kReadyHandler): what was held back for it goes
  // now, in order.
  void PageLoaded() {
    for (const auto& script : page_.Ready()) Self().Evaluate(script);
  }
  // UI thread: an event reaches the page once it listens.
  void Deliver(std::string script) {
    if (page_.Deliver(script)) Self().Evaluate(script);
  }
  // UI thread: answers the page's call `id` if the page that made it is still
  // shown.
  void Settle(std::uint64_t generation, std::uint64_t id, const Result<std::string>& result) {
    if (generation != page_.Generation()) return;
    Self().Evaluate(bridge::SettleScript(id, result));
  }

 protected:
  // True when the options' opener took the URL (tests set one, so that no
  // browser starts); false leaves it to the desktop's handler.
  bool OpenedByOpener(const std::string& url) {
    if (!urlOpener_) return false;
    Guarded("opening a URL", [&] { urlOpener_(url); });
    return true;
  }

  // The shell's work is over: long calls made for the page end now.
  void Finish() { done_.request_stop(); }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  const std::function<void(const std::string&)> urlOpener_;
  const std::string buildType_;
  std::stop_source done_;
  // UI thread only.
  PageState page_;
};

}  // namespace quorinth::platform
