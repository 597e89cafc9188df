#include "networking/data_channel/data_channel.h"

#include <utility>

namespace quorinth::data_channel {
namespace {

// Decodes the envelope's data into a fresh data record of the event's kind.
template <typename E>
ParsedInput decodeInto(const InputType& type, const std::optional<json::Value>& data) {
  E event{.Type = type, .Data = {}};
  // A missing member is an error, unlike JSON null, which leaves the zero record.
  if (!data) return {.Event = std::move(event), .Decoded = Fail("json: input event has no data")};
  Status decoded = json::FromValue(*data, event.Data);
  return {.Event = std::move(event), .Decoded = std::move(decoded)};
}

}  // namespace

ParsedInput InputEvent::Parse() const {
  if (Type == kInputKey) return decodeInto<KeyEvent>(Type, Data);
  if (Type == kInputMouseBtn) return decodeInto<MouseBtnEvent>(Type, Data);
  if (Type == kInputMouseMove) return decodeInto<MouseMoveAbsEvent>(Type, Data);
  if (Type == kInputMouseWheel) return decodeInto<MouseWheelEvent>(Type, Data);
  return {.Event = std::nullopt, .Decoded = Fail(Errorf("unknown input type: {}", Type))};
}

}  // namespace quorinth::data_channel
