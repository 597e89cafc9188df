#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorinth::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool sendBody = false;                     // POST with an empty body still sends Content-Length: 0
  std::chrono::milliseconds timeout{15000};  // the whole exchange, connection included
  std::size_t maxBody = 1 << 20;             // a larger answer is an error, not a memory hog
};

struct Response {
  long status = 0;
  std::string statusText;  // "403 Forbidden"
  std::string body;
};

// Failed transfers carry these kinds beside the library's message.
inline constexpr ErrorKind kBodyTooLarge{"response body too large"};

// Sends one request over libcurl (proxy from the environment, TLS verified
// against the system store, or SSL_CERT_FILE / SSL_CERT_DIR when set) and waits
// for the whole answer, the time-out or the token's cancellation (kCancelled),
// whichever comes first. Plain http:// is refused for hosts other than loopback.
Result<Response> Send(const Request& request, std::stop_token token = {});

}  // namespace quorinth::http
