#include "networking/data_channels.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "desktop/input.h"
#include "networking/data_channel/data_channel.h"

namespace quorinth::networking {
namespace {

// The viewer's messages are small; anything this large is not worth parsing.
constexpr std::size_t kMaxMessageBytes = std::size_t{4} * 1024 * 1024;

constexpr std::string_view kLabelInput = "input";
constexpr std::string_view kLabelControl = "control";
constexpr std::string_view kLabelSettings = "settings";
constexpr std::string_view kLabelOCR = "ocr";

constexpr std::string_view kOCRRequest = "request-ocr";

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Replies ignore send errors: a closed channel has nobody left to tell.
void reply(rtc::DataChannel& channel, std::string_view text) {
  static_cast<void>(channel.Send(text));
}

using MessageHandler = std::function<void(DataChannelHost& host, rtc::DataChannel& channel, std::string_view text)>;
using OpenHandler = std::function<void(DataChannelHost& host, const std::shared_ptr<rtc::DataChannel>& channel)>;

// The handlers hold the channel and the host weakly: the channel owns its
// handlers, and a message that arrives after the session is gone finds no host
// and is a no-op.
void serve(const std::shared_ptr<rtc::DataChannel>& channel, const std::weak_ptr<DataChannelHost>& host,
           OpenHandler onOpen, MessageHandler onMessage) {
  const std::weak_ptr<rtc::DataChannel> weakChannel = channel;
  // Opening first: when the channel is already open this runs at once, so a
  // kept channel is recorded before its first message can be served.
  channel->OnOpen([weakChannel, host, onOpen = std::move(onOpen)] {
    auto strongHost = host.lock();
    auto strongChannel = weakChannel.lock();
    if (!strongHost || !strongChannel) return;
    onOpen(*strongHost, strongChannel);
  });
  channel->OnMessage([weakChannel, host, label = channel->Label(), onMessage = std::move(onMessage)](
                         std::span<const std::uint8_t> data, bool /*isString*/) {
    auto strongHost = host.lock();
    auto strongChannel = weakChannel.lock();
    if (!strongHost || !strongChannel) return;
    if (data.size() > kMaxMessageBytes) {
      log::Printf("Warning: dropped a {}-byte message on data channel {}: larger than 4 MiB", data.size(), label);
      return;
    }
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    onMessage(*strongHost, *strongChannel, text);
  });
}

void handleInput(DataChannelHost& host, rtc::DataChannel& channel, const InputInjector& injector,
                 std::string_view text) {
  constexpr std::string_view kInvalidInputFormat = "Invalid input format";
  auto envelope = json::Decode<data_channel::InputEvent>(text);
  if (!envelope) {
    reply(channel, kInvalidInputFormat);
    return;
  }
  auto parsed = envelope->Parse();
  if (!parsed.Decoded || !parsed.Event) {
    reply(channel, kInvalidInputFormat);
    return;
  }
  // Results of the injection calls are ignored: the viewer gets no reply either way.
  std::visit(Overloaded{
                 [&](const data_channel::KeyEvent& event) {
                   // Keys are delivered to the window itself, so they work on a loopback pair too.
                   auto window = host.SelectedWindow();
                   if (!window || !injector.Key) return;
                   static_cast<void>(injector.Key(window->HWND, event.Data.Code, event.Data.Down));
                 },
                 [&](const data_channel::MouseMoveAbsEvent& event) {
                   // A viewer on this machine would fight the local user for the pointer.
                   if (host.IsLoopback()) return;
                   auto window = host.SelectedWindow();
                   if (!window || !injector.MoveMouse) return;
                   static_cast<void>(injector.MoveMouse(*window, event.Data.NormX, event.Data.NormY));
                 },
                 [&](const data_channel::MouseBtnEvent& event) {
                   // Every button event with a position is one click; btn and down do not matter.
                   if (!event.Data.NormX || !event.Data.NormY) return;
                   if (host.IsLoopback()) return;
                   auto window = host.SelectedWindow();
                   if (!window || !injector.Click) return;
                   static_cast<void>(injector.Click(*window, *event.Data.NormX, *event.Data.NormY));
                 },
                 [&](const data_channel::MouseWheelEvent& event) {
                   // Scrolling is not injected; the line shows that the viewer's wheel arrives.
                   fmt::print(stdout, "wheel dy={:.2f}\n", event.Data.DY);
                   std::fflush(stdout);
                 },
             },
             *parsed.Event);
}

void handleControl(DataChannelHost& host, std::string_view text) {
  auto message = json::Decode<data_channel::IncomingControlMessage>(text);
  if (!message) {
    log::Printf("Failed to parse control message: {}", text);
    return;
  }
  log::Printf("[control:recv] {}", message->Type);
  if (message->Type == data_channel::kControlHangUp) {
    host.HangUp();
  } else if (message->Type == data_channel::kControlCurrentWindowRequest) {
    auto window = host.SelectedWindow();
    if (!window) return;
    auto control = host.ControlChannel();
    if (!control) return;
    reply(*control, json::Encode(data_channel::WindowResponse{.Data = *window}));
  }
}

}  // namespace

InputInjector SystemInputInjector() {
  return InputInjector{
      .Key = desktop::input::SendKeyboardInputToHWND,
      .MoveMouse = desktop::input::MoveMouseWithinWindow,
      .Click = desktop::input::SendClickToWindow,
  };
}

void HandleDataChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::weak_ptr<DataChannelHost>& host,
                       InputInjector injector) {
  const std::string label = channel->Label();
  if (label == kLabelOCR) {
    serve(
        channel, host,
        [](DataChannelHost& session, const std::shared_ptr<rtc::DataChannel>& dc) {
          log::Print("[ocr] channel opened");
          session.RecordOCRChannel(dc);
        },
        [](DataChannelHost&, rtc::DataChannel& dc, std::string_view text) {
          log::Printf("[ocr] request: {}", text);
          // Recognised text goes out for every key frame anyway; the request needs no answer.
          if (text != kOCRRequest) reply(dc, "unknown request");
        });
  } else if (label == kLabelInput) {
    serve(
        channel, host,
        [](DataChannelHost&, const std::shared_ptr<rtc::DataChannel>&) { log::Print("[input] channel opened"); },
        [injector = std::move(injector)](DataChannelHost& session, rtc::DataChannel& dc, std::string_view text) {
          handleInput(session, dc, injector, text);
        });
  } else if (label == kLabelControl) {
    serve(
        channel, host,
        [](DataChannelHost& session, const std::shared_ptr<rtc::DataChannel>& dc) {
          log::Print("[control] channel opened");
          session.RecordControlChannel(dc);
        },
        [](DataChannelHost& session, rtc::DataChannel&, std::string_view text) { handleControl(session, text); });
  } else if (label == kLabelSettings) {
    serve(
        channel, host,
        [](DataChannelHost&, const std::shared_ptr<rtc::DataChannel>&) { log::Print("[settings] channel opened"); },
        [](DataChannelHost&, rtc::DataChannel& dc, std::string_view text) {
          // Settings are acknowledged, not applied.
          log::Printf("[settings] update: {}", text);
          reply(dc, "ok");
        });
  } else {
    log::Printf("unexpected data-channel label: {}", label);
  }
}

}  // namespace quorinth::networking
