#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/resolve.h"

namespace quorinth {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Result<std::string> answer = Fail("not resolved");
};

Result<std::string> Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0 || !found) {
    return Fail(Errorf("cannot resolve {}: {}", host, rc != 0 ? gai_strerror(rc) : "no address"));
  }
  std::optional<std::string> out;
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
  freeaddrinfo(found);
  if (!out) return Fail(Errorf("cannot resolve {}: no IPv4 or IPv6 address", host));
  return *out;
}

// The host without the brackets a URL puts around an IPv6 literal.
std::string Unbracketed(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool IsBareIPLiteral(const std::string& text) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

bool IsIPLiteral(std::string_view text) {
  return IsBareIPLiteral(Unbracketed(text));
}

Result<std::string> ResolveHost(std::string_view host, std::stop_token token) {
  const std::string bare = Unbracketed(host);
  if (IsBareIPLiteral(bare)) return bare;
  if (bare.empty()) return Fail("cannot resolve an empty host name");
  if (token.stop_requested()) return Fail(kCancelled, "host-name resolution cancelled");

  auto lookup = std::make_shared<Lookup>();
  // Detached: a resolver stuck on a dead DNS server must not hold the caller,
  // and the lookup's state lives as long as either side needs it.
  std::thread([lookup, bare] {
    auto answer = Resolve(bare);
    std::lock_guard lock(lookup->mu);
    lookup->answer = std::move(answer);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait(lock, token, [&] { return lookup->done; })) {
    return Fail(kCancelled, "host-name resolution cancelled");
  }
  return std::move(lookup->answer);
}

}  // namespace quorinth
