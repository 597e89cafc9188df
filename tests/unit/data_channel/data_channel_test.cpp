#include "networking/data_channel/data_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quorinth::data_channel {
namespace {

// An event as the text it encodes to: the kind shows in its data keys, and an
// absent optional coordinate is left out.
std::string Describe(const AnyInputEvent& event) {
  return std::visit([](const auto& e) { return json::Encode(e); }, event);
}

struct ParseCase {
  std::string name;
  std::string message;
  std::string event;  // the encoded event; empty: none
  std::string error;  // the start of the error; empty: none
};

TEST(InputEventParse, Table) {
  const std::vector<ParseCase> cases = {
      {"key down with modifiers", R"({"type":"key","data":{"code":65,"down":true,"mods":3}})",
       R"({"type":"key","data":{"code":65,"down":true,"mods":3}})", ""},
      {"largest key code", R"({"type":"key","data":{"code":65535}})",
       R"({"type":"key","data":{"code":65535,"down":false,"mods":0}})", ""},
      {"key code above 16 bits", R"({"type":"key","data":{"code":65536,"down":true}})",
       R"({"type":"key","data":{"code":0,"down":false,"mods":0}})",
       "json: cannot unmarshal number 65536 into field code of type uint16"},
      {"missing data", R"({"type":"key"})", R"({"type":"key","data":{"code":0,"down":false,"mods":0}})",
       "json: input event has no data"},
      {"null data is the zero record", R"({"type":"key","data":null})",
       R"({"type":"key","data":{"code":0,"down":false,"mods":0}})", ""},
      {"fractional code", R"({"type":"key","data":{"code":6.5}})",
       R"({"type":"key","data":{"code":0,"down":false,"mods":0}})",
       "json: cannot unmarshal number 6.5 into field code of type uint16"},
      {"code as text", R"({"type":"key","data":{"code":"65"}})",
       R"({"type":"key","data":{"code":0,"down":false,"mods":0}})",
       "json: cannot unmarshal string into field code of type uint16"},
      {"down as a number", R"({"type":"key","data":{"code":65,"down":1}})",
       R"({"type":"key","data":{"code":65,"down":false,"mods":0}})",
       "json: cannot unmarshal number into field down of type bool"},
      {"mods above 8 bits", R"({"type":"key","data":{"mods":256}})",
       R"({"type":"key","data":{"code":0,"down":false,"mods":0}})",
       "json: cannot unmarshal number 256 into field mods of type uint8"},
      {"data not an object", R"({"type":"key","data":[65]})",
       R"({"type":"key","data":{"code":0,"down":false,"mods":0}})",
       "json: cannot unmarshal array into value of type object"},
      {"keys folded, unknown keys ignored", R"({"TYPE":"key","Data":{"Code":13,"extra":[1]}})",
       R"({"type":"key","data":{"code":13,"down":false,"mods":0}})", ""},

      {"button with both coordinates", R"({"type":"mouse_btn","data":{"btn":2,"down":true,"normX":0.25,"normY":1}})",
       R"({"type":"mouse_btn","data":{"btn":2,"down":true,"normX":0.25,"normY":1}})", ""},
      {"button with null normX", R"({"type":"mouse_btn","data":{"btn":0,"normX":null,"normY":0.5}})",
       R"({"type":"mouse_btn","data":{"btn":0,"down":false,"normY":0.5}})", ""},
      {"button without normX", R"({"type":"mouse_btn","data":{"normY":0.5}})",
       R"({"type":"mouse_btn","data":{"btn":0,"down":false,"normY":0.5}})", ""},
      {"button at the origin has coordinates", R"({"type":"mouse_btn","data":{"normX":0,"normY":0}})",
       R"({"type":"mouse_btn","data":{"btn":0,"down":false,"normX":0,"normY":0}})", ""},
      {"negative button", R"({"type":"mouse_btn","data":{"btn":-1}})",
       R"({"type":"mouse_btn","data":{"btn":0,"down":false}})",
       "json: cannot unmarshal number -1 into field btn of type uint8"},
      {"fractional button", R"({"type":"mouse_btn","data":{"btn":1.5}})",
       R"({"type":"mouse_btn","data":{"btn":0,"down":false}})",
       "json: cannot unmarshal number 1.5 into field btn of type uint8"},
      {"coordinate as text", R"({"type":"mouse_btn","data":{"normX":"0.5"}})",
       R"({"type":"mouse_btn","data":{"btn":0,"down":false}})",
       "json: cannot unmarshal string into field normX of type float32"},

      {"move", R"({"type":"mouse_move","data":{"normX":0.5,"normY":0.125}})",
       R"({"type":"mouse_move","data":{"normX":0.5,"normY":0.125}})", ""},
      {"move with null coordinate", R"({"type":"mouse_move","data":{"normX":null,"normY":0.75}})",
       R"({"type":"mouse_move","data":{"normX":0,"normY":0.75}})", ""},
      {"move beyond float range", R"({"type":"mouse_move","data":{"normX":1e39}})",
       R"({"type":"mouse_move","data":{"normX":0,"normY":0}})",
       "json: cannot unmarshal number 1e+39 into field normX of type float32"},

      {"wheel without dx", R"({"type":"mouse_wheel","data":{"dy":-120.5}})",
       R"({"type":"mouse_wheel","data":{"dy":-120.5}})", ""},
      {"wheel with dx", R"({"type":"mouse_wheel","data":{"dy":3,"dx":-1}})",
       R"({"type":"mouse_wheel","data":{"dy":3,"dx":-1}})", ""},

      {"type in other case", R"({"type":"Key","data":{"code":65}})", "", "unknown input type: Key"},
      {"no type", R"({"data":{"code":65}})", "", "unknown input type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = json::Decode<InputEvent>(c.message);
    ASSERT_TRUE(envelope) << envelope.error().Message();
    const ParsedInput parsed = envelope->Parse();
    if (c.event.empty()) {
      EXPECT_FALSE(parsed.Event.has_value()) << Describe(*parsed.Event);
    } else {
      ASSERT_TRUE(parsed.Event.has_value());
      EXPECT_EQ(Describe(*parsed.Event), c.event);
    }
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.Decoded) << parsed.Decoded.error().Message();
    } else {
      ASSERT_FALSE(parsed.Decoded);
      EXPECT_EQ(parsed.Decoded.error().Message(), c.error);
    }
  }
}

