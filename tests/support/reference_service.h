#pragma once

// Starts the reference service (service/, Node) on a free loopback port for one
// test, and stops it when the object goes. Needs QUORINTH_SOURCE_DIR defined to
// the checkout's root by the test's CMake.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/process.h"

namespace quorinth::testing {

class ReferenceService {
 public:
  // `env` holds extra "NAME=value" settings (service/README.md lists them).
  static Result<ReferenceService> Start(std::vector<std::string> env = {}) {
    ReferenceService service;
    std::vector<std::string> args = {"QUORINTH_SERVICE_PORT=0"};
    for (auto& e : env) args.push_back(std::move(e));
    args.push_back("node");
    args.push_back(std::string(QUORINTH_SOURCE_DIR) + "/service/src/main.js");
    auto child = ChildProcess::Spawn(service.stop_->get_token(), "/usr/bin/env", args);
    if (!child) return Fail(std::move(child.error()));
    service.child_ = std::make_unique<ChildProcess>(std::move(*child));
    // The service prints one READY line with its addresses once it serves.
    std::string pending;
    std::uint8_t buffer[4096];
    for (;;) {
      auto n = service.child_->Stdout()->Read(buffer);
      if (!n || *n == 0) return Fail("the reference service ended before it was ready");
      pending.append(reinterpret_cast<const char*>(buffer), *n);
      for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.starts_with("READY ")) continue;
        auto ready = nlohmann::json::parse(line.substr(6), nullptr, false);
        if (ready.is_discarded()) return Fail("unreadable READY line: " + line);
        service.origin = ready.value("origin", "");
        service.issuer = ready.value("issuer", "");
        service.signaling = ready.value("signaling", "");
        return service;
      }
    }
  }

  ReferenceService(ReferenceService&&) = default;
  ReferenceService& operator=(ReferenceService&&) = default;
  ~ReferenceService() {
    if (stop_) stop_->request_stop();
    if (child_) (void)child_->Wait();
  }

  std::string origin;     // "http://127.0.0.1:<port>"
  std::string issuer;     // origin + "/oidc/"
  std::string signaling;  // "ws://127.0.0.1:<port>/"

 private:
  ReferenceService() = default;
  std::unique_ptr<std::stop_source> stop_ = std::make_unique<std::stop_source>();
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace quorinth::testing
