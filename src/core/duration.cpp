#include "core/duration.h"

#include <cstdint>

namespace quorinth {
namespace {

// Whole part and `digits` fractional digits of `value` / 10^digits, the
// fraction trimmed of trailing zeros (and of its point when nothing is left).
std::string Decimal(std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return out;
  std::string frac(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    frac[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t ns = duration.count();
  // The magnitude as unsigned, so the most negative value has one too.
  const std::uint64_t u = ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);
  const std::string sign = ns < 0 ? "-" : "";
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u == 0) return "0s";
  if (u < kMicro) return sign + std::to_string(u) + "ns";
  if (u < kMilli) return sign + Decimal(u, 3) + "\u00b5s";
  if (u < kSecond) return sign + Decimal(u, 6) + "ms";

  std::string out = Decimal(u % (60 * kSecond), 9) + "s";
  const std::uint64_t minutes = u / (60 * kSecond);
  if (minutes > 0) {
    out = std::to_string(minutes % 60) + "m" + out;
    if (const std::uint64_t hours = minutes / 60; hours > 0) out = std::to_string(hours) + "h" + out;
  }
  return sign + out;
}

}  // namespace quorinth
