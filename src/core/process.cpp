// The parts of ChildProcess that do not touch the system: the handle forwards
// to the backend's state, input and output (process_child.h).
#include <exception>
#include <utility>

#include "core/log.h"
#include "core/process.h"
#include "core/process_child.h"

namespace quorinth {

namespace {

// Every child whose reaper has not finished yet.
struct Registry {
  std::mutex mu;
  std::condition_variable_any cv;
  // Children counted in by RegisterChild whose reaper has not yet called Finish or
  // UnregisterChild.
  std::size_t live = 0;
};

Registry& Children() {
  // Never destroyed: detached reapers may still touch it while the process exits.
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

namespace detail {

void RegisterChild() {
  Registry& registry = Children();
  std::lock_guard lock(registry.mu);
  ++registry.live;
}

void UnregisterChild() {
  Registry& registry = Children();
  {
    std::lock_guard lock(registry.mu);
    --registry.live;
  }
  // The notify comes after the lock is released. WaitAllChildrenReaped rechecks live under the
  // lock, so no wake is lost.
  registry.cv.notify_all();
}

void ChildState::Finish(const std::function<void(const ChildExit&)>& onExit, const ChildExit& exit) {
  if (onExit) {
    try {
      // The handler runs before ended is set, so Wait returns only after it has finished. An
      // exception is logged rather than escaping the reaper's thread.
      onExit(exit);
    } catch (const std::exception& e) {
      log::Printf("child {} exit handler failed: {}", id, e.what());
    } catch (...) {
      log::Printf("child {} exit handler failed", id);
    }
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_all();
  // This comes last, so WaitAllChildrenReaped counts a child out only once Wait would already
  // return for it.
  UnregisterChild();
}

}  // namespace detail

ChildProcess::ChildProcess(std::shared_ptr<detail::ChildState> state, std::shared_ptr<ReadStream> out,
                           std::unique_ptr<detail::ChildInput> in)
    : state_(std::move(state)), stdout_(std::move(out)), stdin_(std::move(in)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;
ChildProcess::~ChildProcess() = default;

ProcessId ChildProcess::Pid() const {
  return state_->id;
}

std::shared_ptr<ReadStream> ChildProcess::Stdout() const {
  return stdout_;
}

Status ChildProcess::WriteStdin(std::span<const std::uint8_t> bytes) {
  if (!stdin_) return Fail(kClosed, "the child's input is closed");
  return stdin_->Write(bytes);
}

void ChildProcess::CloseStdin() {
  // Destroying the input is what closes it; a later WriteStdin fails with kClosed.
  stdin_.reset();
}

void ChildProcess::Kill() {
  state_->Kill();
}

Result<ExitStatus> ChildProcess::Wait(std::stop_token token) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked first, so a child that has already ended returns its status even with
  // a cancelled token. The status is read under the same lock that guards ended.
  if (!state_->cv.wait(lock, token, [&] { return state_->ended; })) {
    return Fail(kCancelled, "wait for child cancelled");
  }
  return state_->status;
}

bool WaitAllChildrenReaped(std::stop_token token) {
  Registry& registry = Children();
  std::unique_lock lock(registry.mu);
  // Returns true at once when no child is live.
  return registry.cv.wait(lock, token, [&] { return registry.live == 0; });
}

}  // namespace quorinth
