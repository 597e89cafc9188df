// The configuration file's bytes, as the program reads them at every start.
//
// Property: a configuration that was read is saved as text that reads back as
// the same configuration and is saved as the same text again, so a file never
// drifts from one run to the next.

#include <cstdint>
#include <string>

#include "common.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  auto config = config::ParseConfig(fuzz::AsText(data, size));
  if (!config) return 0;
  // The form SaveConfig writes.
  const std::string saved = json::Encode(*config, json::Style::Indented);
  auto again = config::ParseConfig(saved);
  FUZZ_CHECK(again.has_value(), "saved configuration does not read back: {}: {}", saved,
             again ? std::string() : again.error().Message());
  FUZZ_CHECK(*again == *config, "configuration changed on the way back: {}", saved);
  FUZZ_CHECK(json::Encode(*again, json::Style::Indented) == saved, "saving twice gives another file than {}", saved);
  return 0;
}
