#include "quorinth_api/ice_servers.h"

#include <curl/curl.h>

#include <mutex>
#include <sstream>

#include "build_settings.h"
#include "core/json.h"
#include "core/url.h"

namespace quorinth::quorinth_api {
namespace {

// A hostile or broken server must not make us buffer without bound.
constexpr std::size_t kMaxBody = 1 << 20;

Error DecodeError(std::string message) {
  return Error(std::move(message));
}

Result<std::string> RequireString(const json::Value& element, std::string_view key) {
  const json::Value* v = json::FindKey(element, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(json::TypeError(std::string(json::JsonTypeName(*v)), std::string(key), "string"));
  return v->get<std::string>();
}

Result<ICEServer> DecodeServer(const json::Value& element) {
  if (!element.is_object()) return Fail(json::TypeError(std::string(json::JsonTypeName(element)), "", "RTCIceServer"));
  ICEServer server;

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
  if (kind->empty() || *kind == "password") {
    server.CredentialType = CredentialType::Password;
  } else if (*kind == "oauth") {
    server.CredentialType = CredentialType::OAuth;
  } else {
    return Fail(DecodeError("unknown credentialType: " + *kind));
  }

  const json::Value* credential = json::FindKey(element, "credential");
  if (credential != nullptr && !credential->is_null()) {
    if (server.CredentialType == CredentialType::Password) {
      if (!credential->is_string()) return Fail(DecodeError("password credential must be a string"));
      server.Credential = credential->get<std::string>();
    } else {
      if (!credential->is_object()) return Fail(DecodeError("oauth credential must be an object"));
      OAuthCredential oauth;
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

// Status line text ("403 Forbidden") when the server sent no reason phrase.
std::string StandardStatusText(long code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 201:
      return "201 Created";
    case 204:
      return "204 No Content";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 429:
      return "429 Too Many Requests";
    case 500:
      return "500 Internal Server Error";
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(code);
  }
}

struct Exchange {
  std::string body;
  std::string statusLine;  // of the last response, redirects followed
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->body.size() + n > kMaxBody) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto space = line.find(' ');
    ex->statusLine = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
  }
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<std::vector<ICEServer>> DecodeIceServers(std::string_view body) {
  // Only the first JSON value counts; what follows it is not looked at.
  json::Value value;
  try {
    std::istringstream in{std::string(body)};
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
  std::vector<ICEServer> servers;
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
  return GenerateIceServers(std::move(token), accessToken, IceServerRequestOptions{settings::kSiteOrigin});
}

Result<std::vector<ICEServer>> GenerateIceServers(std::stop_token token, const std::string& accessToken,
                                                  const IceServerRequestOptions& options) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Wrap(Error("could not create an HTTP client"), "failed to create request"));

  const std::string url = options.origin + "/api/generate-ice-servers";
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail(Wrap(parsed.error(), "failed to create request"));
  if (auto st = RequireSecureUnlessLoopback(*parsed); !st) return Fail(Wrap(st.error(), "failed to create request"));
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, ("Authorization: Bearer " + accessToken).c_str());
  raw = curl_slist_append(raw, "Content-Type: application/json");
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  if (!headers) return Fail(Wrap(Error("could not build headers"), "failed to create request"));

  Exchange ex;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
    return Fail(Wrap(Error("could not start the request"), "failed to create request"));
  }

  // Cancelling wakes the wait below; curl_multi_poll also returns for curl's own timers.
  std::stop_callback wake(token, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (token.stop_requested()) {
      curl_multi_remove_handle(multi.get(), c);
      return Fail(Wrap(Error(kCancelled, "context canceled"), "request failed"));
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(options.timeout.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);

  if (result != CURLE_OK) {
    if (ex.tooLarge) return Fail(Wrap(Error("response body too large"), "failed to decode response"));
    const ErrorKind* kind = result == CURLE_OPERATION_TIMEDOUT ? &kTimeout : nullptr;
    Error cause = kind != nullptr ? Error(*kind, curl_easy_strerror(result)) : Error(curl_easy_strerror(result));
    return Fail(Wrap(std::move(cause), "request failed"));
  }

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200 && code != 201) {
    std::string status = ex.statusLine;
    if (status.empty() || status == std::to_string(code)) status = StandardStatusText(code);
    return Fail(Errorf("API error: {} (status {})", status, code));
  }
  auto servers = DecodeIceServers(ex.body);
  if (!servers) return Fail(Wrap(servers.error(), "failed to decode response"));
  return servers;
}

}  // namespace quorinth::quorinth_api
