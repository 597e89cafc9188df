#pragma once

#include <string_view>

namespace quorinth {

// Names the calling thread for debuggers, profilers and crash reports. Linux
// keeps the first 15 bytes of the name. Naming is a help, never a need: a
// system that cannot name threads leaves them unnamed without a word.
void NameCurrentThread(std::string_view name);

}  // namespace quorinth