TEST(InputEventDecode, EnvelopeErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "key 65"},
      {"type not a string", R"({"type":5,"data":{}})"},
      {"not an object", R"(["key"])"},
  };
  for (const auto& [name, message] : cases) EXPECT_FALSE(json::Decode<InputEvent>(message)) << name;
}

TEST(ControlRecords, Encode) {
  desktop::WindowInfo window;
  window.ExePath = "C:\\Games\\a&b.exe";
  window.Title = "<Game>";
  window.PID = 4294967295U;
  window.HWND = 18446744073709551615ULL;

  EXPECT_EQ(json::Encode(HangUp{}), R"({"type":"hang-up"})");
  EXPECT_EQ(json::Encode(WindowResponse{.Data = window}),
            R"({"type":"current-window-response","data":{"exePath":"C:\\Games\\a\u0026b.exe",)"
            R"("title":"\u003cGame\u003e","pid":4294967295,"hwnd":18446744073709551615}})");
  EXPECT_EQ(json::Encode(WindowResponse{}),
            R"({"type":"current-window-response","data":{"exePath":"","title":"","pid":0,"hwnd":0}})");
}

TEST(ControlRecords, DecodeIncoming) {
  struct Case {
    std::string name;
    std::string message;
    bool ok;
    std::string type;
    std::string data;  // the raw data as text; empty: absent
  };
  const std::vector<Case> cases = {
      {"type alone", R"({"type":"hang-up"})", true, "hang-up", ""},
      {"data kept raw", R"({"type":"x","data":{"a":[1,"b"]}})", true, "x", R"({"a":[1,"b"]})"},
      {"null data is present", R"({"type":"x","data":null})", true, "x", "null"},
      {"type not a string", R"({"type":1})", false, "", ""},
      {"not JSON", "hang-up", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = json::Decode<IncomingControlMessage>(c.message);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->Data ? json::Dump(*got->Data) : "", c.data);
  }
}

}  // namespace
}  // namespace quorinth::data_channel
