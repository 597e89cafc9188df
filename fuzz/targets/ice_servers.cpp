// The ICE-server API's response body, and the STUN/TURN URLs in it on their way
// to the WebRTC stack.
//
// Properties: a decoded server's credential has the form its credentialType
// names; every TURN URI handed to the stack carries the username and the
// password percent-encoded, so neither can end the user part early or smuggle
// in another host, and the host stands right after the user part, where the
// address of a resolved name replaces it.

#include <cctype>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common.h"
#include "quorinth_api/ice_servers.h"
#include "rtc/ice_servers.h"

namespace quorinth::fuzz {
namespace {

bool Unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "user:password" with both halves percent-encoded.
bool EncodedUserPart(std::string_view text) {
  int colons = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      ++colons;
    } else if (c == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!Unreserved(c)) {
      return false;
    }
  }
  return colons == 1;
}

void CheckTURN(const rtc::ICEServerPlan::TURNServer& turn) {
  const std::string& uri = turn.URI;
  FUZZ_CHECK(uri.starts_with("turn://") || uri.starts_with("turns://"), "TURN URI {:?}", uri);
  const auto userStart = uri.find("://") + 3;
  const auto at = uri.find('@', userStart);
  FUZZ_CHECK(at != std::string::npos, "no user part in {:?}", uri);
  FUZZ_CHECK(EncodedUserPart(std::string_view(uri).substr(userStart, at - userStart)), "user part not encoded in {:?}",
             uri);
  FUZZ_CHECK(uri.compare(at + 1, turn.Host.size(), turn.Host) == 0, "host {:?} not after the user part of {:?}",
             turn.Host, uri);
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  auto servers = quorinth_api::DecodeIceServers(fuzz::AsText(data, size));
  if (!servers) return 0;
  std::vector<rtc::ICEServer> forStack;
  for (const auto& server : *servers) {
    if (server.CredentialType == quorinth_api::CredentialType::OAuth) {
      FUZZ_CHECK(!std::holds_alternative<std::string>(server.Credential), "OAuth server with a password");
      continue;  // the stack takes passwords only
    }
    FUZZ_CHECK(!std::holds_alternative<quorinth_api::OAuthCredential>(server.Credential),
               "password server with an OAuth credential");
    const auto* password = std::get_if<std::string>(&server.Credential);
    forStack.push_back({server.URLs, server.Username, password ? *password : std::string()});
  }
  const rtc::ICEServerPlan plan = rtc::PlanICEServers(forStack);
  FUZZ_CHECK(plan.STUNServer.empty() || plan.STUNServer.starts_with("stun://"), "STUN server {:?}", plan.STUNServer);
  for (const auto& turn : plan.TURNServers) fuzz::CheckTURN(turn);
  // The stack is given an address in place of every TURN host name; the
  // planner then takes the same URLs, with the address where the name stood.
  for (const std::string_view address : {"192.0.2.7", "2001:db8::7"}) {
    std::vector<std::string> skipped;
    auto resolved = rtc::ResolveTURNHosts(
        forStack, [&](const std::string&) -> Result<std::string> { return std::string(address); }, skipped);
    FUZZ_CHECK(resolved.has_value() && skipped.empty(), "resolution failed with every host resolvable");
    const rtc::ICEServerPlan withAddresses = rtc::PlanICEServers(*resolved);
    FUZZ_CHECK(withAddresses.TURNServers.size() == plan.TURNServers.size(), "{} TURN servers became {}",
               plan.TURNServers.size(), withAddresses.TURNServers.size());
    const std::string bracketed =
        address.find(':') != std::string_view::npos ? fmt::format("[{}]", address) : std::string(address);
    for (std::size_t i = 0; i < plan.TURNServers.size(); ++i) {
      const auto& named = plan.TURNServers[i];
      const auto& turn = withAddresses.TURNServers[i];
      fuzz::CheckTURN(turn);
      FUZZ_CHECK(turn.Host == bracketed, "host {:?} for address {}", turn.Host, address);
      const auto at = named.URI.find('@');
      const std::string want = named.URI.substr(0, at + 1) + bracketed + named.URI.substr(at + 1 + named.Host.size());
      FUZZ_CHECK(turn.URI == want, "{:?} with host {} is {:?}", named.URI, address, turn.URI);
    }
  }
  return 0;
}
