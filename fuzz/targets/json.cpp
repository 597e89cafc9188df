// The JSON wire rules: parsing, decoding into records with every kind of field
// the program uses, and writing back.
//
// Properties: text that parses writes out as text that parses to the same
// value; a record that decodes encodes to text that decodes to the same record
// and encodes to the same text again; written text never holds < > & or a raw
// U+2028/U+2029, so it can sit inside a script element of a page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "core/json.h"

namespace quorinth::fuzz {
namespace {

enum class Mode : std::uint16_t { Off = 0, On = 1 };

struct Inner {
  std::string Name;
  std::int8_t Small = 0;
  std::uint8_t Byte = 0;
  std::optional<float> Scale;

  bool operator==(const Inner&) const = default;
};

struct Everything {
  bool Flag = false;
  std::string Text;
  float Single = 0;
  double Double = 0;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  Mode Enum = Mode::Off;
  std::optional<std::int32_t> MaybeInt;
  std::optional<std::string> MaybeText;
  std::vector<std::int16_t> Ints;
  std::vector<float> Singles;
  std::vector<std::optional<double>> MaybeDoubles;
  std::vector<Inner> Records;
  std::optional<Inner> MaybeRecord;
  Inner Record;
  json::Value Raw;
  std::optional<json::Value> MaybeRaw;
  std::string OmittedText;
  float OmittedSingle = 0;
  std::vector<std::uint64_t> OmittedList;

  bool operator==(const Everything&) const = default;
};

}  // namespace
}  // namespace quorinth::fuzz

namespace quorinth::json {

template <>
struct Record<fuzz::Inner> {
  using T = fuzz::Inner;
  static constexpr auto fields =
      std::make_tuple(F("name", &T::Name), F("small", &T::Small), F("byte", &T::Byte), OmitEmpty("scale", &T::Scale));
};

template <>
struct Record<fuzz::Everything> {
  using T = fuzz::Everything;
  static constexpr auto fields = std::make_tuple(
      F("flag", &T::Flag), F("text", &T::Text), F("single", &T::Single), F("double", &T::Double), F("i8", &T::I8),
      F("i16", &T::I16), F("i32", &T::I32), F("i64", &T::I64), F("u8", &T::U8), F("u16", &T::U16), F("u32", &T::U32),
      F("u64", &T::U64), F("enum", &T::Enum), F("maybeInt", &T::MaybeInt), F("maybeText", &T::MaybeText),
      F("ints", &T::Ints), F("singles", &T::Singles), F("maybeDoubles", &T::MaybeDoubles), F("records", &T::Records),
      F("maybeRecord", &T::MaybeRecord), F("record", &T::Record), F("raw", &T::Raw),
      // Like the program's own raw members: absent stays absent, null stays null.
      OmitEmpty("maybeRaw", &T::MaybeRaw), OmitEmpty("omittedText", &T::OmittedText),
      OmitEmpty("omittedSingle", &T::OmittedSingle), OmitEmpty("omittedList", &T::OmittedList));
};

}  // namespace quorinth::json

namespace quorinth::fuzz {
namespace {

void CheckWritten(const std::string& text) {
  for (const char c : text) FUZZ_CHECK(c != '<' && c != '>' && c != '&', "unescaped {:?} in {}", c, text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
             "raw line separator in {}", text);
}

void ValueRoundTrip(const json::Value& value) {
  for (const json::Style style : {json::Style::Compact, json::Style::Indented}) {
    const std::string text = json::Dump(value, style);
    CheckWritten(text);
    auto again = json::Parse(text);
    FUZZ_CHECK(again.has_value(), "written text does not parse: {}: {}", text,
               again ? std::string() : again.error().Message());
    FUZZ_CHECK(*again == value, "value changed on the way back: {}", text);
  }
}

template <typename T>
void RecordRoundTrip(std::string_view input) {
  auto decoded = json::Decode<T>(input);
  if (!decoded) return;
  const std::string text = json::Encode(*decoded);
  CheckWritten(text);
  auto again = json::Decode<T>(text);
  FUZZ_CHECK(again.has_value(), "encoded record does not decode: {}: {}", text,
             again ? std::string() : again.error().Message());
  FUZZ_CHECK(*again == *decoded, "record changed on the way back: {} from {}", text, input);
  FUZZ_CHECK(json::Encode(*again) == text, "second encoding differs from {}", text);
  auto indented = json::Decode<T>(json::Encode(*decoded, json::Style::Indented));
  FUZZ_CHECK(indented && *indented == *decoded, "indented encoding does not decode to the record: {}", input);
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  const std::string_view input = fuzz::AsText(data, size);
  auto parsed = json::Parse(input);
  if (!parsed) return 0;
  fuzz::ValueRoundTrip(*parsed);
  fuzz::RecordRoundTrip<fuzz::Everything>(input);
  fuzz::RecordRoundTrip<std::vector<fuzz::Inner>>(input);
  fuzz::RecordRoundTrip<std::optional<float>>(input);
  fuzz::RecordRoundTrip<std::uint64_t>(input);
  return 0;
}
