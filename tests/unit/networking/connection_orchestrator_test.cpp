#include "networking/connection_orchestrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "core/log.h"
#include "scripted_server.h"

namespace quorinth::networking {
namespace {

using desktop::WindowInfo;
using desktop::WindowInfoExt;
using testing::Respond;
using testing::ScriptedServer;
using testing::ServerPeer;

constexpr std::string_view kToken = "header.orchestrator-secret.sig";

// The windows the viewer sees, set by each test. Guarded because the reader task
// reads what the test thread wrote.
class FakeCatalogue : public desktop::WindowCatalogue {
 public:
  Result<std::vector<WindowInfoExt>> EnumerateWindowsExt() override {
    std::lock_guard lock(mu_);
    return windows;
  }
  Result<desktop::Reidentification> ReidentifyWindow(const WindowInfo& window) override {
    std::lock_guard lock(mu_);
    lastReidentified = window;
    return reidentification;
  }
  Result<bool> IsPIDElevated(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = elevated.find(pid);
    return it == elevated.end() ? Result<bool>(false) : it->second;
  }

  void Set(std::function<void(FakeCatalogue&)> change) {
    std::lock_guard lock(mu_);
    change(*this);
  }

  Result<std::vector<WindowInfoExt>> windows = std::vector<WindowInfoExt>{};
  Result<desktop::Reidentification> reidentification = desktop::Reidentification{};
  std::map<std::uint32_t, Result<bool>> elevated;
  std::optional<WindowInfo> lastReidentified;

 private:
  std::mutex mu_;
};

class FakePeer : public PeerSession {
 public:
  Status AddICECandidate(const signaling::ICECandidateInit& candidate) override {
    std::lock_guard lock(mu_);
    candidates.push_back(candidate.Candidate);
    if (candidate.Candidate == "refuse") return Fail("bad candidate");
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    ++closed;
  }
  int Closed() {
    std::lock_guard lock(mu_);
    return closed;
  }
  std::vector<std::string> Candidates() {
    std::lock_guard lock(mu_);
    return candidates;
  }

 private:
  std::mutex mu_;
  int closed = 0;
  std::vector<std::string> candidates;
};

// What the callbacks saw. Shared with the callbacks, which the reader task may
// still run after a test has finished with the orchestrator.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionStatus> reports;
  std::vector<std::string> errors;
  std::optional<WindowInfo> selected;
};

// One orchestrator connected to a scripted server, with its callbacks recorded.
class Harness {
 public:
  Harness() : catalogue_(std::make_shared<FakeCatalogue>()), orchestrator_(ConnectionOrchestrator::Create(catalogue_)) {
    Install(*orchestrator_);
  }

  void Install(ConnectionOrchestrator& o) {
    auto r = recorder_;
    o.GetAccessToken = [] { return std::string(kToken); };
    o.GetSelectedWindow = [r] {
      std::lock_guard lock(r->mu);
      return r->selected;
    };
    o.SetSelectedWindow = [r](const WindowInfo& w) {
      std::lock_guard lock(r->mu);
      r->selected = w;
    };
    o.OnStateChanged = [r](ConnectionStatus s) {
      {
        std::lock_guard lock(r->mu);
        r->reports.push_back(s);
      }
      r->cv.notify_all();
    };
    o.OnError = [r](const std::string& code, const std::string& text) {
      std::lock_guard lock(r->mu);
      r->errors.push_back(code + ": " + text);
    };
    o.AnswerOffer = [peer = peer_](const signaling::SessionDescription&, signaling::SignalingClient& sc) {
      (void)sc.SendRTCAnswer({"answer", "v=0"});
      return Result<std::shared_ptr<PeerSession>>(peer);
    };
  }

