/*
 * Puts standard input, output and error in binary mode, so the child's bytes pass through the C
 * runtime unchanged.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "child_helper_stdio.h"

namespace quorinth::testing {

void BinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace quorinth::testing
