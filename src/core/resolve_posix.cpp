/*
 * The POSIX resolver backend reads IP literals with inet_pton and looks up names with getaddrinfo.
 * A lookup's results are scanned once per family, so the text returned is the first IPv4 address
 * if any, else the first IPv6 one.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/resolve.h"
#include "core/resolve_backend.h"

namespace quorinth {

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view need not be.
  const std::string plain(text);
  IPAddress address;
  if (inet_pton(AF_INET, plain.c_str(), address.Bytes.data()) == 1) {
    address.Version = 4;
    return address;
  }
  if (inet_pton(AF_INET6, plain.c_str(), address.Bytes.data()) == 1) {
    address.Version = 6;
    return address;
  }
  return std::nullopt;
}

Result<std::string> detail::LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
    return Fail(Errorf("cannot resolve {}: {}", host, rc != 0 ? gai_strerror(rc) : "no address"));
  }
  std::optional<std::string> out;
  // Family is the outer loop, so a list of [IPv6, IPv4] still yields the IPv4 entry.
  for (const int family : {AF_INET, AF_INET6}) {
    for (addrinfo* a = found; a && !out; a = a->ai_next) {
      if (a->ai_family != family) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (inet_ntop(family, raw, text, sizeof text)) out = text;
    }
  }
  // Freed only after the chosen address has been copied into `out`.
  freeaddrinfo(found);
  if (!out) return Fail(Errorf("cannot resolve {}: no IPv4 or IPv6 address", host));
  return *out;
}

}  // namespace quorinth
