/*
 * Provides the byte and text conversions the authenticator uses: Base64 in the padded standard
 * alphabet and the unpadded URL alphabet through one shared encoder, a strict decoder for the URL
 * alphabet, sorted form encoding, quoting of values for error texts, and UTC time formatting and
 * conversion from epoch seconds.
 */
#include "authenticator/encoding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/url.h"

namespace quorinth::authenticator::detail {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four output characters are reserved for every started three-byte group; 32 bytes give 11
  // groups, so 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives 8 bits, which make two characters with the last four bits zero. Two
  // leftover bytes give three characters. Padding then brings the count up to four.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Maps each character back to its position in kURLAlphabet. '+', '/' and '=' return -1, which
// makes the decoder reject them.
int URLDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  return Encode(bytes, kStandardAlphabet, true);
}

std::string Base64URLEncode(std::span<const std::uint8_t> bytes) {
  return Encode(bytes, kURLAlphabet, false);
}

std::string Base64URLEncode(std::string_view bytes) {
  return Base64URLEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  // A length of 4k+1 leaves a lone 6-bit character that cannot complete a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int d = URLDigit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    // Only the newest bits of acc are read, so the bits shifted out of the 32-bit word lose
    // nothing. The 2 or 4 bits left over at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string EncodeForm(FormValues values) {
  // stable_sort keeps repeated names in the order they were given, for example two "scope"
  // entries.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(name);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The switch tests the plain char, but the control-byte test uses the unsigned copy, so bytes
    // of 0x80 and above pass through unchanged.
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += Quote(items[i]);
  }
  out += ']';
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// 9e9 seconds is about 285 years, inside the clock's range. A NaN becomes the epoch, infinities
// clamp to ±9e9, and floor rounds fractions down: 1.9 gives 1 and −0.5 gives −1.
std::chrono::system_clock::time_point FromUnixSeconds(double seconds) {
  // The clock counts nanoseconds in 64 bits: about 292 years either side of
  // 1970. Times beyond year 2255 (or before 1685) are clamped to it.
  constexpr double kLimit = 9e9;
  if (std::isnan(seconds)) seconds = 0;
  seconds = std::clamp(seconds, -kLimit, kLimit);
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  return std::chrono::system_clock::time_point(std::chrono::seconds(whole));
}

}  // namespace quorinth::authenticator::detail
