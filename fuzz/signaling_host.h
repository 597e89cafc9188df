#pragma once

// What the host's callbacks do with packets from the signaling server, shared
// by the two signaling targets: a window list of one awkward window, a
// readiness that says no, and an offer that must arrive with a known type.

#include <string>
#include <string_view>

#include "common.h"
#include "core/json.h"
#include "networking/signaling/protocol.h"
#include "networking/signaling/signaling_client.h"

namespace quorinth::fuzz {

// The access token that must never reach a log line.
inline constexpr std::string_view kSignalingToken = "tok-7f3a9c1e-secret";

inline desktop::WindowInfoExt ListedWindow() {
  desktop::WindowInfoExt window;
  window.ExePath = "/opt/<game> & co/game";
  window.Title = "Title \u2028 \"quoted\"";
  window.PID = 4242;
  window.HWND = 0x3A00007;
  window.Elevated = true;
  return window;
}

inline signaling::SignalingCallbacks HostCallbacks() {
  using namespace signaling;
  SignalingCallbacks callbacks;
  callbacks.relayPacket.onRequestStreamReadiness = [] {
    return StreamReadiness{.Ready = false,
                           .Reason = std::string(kNotReadyElevationMismatch),
                           .Data = json::Value{{"hostElevated", false}}};
  };
  callbacks.relayPacket.onRequestWindowList = [] { return WindowList{{ListedWindow()}}; };
  callbacks.relayPacket.onSelectWindow = [](const desktop::WindowInfo&) {};
  callbacks.relayPacket.onRtcOffer = [](const SessionDescription& offer) {
    FUZZ_CHECK(offer.Type == "offer" || offer.Type == "pranswer" || offer.Type == "answer" || offer.Type == "rollback",
               "offer of type {:?}", offer.Type);
  };
  callbacks.relayPacket.onIceCandidate = [](const ICECandidateInit&) {};
  callbacks.serverMessage = [](const ServerMessage&) {};
  return callbacks;
}

}  // namespace quorinth::fuzz
