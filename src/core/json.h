#pragma once

// The JSON rules every wire and file format of the program keeps:
// - decoding matches keys exactly, else without regard to letter case; unknown
//   keys are ignored; absent keys and JSON null leave the field as it was (zero);
//   a std::optional<Value> field holds any present member as it is, JSON null
//   included, so raw data can tell a missing key from a null one;
//   a value of the wrong JSON type or out of the field's range is an error that
//   names the field;
// - encoding writes fields in declaration order, leaves out empty fields marked
//   OmitEmpty, escapes < > & as \u003c \u003e \u0026, and writes numbers in the
//   shortest form that reads back to the same value at the field's width.
//
// A record opts in by specialising json::Record:
//   template <> struct json::Record<WindowInfo> {
//     static constexpr auto fields = std::make_tuple(json::F("exePath", &WindowInfo::ExePath), ...);
//   };

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorinth::json {

using Value = nlohmann::ordered_json;

enum class Style { Compact, Indented };

template <typename Owner, typename Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  bool omitEmpty = false;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> F(std::string_view key, Member Owner::*member) {
  return {key, member, false};
}

// A field left out of the encoded object when it holds its zero value.
template <typename Owner, typename Member>
constexpr Field<Owner, Member> OmitEmpty(std::string_view key, Member Owner::*member) {
  return {key, member, true};
}

template <typename T>
struct Record;

template <typename T>
concept IsRecord = requires {
  Record<T>::fields;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// How deep arrays and objects may nest. Values are copied and compared
// recursively, so a hostile document nested without end would overflow the
// stack; nothing we read comes within a hundredth of this.
inline constexpr int kMaxDepth = 512;

// Parses text into a value; the error says where the text stopped being JSON.
// Text nesting deeper than kMaxDepth is refused before a value is built.
Result<Value> Parse(std::string_view text);

// Writes a value: compact for the wire, indented by two blanks for files. Invalid
// UTF-8 in strings becomes U+FFFD rather than failing.
std::string Dump(const Value& value, Style style = Style::Compact);

// Case-insensitive (ASCII) comparison of keys.
bool KeyEqualFold(std::string_view a, std::string_view b);

// The member of `object` for `key`: an exact match, else the first match without
// regard to letter case; nullptr when there is none.
const Value* FindKey(const Value& object, std::string_view key);

// The JSON type's name as decode errors print it ("string", "number", ...).
std::string_view JsonTypeName(const Value& value);

// "json: cannot unmarshal <what> into field <path> of type <type>".
Error TypeError(std::string_view what, const std::string& path, std::string_view type);

namespace detail {

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, double>)
    return "float64";
  else if constexpr (std::is_enum_v<T>)
    return TypeName<std::underlying_type_t<T>>();
  else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1)
        return "int8";
      else if constexpr (sizeof(T) == 2)
        return "int16";
      else if constexpr (sizeof(T) == 4)
        return "int32";
      else
        return "int64";
    } else {
      if constexpr (sizeof(T) == 1)
        return "uint8";
      else if constexpr (sizeof(T) == 2)
        return "uint16";
      else if constexpr (sizeof(T) == 4)
        return "uint32";
      else
        return "uint64";
    }
  } else if constexpr (IsVector<T>::value)
    return "array";
  else
    return "object";
}

inline std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

double ShortestFloat(float value);

// The smallest magnitude that rounds to infinity as a float: halfway between
// the largest float and 2^128.
inline constexpr double kFloatOverflow = 0x1.ffffffp127;

// A whole number is written without a fraction ("3", not "3.0"), as readers in
// other languages write it.
Value NumberValue(double value);

template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::is_same_v<T, bool>)
    return !value;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return value == T{};
  else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value)
    return value.empty();
  else if constexpr (IsOptional<T>::value)
    return !value.has_value();
  else if constexpr (std::is_same_v<T, Value>)
    return value.is_null();
  else
    return false;
}

}  // namespace detail

template <typename T>
Value ToValue(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return Value(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    const double d = std::is_same_v<T, float> ? detail::ShortestFloat(static_cast<float>(value)) : value;
    return detail::NumberValue(d);
  } else if constexpr (std::is_enum_v<T>) {
    return Value(static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return Value(static_cast<std::int64_t>(value));
    else
      return Value(static_cast<std::uint64_t>(value));
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToValue(*value) : Value(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Value array = Value::array();
    for (const auto& item : value) array.push_back(ToValue(item));
    return array;
  } else {
    static_assert(IsRecord<T>, "type has no JSON form: specialise json::Record");
    Value object = Value::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                if (field.omitEmpty && detail::IsEmpty(member)) return;
                object[std::string(field.key)] = ToValue(member);
              }(),
              ...);
        },
        Record<T>::fields);
    return object;
  }
}

