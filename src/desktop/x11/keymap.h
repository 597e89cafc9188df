#pragma once

#include <cstdint>

namespace quorinth::desktop::x11 {

// The X keysym of a Windows virtual-key code on a US layout (0 when the code has
// no key we can name). Keys are named unshifted: VK 0x41 is "a".
unsigned long KeysymForVirtualKey(std::uint16_t keyCode);

}  // namespace quorinth::desktop::x11
