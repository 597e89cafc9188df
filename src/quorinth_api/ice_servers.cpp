/*
 * Fetches ICE server descriptions from the site's API and decodes the JSON reply into ICEServer
 * values. GenerateIceServers builds an authorized POST, checks the URL before sending and maps
 * transport and status failures to wrapped errors. It then hands the body to DecodeIceServers,
 * which decodes each array element with DecodeServer. Any malformed element fails the whole list.
 */
#include "quorinth_api/ice_servers.h"

#include <sstream>

#include "build_settings.h"
#include "core/json.h"
#include "core/url.h"
#include "http/http_client.h"

namespace quorinth::quorinth_api {
namespace {

// An optional string member: absent or null gives "", another JSON type fails.
Result<std::string> RequireString(const json::Value& element, std::string_view key) {
  std::string out;
  if (const json::Value* v = json::FindKey(element, key); v != nullptr) {
    if (auto st = json::FromValue(*v, out, std::string(key)); !st) return Fail(st.error());
  }
  return out;
}

Result<ICEServer> DecodeServer(const json::Value& element) {
  if (!element.is_object()) return Fail(json::TypeError(std::string(json::JsonTypeName(element)), "", "RTCIceServer"));
  ICEServer server;

  // Absent or null urls leave the list empty; otherwise every entry must be a string, and the
  // first non-string fails the server.
  if (const json::Value* urls = json::FindKey(element, "urls"); urls != nullptr && !urls->is_null()) {
    if (!urls->is_array()) return Fail(json::TypeError(std::string(json::JsonTypeName(*urls)), "urls", "[]string"));
    for (const auto& url : *urls) {
      if (!url.is_string()) return Fail(json::TypeError(std::string(json::JsonTypeName(url)), "urls", "string"));
      server.URLs.push_back(url.get<std::string>());
    }
  }

  auto username = RequireString(element, "username");
  if (!username) return Fail(username.error());
  server.Username = std::move(*username);

  auto kind = RequireString(element, "credentialType");
  if (!kind) return Fail(kind.error());
  // An absent, null or empty credentialType means password, and any value other than oauth fails.
  // The type is set before the credential is read because it decides which credential shape is
  // expected.
  if (kind->empty() || *kind == "password") {
    server.CredentialType = CredentialType::Password;
  } else if (*kind == "oauth") {
    server.CredentialType = CredentialType::OAuth;
  } else {
    return Fail(Error("unknown credentialType: " + *kind));
  }

  const json::Value* credential = json::FindKey(element, "credential");
  if (credential != nullptr && !credential->is_null()) {
    if (server.CredentialType == CredentialType::Password) {
      if (!credential->is_string()) return Fail(Error("password credential must be a string"));
      server.Credential = credential->get<std::string>();
    } else {
      if (!credential->is_object()) return Fail(Error("oauth credential must be an object"));
      OAuthCredential oauth;
      // Both keys are read before either is checked, so when both fail, the MACKey error is the
      // one reported.
      auto mac = RequireString(*credential, "MACKey");
      auto access = RequireString(*credential, "AccessToken");
      if (!mac) return Fail(mac.error());
      if (!access) return Fail(access.error());
      oauth.MACKey = std::move(*mac);
      oauth.AccessToken = std::move(*access);
      server.Credential = std::move(oauth);
    }
  }
  return server;
}

}  // namespace

Result<std::vector<ICEServer>> DecodeIceServers(std::string_view body) {
  // Only the first JSON value counts; what follows it is not looked at.
  json::Value value;
  // Empty or malformed text makes the parser throw, which becomes an "invalid JSON" failure.
  try {
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
  std::vector<ICEServer> servers;
  // A top-level null decodes as an empty list, not an error.
  if (value.is_null()) return servers;
  if (!value.is_array()) return Fail(json::TypeError(std::string(json::JsonTypeName(value)), "", "[]RTCIceServer"));
  for (const auto& element : value) {
    auto server = DecodeServer(element);
    if (!server) return Fail(server.error());
    servers.push_back(std::move(*server));
  }
  return servers;
}

Result<std::vector<ICEServer>> GenerateIceServers(std::stop_token token, const std::string& accessToken) {
  // Uses the build's site origin and otherwise the default request options.
  return GenerateIceServers(std::move(token), accessToken, IceServerRequestOptions{settings::kSiteOrigin});
}

Result<std::vector<ICEServer>> GenerateIceServers(std::stop_token token, const std::string& accessToken,
                                                  const IceServerRequestOptions& options) {
  http::Request request;
  request.method = "POST";
  request.url = options.origin + "/api/generate-ice-servers";
  request.headers = {{"Authorization", "Bearer " + accessToken}, {"Content-Type", "application/json"}};
  request.sendBody = true;
  request.timeout = options.timeout;
  auto url = ParseUrl(request.url);
  if (!url) return Fail(Wrap(url.error(), "failed to create request"));
  // Both checks run before Send, so a URL that fails them never produces a request.
  if (auto st = RequireSecureUnlessLoopback(*url); !st) return Fail(Wrap(st.error(), "failed to create request"));

  auto response = http::Send(request, std::move(token));
  if (!response) {
    // An over-large body is reported as a decode failure, and every other transport error as
    // "request failed".
    if (response.error().Is(http::kBodyTooLarge)) return Fail(Wrap(response.error(), "failed to decode response"));
    return Fail(Wrap(response.error(), "request failed"));
  }
  // Only 200 and 201 are accepted; a 404, for example, becomes "API error: <statusText> (status
  // 404)" and the body is not decoded.
  if (response->status != 200 && response->status != 201) {
    return Fail(Errorf("API error: {} (status {})", response->statusText, response->status));
  }
  auto servers = DecodeIceServers(response->body);
  if (!servers) return Fail(Wrap(servers.error(), "failed to decode response"));
  return servers;
}

}  // namespace quorinth::quorinth_api
