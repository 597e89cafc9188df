#pragma once

// What the process backends (process_linux.cpp, process_win.cpp) share: the
// state of a child that Wait and Kill use, our end of its input, and the count
// of children whose reaper has not finished. Each backend derives its own
// state and input from these, adding the system's handles.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "core/process.h"

namespace quorinth::detail {

struct ChildState {
  explicit ChildState(ProcessId pid) : id(pid) {}
  virtual ~ChildState() = default;
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;

  // Ends the child unless it has been reaped already. Safe from any thread.
  virtual void Kill() = 0;

  // The reaper's last steps once the child is reaped and `exit` filled in:
  // runs the exit handler (catching what it throws: this is a thread's edge),
  // marks the child ended, wakes every Wait, and counts the reaper finished.
  void Finish(const std::function<void(const ChildExit&)>& onExit, const ChildExit& exit);

  const ProcessId id;
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  bool reaped = false;    // the system no longer holds the child for us
  bool killSent = false;  // we killed it before it was reaped
  bool ended = false;     // reaped and its exit handler has run
  ExitStatus status;
};

// Our end of the child's standard input.
class ChildInput {
 public:
  virtual ~ChildInput() = default;
  // All of `bytes`, blocking while the pipe is full.
  virtual Status Write(std::span<const std::uint8_t> bytes) = 0;
};

// A child whose reaper is about to start; WaitAllChildrenReaped waits until
// every one has been counted out again by Finish or UnregisterChild.
void RegisterChild();
// For a child whose reaper could not be started.
void UnregisterChild();

}  // namespace quorinth::detail
