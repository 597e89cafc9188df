#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quorinth::quorinth_api {

struct OAuthCredential {
  std::string MACKey;
  std::string AccessToken;

  bool operator==(const OAuthCredential&) const = default;
};

enum class CredentialType { Password, OAuth };

// One STUN or TURN server in the form a peer connection's configuration takes.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::variant<std::monostate, std::string, OAuthCredential> Credential;
  quorinth_api::CredentialType CredentialType = CredentialType::Password;

  bool operator==(const ICEServer&) const = default;
};

struct IceServerRequestOptions {
  std::string origin;                        // the service site's origin, without a trailing slash
  std::chrono::milliseconds timeout{15000};  // the whole exchange, connection included
};

// Asks the service's HTTP API for the ICE servers of one peer connection. Blocks
// until the answer, the time-out or the token's cancellation.
Result<std::vector<ICEServer>> GenerateIceServers(std::stop_token token, const std::string& accessToken,
                                                  const IceServerRequestOptions& options);

// Same, against the site origin the program was built with.
Result<std::vector<ICEServer>> GenerateIceServers(std::stop_token token, const std::string& accessToken);

// Decodes the response body: one JSON array of RTCIceServer dictionaries (null
// gives an empty list); a refused element fails the whole list.
Result<std::vector<ICEServer>> DecodeIceServers(std::string_view body);

}  // namespace quorinth::quorinth_api
