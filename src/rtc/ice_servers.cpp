#include "rtc/ice_servers.h"

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace quorinth::rtc {
namespace {

struct ServerURL {
  std::string scheme;  // "stun", "stuns", "turn", "turns"
  std::string host;    // IPv6 literals keep their brackets
  unsigned port = 0;   // 0: none given
  std::string transport;
};

// Parses RFC 7064/7065 URLs: scheme ":" host [":" port] ["?transport=" value].
std::optional<ServerURL> parseServerURL(std::string_view url, std::string& why) {
  ServerURL out;
  // The scheme is everything before the first colon, lowercased.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) {
    why = "not a STUN or TURN URL";
    return std::nullopt;
  }
  out.scheme = std::string(url.substr(0, colon));
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  // The query is split off first, so a "?" never ends up in the port. Only a single transport
  // parameter is accepted; "transport=tcp&x=1" is rejected.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    constexpr std::string_view kTransport = "transport=";
    if (!query.starts_with(kTransport) || query.find('&') != std::string_view::npos) {
      why = fmt::format("unsupported query \"{}\"", query);
      return std::nullopt;
    }
    out.transport = std::string(query.substr(kTransport.size()));
    for (char& c : out.transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (rest.starts_with("//")) {
    why = "expected scheme:host[:port] without \"//\"";
    return std::nullopt;
  }
  std::string_view portText;
  // For example, "[::1]:3478" gives the host "[::1]" with its brackets and the port text "3478".
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      why = "unterminated IPv6 address";
      return std::nullopt;
    }
    out.host = std::string(rest.substr(0, close + 1));
    // Only an IPv6 address may stand in brackets. Anything else there (an "@"
    // above all) would end up inside the URI given to libnice, where it would
    // change what the URI's user part and host are.
    if (out.host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != close) {
      why = "malformed host";
      return std::nullopt;
    }
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        why = "unexpected text after the IPv6 address";
        return std::nullopt;
      }
      portText = rest.substr(1);
    }
  } else {
    // The last colon separates the port, so "a:b:1" yields the host "a:b", which the check below
    // rejects.
    const auto p = rest.rfind(':');
    if (p == std::string_view::npos) {
      out.host = std::string(rest);
    } else {
      out.host = std::string(rest.substr(0, p));
      portText = rest.substr(p + 1);
    }
    if (out.host.find_first_of(":@/") != std::string::npos) {
      why = "malformed host";
      return std::nullopt;
    }
  }
  if (out.host.empty() || out.host == "[]") {
    why = "no host";
    return std::nullopt;
  }
  // ends_with(':') catches "host:", whose empty port text then fails from_chars. Signs, trailing
  // text, 0 and values such as 70000 are all rejected.
  if (!portText.empty() || rest.ends_with(':')) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      why = fmt::format("bad port \"{}\"", portText);
      return std::nullopt;
    }
    out.port = port;
  }
  return out;
}

}  // namespace

// Keeps RFC 3986 unreserved characters and writes each other byte as %XX in upper case, so "a b@"
// becomes "a%20b%40". UTF-8 text is encoded byte by byte.
std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::vector<ICEServer>> ResolveTURNHosts(const std::vector<ICEServer>& servers,
                                                const std::function<Result<std::string>(const std::string&)>& resolve,
                                                std::vector<std::string>& skipped) {
  std::vector<ICEServer> out;
  for (const auto& server : servers) {
    // The username and credential carry over unchanged; only the URL list is rebuilt.
    ICEServer resolved{{}, server.Username, server.Credential};
    for (const auto& url : server.URLs) {
      std::string why;
      const auto parsed = parseServerURL(url, why);
      // Anything that is not TURN, or does not parse, is the planner's to judge.
      if (!parsed || (parsed->scheme != "turn" && parsed->scheme != "turns")) {
        resolved.URLs.push_back(url);
        continue;
      }
      auto address = resolve(parsed->host);
      if (!address) {
        // A cancelled lookup aborts the whole call, while any other lookup failure skips just that
        // URL.
        if (address.error().Is(kCancelled)) return Fail(std::move(address.error()));
        skipped.push_back(fmt::format("{}: cannot resolve {}", url, parsed->host));
        continue;
      }
      // The host stands right after "scheme:".
      const std::size_t at = url.find(':') + 1;
      const bool v6 = address->find(':') != std::string::npos;
      resolved.URLs.push_back(url.substr(0, at) + (v6 ? fmt::format("[{}]", *address) : *address) +
                              url.substr(at + parsed->host.size()));
    }
    // A server with every URL skipped is dropped entirely.
    if (!resolved.URLs.empty()) out.push_back(std::move(resolved));
  }
  return out;
}

ICEServerPlan PlanICEServers(const std::vector<ICEServer>& servers) {
  ICEServerPlan plan;
  auto skip = [&](std::string_view url, std::string_view why) {
    plan.Skipped.push_back(fmt::format("{}: {}", url, why));
  };
  for (const auto& server : servers) {
    for (const auto& url : server.URLs) {
      std::string why;
      auto parsed = parseServerURL(url, why);
      if (!parsed) {
        skip(url, why);
        continue;
      }
      // The first valid STUN URL wins, with port 3478 when none is given.
      if (parsed->scheme == "stun") {
        if (!parsed->transport.empty()) {
          skip(url, "a STUN URL takes no transport");
        } else if (!plan.STUNServer.empty()) {
          skip(url, "only one STUN server is used");
        } else {
          plan.STUNServer = fmt::format("stun://{}:{}", parsed->host, parsed->port ? parsed->port : 3478);
        }
        continue;
      }
      if (parsed->scheme == "stuns") {
        skip(url, "STUN over TLS is not supported");
        continue;
      }
      if (parsed->scheme != "turn" && parsed->scheme != "turns") {
        skip(url, fmt::format("unsupported scheme \"{}\"", parsed->scheme));
        continue;
      }
      const bool tls = parsed->scheme == "turns";
      if (!parsed->transport.empty() && parsed->transport != "udp" && parsed->transport != "tcp") {
        skip(url, fmt::format("unsupported transport \"{}\"", parsed->transport));
        continue;
      }
      if (tls && parsed->transport == "udp") {
        skip(url, "TURN over DTLS is not supported");
        continue;
      }
      // A TURN URL is skipped unless the server has both a non-empty username and a non-empty
      // credential.
      if (server.Username.empty() || server.Credential.empty()) {
        skip(url, "TURN needs a username and a credential");
        continue;
      }
      std::string turn = fmt::format("{}://{}:{}@{}:{}", parsed->scheme, PercentEncode(server.Username),
                                     PercentEncode(server.Credential), parsed->host,
                                     parsed->port ? parsed->port : (tls ? 5349 : 3478));
      // libnice speaks TLS over TCP only, so a transport on turns: adds nothing.
      if (!tls && !parsed->transport.empty()) turn += "?transport=" + parsed->transport;
      // Each entry keeps the URL as given, the built URI and the bare host.
      plan.TURNServers.push_back({url, std::move(turn), parsed->host});
    }
  }
  return plan;
}

}  // namespace quorinth::rtc
