#include "networking/data_channels.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/log_text.h"
#include "desktop/input.h"
#include "networking/channel_worker.h"
#include "networking/data_channel/data_channel.h"
#include "networking/input_queue.h"

namespace quorinth::networking {
namespace {

// The viewer's messages are small; anything this large is not worth parsing.
constexpr std::size_t kMaxMessageBytes = std::size_t{4} * 1024 * 1024;

constexpr std::string_view kLabelInput = "input";
constexpr std::string_view kLabelControl = "control";
constexpr std::string_view kLabelSettings = "settings";
constexpr std::string_view kLabelOCR = "ocr";

constexpr std::string_view kOCRRequest = "request-ocr";
constexpr std::string_view kInvalidInputFormat = "Invalid input format";

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Replies ignore send errors: a closed channel has nobody left to tell.
void reply(rtc::DataChannel& channel, std::string_view text) {
  static_cast<void>(channel.Send(text));
}

using Host = std::weak_ptr<DataChannelHost>;
using Channel = std::weak_ptr<rtc::DataChannel>;
using MessageHandler = std::function<void(DataChannelHost& host, rtc::DataChannel& channel, std::string_view text)>;

// Serves a batch one message at a time. The channel and the host are held
// only while a message is served: a message whose session is gone is a no-op.
ChannelWorker::Serve oneByOne(Host host, Channel channel, MessageHandler handle) {
  return [host = std::move(host), channel = std::move(channel), handle = std::move(handle)](
             std::vector<std::string> messages, std::stop_token stop) -> std::size_t {
    for (const std::string& text : messages) {
      if (stop.stop_requested()) break;
      auto strongHost = host.lock();
      auto strongChannel = channel.lock();
      if (!strongHost || !strongChannel) break;
      handle(*strongHost, *strongChannel, text);
    }
    return 0;
  };
}

// The input channel's work on its worker thread: every message is decoded as
// it is taken (and refused at once when malformed), the events wait in an
// InputQueue where waiting moves merge, and one event is injected per call so
// that moves arriving meanwhile can still merge with the ones that wait.
class InputServer {
 public:
  InputServer(Host host, Channel channel, InputInjector injector)
      : host_(std::move(host)), channel_(std::move(channel)), injector_(std::move(injector)) {}

  std::size_t Serve(std::vector<std::string> messages, std::stop_token stop) {
    auto host = host_.lock();
    auto channel = channel_.lock();
    if (!host || !channel) return 0;
    for (const std::string& text : messages) {
      if (stop.stop_requested()) return 0;
      take(*channel, text);
    }
    if (stop.stop_requested()) return 0;
    if (auto event = queue_.Pop()) inject(*host, *event);
    return queue_.Size();
  }

 private:
  void take(rtc::DataChannel& channel, std::string_view text) {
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
    queue_.Push(*std::move(parsed.Event));
  }

  void inject(DataChannelHost& host, const data_channel::AnyInputEvent& event) {
    std::visit(Overloaded{
                   [&](const data_channel::KeyEvent& e) {
                     // Keys are delivered to the window itself, so they work on a loopback pair too.
                     auto window = host.SelectedWindow();
                     if (!window || !injector_.Key) return;
                     report("a key", injector_.Key(window->HWND, e.Data.Code, e.Data.Down));
                   },
                   [&](const data_channel::MouseMoveAbsEvent& e) {
                     // A viewer on this machine would fight the local user for the pointer.
                     if (host.IsLoopback()) return;
                     auto window = host.SelectedWindow();
                     if (!window || !injector_.MoveMouse) return;
                     report("a pointer move", injector_.MoveMouse(*window, e.Data.NormX, e.Data.NormY));
                   },
                   [&](const data_channel::MouseBtnEvent& e) {
                     // Every button event with a position is one click; btn and down do not matter.
                     if (!e.Data.NormX || !e.Data.NormY) return;
                     if (host.IsLoopback()) return;
                     auto window = host.SelectedWindow();
                     if (!window || !injector_.Click) return;
                     report("a click", injector_.Click(*window, *e.Data.NormX, *e.Data.NormY));
                   },
                   [&](const data_channel::MouseWheelEvent& e) {
                     if (injector_.Wheel) injector_.Wheel(e.Data.DY);
                   },
               },
               event);
  }

  // A failure is told once, until an injection succeeds or fails otherwise: a
  // flood of events at a window that has gone would otherwise flood the log.
  void report(std::string_view what, const Status& result) {
    if (result) {
      lastFailure_.clear();
      return;
    }
    const std::string& cause = result.error().Message();
    if (cause == lastFailure_) return;
    lastFailure_ = cause;
    log::Printf("Failed to inject {}: {}", what, cause);
  }

