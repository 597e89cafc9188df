// Messages from the viewer on its data channels, through the service each
// channel's worker runs (here on the fuzzer's thread, so a run is
// deterministic), with a recording host and injector in place of the desktop.
//
// Input: the first byte picks the channel and the session's state: bits 0-2
// the label (0 input, 1 control, 2 settings, 3 ocr, 4-7 one nobody serves),
// bit 3 a loopback pair, bit 4 no window selected. ("@" is the input channel,
// "A" control, "B" settings, "C" ocr.) Each further line is one message.
//
// Properties: input reaches only the selected window, with finite coordinates,
// and the pointer is left alone on a loopback pair; every reply is one the
// channel's protocol has; the window a control reply names is the selected one.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common.h"
#include "networking/data_channel/data_channel.h"
#include "networking/data_channels.h"

namespace quorinth::fuzz {
namespace {

constexpr const char* kLabels[] = {"input", "control", "settings", "ocr", "Input", "", "video", "ocr "};

class Channel : public rtc::DataChannel {
 public:
  explicit Channel(std::string label) : label_(std::move(label)) {}
  [[nodiscard]] std::string Label() const override { return label_; }
  void OnOpen(std::function<void()> handler) override { handler(); }  // open from the start
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)>) override {}
  void OnClose(std::function<void()>) override {}
  Status Send(std::span<const std::uint8_t> data) override {
    sent.emplace_back(data.begin(), data.end());
    return {};
  }

  std::vector<std::string> sent;

 private:
  std::string label_;
};

class Host : public networking::DataChannelHost {
 public:
  std::optional<desktop::WindowInfo> SelectedWindow() override { return selected; }
  bool IsLoopback() override { return loopback; }
  void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) override { ocr = std::move(channel); }
  void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) override { control = std::move(channel); }
  std::shared_ptr<rtc::DataChannel> ControlChannel() override { return control; }
  void HangUp() override { ++hangUps; }

  std::optional<desktop::WindowInfo> selected;
  bool loopback = false;
  std::shared_ptr<rtc::DataChannel> ocr;
  std::shared_ptr<rtc::DataChannel> control;
  int hangUps = 0;
};

// A window whose identity needs escaping on the way out.
desktop::WindowInfo Window() {
  return {.ExePath = "C:\\Games\\<Ren & Stimpy>\\game.exe",
          .Title = "Ünïcode \"title\" \u2028 <b>",
          .PID = 4242,
          .HWND = 0x3A00007};
}

void CheckPointer(const Host& host, const desktop::WindowInfo& window, float nx, float ny) {
  FUZZ_CHECK(!host.loopback, "pointer moved on a loopback pair");
  FUZZ_CHECK(host.selected && window == *host.selected, "pointer input for a window not selected");
  FUZZ_CHECK(std::isfinite(nx) && std::isfinite(ny), "pointer at {}, {}", nx, ny);
}

networking::InputInjector Injector(const Host& host) {
  return {
      .Key =
          [&host](desktop::WindowHandle hwnd, std::uint16_t, bool) {
            FUZZ_CHECK(host.selected && hwnd == host.selected->HWND, "key for window {}", hwnd);
            return Status{};
          },
      .MoveMouse =
          [&host](const desktop::WindowInfo& window, float nx, float ny) {
            CheckPointer(host, window, nx, ny);
            return Status{};
          },
      .Click =
          [&host](const desktop::WindowInfo& window, float nx, float ny) {
            CheckPointer(host, window, nx, ny);
            return Status{};
          },
  };
}

void CheckReplies(const std::string& label, const Channel& channel, const Host& host) {
  for (const std::string& reply : channel.sent) {
    if (label == "input") {
      FUZZ_CHECK(reply == "Invalid input format", "input reply {:?}", reply);
    } else if (label == "settings") {
      FUZZ_CHECK(reply == "ok", "settings reply {:?}", reply);
    } else if (label == "ocr") {
      FUZZ_CHECK(reply == "unknown request", "ocr reply {:?}", reply);
    } else if (label == "control") {
      auto response = json::Decode<data_channel::WindowResponse>(reply);
      FUZZ_CHECK(response && response->Type == data_channel::kControlCurrentWindowResponse && host.selected &&
                     response->Data == *host.selected,
                 "control reply {:?}", reply);
    } else {
      Broken("reply {:?} on unserved channel {:?}", reply, label);
    }
  }
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quorinth::fuzz::DiscardLog();
  // Wheel events print a line to standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  if (size == 0) return 0;
  const std::uint8_t state = data[0];
  const std::string label = fuzz::kLabels[state & 7];

  auto host = std::make_shared<fuzz::Host>();
  host->loopback = (state & 8) != 0;
  if ((state & 16) == 0) host->selected = fuzz::Window();
  auto channel = std::make_shared<fuzz::Channel>(label);
  // The channel's service run on this thread, as its worker would run it:
  // every message in one batch, then again while events wait behind an injection.
  auto service = networking::ServiceFor(channel, host, fuzz::Injector(*host));
  if (service) {
    service->onOpen(*host, channel);
    std::vector<std::string> messages;
    for (const std::string_view message : fuzz::Lines(fuzz::AsText(data + 1, size - 1))) messages.emplace_back(message);
    const std::stop_source stop;
    for (std::size_t kept = service->work(std::move(messages), stop.get_token()); kept > 0;
         kept = service->work({}, stop.get_token())) {
    }
  }
  fuzz::CheckReplies(label, *channel, *host);
  FUZZ_CHECK(label == "control" || host->hangUps == 0, "hang-up on channel {:?}", label);
  return 0;
}