  ~Harness() {
    orchestrator_->Close();
    for (const auto& line : capture_.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  void Connect() {
    ASSERT_TRUE(orchestrator_->Connect(server_.Url()));
    server_peer_ = server_.Accept();
    ASSERT_TRUE(server_peer_);
  }

  Status Register(bool ok = true, std::string_view serverError = {}) {
    Status result;
    std::jthread caller([&] { result = orchestrator_->RequestRegisterHost(); });
    auto request = server_peer_->ReadJSON();
    EXPECT_TRUE(request.has_value());
    if (request) {
      EXPECT_EQ((*request)["accessToken"], kToken);
      EXPECT_TRUE(Respond(*server_peer_, *request, ok, serverError));
    }
    caller.join();
    return result;
  }

  void Send(std::string_view text) { ASSERT_TRUE(server_peer_->SendText(text)); }
  void ServerMessage(std::string_view type) {
    Send(R"({"packetType":"server-message","type":")" + std::string(type) + R"("})");
  }
  std::string Ask(std::string_view relayType) {
    Send(R"({"packetType":"relay","type":")" + std::string(relayType) + R"(","data":{}})");
    return server_peer_->ReadText().value_or("<no reply>");
  }
  // Returns once the reader has handled everything sent before.
  void Sync() { (void)Ask("request-window-list"); }

  // Walks the orchestrator to `status` the way a server and viewer would.
  void Reach(ConnectionStatus status) {
    Connect();
    if (status == ConnectionStatus::Disconnected) return;
    ASSERT_TRUE(Register());
    if (status == ConnectionStatus::Peerless) return;
    ServerMessage("viewer-connected");
    WaitReports(2);
    if (status == ConnectionStatus::AwaitingOffer) return;
    Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
    EXPECT_EQ(server_peer_->ReadJSON().value_or(json::Value())["type"], "rtc-answer");
    WaitReports(3);
  }

  std::vector<ConnectionStatus> WaitReports(std::size_t count) {
    std::unique_lock lock(recorder_->mu);
    recorder_->cv.wait(lock, [&] { return recorder_->reports.size() >= count; });
    return recorder_->reports;
  }
  std::vector<ConnectionStatus> Reports() {
    std::lock_guard lock(recorder_->mu);
    return recorder_->reports;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(recorder_->mu);
    return recorder_->errors;
  }
  void Select(std::optional<WindowInfo> w) {
    std::lock_guard lock(recorder_->mu);
    recorder_->selected = std::move(w);
  }
  std::optional<WindowInfo> Selected() {
    std::lock_guard lock(recorder_->mu);
    return recorder_->selected;
  }

  log::Capture capture_;
  ScriptedServer server_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeCatalogue> catalogue_;
  std::shared_ptr<FakePeer> peer_ = std::make_shared<FakePeer>();
  std::shared_ptr<ConnectionOrchestrator> orchestrator_;
  std::shared_ptr<ServerPeer> server_peer_;
};

using S = ConnectionStatus;

TEST(ConnectionStatusNames, Fixed) {
  EXPECT_EQ(String(S::Disconnected), "Disconnected");
  EXPECT_EQ(String(S::Peerless), "Peerless");
  EXPECT_EQ(String(S::AwaitingOffer), "AwaitingOffer");
  EXPECT_EQ(String(S::TrickleICE), "TrickleICE");
  EXPECT_EQ(String(S::Connected), "Connected");
  EXPECT_EQ(static_cast<int>(S::Connected), 4);
}

TEST(Orchestrator, FreshConnectAndRegister) {
  Harness h;
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::Disconnected);
  h.Connect();
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::Disconnected);
  EXPECT_TRUE(h.capture_.Contains("Connected to " + h.server_.Url()));

  auto refused = h.Register(false, R"(unexpected "aud" claim value)");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), R"(unexpected "aud" claim value)");
  EXPECT_EQ(h.Errors(), std::vector<std::string>{R"(register_host_error: unexpected "aud" claim value)"});
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::Disconnected);
  EXPECT_TRUE(h.Reports().empty());

  ASSERT_TRUE(h.Register());
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::Peerless);
  EXPECT_EQ(h.Reports(), std::vector{S::Peerless});
  ASSERT_TRUE(h.Register());  // registering again reports again
  EXPECT_EQ(h.Reports(), (std::vector{S::Peerless, S::Peerless}));
}

TEST(Orchestrator, DialFailureAndCloseWithoutConnect) {
  auto orchestrator = ConnectionOrchestrator::Create(std::make_shared<FakeCatalogue>());
  orchestrator->Close();
  EXPECT_FALSE(orchestrator->Connect("ws://signal.example.com/").has_value());
  EXPECT_FALSE(orchestrator->RequestRegisterHost().has_value());
  EXPECT_EQ(orchestrator->GetStatus(), S::Disconnected);
}

