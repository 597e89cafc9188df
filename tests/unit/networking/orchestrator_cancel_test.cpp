// Ending a session while the orchestrator waits on the server: a stalled dial
// must give way to the session's token, an unanswered register-host to the
// token and to Close.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "networking/connection_orchestrator.h"
#include "scripted_server.h"
#include "support/join.h"

namespace quorinth::networking {
namespace {

using testing::ScriptedServer;

// Nothing here gets as far as a window.
class NoWindows : public desktop::WindowCatalogue {
 public:
  // Returns an empty window list and neutral answers, so every window lookup succeeds and finds
  // nothing.
  Result<std::vector<desktop::WindowInfoExt>> EnumerateWindowsExt() override {
    return std::vector<desktop::WindowInfoExt>{};
  }
  Result<desktop::Reidentification> ReidentifyWindow(const desktop::WindowInfo&) override {
    return desktop::Reidentification{};
  }
  Result<bool> IsPIDElevated(std::uint32_t) override { return false; }
};

// What the orchestrator reported; shared with its callbacks.
struct Reports {
  // Guards statuses and errors; the test reads them under this lock.
  std::mutex mu;
  std::vector<ConnectionStatus> statuses;
  std::vector<std::string> errors;
  // Set whenever a Disconnected status is reported, so a test can wait for it.
  Event disconnected;
};

// The callbacks capture the shared_ptr by value, so Reports lives as long as the orchestrator's
// callbacks do. The access token is always "token".
std::shared_ptr<ConnectionOrchestrator> NewOrchestrator(const std::shared_ptr<Reports>& reports) {
  auto orchestrator = ConnectionOrchestrator::Create(std::make_shared<NoWindows>());
  orchestrator->GetAccessToken = [] { return std::string("token"); };
  orchestrator->OnStateChanged = [reports](ConnectionStatus status) {
    {
      std::lock_guard lock(reports->mu);
      reports->statuses.push_back(status);
    }
    if (status == ConnectionStatus::Disconnected) reports->disconnected.Set();
  };
  orchestrator->OnError = [reports](const std::string& code, const std::string& message) {
    std::lock_guard lock(reports->mu);
    reports->errors.push_back(code + ": " + message);
  };
  return orchestrator;
}

TEST(OrchestratorCancel, StalledDialGivesWayToTheTokenOrClose) {
  // Runs the same scenario twice: once ending the dial through the stop token and once through
  // Close.
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "Close" : "token");
    log::Capture capture;
    // The server accepts the connection but withholds the handshake, so the dial stalls.
    ScriptedServer silent(/*completeHandshakes=*/false);
    auto reports = std::make_shared<Reports>();
    auto orchestrator = NewOrchestrator(reports);
    signaling::DialOptions options;
    // Left alone, the dial would end here, with a time-out instead of a cancel.
    options.HandshakeTimeout = std::chrono::seconds(20);
    std::stop_source stop;
    Chan<Status> result;
    // Connect blocks, so it runs on its own thread and hands its Status back through `result`.
    std::jthread dialer([&](std::stop_token own) {
      (void)result.Send(own, orchestrator->Connect(silent.Url(), options, stop.get_token()));
    });
    testing::Deadline deadline(testing::kGenerousWait);
    // The dial is ended only after the server holds a pending handshake, so the cancel lands in
    // the middle of the dial.
    ASSERT_TRUE(silent.AwaitWithheldHandshake(deadline.Token()));
    if (byClose) {
      orchestrator->Close();
    } else {
      stop.request_stop();
    }
    auto status = result.Recv(deadline.Token());
    ASSERT_TRUE(status.has_value()) << "the dial did not give way";
    ASSERT_FALSE(status->has_value());
    // Either way the error is kCancelled, the status is Disconnected and no "Connected to" line is
    // logged.
    EXPECT_TRUE(status->error().Is(kCancelled)) << status->error().Message();
    EXPECT_EQ(orchestrator->GetStatus(), ConnectionStatus::Disconnected);
    EXPECT_FALSE(capture.Contains("Connected to"));
  }
}

TEST(OrchestratorCancel, UnansweredRegisterHostGivesWay) {
  struct Case {
    std::string name;
    std::function<void(ConnectionOrchestrator&, std::stop_source&)> end;
    const ErrorKind& want;
    std::vector<std::string> wantErrors;
  };
  // Ending by the token gives kCancelled and reports no error; ending by Close gives kClosed and
  // one register_host_error report.
  const std::vector<Case> cases = {
      // A session that ends on purpose is not an error to show.
      {"token cancelled", [](ConnectionOrchestrator&, std::stop_source& stop) { stop.request_stop(); }, kCancelled, {}},
      {"orchestrator closed",
       [](ConnectionOrchestrator& o, std::stop_source&) { o.Close(); },
       kClosed,
       {"register_host_error: register-host: signaling connection closed before the server answered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    auto reports = std::make_shared<Reports>();
    auto orchestrator = NewOrchestrator(reports);
    ASSERT_TRUE(orchestrator->Connect(server.Url()));
    auto peer = server.Accept();
    ASSERT_TRUE(peer);
    std::stop_source stop;
    Chan<Status> result;
    std::jthread caller(
        [&](std::stop_token own) { (void)result.Send(own, orchestrator->RequestRegisterHost(stop.get_token())); });
    // The server reads the request but never replies, so the call is left waiting.
    auto request = peer->ReadJSON();  // and never answered
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["type"], "register-host");
    c.end(*orchestrator, stop);
    testing::Deadline deadline(testing::kGenerousWait);
    auto status = result.Recv(deadline.Token());
    // Close runs in both cases. If the first wait timed out, the call gets a second deadline after
    // Close.
    orchestrator->Close();  // releases the call should it still wait
    if (!status) {
      testing::Deadline afterClose(testing::kGenerousWait);
      status = result.Recv(afterClose.Token());
      if (!status) testing::AbandonTest("the register call did not end even after Close");
    }
    ASSERT_TRUE(status.has_value());
    ASSERT_FALSE(status->has_value());
    EXPECT_TRUE(status->error().Is(c.want)) << status->error().Message();
    // The closed link ends at Disconnected, never having been Peerless.
    EXPECT_TRUE(reports->disconnected.Wait(deadline.Token()));
    std::lock_guard lock(reports->mu);
    // In both cases exactly one status is reported.
    EXPECT_EQ(reports->statuses, std::vector{ConnectionStatus::Disconnected});
    EXPECT_EQ(reports->errors, c.wantErrors);
  }
}

}  // namespace
}  // namespace quorinth::networking
