#pragma once

// The single-instance lock of the Windows shell: the first start of the program
// holds it, and every later start hands its arguments and working directory to
// that one and ends. (On Linux the GtkApplication's D-Bus name does the same
// inside the shell.)

#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "platform/shell.h"

namespace quorinth::platform {

// Held by the running instance. While it lives, hand-overs from later starts
// reach its handler one at a time, in arrival order, on a thread of its own;
// destroying it stops listening, drops hand-overs not yet handled and waits
// for the one being handled.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

using HandOverHandler = std::function<void(const SecondInstanceData&)>;

// Takes the lock named by `instanceId` (a GUID) for this user's session.
// Returns the lock when this process is the first; nullptr when another
// process holds it and has been handed `start`; an error when neither could be
// done. The handler is called only for hand-overs from later starts.
Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(std::string_view instanceId, const SecondInstanceData& start,
                                                          HandOverHandler onHandOver);

// This process's own start: its arguments without the program path, and its
// working directory, as UTF-8. On Windows both come from the system (the wide
// command line), not from `argv`, whose text is in the ANSI code page.
SecondInstanceData ThisStart(int argc, char** argv);

}  // namespace quorinth::platform