TEST(Orchestrator, ServerMessagesInEachStatus) {
  struct Case {
    S from;
    std::string message;
    std::vector<S> wantReports;  // after reaching `from`
    int wantPeerClosed = 0;
  };
  const std::vector<Case> cases = {
      {S::Disconnected, "viewer-connected", {}},
      {S::Peerless, "viewer-connected", {S::AwaitingOffer}},
      {S::AwaitingOffer, "viewer-connected", {}},
      {S::TrickleICE, "viewer-connected", {}},
      {S::Disconnected, "viewer-disconnected", {}},
      {S::Peerless, "viewer-disconnected", {}},
      {S::AwaitingOffer, "viewer-disconnected", {S::Peerless}},
      {S::TrickleICE, "viewer-disconnected", {S::Peerless}, 1},
      {S::Disconnected, "webrtc-connection-confirmed", {S::Connected}},
      {S::Peerless, "webrtc-connection-confirmed", {S::Connected}},
      {S::AwaitingOffer, "webrtc-connection-confirmed", {S::Connected}},
      {S::TrickleICE, "webrtc-connection-confirmed", {S::Connected}},
      {S::Peerless, "host-disconnected", {}},
      {S::Peerless, "something-new", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.message, String(c.from)));
    Harness h;
    h.Reach(c.from);
    const std::size_t before = h.Reports().size();
    h.ServerMessage(c.message);
    if (c.message == "webrtc-connection-confirmed") {
      // The host closes the link itself; the end of the link then changes nothing.
      h.WaitReports(before + 1);
      EXPECT_FALSE(h.server_peer_->ReadText().has_value());
    } else {
      h.Sync();
    }
    const auto reports = h.Reports();
    EXPECT_EQ(std::vector<S>(reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end()), c.wantReports);
    EXPECT_EQ(h.orchestrator_->GetStatus(), c.wantReports.empty() ? c.from : c.wantReports.back());
    EXPECT_EQ(h.peer_->Closed(), c.wantPeerClosed);
  }
}

TEST(Orchestrator, ConnectionEndReportsDisconnected) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> end;
  };
  const std::vector<Case> cases = {
      {"server drops TCP", [](Harness& h) { h.server_peer_->DropTcp(); }},
      {"server closes", [](Harness& h) { (void)h.server_peer_->CloseWith(1000); }},
      {"application closes", [](Harness& h) { h.orchestrator_->Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Reach(S::AwaitingOffer);
    std::jthread ender([&] { c.end(h); });
    EXPECT_EQ(h.WaitReports(3).back(), S::Disconnected);
    EXPECT_EQ(h.orchestrator_->GetStatus(), S::Disconnected);
  }
}

TEST(Orchestrator, WindowListReplies) {
  WindowInfoExt window;
  window.ExePath = "/usr/bin/xterm";
  window.Title = "xterm";
  window.PID = 3;
  window.HWND = 4;
  struct Case {
    std::string name;
    Result<std::vector<WindowInfoExt>> windows;
    std::string wantData;
  };
  const std::vector<Case> cases = {
      {"windows", std::vector{window},
       R"([{"exePath":"/usr/bin/xterm","title":"xterm","pid":3,"hwnd":4,"elevated":false}])"},
      {"no window kept", std::vector<WindowInfoExt>{}, "null"},
      {"enumeration failed", Fail("no display"), "[]"},
  };
  Harness h;
  h.Reach(S::Peerless);
  for (const auto& c : cases) {
    h.catalogue_->Set([&](FakeCatalogue& f) { f.windows = c.windows; });
    EXPECT_EQ(h.Ask("request-window-list"), R"({"packetType":"relay","type":"window-list","data":)" + c.wantData + "}")
        << c.name;
  }
}

TEST(Orchestrator, ReadinessReplies) {
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const WindowInfo stored{"/usr/bin/game", "Game", 100, 200};
  WindowInfoExt moved;
  static_cast<WindowInfo&>(moved) = {"/usr/bin/game", "Game", 101, 201};
  WindowInfoExt other;
  static_cast<WindowInfo&>(other) = {"/usr/bin/other", "Other", 7, 8};

  struct Case {
    std::string name;
    std::optional<WindowInfo> selected;
    Result<desktop::Reidentification> found;
    std::map<std::uint32_t, Result<bool>> elevated;
    std::string want;
    std::string wantLog = {};
    bool wantReselected = false;
  };
  const std::vector<Case> cases = {
      {"nothing selected",
       std::nullopt,
       desktop::Reidentification{},
       {},
       R"({"ready":false,"reason":"window-not-found"})"},
      {"window gone",
       stored,
       desktop::Reidentification{std::nullopt, {other}},
       {},
       R"({"ready":false,"reason":"window-not-found","data":[{"exePath":"/usr/bin/other","title":"Other","pid":7,)"
       R"("hwnd":8,"elevated":false}]})"},
      {"re-identification failed",
       stored,
       Fail("no display"),
       {},
       R"({"ready":true})",
       "Failed to re-identify window: no display"},
      {"found", stored, desktop::Reidentification{moved, {moved}}, {}, R"({"ready":true})", "", true},
      {"elevated target, plain host",
       stored,
       desktop::Reidentification{moved, {moved}},
       {{101, true}, {self, false}},
       R"({"ready":false,"reason":"elevation-mismatch"})",
       "",
       true},
      {"plain target, elevated host",
       stored,
       desktop::Reidentification{moved, {moved}},
       {{101, false}, {self, true}},
       R"({"ready":true})",
       "",
       true},
      {"both elevated",
       stored,
       desktop::Reidentification{moved, {moved}},
       {{101, true}, {self, true}},
       R"({"ready":true})",
       "",
       true},
      {"target check failed",
       stored,
       desktop::Reidentification{moved, {moved}},
       {{101, Fail("gone")}},
       R"({"ready":true})",
       "Failed to check if game is elevated: gone",
       true},
      {"self check failed",
       stored,
       desktop::Reidentification{moved, {moved}},
       {{101, true}, {self, Fail("denied")}},
       R"({"ready":true})",
       "Failed to check if self is elevated: denied",
       true},
  };
  Harness h;
  h.Reach(S::AwaitingOffer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.Select(c.selected);
    h.catalogue_->Set([&](FakeCatalogue& f) {
      f.reidentification = c.found;
      f.elevated = c.elevated;
    });
    EXPECT_EQ(h.Ask("request-stream-readiness"),
              R"({"packetType":"relay","type":"stream-readiness","data":)" + c.want + "}");
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(h.capture_.Contains(c.wantLog));
    }
    if (c.wantReselected) {
      EXPECT_EQ(h.Selected(), static_cast<const WindowInfo&>(moved));
    }
  }
  EXPECT_TRUE(h.capture_.Contains("window: {ExePath:/usr/bin/game Title:Game PID:100 HWND:200}"));
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::AwaitingOffer);
}

