#include "child_helper_stdio.h"

namespace quorinth::testing {

// POSIX streams carry bytes as they are.
void BinaryStdio() {}

}  // namespace quorinth::testing
