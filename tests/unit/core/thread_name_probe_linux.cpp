/*
 * Reads the calling thread's name with pthread_getname_np. The 64-byte buffer is larger than the
 * 16 bytes Linux keeps, so no name is cut.
 */
#include <pthread.h>

#include <array>

#include "thread_name_probe.h"

namespace quorinth::testing {

std::optional<std::string> CurrentThreadName() {
  std::array<char, 64> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return std::nullopt;
  return std::string(name.data());
}

}  // namespace quorinth::testing
