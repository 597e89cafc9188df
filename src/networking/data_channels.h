#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"
#include "desktop/window_info.h"
#include "networking/channel_worker.h"
#include "rtc/rtc.h"

namespace quorinth::networking {

// What the data-channel handlers need from the orchestrator and the session.
class DataChannelHost {
 public:
  virtual ~DataChannelHost() = default;
  virtual std::optional<desktop::WindowInfo> SelectedWindow() = 0;
  // Whether the selected candidate pair joins two equal addresses.
  virtual bool IsLoopback() = 0;
  // Keeps the "ocr" / "control" channel for sends of the host's own.
  virtual void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) = 0;
  virtual void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) = 0;
  virtual std::shared_ptr<rtc::DataChannel> ControlChannel() = 0;
  // The viewer's "hang-up": cancel the session, close the recorded peer
  // connection, set Disconnected and report it.
  virtual void HangUp() = 0;
  // The session's token. Once it is cancelled the channels' workers end: what
  // still waits is dropped, and a message being served is the last. The
  // default never ends them early; they still end with their channel.
  virtual std::stop_token SessionToken() { return {}; }
};

// Writes the diagnostic line of a wheel event ("wheel dy=-1.00") to standard output.
void WriteWheelLine(float dy);

// The calls that inject input; tests substitute recorders.
struct InputInjector {
  std::function<Status(desktop::WindowHandle hwnd, std::uint16_t code, bool down)> Key;
  std::function<Status(const desktop::WindowInfo& window, float nx, float ny)> MoveMouse;
  std::function<Status(const desktop::WindowInfo& window, float nx, float ny)> Click;
  // The wheel is not injected: by default its diagnostic line is written, in
  // its turn among the other events.
  std::function<void(float dy)> Wheel = WriteWheelLine;
};

// The desktop backend's injection calls.
InputInjector SystemInputInjector();

// What serving one channel takes: what to do once it is open, and the work its
// worker runs on the messages it takes (see ChannelWorker::Serve). Both hold
// the host and the channel weakly.
struct ChannelService {
  std::function<void(DataChannelHost& host, const std::shared_ptr<rtc::DataChannel>& channel)> onOpen;
  ChannelWorker::Serve work;
};

// The service of a channel by its label ("input", "control", "settings",
// "ocr"); nullopt for any other label. HandleDataChannel runs it on a worker;
// called directly, it serves a batch on the caller's thread.
std::optional<ChannelService> ServiceFor(const std::shared_ptr<rtc::DataChannel>& channel,
                                         const std::weak_ptr<DataChannelHost>& host, InputInjector injector);

// Installs the open and message handlers of a data channel the viewer opened,
// by its label ("input", "control", "settings", "ocr"); any other label is
// logged and left unserved. The handlers hold the host weakly.
//
// Each served channel gets a worker thread of its own; the stack's thread only
// hands messages to it, so one channel's slow work never delays another's.
// Waiting pointer moves are merged into the newest (see InputQueue). The
// worker ends when the channel closes, when its handlers go, or with the
// session's token, without anyone waiting for it.
void HandleDataChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::weak_ptr<DataChannelHost>& host,
                       InputInjector injector = SystemInputInjector());

}  // namespace quorinth::networking
