// URLs the program dials and the proxy settings it takes from the environment.
//
// Input: the URL on the first line, then one NAME=VALUE environment entry per
// line (HTTPS_PROXY, ALL_PROXY, NO_PROXY, in either case).
//
// Properties: a parsed URL is one the dialer can use (known scheme, a host, a
// port, a target path) and written back in full it parses to the same parts;
// loopback and plain-text targets never go through a proxy; a chosen proxy
// has a host and a port.

#include <cstdint>
#include <map>
#include <string>

#include "common.h"
#include "core/url.h"
#include "networking/signaling/websocket.h"

namespace quorinth::fuzz {
namespace {

bool SameUrl(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.target == b.target;
}

void CheckUrl(std::string_view text, const Url& url) {
  FUZZ_CHECK(url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss",
             "scheme {:?} from {:?}", url.scheme, text);
  FUZZ_CHECK(!url.host.empty() && url.port != 0, "no host or port from {:?}", text);
  FUZZ_CHECK(url.target.starts_with('/') && url.target.find('#') == std::string::npos, "target {:?} from {:?}",
             url.target, text);
  // Brackets keep a host with colons whole; a host with a bracket of its own
  // came without them.
  const bool bracket = url.host.find(']') == std::string::npos;
  const std::string written = fmt::format("{}://{}{}{}:{}{}", url.scheme, bracket ? "[" : "", url.host,
                                          bracket ? "]" : "", url.port, url.target);
  auto again = ParseUrl(written);
  FUZZ_CHECK(again && SameUrl(*again, url), "{:?} from {:?} does not parse back the same", written, text);
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  const auto lines = fuzz::Lines(fuzz::AsText(data, size));
  if (lines.empty()) return 0;
  const std::string_view text = lines[0];

  auto url = ParseUrl(text);
  if (url) {
    fuzz::CheckUrl(text, *url);
    (void)RequireSecureUnlessLoopback(*url);
  }
  auto ws = signaling::ParseWebSocketURL(text);
  FUZZ_CHECK(!ws || (url && fuzz::SameUrl(*ws, *url) && (ws->scheme == "ws" || ws->scheme == "wss")),
             "WebSocket URL {:?} is not the URL parsed alike", text);
  if (!ws) return 0;

  std::map<std::string, std::string> environment;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    if (eq == std::string_view::npos) continue;
    environment[std::string(lines[i].substr(0, eq))] = std::string(lines[i].substr(eq + 1));
  }
  auto proxy = signaling::ProxyFor(*ws, environment);
  if (!proxy || !*proxy) return 0;
  FUZZ_CHECK(ws->Secure() && !IsLoopbackHost(ws->host), "{:?} would go through a proxy", text);
  const signaling::ProxyEndpoint& endpoint = **proxy;
  FUZZ_CHECK(!endpoint.Host.empty() && endpoint.Port != 0, "proxy without host or port for {:?}", text);
  FUZZ_CHECK(endpoint.Authorization.empty() || endpoint.Authorization.starts_with("Basic "), "proxy authorization {:?}",
             endpoint.Authorization);
  return 0;
}
