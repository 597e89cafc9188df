#include "networking/data_channels.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace quorinth::networking {
namespace {

using desktop::WindowInfo;

// A channel the test opens and feeds by hand; it keeps what the host sent.
class FakeChannel : public rtc::DataChannel {
 public:
  explicit FakeChannel(std::string label, bool open = false) : label_(std::move(label)), open_(open) {}

  [[nodiscard]] std::string Label() const override { return label_; }
  void OnOpen(std::function<void()> handler) override {
    onOpen = std::move(handler);
    if (open_ && onOpen) onOpen();
  }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> handler) override {
    onMessage = std::move(handler);
  }
  void OnClose(std::function<void()> handler) override { onClose = std::move(handler); }
  Status Send(std::span<const std::uint8_t> data) override {
    sent.emplace_back(data.begin(), data.end());
    return {};
  }

  void Open() {
    open_ = true;
    if (onOpen) onOpen();
  }
  void Deliver(std::string_view text, bool isString = true) {
    ASSERT_TRUE(onMessage) << "no message handler on " << label_;
    onMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), isString);
  }

  std::function<void()> onOpen;
  std::function<void(std::span<const std::uint8_t>, bool)> onMessage;
  std::function<void()> onClose;
  std::vector<std::string> sent;

 private:
  std::string label_;
  bool open_;
};

class FakeHost : public DataChannelHost {
 public:
  std::optional<WindowInfo> SelectedWindow() override { return selected; }
  bool IsLoopback() override { return loopback; }
  void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) override { ocr = std::move(channel); }
  void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) override { control = std::move(channel); }
  std::shared_ptr<rtc::DataChannel> ControlChannel() override { return control; }
  void HangUp() override { ++hangUps; }

  std::optional<WindowInfo> selected;
  bool loopback = false;
  std::shared_ptr<rtc::DataChannel> ocr;
  std::shared_ptr<rtc::DataChannel> control;
  int hangUps = 0;
};

// Records every injection as one line of text.
struct InjectionLog {
  std::vector<std::string> calls;

  InputInjector Injector() {
    return {
        .Key =
            [this](desktop::WindowHandle hwnd, std::uint16_t code, bool down) {
              calls.push_back(fmt::format("key hwnd={} code={} down={}", hwnd, code, down));
              return Status{};
            },
        .MoveMouse =
            [this](const WindowInfo& window, float nx, float ny) {
              calls.push_back(fmt::format("move hwnd={} {} {}", window.HWND, nx, ny));
              return Status{};
            },
        .Click =
            [this](const WindowInfo& window, float nx, float ny) {
              calls.push_back(fmt::format("click hwnd={} {} {}", window.HWND, nx, ny));
              return Status{};
            },
    };
  }
};

WindowInfo GameWindow() {
  return {.ExePath = "/opt/game/game", .Title = "Game <1>", .PID = 4242, .HWND = 77};
}

struct MessageCase {
  std::string name;
  std::string label;
  std::string message;
  std::vector<std::string> replies = {};
  std::vector<std::string> injected = {};
  std::vector<std::string> logs = {};
  int hangUps = 0;
  bool loopback = false;
  bool windowSelected = true;
};