// Decodes `in` into `out`, which should hold zero values; `path` names the field
// for error messages.
template <typename T>
Status FromValue(const Value& in, T& out, const std::string& path = {}) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, std::optional<Value>>) {
    out = in;
    return {};
  } else {
    if (in.is_null()) {
      if constexpr (IsOptional<T>::value) out.reset();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!in.is_boolean()) return Fail(TypeError(JsonTypeName(in), path, "bool"));
      out = in.template get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!in.is_string()) return Fail(TypeError(JsonTypeName(in), path, "string"));
      out = in.template get_ref<const std::string&>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!in.is_number()) return Fail(TypeError(JsonTypeName(in), path, detail::TypeName<T>()));
      const double d = in.template get<double>();
      if constexpr (std::is_same_v<T, float>) {
        // A number is in range when it rounds to a finite float: the shortest text
        // of the largest float (3.4028235e+38) lies a little above it.
        if (std::fabs(d) >= detail::kFloatOverflow) return Fail(TypeError("number " + in.dump(), path, "float32"));
      }
      out = static_cast<T>(d);
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> raw{};
      if (auto st = FromValue(in, raw, path); !st) return st;
      out = static_cast<T>(raw);
    } else if constexpr (std::is_integral_v<T>) {
      if (!in.is_number()) return Fail(TypeError(JsonTypeName(in), path, detail::TypeName<T>()));
      if (in.is_number_float()) return Fail(TypeError("number " + in.dump(), path, detail::TypeName<T>()));
      if (in.is_number_unsigned()) {
        const auto u = in.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
          return Fail(TypeError("number " + in.dump(), path, detail::TypeName<T>()));
        }
        out = static_cast<T>(u);
      } else {
        const auto s = in.template get<std::int64_t>();
        const bool tooLow =
            std::is_unsigned_v<T> ? s < 0 : s < static_cast<std::int64_t>(std::numeric_limits<T>::min());
        const bool tooHigh =
            s > 0 && static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (tooLow || tooHigh) return Fail(TypeError("number " + in.dump(), path, detail::TypeName<T>()));
        out = static_cast<T>(s);
      }
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (auto st = FromValue(in, inner, path); !st) return st;
      out = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
      if (!in.is_array()) return Fail(TypeError(JsonTypeName(in), path, "array"));
      T items;
      items.reserve(in.size());
      for (const auto& element : in) {
        typename T::value_type item{};
        if (auto st = FromValue(element, item, path); !st) return st;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else {
      static_assert(IsRecord<T>, "type has no JSON form: specialise json::Record");
      if (!in.is_object()) return Fail(TypeError(JsonTypeName(in), path, "object"));
      Status status;
      std::apply(
          [&](const auto&... field) {
            (
                [&] {
                  if (!status) return;
                  const Value* member = FindKey(in, field.key);
                  if (member == nullptr) return;
                  status = FromValue(*member, out.*(field.member), detail::Join(path, field.key));
                }(),
                ...);
          },
          Record<T>::fields);
      return status;
    }
    return {};
  }
}

template <typename T>
std::string Encode(const T& value, Style style = Style::Compact) {
  return Dump(ToValue(value), style);
}

// The first number JSON cannot carry (NaN, an infinity) in `value`, as the
// error "json: unsupported value: NaN" ("+Inf", "-Inf"); writing would turn it
// into null and the reader would get something else than was meant.
Status CheckEncodable(const Value& value);

// Encode, refusing a value that holds such a number.
template <typename T>
Result<std::string> EncodeChecked(const T& value, Style style = Style::Compact) {
  Value v = ToValue(value);
  if (auto st = CheckEncodable(v); !st) return Fail(std::move(st.error()));
  return Dump(v, style);
}

// Parses and decodes text into a zero-initialised T.
template <typename T>
Result<T> Decode(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(std::move(parsed.error()));
  T out{};
  if (auto st = FromValue(*parsed, out); !st) return Fail(std::move(st.error()));
  return out;
}

}  // namespace quorinth::json
