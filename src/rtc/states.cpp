#include "rtc/rtc.h"

namespace quorinth::rtc {

std::string_view String(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::New:
      return "new";
    case PeerConnectionState::Connecting:
      return "connecting";
    case PeerConnectionState::Connected:
      return "connected";
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
  }
  return "unknown";
}

std::string_view String(ICEGathererState state) {
  switch (state) {
    case ICEGathererState::New:
      return "new";
    case ICEGathererState::Gathering:
      return "gathering";
    case ICEGathererState::Complete:
      return "complete";
    case ICEGathererState::Closed:
      return "closed";
  }
  return "unknown";
}

}  // namespace quorinth::rtc
