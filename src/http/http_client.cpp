#include "http/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/url.h"

namespace quorinth::http {
namespace {

struct Exchange {
  Response response;
  std::size_t maxBody = 0;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->response.body.size() + n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new status line: after a redirect, the last one counts
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    const auto space = line.find(' ');
    ex->response.statusText = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    ex->response.body.clear();
  }
  return n;
}

// Status line text for answers without a reason phrase (HTTP/2 has none).
std::string StandardStatusText(long code) {
  const char* reason = "";
  switch (code) {
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 204:
      reason = "No Content";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      return std::to_string(code);
  }
  return std::to_string(code) + " " + reason;
}

// Both TLS clients of this program trust the same certificates. The WebSocket
// takes OpenSSL's default verify paths, which follow SSL_CERT_FILE and
// SSL_CERT_DIR when they are set; libcurl only knows the CA bundle it was built
// with, so it is handed the same variables. A private CA (a company's, or a
// test's) then works for signaling and the HTTP API alike. Unset, each keeps its
// system default, which on Debian is the same store.
void TrustCertificatesFromEnvironment(CURL* c) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  }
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

Result<Response> Send(const Request& request, std::stop_token token) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto url = ParseUrl(request.url);
  if (!url) return Fail(url.error());
  if (auto st = RequireSecureUnlessLoopback(*url); !st) return Fail(st.error());

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail("could not create an HTTP client");

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    curl_slist* next = curl_slist_append(list, (name + ": " + value).c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail("could not build the request headers");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);

  Exchange ex;
  ex.maxBody = request.maxBody;
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.sendBody || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // libcurl's defaults, spelled out: the peer's chain and its name are checked.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  TrustCertificatesFromEnvironment(c);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // The generic text of a failure code says little ("SSL peer certificate or SSH
  // remote key was not OK"); this buffer gets the reason (which check failed).
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail.data());
  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) return Fail("could not start the request");

  // Cancelling wakes the wait below; curl_multi_poll also returns for curl's own
  // timers, so the time-out needs no wake-up of ours.
  std::stop_callback wake(token, [m = multi.get()] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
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
      return Fail(kCancelled, "context canceled");
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(request.timeout.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);

  if (result != CURLE_OK) {
    if (ex.tooLarge) return Fail(kBodyTooLarge, "response body too large");
    std::string message = curl_easy_strerror(result);
    if (detail[0] != '\0') message += fmt::format(" ({})", detail.data());
    if (result == CURLE_OPERATION_TIMEDOUT) return Fail(kTimeout, std::move(message));
    return Fail(std::move(message));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  const std::string code = std::to_string(ex.response.status);
  if (ex.response.statusText.empty() || ex.response.statusText == code) {
    ex.response.statusText = StandardStatusText(ex.response.status);
  }
  return std::move(ex.response);
}

}  // namespace quorinth::http
