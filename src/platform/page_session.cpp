/*
 * Runs the page's calls on threads of their own. PageCalls copies the bound methods into a map
 * keyed by name, and Start runs the named method on a jthread, handing its result to the settle
 * callback on that thread. Invoke turns anything a method throws into a failed result named after
 * the method, so every call still settles.
 */
#include "platform/page_session.h"

#include <exception>
#include <utility>

namespace quorinth::platform {
namespace {

Result<std::string> Invoke(const std::function<Result<std::string>(std::string_view)>& call,
                           const bridge::PageCall& pageCall) {
  try {
    return call(pageCall.arguments);
  } catch (const std::exception& e) {
    return Fail(Errorf("{}: {}", pageCall.method, e.what()));
  } catch (...) {
    return Fail(Errorf("{}: failed", pageCall.method));
  }
}

}  // namespace

PageCalls::PageCalls(const std::vector<BoundMethod>& methods) {
  // If two methods share a name, the later one replaces the earlier.
  for (const BoundMethod& method : methods) methods_[method.name] = method.call;
}

void PageCalls::Start(bridge::PageCall call, Settle settle) {
  // Joins the calls that have returned (each only has its last instructions
  // left), so a long run does not pile up threads.
  std::erase_if(calls_, [](const Worker& worker) { return worker.finished->load(); });
  const auto method = methods_.find(call.method);
  if (method == methods_.end()) {
    settle(call.id, Fail(Errorf("unknown method {}", call.method)));
    return;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([run = method->second, call = std::move(call), settle = std::move(settle), finished] {
    settle(call.id, Invoke(run, call));
    // The flag is set only after settle returns, so a worker marked finished has nothing left but
    // its exit; erasing it joins at once.
    finished->store(true);
  });
  calls_.push_back({std::move(finished), std::move(thread)});
}

}  // namespace quorinth::platform
