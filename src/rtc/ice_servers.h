#pragma once

// How the configured STUN and TURN servers reach webrtcbin, kept free of
// GStreamer so the mapping can be checked on its own.

#include <functional>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace quorinth::rtc {

struct ICEServerPlan {
  // "stun://host:port" for the stun-server property; empty when none.
  std::string STUNServer;
  // One entry per TURN URL taken, in the order given.
  struct TURNServer {
    std::string URL;   // as configured (no credentials): for log lines
    std::string URI;   // "turn(s)://user:pass@host:port[?transport=..]" for add-turn-server
    std::string Host;  // the host as it stands in URI (IPv6 literals in brackets)
  };
  std::vector<TURNServer> TURNServers;
  // One "url: reason" line for every URL left out.
  std::vector<std::string> Skipped;
};

// Maps RTCIceServer entries to webrtcbin's forms:
//   stun:host[:port]                    -> stun://host:port (3478 when missing)
//   turn:host[:port][?transport=udp|tcp] -> turn://user:pass@host:port[?transport=..]
//   turns:host[:port][?transport=tcp]    -> turns://user:pass@host:port (5349 when missing)
// Username and credential are percent-encoded. webrtcbin takes one STUN server,
// so later ones are skipped; so are stuns:, TURN over DTLS, TURN without
// credentials and anything that does not parse.
ICEServerPlan PlanICEServers(const std::vector<ICEServer>& servers);

// libnice takes TURN servers by address only. Returns the servers with the
// host of every TURN URL that names one replaced by the address `resolve` gives
// for it; a URL whose host does not resolve is left out, with a "url: reason"
// line in `skipped`. Resolution stops at the first kCancelled, which is returned.
Result<std::vector<ICEServer>> ResolveTURNHosts(const std::vector<ICEServer>& servers,
                                                const std::function<Result<std::string>(const std::string&)>& resolve,
                                                std::vector<std::string>& skipped);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view text);

}  // namespace quorinth::rtc
