/*
 * Keeps the newest SPS and PPS for the whole process in one mutex-guarded record:
 * RememberParameterSet swaps in a shared copy of a matching unit, and LatestParameterSets returns
 * both pointers.
 */
#include "networking/streaming/parameter_sets.h"

#include <mutex>

#include "networking/streaming/picture.h"

namespace quorinth::streaming {

namespace {

struct Latest {
  std::mutex mu;
  ParameterSets sets;
};

Latest& latest() {
  // A function-local static is built on first use, and its construction is thread-safe.
  static Latest instance;
  return instance;
}

}  // namespace

void RememberParameterSet(std::span<const std::uint8_t> unit) {
  const std::uint8_t type = NalType(unit);
  if (type != kNalSPS && type != kNalPPS) return;
  // Copy outside the lock; only the swap is serialised.
  auto copy = std::make_shared<const Bytes>(unit.begin(), unit.end());
  Latest& l = latest();
  std::lock_guard lock(l.mu);
  (type == kNalSPS ? l.sets.SPS : l.sets.PPS) = std::move(copy);
}

ParameterSets LatestParameterSets() {
  Latest& l = latest();
  std::lock_guard lock(l.mu);
  // Copies the pointers, so a caller keeps its bytes even after a later swap.
  return l.sets;
}

void ForgetParameterSetsForTesting() {
  Latest& l = latest();
  std::lock_guard lock(l.mu);
  l.sets = {};
}

}  // namespace quorinth::streaming
