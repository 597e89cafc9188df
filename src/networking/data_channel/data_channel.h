#pragma once

// The messages of the viewer's data channels: the control channel's records and
// the input channel's event envelope with the four kinds of event it carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/error.h"
#include "core/json.h"
#include "desktop/window_info.h"

namespace quorinth::data_channel {

// Control message types.
inline constexpr std::string_view kControlHangUp = "hang-up";
inline constexpr std::string_view kControlCurrentWindowRequest = "current-window-request";
inline constexpr std::string_view kControlCurrentWindowResponse = "current-window-response";

// Sent to the viewer when the host ends the session.
struct HangUp {
  std::string Type{kControlHangUp};
};

struct IncomingControlMessage {
  std::string Type;
  std::optional<json::Value> Data;  // not used by any known type
};

// The answer to "current-window-request": the selected window's identity.
struct WindowResponse {
  std::string Type{kControlCurrentWindowResponse};
  desktop::WindowInfo Data;
};

// The kind of an input event.
using InputType = std::string;
inline constexpr std::string_view kInputKey = "key";
inline constexpr std::string_view kInputMouseBtn = "mouse_btn";
inline constexpr std::string_view kInputMouseMove = "mouse_move";
inline constexpr std::string_view kInputMouseWheel = "mouse_wheel";

// Modifier bits of a key event; carried, not interpreted.
using KeyMod = std::uint8_t;

struct KeyData {
  std::uint16_t Code = 0;  // a Windows virtual-key code
  bool Down = false;
  KeyMod Mods = 0;
};

struct KeyEvent {
  InputType Type;
  KeyData Data;
};

// NormX and NormY are relative to the window's client area: 0 at the left or top
// edge, 1 at the right or bottom edge.
struct MouseBtnData {
  std::uint8_t Btn = 0;
  bool Down = false;
  std::optional<float> NormX;
  std::optional<float> NormY;
};

struct MouseBtnEvent {
  InputType Type;
  MouseBtnData Data;
};

struct MouseMoveAbsData {
  float NormX = 0;
  float NormY = 0;
};

struct MouseMoveAbsEvent {
  InputType Type;
  MouseMoveAbsData Data;
};

struct MouseWheelData {
  float DY = 0;
  std::optional<float> DX;
};

struct MouseWheelEvent {
  InputType Type;
  MouseWheelData Data;
};

using AnyInputEvent = std::variant<KeyEvent, MouseBtnEvent, MouseMoveAbsEvent, MouseWheelEvent>;

// What Parse makes of an envelope. A decode error still comes with its event
// (holding what was decoded before the error); an unknown type has none.
struct ParsedInput {
  std::optional<AnyInputEvent> Event;
  Status Decoded;
};

// The envelope of every message on the input channel; Data is decoded by Type.
struct InputEvent {
  InputType Type;
  std::optional<json::Value> Data;  // nullopt: the key was missing

  [[nodiscard]] ParsedInput Parse() const;
};

}  // namespace quorinth::data_channel

namespace quorinth::json {

template <>
struct Record<data_channel::HangUp> {
  static constexpr auto fields = std::make_tuple(F("type", &data_channel::HangUp::Type));
};

template <>
struct Record<data_channel::IncomingControlMessage> {
  static constexpr auto fields = std::make_tuple(F("type", &data_channel::IncomingControlMessage::Type),
                                                 OmitEmpty("data", &data_channel::IncomingControlMessage::Data));
};

template <>
struct Record<data_channel::WindowResponse> {
  static constexpr auto fields =
      std::make_tuple(F("type", &data_channel::WindowResponse::Type), F("data", &data_channel::WindowResponse::Data));
};

template <>
struct Record<data_channel::InputEvent> {
  static constexpr auto fields =
      std::make_tuple(F("type", &data_channel::InputEvent::Type), OmitEmpty("data", &data_channel::InputEvent::Data));
};

template <>
struct Record<data_channel::KeyData> {
  static constexpr auto fields =
      std::make_tuple(F("code", &data_channel::KeyData::Code), F("down", &data_channel::KeyData::Down),
                      F("mods", &data_channel::KeyData::Mods));
};

template <>
struct Record<data_channel::KeyEvent> {
  static constexpr auto fields =
      std::make_tuple(F("type", &data_channel::KeyEvent::Type), F("data", &data_channel::KeyEvent::Data));
};

template <>
struct Record<data_channel::MouseBtnData> {
  static constexpr auto fields = std::make_tuple(
      F("btn", &data_channel::MouseBtnData::Btn), F("down", &data_channel::MouseBtnData::Down),
      OmitEmpty("normX", &data_channel::MouseBtnData::NormX), OmitEmpty("normY", &data_channel::MouseBtnData::NormY));
};

template <>
struct Record<data_channel::MouseBtnEvent> {
  static constexpr auto fields =
      std::make_tuple(F("type", &data_channel::MouseBtnEvent::Type), F("data", &data_channel::MouseBtnEvent::Data));
};

template <>
struct Record<data_channel::MouseMoveAbsData> {
  static constexpr auto fields = std::make_tuple(F("normX", &data_channel::MouseMoveAbsData::NormX),
                                                 F("normY", &data_channel::MouseMoveAbsData::NormY));
};

template <>
struct Record<data_channel::MouseMoveAbsEvent> {
  static constexpr auto fields = std::make_tuple(F("type", &data_channel::MouseMoveAbsEvent::Type),
                                                 F("data", &data_channel::MouseMoveAbsEvent::Data));
};

template <>
struct Record<data_channel::MouseWheelData> {
  static constexpr auto fields =
      std::make_tuple(F("dy", &data_channel::MouseWheelData::DY), OmitEmpty("dx", &data_channel::MouseWheelData::DX));
};

template <>
struct Record<data_channel::MouseWheelEvent> {
  static constexpr auto fields =
      std::make_tuple(F("type", &data_channel::MouseWheelEvent::Type), F("data", &data_channel::MouseWheelEvent::Data));
};

}  // namespace quorinth::json