TEST(DataChannelMessages, Table) {
  const std::string kInvalid = "Invalid input format";
  const std::vector<MessageCase> cases = {
      // Input.
      {.name = "key down",
       .label = "input",
       .message = R"({"type":"key","data":{"code":65,"down":true,"mods":1}})",
       .injected = {"key hwnd=77 code=65 down=true"}},
      {.name = "key still works on a loopback pair",
       .label = "input",
       .message = R"({"type":"key","data":{"code":13,"down":false}})",
       .injected = {"key hwnd=77 code=13 down=false"},
       .loopback = true},
      {.name = "key with null data is a key-up of code 0",
       .label = "input",
       .message = R"({"type":"key","data":null})",
       .injected = {"key hwnd=77 code=0 down=false"}},
      {.name = "key code above 16 bits",
       .label = "input",
       .message = R"({"type":"key","data":{"code":65536,"down":true}})",
       .replies = {kInvalid}},
      {.name = "key without data", .label = "input", .message = R"({"type":"key"})", .replies = {kInvalid}},
      {.name = "not JSON", .label = "input", .message = "key 65", .replies = {kInvalid}},
      {.name = "envelope type not a string", .label = "input", .message = R"({"type":1})", .replies = {kInvalid}},
      {.name = "unknown type", .label = "input", .message = R"({"type":"touch","data":{}})", .replies = {kInvalid}},
      {.name = "move",
       .label = "input",
       .message = R"({"type":"mouse_move","data":{"normX":0.25,"normY":0.5}})",
       .injected = {"move hwnd=77 0.25 0.5"}},
      {.name = "move ignored on a loopback pair",
       .label = "input",
       .message = R"({"type":"mouse_move","data":{"normX":0.25,"normY":0.5}})",
       .loopback = true},
      {.name = "button with both coordinates clicks once whatever btn and down",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":2,"down":false,"normX":0.75,"normY":0.125}})",
       .injected = {"click hwnd=77 0.75 0.125"}},
      {.name = "button with null normX",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":0,"down":true,"normX":null,"normY":0.5}})"},
      {.name = "button without normY",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":0,"down":true,"normX":0.5}})"},
      {.name = "button ignored on a loopback pair",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":0,"down":true,"normX":0.5,"normY":0.5}})",
       .loopback = true},
      {.name = "negative button",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":-1,"normX":0.5,"normY":0.5}})",
       .replies = {kInvalid}},
      {.name = "wheel injects nothing and answers nothing",
       .label = "input",
       .message = R"({"type":"mouse_wheel","data":{"dy":-3}})"},
      {.name = "key without a selected window is dropped",
       .label = "input",
       .message = R"({"type":"key","data":{"code":65,"down":true}})",
       .windowSelected = false},
      {.name = "click without a selected window is dropped",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"normX":0.5,"normY":0.5}})",
       .windowSelected = false},
      {.name = "a binary-looking message is read as text",
       .label = "input",
       .message = std::string("\0\xff", 2),
       .replies = {kInvalid}},

      // Control.
      {.name = "hang-up",
       .label = "control",
       .message = R"({"type":"hang-up"})",
       .logs = {"[control:recv] hang-up"},
       .hangUps = 1},
      {.name = "current window",
       .label = "control",
       .message = R"({"type":"current-window-request","data":{"ignored":true}})",
       .replies = {R"({"type":"current-window-response","data":{"exePath":"/opt/game/game",)"
                   R"("title":"Game \u003c1\u003e","pid":4242,"hwnd":77}})"},
       .logs = {"[control:recv] current-window-request"}},
      {.name = "current window without a selected window",
       .label = "control",
       .message = R"({"type":"current-window-request"})",
       .logs = {"[control:recv] current-window-request"},
       .windowSelected = false},
      {.name = "unknown control type",
       .label = "control",
       .message = R"({"type":"ping"})",
       .logs = {"[control:recv] ping"}},
      {.name = "control message not JSON",
       .label = "control",
       .message = "hang-up",
       .logs = {"Failed to parse control message: hang-up"}},
      {.name = "control type not a string",
       .label = "control",
       .message = R"({"type":["hang-up"]})",
       .logs = {R"(Failed to parse control message: {"type":["hang-up"]})"}},

      // Settings.
      {.name = "settings update",
       .label = "settings",
       .message = R"({"volume":3})",
       .replies = {"ok"},
       .logs = {R"([settings] update: {"volume":3})"}},
      {.name = "empty settings text",
       .label = "settings",
       .message = "",
       .replies = {"ok"},
       .logs = {"[settings] update: "}},

      // OCR.
      {.name = "ocr request gets no direct answer",
       .label = "ocr",
       .message = "request-ocr",
       .logs = {"[ocr] request: request-ocr"}},
      {.name = "ocr request in capitals",
       .label = "ocr",
       .message = "REQUEST-OCR",
       .replies = {"unknown request"},
       .logs = {"[ocr] request: REQUEST-OCR"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeHost>();
    host->loopback = c.loopback;
    if (c.windowSelected) host->selected = GameWindow();
    InjectionLog injections;
    auto channel = std::make_shared<FakeChannel>(c.label, /*open=*/true);
    HandleDataChannel(channel, host, injections.Injector());

    log::Capture capture;
    channel->Deliver(c.message);

    EXPECT_EQ(channel->sent, c.replies);
    EXPECT_EQ(injections.calls, c.injected);
    EXPECT_EQ(capture.Lines(), c.logs);
    EXPECT_EQ(host->hangUps, c.hangUps);
  }
}

TEST(DataChannelMessages, WheelWritesItsLineToStandardOutput) {
  auto host = std::make_shared<FakeHost>();
  host->selected = GameWindow();
  InjectionLog injections;
  auto channel = std::make_shared<FakeChannel>("input", true);
  HandleDataChannel(channel, host, injections.Injector());

  log::Capture capture;
  testing::internal::CaptureStdout();
  channel->Deliver(R"({"type":"mouse_wheel","data":{"dy":-1.005,"dx":2}})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wheel dy=-1.00\n");
  EXPECT_TRUE(capture.Lines().empty());
}

struct OpenCase {
  std::string label;
  std::vector<std::string> logs;
  bool recordsOCR = false;
  bool recordsControl = false;
  bool served = true;
};

