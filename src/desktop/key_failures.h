#pragma once

namespace quorinth::desktop::detail {

// Tells the log that a key press or release could not be delivered. A run of
// the same failure (a window that has gone, a flood of keys it cannot take) is
// told once, and again only after a key went through or failed the other way.
void NoteKeyDelivery(bool delivered, bool down);

}  // namespace quorinth::desktop::detail
