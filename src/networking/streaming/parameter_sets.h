#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "networking/streaming/video.h"

namespace quorinth::streaming {

// The latest sequence and picture parameter sets seen by any stream of this
// process. They outlive each stream: a new stream's first key frame can be
// decoded with the previous stream's sets before its own arrive. Held as
// immutable shared copies so a decode can keep them while newer ones replace
// them.
struct ParameterSets {
  std::shared_ptr<const Bytes> SPS;
  std::shared_ptr<const Bytes> PPS;

  [[nodiscard]] bool Complete() const { return SPS && PPS; }
};

// Replaces the latest set of the unit's type (7 or 8) with a copy of it; other
// types are ignored. Thread-safe: a finishing stream and a new one may overlap.
void RememberParameterSet(std::span<const std::uint8_t> unit);

ParameterSets LatestParameterSets();

// Back to "none seen yet", for tests that need a known start.
void ForgetParameterSetsForTesting();

}  // namespace quorinth::streaming