TEST(DataChannelOpen, LogsAndKeepsChannelsByLabel) {
  const std::vector<OpenCase> cases = {
      {.label = "ocr", .logs = {"[ocr] channel opened"}, .recordsOCR = true},
      {.label = "control", .logs = {"[control] channel opened"}, .recordsControl = true},
      {.label = "input", .logs = {"[input] channel opened"}},
      {.label = "settings", .logs = {"[settings] channel opened"}},
      {.label = "Input", .logs = {"unexpected data-channel label: Input"}, .served = false},
      {.label = "", .logs = {"unexpected data-channel label: "}, .served = false},
  };
  // The open handler must work both for a channel that opens later and for one
  // that is already open when it arrives.
  for (const bool openOnArrival : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (openOnArrival ? " (open on arrival)" : " (opens later)"));
      auto host = std::make_shared<FakeHost>();
      auto channel = std::make_shared<FakeChannel>(c.label, openOnArrival);
      log::Capture capture;
      HandleDataChannel(channel, host, InjectionLog{}.Injector());
      if (!openOnArrival) channel->Open();

      EXPECT_EQ(capture.Lines(), c.logs);
      EXPECT_EQ(host->ocr, c.recordsOCR ? channel : nullptr);
      EXPECT_EQ(host->control, c.recordsControl ? channel : nullptr);
      EXPECT_EQ(static_cast<bool>(channel->onMessage), c.served);
      EXPECT_EQ(static_cast<bool>(channel->onOpen), c.served);
      EXPECT_TRUE(channel->sent.empty());
    }
  }
}

TEST(DataChannelMessages, WindowResponseGoesOnTheRecordedControlChannel) {
  auto host = std::make_shared<FakeHost>();
  host->selected = GameWindow();
  auto asked = std::make_shared<FakeChannel>("control", true);
  HandleDataChannel(asked, host, InjectionLog{}.Injector());
  // A later control channel replaces the recorded one; answers follow the record.
  auto recorded = std::make_shared<FakeChannel>("control", true);
  HandleDataChannel(recorded, host, InjectionLog{}.Injector());

  asked->Deliver(R"({"type":"current-window-request"})");
  EXPECT_TRUE(asked->sent.empty());
  ASSERT_EQ(recorded->sent.size(), 1U);
  EXPECT_TRUE(recorded->sent[0].starts_with(R"({"type":"current-window-response",)")) << recorded->sent[0];
}

TEST(DataChannelMessages, OversizedMessagesAreDroppedUnread) {
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  for (const std::string label : {"input", "control", "settings", "ocr"}) {
    SCOPED_TRACE(label);
    auto host = std::make_shared<FakeHost>();
    host->selected = GameWindow();
    auto channel = std::make_shared<FakeChannel>(label, true);
    HandleDataChannel(channel, host, InjectionLog{}.Injector());

    log::Capture capture;
    channel->Deliver(std::string(kLimit + 1, 'x'));
    ASSERT_EQ(capture.Lines().size(), 1U);
    EXPECT_TRUE(capture.Lines()[0].starts_with("Warning: ")) << capture.Lines()[0];
    EXPECT_TRUE(channel->sent.empty());
  }

  // A message of exactly the limit is still read (and, not being JSON, refused).
  auto host = std::make_shared<FakeHost>();
  auto channel = std::make_shared<FakeChannel>("input", true);
  HandleDataChannel(channel, host, InjectionLog{}.Injector());
  channel->Deliver(std::string(kLimit, 'x'));
  EXPECT_EQ(channel->sent, std::vector<std::string>{"Invalid input format"});
}

TEST(DataChannelLifetime, LateMessagesAfterTheSessionAreIgnored) {
  for (const std::string label : {"input", "control", "settings", "ocr"}) {
    SCOPED_TRACE(label);
    auto host = std::make_shared<FakeHost>();
    host->selected = GameWindow();
    InjectionLog injections;
    auto channel = std::make_shared<FakeChannel>(label);
    HandleDataChannel(channel, host, injections.Injector());
    host.reset();

    log::Capture capture;
    channel->Open();
    channel->Deliver(R"({"type":"key","data":{"code":65,"down":true}})");
    channel->Deliver(R"({"type":"hang-up"})");
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_TRUE(injections.calls.empty());
  }
}

TEST(DataChannelLifetime, HandlersDoNotKeepTheirChannelAlive) {
  auto host = std::make_shared<FakeHost>();
  for (const std::string label : {"input", "settings"}) {
    auto channel = std::make_shared<FakeChannel>(label, true);
    HandleDataChannel(channel, host, InjectionLog{}.Injector());
    const std::weak_ptr<FakeChannel> weak = channel;
    channel.reset();
    EXPECT_TRUE(weak.expired()) << label;
  }
}

}  // namespace
}  // namespace quorinth::networking