  const Host host_;
  const Channel channel_;
  const InputInjector injector_;
  InputQueue queue_;
  std::string lastFailure_;
};

void handleControl(DataChannelHost& host, std::string_view text) {
  auto message = json::Decode<data_channel::IncomingControlMessage>(text);
  if (!message) {
    log::Printf("Failed to parse control message: {}", log::Escape(text));
    return;
  }
  log::Printf("[control:recv] {}", log::Escape(message->Type));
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

// Installs the channel's handlers around a worker of its own. The stack's
// threads only open, hand over and close; the worker serves.
void serve(const std::shared_ptr<rtc::DataChannel>& channel, const Host& host, ChannelService service) {
  const std::string label = channel->Label();
  std::stop_token session;
  if (auto strongHost = host.lock()) session = strongHost->SessionToken();
  auto worker = ChannelWorker::Start(label, std::move(service.work), std::move(session));
  if (!worker) {
    log::Printf("Warning: data channel {} is not served: {}", label, worker.error());
    return;
  }
  const Channel weakChannel = channel;
  // Opening first: when the channel is already open this runs at once, so a
  // kept channel is recorded before its first message can be served.
  channel->OnOpen([weakChannel, host, onOpen = std::move(service.onOpen)] {
    auto strongHost = host.lock();
    auto strongChannel = weakChannel.lock();
    if (!strongHost || !strongChannel) return;
    onOpen(*strongHost, strongChannel);
  });
  // The worker lives as long as this handler: the channel owns its handlers,
  // so the worker ends when the channel goes.
  channel->OnClose([weakWorker = std::weak_ptr<ChannelWorker>(*worker)] {
    if (auto w = weakWorker.lock()) w->Stop();
  });
  channel->OnMessage([worker = *std::move(worker), host, label](std::span<const std::uint8_t> data, bool /*isString*/) {
    if (host.expired()) return;
    if (data.size() > kMaxMessageBytes) {
      log::Printf("Warning: dropped a {}-byte message on data channel {}: larger than 4 MiB", data.size(), label);
      return;
    }
    worker->Post(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  });
}

}  // namespace

InputInjector SystemInputInjector() {
  return InputInjector{
      .Key = desktop::input::SendKeyboardInputToHWND,
      .MoveMouse = desktop::input::MoveMouseWithinWindow,
      .Click = desktop::input::SendClickToWindow,
  };
}

void WriteWheelLine(float dy) {
  // Scrolling is not injected; the line shows that the viewer's wheel arrives.
  fmt::print(stdout, "wheel dy={:.2f}\n", dy);
  std::fflush(stdout);
}

std::optional<ChannelService> ServiceFor(const std::shared_ptr<rtc::DataChannel>& channel,
                                         const std::weak_ptr<DataChannelHost>& host, InputInjector injector) {
  const std::string label = channel->Label();
  const Channel weakChannel = channel;
  if (label == kLabelOCR) {
    return ChannelService{
        [](DataChannelHost& session, const std::shared_ptr<rtc::DataChannel>& dc) {
          log::Print("[ocr] channel opened");
          session.RecordOCRChannel(dc);
        },
        oneByOne(host, weakChannel, [](DataChannelHost&, rtc::DataChannel& dc, std::string_view text) {
          log::Printf("[ocr] request: {}", log::Escape(text));
          // Recognised text goes out for every key frame anyway; the request needs no answer.
          if (text != kOCRRequest) reply(dc, "unknown request");
        })};
  }
  if (label == kLabelInput) {
    auto server = std::make_shared<InputServer>(host, weakChannel, std::move(injector));
    return ChannelService{
        [](DataChannelHost&, const std::shared_ptr<rtc::DataChannel>&) { log::Print("[input] channel opened"); },
        [server](std::vector<std::string> messages, std::stop_token stop) {
          return server->Serve(std::move(messages), std::move(stop));
        }};
  }
  if (label == kLabelControl) {
    return ChannelService{
        [](DataChannelHost& session, const std::shared_ptr<rtc::DataChannel>& dc) {
          log::Print("[control] channel opened");
          session.RecordControlChannel(dc);
        },
        oneByOne(host, weakChannel, [](DataChannelHost& session, rtc::DataChannel&, std::string_view text) {
          handleControl(session, text);
        })};
  }
  if (label == kLabelSettings) {
    return ChannelService{
        [](DataChannelHost&, const std::shared_ptr<rtc::DataChannel>&) { log::Print("[settings] channel opened"); },
        oneByOne(host, weakChannel, [](DataChannelHost&, rtc::DataChannel& dc, std::string_view text) {
          // Settings are acknowledged, not applied.
          log::Printf("[settings] update: {}", log::Escape(text));
          reply(dc, "ok");
        })};
  }
  return std::nullopt;
}

void HandleDataChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::weak_ptr<DataChannelHost>& host,
                       InputInjector injector) {
  auto service = ServiceFor(channel, host, std::move(injector));
  if (!service) {
    log::Printf("unexpected data-channel label: {}", log::Escape(channel->Label()));
    return;
  }
  serve(channel, host, *std::move(service));
}

}  // namespace quorinth::networking
