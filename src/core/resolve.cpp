#include "core/resolve.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/resolve_backend.h"

namespace quorinth {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Result<std::string> answer = Fail("not resolved");
};

// The host without the brackets a URL puts around an IPv6 literal.
std::string_view Unbracketed(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

bool IPAddress::IsLoopback() const {
  if (Version == 4) return Bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Bytes == kLoopback6;
}

bool IsIPLiteral(std::string_view text) {
  return ParseIPAddress(Unbracketed(text)).has_value();
}

Result<std::string> ResolveHost(std::string_view host, std::stop_token token) {
  const std::string bare(Unbracketed(host));
  if (ParseIPAddress(bare)) return bare;
  if (bare.empty()) return Fail("cannot resolve an empty host name");
  if (token.stop_requested()) return Fail(kCancelled, "host-name resolution cancelled");

  auto lookup = std::make_shared<Lookup>();
  // Detached: a resolver stuck on a dead DNS server must not hold the caller,
  // and the lookup's state lives as long as either side needs it.
  std::thread([lookup, bare] {
    auto answer = detail::LookupHost(bare);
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