TEST(Orchestrator, SelectionOffersAndCandidates) {
  Harness h;
  h.Reach(S::Peerless);
  h.Send(R"({"packetType":"relay","type":"select-window","data":{"exePath":"/a","title":"t","pid":5,"hwnd":6}})");
  h.Send(R"({"packetType":"relay","type":"ice-candidate","data":{"candidate":"early"}})");
  h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
  h.Send(R"({"packetType":"server-message","type":"error","data":{"message":"viewer is slow"}})");
  h.Send(R"({"packetType":"server-message","type":"error","data":{}})");
  h.Sync();
  EXPECT_EQ(h.Selected(), (WindowInfo{"/a", "t", 5, 6}));
  EXPECT_TRUE(h.capture_.Contains("Warning: received ICE candidate while in unexpected state: Peerless"));
  EXPECT_TRUE(h.capture_.Contains("Warning: received offer while in unexpected state: Peerless"));
  EXPECT_EQ(h.capture_.Count("Server message:"), 1U);
  EXPECT_TRUE(h.capture_.Contains("Server message: viewer is slow"));

  h.ServerMessage("viewer-connected");
  h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
  EXPECT_EQ(h.server_peer_->ReadJSON().value_or(json::Value())["type"], "rtc-answer");
  h.Send(R"({"packetType":"relay","type":"ice-candidate","data":{"candidate":"one"}})");
  h.Send(R"({"packetType":"relay","type":"ice-candidate","data":{"candidate":"refuse"}})");
  h.Sync();
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::TrickleICE);
  EXPECT_EQ(h.peer_->Candidates(), (std::vector<std::string>{"one", "refuse"}));
  EXPECT_TRUE(h.capture_.Contains("Received ICE candidate (1)"));
  EXPECT_TRUE(h.capture_.Contains("Received ICE candidate (2)"));
  EXPECT_TRUE(h.capture_.Contains("Failed to add ICE candidate: bad candidate"));
}

TEST(Orchestrator, OfferWithoutAnswererIsIgnored) {
  Harness h;
  h.orchestrator_->AnswerOffer = nullptr;
  h.Reach(S::AwaitingOffer);
  h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
  h.Sync();
  EXPECT_TRUE(h.capture_.Contains("Ignoring rtc-offer"));
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::AwaitingOffer);
}

TEST(Orchestrator, HandlersKeepTheOrchestratorAlive) {
  Harness h;
  h.Reach(S::Peerless);
  std::weak_ptr<ConnectionOrchestrator> weak = h.orchestrator_;
  auto keep = std::exchange(h.orchestrator_, nullptr);
  keep.reset();
  ASSERT_FALSE(weak.expired()) << "the reader's handlers own it";
  h.ServerMessage("viewer-connected");
  EXPECT_EQ(h.WaitReports(2).back(), S::AwaitingOffer);
  h.server_peer_->DropTcp();
  EXPECT_EQ(h.WaitReports(3).back(), S::Disconnected);
  h.orchestrator_ = ConnectionOrchestrator::Create(h.catalogue_);  // for the harness's own teardown
}

}  // namespace
}  // namespace quorinth::networking
