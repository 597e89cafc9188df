#pragma once

// The text form of ICE candidates, without GStreamer.

#include <string>
#include <string_view>

#include "core/error.h"
#include "rtc/rtc.h"

namespace quorinth::rtc {

// Parses "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <type> [raddr <a>] [rport <p>] [tcptype <t>] [other pairs...]",
// with or without a leading "a=". The transport comes back in lower case.
Result<ICECandidate> ParseCandidate(std::string_view line);

// The same grammar written back: "candidate:..." (tests and logs).
std::string FormatCandidate(const ICECandidate& candidate);

}  // namespace quorinth::rtc
