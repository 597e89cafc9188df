#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "networking/data_channel/data_channel.h"

namespace quorinth::networking {

// The viewer's input events still to be injected, in arrival order. A pointer
// move that waits right behind another waiting move replaces it: only the
// newest position matters, so a burst of moves costs one injection. Nothing
// else is merged or dropped, and nothing overtakes: a move that came after a
// key or button event stays after it.
class InputQueue {
 public:
  void Push(data_channel::AnyInputEvent event);
  std::optional<data_channel::AnyInputEvent> Pop();
  [[nodiscard]] std::size_t Size() const { return events_.size(); }

 private:
  std::deque<data_channel::AnyInputEvent> events_;
};

}  // namespace quorinth::networking
