/*
 * Tests the reflective JSON encoder and decoder on a sample record and on the desktop window
 * record. A Record specialization lists each field's key and member. Encode walks that list in
 * order, leaving OmitEmpty fields out when empty, and Decode matches object keys back to it. The
 * cases pin exact output text, the error text for each type mismatch or range overflow, and
 * EncodeChecked's refusal of NaN and infinities. They also cover a nesting limit of kMaxDepth, key
 * matching that prefers an exact key over a case-folded one, and lossless float and 64-bit handle
 * round trips.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "desktop/window_info.h"

namespace quorinth {
namespace {

// One field of each kind the encoder handles: string, unsigned integers of two widths, float,
// bool, optional, vector and a raw JSON value.
struct Sample {
  std::string Name;
  std::uint32_t Pid = 0;
  std::uint16_t Code = 0;
  float Ratio = 0;
  bool On = false;
  std::optional<std::string> Note;
  std::vector<std::int64_t> Items;
  std::string Hint;  // left out when empty
  json::Value Data;
};

}  // namespace
}  // namespace quorinth

template <>
struct quorinth::json::Record<quorinth::Sample> {
  using T = quorinth::Sample;
  // Keys are written in this tuple's order, which every expected text follows. A null optional is
  // written as null, while the two OmitEmpty fields vanish when empty.
  static constexpr auto fields = std::make_tuple(
      F("name", &T::Name), F("pid", &T::Pid), F("code", &T::Code), F("ratio", &T::Ratio), F("on", &T::On),
      F("note", &T::Note), F("items", &T::Items), OmitEmpty("hint", &T::Hint), OmitEmpty("data", &T::Data));
};

namespace quorinth {
namespace {

TEST(JsonEncodeTest, Cases) {
  Sample escaped;
  escaped.Name = "<a & b>";
  // 0.1F is not exactly 0.1, so the expected "0.1" shows the shortest text that reads back as the
  // same float.
  escaped.Ratio = 0.1F;
  escaped.Note = "n";
  escaped.Items = {1, -2};
  escaped.Hint = "h";
  escaped.Data = json::Value::parse(R"({"x":[1]})");

  // Encoded as WindowInfoExt, the base fields come first and elevated last. Encoded through the
  // WindowInfo base in the indented case, elevated is absent.
  desktop::WindowInfoExt window;
  window.ExePath = "C:\\Games\\game.exe";
  window.Title = "Game";
  window.PID = 4242;
  // 0x1F00000000 is 31 times 2^32, or 133143986176, the number the expected hwnd shows; it does
  // not fit in 32 bits.
  window.HWND = 0x1F00000000ULL;
  window.Elevated = true;

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"zero record, omitted fields left out", json::Encode(Sample{}),
       R"({"name":"","pid":0,"code":0,"ratio":0,"on":false,"note":null,"items":[]})"},
      {"escapes and shortest float", json::Encode(escaped),
       R"({"name":"\u003ca \u0026 b\u003e","pid":0,"code":0,"ratio":0.1,"on":false,"note":"n","items":[1,-2],"hint":"h","data":{"x":[1]}})"},
      {"window flat with elevated last", json::Encode(window),
       R"({"exePath":"C:\\Games\\game.exe","title":"Game","pid":4242,"hwnd":133143986176,"elevated":true})"},
      {"indented", json::Encode(static_cast<const desktop::WindowInfo&>(window), json::Style::Indented),
       "{\n  \"exePath\": \"C:\\\\Games\\\\game.exe\",\n  \"title\": \"Game\",\n  \"pid\": 4242,\n  \"hwnd\": "
       "133143986176\n}"},
      {"invalid utf-8 replaced", json::Dump(json::Value("a\xFF")), "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonEncodeTest, CheckedEncodingRefusesNumbersJSONCannotCarry) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> values;
    const char* want;  // the error, or the text
  } cases[] = {
      {{0.5F, 3.4028235e38F}, "[0.5,3.4028235e+38]"},
      {{0.5F, nan}, "json: unsupported value: NaN"},
      {{inf}, "json: unsupported value: +Inf"},
      {{-inf, nan}, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto got = json::EncodeChecked(c.values);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  Sample nested;
  // A NaN buried inside the raw Data value is refused too, so the check reaches numbers nested in
  // a json::Value.
  nested.Data = json::Value{{"deep", {1, std::numeric_limits<double>::quiet_NaN()}}};
  EXPECT_FALSE(json::EncodeChecked(nested));
}

// Wraps inner in depth opening and depth closing brackets; Nested(2) gives [[1]].
std::string Nested(int depth, std::string_view inner = "1") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonDecodeTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: success
  };
  // The outer object counts as one level, so Nested(kMaxDepth - 1) reaches exactly the limit and
  // one more bracket fails. The error's byte 520 is the 8 bytes of {"data": plus 512 brackets.
  const Case cases[] = {
      {"all fields", R"({"name":"x","pid":7,"code":65535,"ratio":0.5,"on":true,"note":"n","items":[3]})", nullptr},
      {"unknown keys ignored", R"({"other":1,"name":"x"})", nullptr},
      {"null leaves zero", R"({"name":null,"pid":null})", nullptr},
      {"string for number", R"({"pid":"7"})", "json: cannot unmarshal string into field pid of type uint32"},
      {"negative pid", R"({"pid":-1})", "json: cannot unmarshal number -1 into field pid of type uint32"},
      {"fractional pid", R"({"pid":1.5})", "json: cannot unmarshal number 1.5 into field pid of type uint32"},
      {"code above 65535", R"({"code":65536})", "json: cannot unmarshal number 65536 into field code of type uint16"},
      {"number for string", R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {"bad array element", R"({"items":[1,"a"]})", "json: cannot unmarshal string into field items of type int64"},
      {"not an object", R"([1])", "json: cannot unmarshal array into value of type object"},
      {"not JSON", R"({"name":)", "invalid JSON: "},
      {"largest float32", R"({"ratio":3.4028235e+38})", nullptr},
      {"beyond float32", R"({"ratio":3.5e+38})",
       "json: cannot unmarshal number 3.5e+38 into field ratio of type float32"},
      {"nesting at the limit", R"({"data":)" + Nested(json::kMaxDepth - 1) + "}", nullptr},
      {"nesting past the limit", R"({"data":)" + Nested(json::kMaxDepth) + "}",
       "invalid JSON: nesting deeper than 512 levels at byte 520"},
      {"hostile nesting", R"({"data":)" + Nested(20000) + "}", "invalid JSON: nesting deeper than 512 levels"},
      {"brackets inside strings do not nest", R"({"name":")" + std::string(20000, '[') + R"(\"{"})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = json::Decode<Sample>(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
    }
  }
}

// With no exact key present, a key that differs only in letter case still fills the field.
TEST(JsonDecodeTest, KeyMatchingPrefersExactThenFolded) {
  auto folded = json::Decode<Sample>(R"({"NAME":"folded","PID":3})");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->Name, "folded");
  EXPECT_EQ(folded->Pid, 3U);

  // When both an exact and a case-folded key appear, the exact one wins even though it comes
  // second.
  auto exactWins = json::Decode<Sample>(R"({"Name":"folded","name":"exact"})");
  ASSERT_TRUE(exactWins);
  EXPECT_EQ(exactWins->Name, "exact");
}

// A number written at a field's width reads back as itself, extremes included.
TEST(JsonDecodeTest, FloatsRoundTrip) {
  // Covers the largest and smallest normal floats and the smallest denormal. 16777217.0F is stored
  // as 16777216, and 1e-45F is stored as the smallest denormal; each must read back as the float
  // that was written.
  for (const float value :
       {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(), 0.1F, -1.5F, 16777217.0F, 1e-45F}) {
    Sample in;
    in.Ratio = value;
    const std::string text = json::Encode(in);
    auto back = json::Decode<Sample>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().Message();
    EXPECT_EQ(back->Ratio, value) << text;
  }
}

// All-ones handle and pid check that the 64-bit and 32-bit maxima survive as JSON numbers and
// compare equal after decoding.
TEST(JsonDecodeTest, WindowRoundTripsWithLargeHandle) {
  desktop::WindowInfoExt w;
  w.Title = "t";
  w.HWND = 0xFFFFFFFFFFFFFFFFULL;
  w.PID = 0xFFFFFFFFU;
  auto back = json::Decode<desktop::WindowInfoExt>(json::Encode(w));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
}

}  // namespace
}  // namespace quorinth
