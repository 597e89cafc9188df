#include "core/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace quorinth {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  return 80;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return Fail(Errorf("invalid URL \"{}\": no scheme", text));
  Url url;
  url.scheme = Lower(text.substr(0, schemeEnd));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return Fail(Errorf("invalid URL \"{}\": unsupported scheme", text));
  }
  std::string_view rest = text.substr(schemeEnd + 3);
  const auto targetStart = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, targetStart);
  if (targetStart != std::string_view::npos) {
    std::string_view target = rest.substr(targetStart);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    url.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  }
  if (authority.find('@') != std::string_view::npos) return Fail(Errorf("invalid URL \"{}\": user info", text));

  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid URL \"{}\": bad IPv6 host", text));
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("invalid URL \"{}\": bad port", text));
      portText = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    url.host = Lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (url.host.empty()) return Fail(Errorf("invalid URL \"{}\": no host", text));
  url.port = DefaultPort(url.scheme);
  if (!portText.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (ec != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
      return Fail(Errorf("invalid URL \"{}\": bad port", text));
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

bool IsLoopbackHost(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Status RequireSecureUnlessLoopback(const Url& url) {
  if (url.Secure() || IsLoopbackHost(url.host)) return {};
  return Fail(Errorf("refusing {}:// to {}: only loopback hosts may be reached without TLS", url.scheme, url.host));
}

}  // namespace quorinth
