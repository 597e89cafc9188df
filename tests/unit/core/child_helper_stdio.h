#pragma once

namespace quorinth::testing {

// Standard input and output as plain bytes (Windows' C runtime would turn
// line breaks into CR LF and stop at ^Z).
void BinaryStdio();

}  // namespace quorinth::testing
