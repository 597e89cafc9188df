// Plays a later start of the program for the single-instance tests: takes the
// lock named by QUORINTH_TEST_INSTANCE_ID with its own command line and
// working directory. Exits 0 when it handed them over, 3 when it got the lock
// itself, 2 when neither (the error on standard output).

#include <cstdio>
#include <cstdlib>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  const char* id = std::getenv("QUORINTH_TEST_INSTANCE_ID");
  if (id == nullptr) {
    std::fprintf(stderr, "QUORINTH_TEST_INSTANCE_ID is not set\n");
    return 64;
  }
  auto lock = quorinth::platform::AcquireInstanceLock(id, quorinth::platform::ThisStart(argc, argv), {});
  if (!lock) {
    std::printf("%s\n", lock.error().Message().c_str());
    return 2;
  }
  return *lock == nullptr ? 0 : 3;
}
