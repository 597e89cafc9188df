// The coverage side of libFuzzer for a GCC build, and the program entry.
//
// GCC has no -fsanitize=fuzzer, and Clang 14 cannot compile our C++23 against
// libstdc++ 12, so the targets are compiled by GCC with
// -fsanitize-coverage=trace-pc[,trace-cmp] and linked to libFuzzer's engine from
// clang's runtime archive (built against libstdc++, so it mixes with our code).
//
// trace-pc calls __sanitizer_cov_trace_pc() at the top of every basic block.
// libFuzzer reads coverage from an array of 8-bit counters instead, so the
// hook hashes its return address (the block's own address) into such an array.
// libFuzzer walks the whole array after every run, so its size trades
// collisions against speed; fuzz/README.md has the measurements behind the
// default. trace-cmp hooks need no help: libFuzzer implements them under the
// names GCC calls, except the floating-point ones below.

#include <cstddef>
#include <cstdint>

#ifndef QUORINTH_FUZZ_COUNTER_BITS
#define QUORINTH_FUZZ_COUNTER_BITS 16
#endif
#ifndef QUORINTH_FUZZ_EDGES
#define QUORINTH_FUZZ_EDGES 0
#endif

extern "C" {
int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const std::uint8_t* data, std::size_t size));
void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr unsigned kBits = QUORINTH_FUZZ_COUNTER_BITS;
static_assert(kBits >= 8 && kBits <= 24, "counter array between 256 B and 16 MiB");
constexpr std::size_t kCounters = std::size_t{1} << kBits;

alignas(64) std::uint8_t counters[kCounters];

// libFuzzer insists on one PC-table entry (pc, flags) per counter. Entries
// stand for hash buckets, not addresses, so they get made-up distinct "PCs";
// libFuzzer only symbolises them when asked to print coverage.
std::uintptr_t pcTable[2 * kCounters];

// Fibonacci hashing: the top bits of the product mix every bit of the address.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

#if QUORINTH_FUZZ_EDGES
// The previous block of this thread, for edge (block pair) coverage as AFL
// keeps it: the bucket of an edge is hash(to) ^ (hash(from) >> 1).
thread_local std::uint64_t previous = 0;
#endif

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"), hot)) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uint64_t here = (static_cast<std::uint64_t>(pc) * kGolden) >> (64 - kBits);
#if QUORINTH_FUZZ_EDGES
  ++counters[here ^ previous];
  previous = here >> 1;
#else
  ++counters[here];
#endif
}

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has
// no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

int main(int argc, char** argv) {
  for (std::size_t i = 0; i < kCounters; ++i) pcTable[2 * i] = i + 1;
  __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kCounters);
  // The driver calls LLVMFuzzerInitialize itself when a target defines it.
  return LLVMFuzzerRunDriver(&argc, &argv, &LLVMFuzzerTestOneInput);
}
