#include <pthread.h>

#include <string>

#include "core/thread_name.h"

namespace quorinth {

void NameCurrentThread(std::string_view name) {
  // The kernel takes 16 bytes with the terminating zero and refuses longer names.
  const std::string shortened(name.substr(0, 15));
  static_cast<void>(pthread_setname_np(pthread_self(), shortened.c_str()));
}

}  // namespace quorinth
