#include "desktop/key_failures.h"

#include <atomic>

#include "core/log.h"

namespace quorinth::desktop::detail {
namespace {

constexpr const char* kFailedKeyDown = "Failed to send keydown";
constexpr const char* kFailedKeyUp = "Failed to send keyup";

// The line last told; null after a key went through.
std::atomic<const char*> lastKeyFailure{nullptr};

}  // namespace

void NoteKeyDelivery(bool delivered, bool down) {
  const char* failure = delivered ? nullptr : down ? kFailedKeyDown : kFailedKeyUp;
  if (lastKeyFailure.exchange(failure) != failure && failure != nullptr) log::Print(failure);
}

}  // namespace quorinth::desktop::detail
