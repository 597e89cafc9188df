/*
 * Implements the non-template half of the JSON layer on nlohmann::ordered_json: parsing behind a
 * depth pre-check, dumping with extra escaping, case-folding key lookup, decode error texts, and
 * the number helpers that ToValue calls. Parse runs TooDeep over the raw text before nlohmann
 * builds anything, so a deeply nested document fails with a byte position instead of a value being
 * built.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>

namespace quorinth::json {

namespace {

// The byte offset where nesting first exceeds kMaxDepth, if it does. Brackets
// inside strings do not count; other errors are left to the parser.
std::optional<std::size_t> TooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // A backslash skips the next byte, so an escaped quote inside a string does not end it.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // With kMaxDepth 512, the 513th unclosed opening bracket returns its zero-based offset;
        // Parse adds one to report a byte number.
        if (++depth > kMaxDepth) return i;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (auto at = TooDeep(text)) {
    return Fail(fmt::format("invalid JSON: nesting deeper than {} levels at byte {}", kMaxDepth, *at + 1));
  }
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    // Keeps the text after the first "] ", leaving the message as it is when there is none.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return Fail(fmt::format("invalid JSON: {}", what));
  }
}

Status CheckEncodable(const Value& value) {
  switch (value.type()) {
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) return Fail("json: unsupported value: NaN");
      if (std::isinf(d)) return Fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
      return {};
    }
    case Value::value_t::array:
    case Value::value_t::object:
      for (const auto& item : value) {
        // Recurses in member order and returns the first NaN or infinity met; keys are strings and
        // need no check.
        if (auto st = CheckEncodable(item); !st) return st;
      }
      return {};
    default:
      return {};
  }
}

std::string Dump(const Value& value, Style style) {
  // Indent -1 gives compact output; the false leaves non-ASCII as raw UTF-8, which the
  // U+2028/U+2029 byte check below relies on; replace turns invalid UTF-8 into U+FFFD.
  const std::string raw = value.dump(style == Style::Indented ? 2 : -1, ' ', false, Value::error_handler_t::replace);
  // Outside strings JSON text holds none of these characters, so replacing them
  // everywhere only touches string contents. U+2028/U+2029 are escaped too
  // because they end lines in JavaScript.
  std::string out;
  out.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        // In UTF-8, U+2028 and U+2029 are E2 80 A8 and E2 80 A9; any other sequence starting with
        // E2 is copied unchanged.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters fold; bytes of multi-byte UTF-8 characters must match exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Value* FindKey(const Value& object, std::string_view key) {
  const Value* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // An exact match wins even when a folded one came earlier: with keys "Name" then "name",
    // looking up "name" returns the second.
    if (it.key() == key) return &it.value();
    if (folded == nullptr && KeyEqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

std::string_view JsonTypeName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeError(std::string_view what, const std::string& path, std::string_view type) {
  // An empty path means the top-level value itself had the wrong type.
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", what, type);
  return Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

namespace detail {

double ShortestFloat(float value) {
  // Print the float's own shortest form, then read that text as a double, so
  // 0.1f is written "0.1" rather than "0.10000000149011612".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return static_cast<double>(value);
  double out = 0;
  std::from_chars(buf, end, out);
  return out;
}

Value NumberValue(double value) {
  // Whole values below 1e15 in magnitude are exact in both double and int64, so 3.0 is stored as
  // integer 3 while 2.5, 1e20 and NaN stay floating.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    return Value(static_cast<std::int64_t>(value));
  }
  return Value(value);
}

}  // namespace detail
}  // namespace quorinth::json
