#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"
#include "desktop/window_info.h"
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
};

// The calls that inject input; tests substitute recorders.
struct InputInjector {
  std::function<Status(desktop::WindowHandle hwnd, std::uint16_t code, bool down)> Key;
  std::function<Status(const desktop::WindowInfo& window, float nx, float ny)> MoveMouse;
  std::function<Status(const desktop::WindowInfo& window, float nx, float ny)> Click;
};

// The desktop backend's injection calls.
InputInjector SystemInputInjector();

// Installs the open and message handlers of a data channel the viewer opened,
// by its label ("input", "control", "settings", "ocr"); any other label is
// logged and left unserved. The handlers hold the host weakly.
void HandleDataChannel(const std::shared_ptr<rtc::DataChannel>& channel, const std::weak_ptr<DataChannelHost>& host,
                       InputInjector injector = SystemInputInjector());

}  // namespace quorinth::networking
