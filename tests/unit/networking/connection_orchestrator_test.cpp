/*
 * Tests the connection orchestrator against a scripted signaling server, with a fake window
 * catalogue, fake media services and callbacks that record what the orchestrator reports. Harness
 * builds the orchestrator and installs callbacks that write into a shared Recorder. Tests then
 * drive the orchestrator through server and relay packets and wait for status reports through
 * Harness helpers. Reach walks through Disconnected, Peerless, AwaitingOffer and TrickleICE with
 * the same packets a server and viewer send, so each test starts from a known status with a known
 * report count. MediaState is shared under its mutex between the test and the fake media lambdas,
 * so a test can inject failures before the orchestrator calls them. ~Harness closes the
 * orchestrator and fails the test if any captured log line holds the access token.
 */
#include "networking/connection_orchestrator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "core/log.h"
#include "fake_rtc.h"
#include "scripted_server.h"
#include "support/join.h"

namespace quorinth::networking {
namespace {

using desktop::WindowInfo;
using desktop::WindowInfoExt;
using testing::Respond;
using testing::ScriptedServer;
using testing::ServerPeer;

// The value GetAccessToken returns; Register checks the register request carries it, and no
// captured log line may contain it.
constexpr std::string_view kToken = "header.orchestrator-secret.sig";

// The windows the viewer sees, set by each test. Guarded because the reader task
// reads what the test thread wrote.
class FakeCatalogue : public desktop::WindowCatalogue {
 public:
  // Returns a copy taken under the lock; setting windows to a failed Result makes the enumeration
  // itself fail.
  Result<std::vector<WindowInfoExt>> EnumerateWindowsExt() override {
    std::lock_guard lock(mu_);
    return windows;
  }
  // Records the window it was asked about and answers with whatever reidentification holds at that
  // moment.
  Result<desktop::Reidentification> ReidentifyWindow(const WindowInfo& window) override {
    std::lock_guard lock(mu_);
    lastReidentified = window;
    return reidentification;
  }
  // A pid with no entry counts as not elevated; an entry may hold an error, which is returned as
  // it stands so a test can make either elevation check fail.
  Result<bool> IsPIDElevated(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = elevated.find(pid);
    return it == elevated.end() ? Result<bool>(false) : it->second;
  }

  // Runs change under the lock the overrides take, so several fields change together and the
  // reader task never sees half of the change.
  void Set(std::function<void(FakeCatalogue&)> change) {
    std::lock_guard lock(mu_);
    change(*this);
  }

  Result<std::vector<WindowInfoExt>> windows = std::vector<WindowInfoExt>{};
  Result<desktop::Reidentification> reidentification = desktop::Reidentification{};
  // Keyed by pid; ReadinessReplies puts both the target's pid and the host's own pid in here.
  std::map<std::uint32_t, Result<bool>> elevated;
  std::optional<WindowInfo> lastReidentified;

 private:
  // Guards the public fields only for writes made through Set.
  std::mutex mu_;
};

// What the callbacks saw. Shared with the callbacks, which the reader task may
// still run after a test has finished with the orchestrator.
struct Recorder {
  std::mutex mu;
  // Notified after each report so WaitReports wakes as soon as enough reports have arrived.
  std::condition_variable cv;
  // Every status passed to OnStateChanged, in order and with repeats, e.g. registering twice
  // records Peerless twice.
  std::vector<ConnectionStatus> reports;
  // Each entry is "code: text" as built by the OnError callback.
  std::vector<std::string> errors;
  // Read by GetSelectedWindow, written by SetSelectedWindow and by the test through Select.
  std::optional<WindowInfo> selected;
};

// A capture stream that yields nothing until closed.
class IdleStream : public ReadStream {
 public:
  // Blocks until Close, then fails with kClosed, so the capture yields no bytes and its reader
  // ends only when the session closes the stream.
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    closed_.Wait();
    return Fail(kClosed, "closed");
  }
  bool HasPending() override { return false; }
  void Close() override { closed_.Set(); }
  bool IsClosed() const { return closed_.IsSet(); }
  // Waits for Close, bounded by the token of testing::Deadline(), so a stream that is never closed
  // fails the test instead of hanging it.
  bool WaitClosed() const { return closed_.Wait(testing::Deadline().Token()); }

 private:
  Event closed_;
};

// Settings and counters for the fake media services; each lambda reads them under mu when the
// orchestrator calls it, so a change counts only for later calls.
struct MediaState {
  std::mutex mu;
  std::optional<std::string> iceError;
  std::optional<std::string> captureError;
  // Copied into each new peer when it is created, so changing it later leaves existing peers as
  // they were.
  bool refuseOffer = false;
  // When set, each new peer raises this candidate when its local description is applied.
  std::optional<rtc::ICECandidate> candidateOnLocalDescription;
  // Peers in creation order, one per handled offer.
  std::vector<std::shared_ptr<testing::FakePeerConnection>> peers;
  // The same stream is handed to every capture start, so a test can check whether the session
  // closed it.
  std::shared_ptr<IdleStream> stream = std::make_shared<IdleStream>();
  std::condition_variable cv;
  // Counts every StartAudio call, including ones that fail.
  int audioStarts = 0;
  // Bumped by an audio task as it ends; WaitAudioEnded waits on cv for it.
  int audioEnded = 0;
  std::optional<std::string> audioError;
  // Set: the audio task ignores the session's end until this is set.
  std::shared_ptr<Event> audioHeld;
  // Set: the ICE-server request waits for its token.
  bool iceHangs = false;

  // Returns false if fewer than count tasks have ended within kGenerousWait.
  bool WaitAudioEnded(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testing::kGenerousWait, [&] { return audioEnded >= count; });
  }

  // Null when fewer than i + 1 peers exist, e.g. when no offer has been handled yet.
  std::shared_ptr<testing::FakePeerConnection> Peer(std::size_t i = 0) {
    std::lock_guard lock(mu);
    return i < peers.size() ? peers[i] : nullptr;
  }
};

// One orchestrator connected to a scripted server, with its callbacks recorded.
class Harness {
 public:
  // Media() reads media_, which is declared, and so initialized, before orchestrator_; capture_ is
  // declared first so it records from construction on and is destroyed last.
  Harness()
      : catalogue_(std::make_shared<FakeCatalogue>()),
        orchestrator_(ConnectionOrchestrator::Create(catalogue_, Media())) {
    // Callbacks are installed only after Create, so nothing the orchestrator does while being
    // created reaches them.
    Install(*orchestrator_);
  }

  // The stack and the stream's pieces, all fakes; tests change them through media_.
  MediaServices Media() {
    // Each lambda captures the shared MediaState rather than this, so it keeps working if the
    // orchestrator calls it after the Harness is gone.
    MediaServices m;
    auto state = media_;
    // With iceHangs set, the lock is released before waiting so the test and the other fakes can
    // still take mu; the call fails only once the session's token is stopped.
    m.GenerateIceServers = [state](std::stop_token session,
                                   const std::string&) -> Result<std::vector<rtc::ICEServer>> {
      std::unique_lock lock(state->mu);
      if (state->iceHangs) {
        lock.unlock();
        WaitCancelled(session);
        return Fail(kCancelled, "request cancelled");
      }
      // The failure's text shows up in the orchestrator's log as "Failed to get ICE servers: ...".
      if (state->iceError) return Fail(*state->iceError);
      return std::vector<rtc::ICEServer>{};
    };
    // Each call builds a new fake peer and copies the current offer and candidate settings into it
    // before handing it out.
    m.NewPeerConnection = [state](const rtc::Configuration&) -> Result<std::shared_ptr<rtc::PeerConnection>> {
      std::lock_guard lock(state->mu);
      state->peers.push_back(std::make_shared<testing::FakePeerConnection>());
      state->peers.back()->refuseOffer = state->refuseOffer;
      state->peers.back()->candidateOnLocalDescription = state->candidateOnLocalDescription;
      return std::shared_ptr<rtc::PeerConnection>(state->peers.back());
    };
    // captureError makes the start fail; otherwise every session gets the one shared IdleStream.
    m.StartWindowVideoCapture = [state](std::stop_token, desktop::WindowHandle,
                                        const config::VideoCaptureOptions&) -> Result<std::shared_ptr<ReadStream>> {
      std::lock_guard lock(state->mu);
      if (state->captureError) return Fail(*state->captureError);
      return std::shared_ptr<ReadStream>(state->stream);
    };
    // The count rises before the error check, so a failed start still counts as a start.
    m.StartAudio = [state](ContextPtr session, std::shared_ptr<rtc::SampleTrack>) -> Result<std::jthread> {
      std::lock_guard lock(state->mu);
      ++state->audioStarts;
      if (state->audioError) return Fail(*state->audioError);
      // Like the real task: runs until the session ends, and must be joined.
      return std::jthread([state, session, held = state->audioHeld] {
        WaitCancelled(session->Token());
        if (held) held->Wait();
        std::lock_guard ended(state->mu);
        ++state->audioEnded;
        state->cv.notify_all();
      });
    };
    // Input handlers accept every event and report success.
    m.Input = {[](desktop::WindowHandle, std::uint16_t, bool) -> Status { return {}; },
               [](const WindowInfo&, float, float) -> Status { return {}; },
               [](const WindowInfo&, float, float) -> Status { return {}; }};
    return m;
  }

  // Each callback captures the recorder by shared_ptr, so it stays valid if the reader task calls
  // it after the Harness is gone.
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
    // The lock is released before notifying so a woken waiter can take mu at once.
    o.OnStateChanged = [r](ConnectionStatus s) {
      {
        std::lock_guard lock(r->mu);
        r->reports.push_back(s);
      }
      r->cv.notify_all();
    };
    // Errors are not signalled through cv; tests read them only after the call that raised them
    // has returned.
    o.OnError = [r](const std::string& code, const std::string& text) {
      std::lock_guard lock(r->mu);
      r->errors.push_back(code + ": " + text);
    };
  }

  // Close runs first so that lines logged during teardown are also checked.
  ~Harness() {
    // The handlers the fakes still hold reach the session and the orchestrator
    // weakly: nothing needs releasing by hand (LeakSanitizer would tell).
    orchestrator_->Close();
    // One failure per captured line that holds the token, with the line shown.
    for (const auto& line : capture_.Lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  // The orchestrator's Connect must succeed before Accept can hand back the server's side of the
  // link.
  void Connect() {
    ASSERT_TRUE(orchestrator_->Connect(server_.Url()));
    server_peer_ = server_.Accept();
    ASSERT_TRUE(server_peer_);
  }

  // RequestRegisterHost blocks until the server answers, so it runs on its own thread while this
  // thread reads the request and responds.
  Status Register(bool ok = true, std::string_view serverError = {}) {
    Status result;
    // Without a request to answer, the thread's own token ends the call.
    std::jthread caller([&](std::stop_token stop) { result = orchestrator_->RequestRegisterHost(stop); });
    auto request = server_peer_->ReadJSON();
    EXPECT_TRUE(request.has_value());
    if (request) {
      // The request must carry the token from GetAccessToken.
      EXPECT_EQ((*request)["accessToken"], kToken);
      EXPECT_TRUE(Respond(*server_peer_, *request, ok, serverError));
    } else {
      caller.request_stop();
    }
    // The join is bounded, so a call that never returns fails the test instead of hanging it.
    testing::JoinWithin(caller, "the register call after its answer");
    return result;
  }

  void Send(std::string_view text) { ASSERT_TRUE(server_peer_->SendText(text)); }
  void ServerMessage(std::string_view type) {
    Send(R"({"packetType":"server-message","type":")" + std::string(type) + R"("})");
  }
  // Returns the next text frame from the server's side, or "<no reply>" if none arrives.
  std::string Ask(std::string_view relayType) {
    Send(R"({"packetType":"relay","type":")" + std::string(relayType) + R"(","data":{}})");
    return server_peer_->ReadText().value_or("<no reply>");
  }
  // Returns once the reader has handled everything sent before.
  void Sync() { (void)Ask("request-window-list"); }

  // Walks the orchestrator to `status` the way a server and viewer would.
  void Reach(ConnectionStatus status) {
    // Each step adds one report: Peerless after registering (1), AwaitingOffer after
    // viewer-connected (2), TrickleICE after the answer (3).
    Connect();
    if (status == ConnectionStatus::Disconnected) return;
    ASSERT_TRUE(Register());
    if (status == ConnectionStatus::Peerless) return;
    ServerMessage("viewer-connected");
    WaitReports(2);
    if (status == ConnectionStatus::AwaitingOffer) return;
    Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
    // The answer is read before waiting, and the third report follows it.
    EXPECT_EQ(server_peer_->ReadJSON().value_or(json::Value())["type"], "rtc-answer");
    WaitReports(3);
  }

  // Returns every report so far, not only new ones; after kGenerousWait it records a failure but
  // still returns what arrived.
  std::vector<ConnectionStatus> WaitReports(std::size_t count) {
    std::unique_lock lock(recorder_->mu);
    EXPECT_TRUE(recorder_->cv.wait_for(lock, testing::kGenerousWait, [&] { return recorder_->reports.size() >= count; }))
        << "waited for " << count << " status reports";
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
  std::shared_ptr<MediaState> media_ = std::make_shared<MediaState>();
  std::shared_ptr<ConnectionOrchestrator> orchestrator_;
  std::shared_ptr<ServerPeer> server_peer_;
};

using S = ConnectionStatus;

// Pins each status's printed name and the numeric value of Connected.
TEST(ConnectionStatusNames, Fixed) {
  EXPECT_EQ(String(S::Disconnected), "Disconnected");
  EXPECT_EQ(String(S::Peerless), "Peerless");
  EXPECT_EQ(String(S::AwaitingOffer), "AwaitingOffer");
  EXPECT_EQ(String(S::TrickleICE), "TrickleICE");
  EXPECT_EQ(String(S::Connected), "Connected");
  EXPECT_EQ(static_cast<int>(S::Connected), 4);
}

// Connecting alone leaves the status at Disconnected; a refused registration raises
// register_host_error without a report; each successful registration reports Peerless, even when
// the status already is Peerless.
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

// The server can echo the token in text the host logs, even before the host has
// sent it on this connection. The application registers the token with the
// logger as it receives it, as this test does.
TEST(Orchestrator, ServerTextNeverShowsTheToken) {
  // Registered before the harness exists, so redaction covers every line the orchestrator logs.
  log::AddSecret(kToken);
  Harness h;
  h.Connect();
  h.Send(
      fmt::format(R"({{"packetType":"server-message","type":"error","data":{{"message":"bad token {}"}}}})", kToken));
  h.Send(fmt::format(R"({{"packetType":"relay","type":"{}","data":{{}}}})", kToken));
  // Both packets are handled before the check because the reader answers the Sync request only
  // after them.
  h.Sync();
  EXPECT_TRUE(h.capture_.Contains("Server message: bad token [redacted]"));
  // ~Harness checks that no line holds the token.
}

// The server sends "viewer-connected" right behind its answer to the
// registration; the reader may handle it before the registering thread has
// recorded Peerless. The viewer must not be lost to that race.
TEST(Orchestrator, AViewerRightBehindTheRegistrationIsNotLost) {
  // Twenty rounds because the reader wins this race only some of the time.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Harness h;
    h.Connect();
    // The caller is not joined until after viewer-connected is sent, so the reader may handle it
    // before the registration returns.
    std::jthread caller([&] { EXPECT_TRUE(h.orchestrator_->RequestRegisterHost()); });
    auto request = h.server_peer_->ReadJSON();
    ASSERT_TRUE(request);
    ASSERT_TRUE(Respond(*h.server_peer_, *request, true));
    h.ServerMessage("viewer-connected");
    caller.join();
    // Peerless must come before AwaitingOffer whichever thread ran first.
    EXPECT_EQ(h.WaitReports(2), (std::vector<S>{S::Peerless, S::AwaitingOffer}));
    EXPECT_EQ(h.orchestrator_->GetStatus(), S::AwaitingOffer);
  }
}

// Closing an orchestrator that never connected is allowed; afterwards Connect and
// RequestRegisterHost fail and the status stays Disconnected.
TEST(Orchestrator, DialFailureAndCloseWithoutConnect) {
  auto orchestrator = ConnectionOrchestrator::Create(std::make_shared<FakeCatalogue>());
  orchestrator->Close();
  EXPECT_FALSE(orchestrator->Connect("ws://signal.example.com/").has_value());
  EXPECT_FALSE(orchestrator->RequestRegisterHost().has_value());
  EXPECT_EQ(orchestrator->GetStatus(), S::Disconnected);
}

// viewer-connected acts only in Peerless; viewer-disconnected returns AwaitingOffer and TrickleICE
// to Peerless and in TrickleICE closes the peer once; confirmation acts only in TrickleICE; other
// messages change nothing.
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
      // A confirmation with no peer session connecting is forged or stale: it
      // must neither claim a stream nor close the link.
      {S::Disconnected, "webrtc-connection-confirmed", {}},
      {S::Peerless, "webrtc-connection-confirmed", {}},
      {S::AwaitingOffer, "webrtc-connection-confirmed", {}},
      {S::TrickleICE, "webrtc-connection-confirmed", {S::Connected}},
      {S::Peerless, "host-disconnected", {}},
      {S::Peerless, "something-new", {}},
  };
  // Each case gets a fresh harness so reports and peers never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} in {}", c.message, String(c.from)));
    Harness h;
    h.Reach(c.from);
    const std::size_t before = h.Reports().size();
    h.ServerMessage(c.message);
    // A confirmation that takes effect closes the link, so no Sync reply can come; the test waits
    // for the report and then expects the link to end.
    if (c.message == "webrtc-connection-confirmed" && !c.wantReports.empty()) {
      // The host closes the link itself; the end of the link then changes nothing.
      h.WaitReports(before + 1);
      EXPECT_FALSE(h.server_peer_->ReadText().has_value());
    } else {
      h.Sync();
      if (c.message == "webrtc-connection-confirmed") {
        EXPECT_TRUE(h.capture_.Contains("Ignoring webrtc-connection-confirmed: no peer session is connecting"));
      }
    }
    const auto reports = h.Reports();
    // Only reports raised after reaching the starting status are compared.
    EXPECT_EQ(std::vector<S>(reports.begin() + static_cast<std::ptrdiff_t>(before), reports.end()), c.wantReports);
    EXPECT_EQ(h.orchestrator_->GetStatus(), c.wantReports.empty() ? c.from : c.wantReports.back());
    // A case that never handled an offer has no peer and counts as zero closes.
    EXPECT_EQ((h.media_->Peer() ? h.media_->Peer()->Closed() : 0), c.wantPeerClosed);
  }
}

// Each way of ending the link must add Disconnected as the third report after Peerless and
// AwaitingOffer.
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
    // The end runs on its own thread while this thread waits for the report.
    std::jthread ender([&] { c.end(h); });
    EXPECT_EQ(h.WaitReports(3).back(), S::Disconnected);
    EXPECT_EQ(h.orchestrator_->GetStatus(), S::Disconnected);
  }
}

// An empty window list is sent as null and a failed enumeration as an empty array; each entry
// carries elevated, false here because the catalogue has no entry for pid 3.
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
  // One harness serves every case; the catalogue is changed through Set between requests.
  Harness h;
  h.Reach(S::Peerless);
  for (const auto& c : cases) {
    h.catalogue_->Set([&](FakeCatalogue& f) { f.windows = c.windows; });
    EXPECT_EQ(h.Ask("request-window-list"), R"({"packetType":"relay","type":"window-list","data":)" + c.wantData + "}")
        << c.name;
  }
}

TEST(Orchestrator, ReadinessReplies) {
  // The host's own pid, the key for its own elevation check.
  const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
  const WindowInfo stored{"/usr/bin/game", "Game", 100, 200};
  WindowInfoExt moved;
  // Same executable and title as stored, with a new pid and handle, as after the program
  // restarted.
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
  // Elevated target with plain host is the only mismatch; a failed re-identification or elevation
  // check is logged and still answers ready; 101 is the moved window's pid.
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
  // Readiness is asked in AwaitingOffer and the status must not change from it.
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
    // A found window must have been stored back through SetSelectedWindow in its moved form.
    if (c.wantReselected) {
      EXPECT_EQ(h.Selected(), static_cast<const WindowInfo&>(moved));
    }
  }
  // The stored selection is logged in this field format when it is re-identified.
  EXPECT_TRUE(h.capture_.Contains("window: {ExePath:/usr/bin/game Title:Game PID:100 HWND:200}"));
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::AwaitingOffer);
}

// In Peerless a selection is still stored, while candidates and offers are only warned about; an
// error message without text logs nothing, so exactly one server message line appears.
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
  // The peer receives both candidates; the fake fails "refuse", which is logged while the received
  // count still rises to 2.
  EXPECT_EQ(h.media_->Peer()->Candidates(), (std::vector<std::string>{"one", "refuse"}));
  EXPECT_TRUE(h.capture_.Contains("Received ICE candidate (1)"));
  EXPECT_TRUE(h.capture_.Contains("Received ICE candidate (2)"));
  EXPECT_TRUE(h.capture_.Contains("Failed to add ICE candidate: bad candidate"));
}

using PCS = rtc::PeerConnectionState;

// A host candidate whose fields other than the address stay fixed, so tests can look for
// "<address> 5000 typ host".
rtc::ICECandidate HostCandidate(std::string address) {
  rtc::ICECandidate c;
  c.Foundation = "1";
  c.Protocol = "udp";
  c.Priority = 2130706431;
  c.Address = std::move(address);
  c.Port = 5000;
  c.Typ = "host";
  return c;
}

// The offer's description is applied as an offer even though its data says answer, and the peer
// gets an H264 video track before an Opus audio track.
TEST(PeerSession, OfferIsAnsweredAsAnOfferWithBothTracks) {
  Harness h;
  h.Reach(S::AwaitingOffer);
  h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"answer","sdp":"v=0 offer"}})");
  auto answer = h.server_peer_->ReadJSON();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "rtc-answer");
  EXPECT_EQ((*answer)["data"]["sdp"], "v=0 answer");
  EXPECT_EQ(h.WaitReports(3).back(), S::TrickleICE);
  auto peer = h.media_->Peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->remote->Type, "offer");
  ASSERT_EQ(peer->tracks.size(), 2U);
  EXPECT_EQ(peer->tracks[0].MimeType, "video/H264");
  EXPECT_EQ(peer->tracks[0].StreamID, "video-stream");
  EXPECT_EQ(peer->tracks[1].MimeType, "audio/opus");
  EXPECT_TRUE(h.capture_.Contains("Received offer"));
}

// A failed offer leaves the host in AwaitingOffer, and once the fault is cleared the next offer
// gets a full answer.
TEST(PeerSession, FailedOffersLeaveTheHostWaitingForTheNext) {
  struct Case {
    const char* name;
    std::function<void(MediaState&)> breakIt;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"ICE servers unavailable", [](MediaState& m) { m.iceError = "service down"; },
       "Failed to get ICE servers: service down"},
      {"offer refused by the stack", [](MediaState& m) { m.refuseOffer = true; },
       "Giving up the offer: could not apply the offer: malformed offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Reach(S::AwaitingOffer);
    {
      // Faults are set under mu because the fake services read them under it.
      std::lock_guard lock(h.media_->mu);
      c.breakIt(*h.media_);
    }
    h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
    h.Sync();
    EXPECT_TRUE(h.capture_.Contains(c.logged));
    EXPECT_EQ(h.orchestrator_->GetStatus(), S::AwaitingOffer);
    {
      std::lock_guard lock(h.media_->mu);
      h.media_->iceError.reset();
      h.media_->refuseOffer = false;
    }
    // The next offer is handled from the start.
    h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
    EXPECT_EQ(h.server_peer_->ReadJSON().value_or(json::Value())["type"], "rtc-answer");
    EXPECT_EQ(h.WaitReports(3).back(), S::TrickleICE);
  }
}

TEST(PeerSession, LocalCandidatesFollowTheAnswer) {
  Harness h;
  h.Reach(S::AwaitingOffer);
  {
    std::lock_guard lock(h.media_->mu);
    // Set before the offer so the first peer raises the candidate while its local description is
    // applied.
    h.media_->candidateOnLocalDescription = HostCandidate("192.0.2.7");
  }
  h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
  // A candidate gathered before the answer went out is not lost: it follows it.
  EXPECT_EQ(h.server_peer_->ReadJSON().value_or(json::Value())["type"], "rtc-answer");
  auto first = h.server_peer_->ReadJSON().value_or(json::Value());
  EXPECT_EQ(first["type"], "ice-candidate");
  EXPECT_NE(first["data"]["candidate"].get<std::string>().find("192.0.2.7 5000 typ host"), std::string::npos);

  auto peer = h.media_->Peer();
  peer->raiseCandidate(HostCandidate("192.0.2.8"));
  peer->raiseCandidate(std::nullopt);  // end of candidates: nothing to send
  auto second = h.server_peer_->ReadJSON().value_or(json::Value());
  EXPECT_NE(second["data"]["candidate"].get<std::string>().find("192.0.2.8"), std::string::npos);
  // Sent candidates are counted, and this is the second.
  EXPECT_TRUE(h.capture_.Contains("Sent ICE candidate (2)"));

  // Once the server confirmed the connection the candidates have nowhere to go.
  h.ServerMessage("webrtc-connection-confirmed");
  // Connected is the fourth report, after the three from Reach.
  h.WaitReports(4);
  peer->raiseCandidate(HostCandidate("192.0.2.9"));
  EXPECT_TRUE(h.capture_.Contains("Warning: trying to send ICE candidate while in unexpected state: Connected"));
}

TEST(PeerSession, ConnectedStartsTheStreamAndConfirms) {
  Harness h;
  h.Select(WindowInfo{"/usr/bin/app", "App", 5, 6});
  h.Reach(S::TrickleICE);
  auto peer = h.media_->Peer();
  // A non-loopback pair, so the session starts audio.
  peer->raisePair("192.0.2.1", "192.0.2.2");
  auto control = peer->openChannel("control");

  // The Connected handler sends confirm-webrtc-connection and waits for its answer, so it runs on
  // its own thread while this thread responds.
  std::jthread stateThread([&] { peer->raiseState(PCS::Connected); });
  auto confirm = h.server_peer_->ReadJSON();
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)["type"], "confirm-webrtc-connection");
  EXPECT_TRUE(Respond(*h.server_peer_, *confirm, true));
  testing::JoinWithin(stateThread, "the connected state's handler");
  {
    std::lock_guard lock(h.media_->mu);
    EXPECT_EQ(h.media_->audioStarts, 1);
  }

  // The viewer's hang-up ends the session: the teardown tells the viewer and
  // closes the capture stream.
  control->Deliver(R"({"type":"hang-up"})");
  EXPECT_EQ(h.WaitReports(4).back(), S::Disconnected);
  EXPECT_EQ(peer->Closed(), 1);
  EXPECT_TRUE(h.capture_.WaitFor("[control:send] hang-up", testing::Deadline().Token()));
  // The stack's Closed report after that close adds a fifth report, Disconnected again, and the
  // capture stream and audio task end.
  peer->raiseState(PCS::Closed);
  EXPECT_TRUE(h.media_->stream->WaitClosed());
  EXPECT_TRUE(h.media_->WaitAudioEnded(1));
  EXPECT_EQ(control->Sent(), (std::vector<std::string>{R"({"type":"hang-up"})"}));
  EXPECT_EQ(h.WaitReports(5).back(), S::Disconnected);
}

// An audio start failure is logged, while the capture stream stays open.
TEST(PeerSession, AudioFailureLeavesTheVideo) {
  Harness h;
  {
    std::lock_guard lock(h.media_->mu);
    h.media_->audioError = "Failed to start audio encoder: opus missing";
  }
  h.Select(WindowInfo{"/usr/bin/app", "App", 5, 6});
  h.Reach(S::TrickleICE);
  auto peer = h.media_->Peer();
  peer->raisePair("192.0.2.1", "192.0.2.2");
  std::jthread stateThread([&] { peer->raiseState(PCS::Connected); });
  auto confirm = h.server_peer_->ReadJSON();
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)["type"], "confirm-webrtc-connection");
  EXPECT_TRUE(Respond(*h.server_peer_, *confirm, true));
  testing::JoinWithin(stateThread, "the connected state's handler");
  EXPECT_TRUE(h.capture_.Contains("Failed to start audio encoder: opus missing"));
  EXPECT_FALSE(h.media_->stream->IsClosed());  // the video goes on
  // Closing the peer ends the session so the harness can tear down.
  peer->raiseState(PCS::Closed);
}

// A loopback pair is logged, and the session then starts no audio.
TEST(PeerSession, LoopbackPairGetsNoAudio) {
  Harness h;
  h.Select(WindowInfo{"/usr/bin/app", "App", 5, 6});
  h.Reach(S::TrickleICE);
  auto peer = h.media_->Peer();
  peer->raisePair("127.0.0.1", "127.0.0.1");
  EXPECT_TRUE(h.capture_.Contains("Local Address: 127.0.0.1, Remote Address: 127.0.0.1"));
  EXPECT_TRUE(h.capture_.Contains("Detected loopback connection."));
  std::jthread stateThread([&] { peer->raiseState(PCS::Connected); });
  auto confirm = h.server_peer_->ReadJSON();
  ASSERT_TRUE(confirm);
  EXPECT_TRUE(Respond(*h.server_peer_, *confirm, true));
  testing::JoinWithin(stateThread, "the connected state's handler");
  {
    std::lock_guard lock(h.media_->mu);
    EXPECT_EQ(h.media_->audioStarts, 0);
  }
  peer->raiseState(PCS::Closed);
}

// A failed start closes the session's connection with no further report, Failed returns to
// AwaitingOffer, and Disconnected reports Disconnected; none of these sends a confirmation.
TEST(PeerSession, SessionEndings) {
  struct Case {
    const char* name;
    std::optional<WindowInfo> window;
    std::optional<std::string> captureError;
    PCS state;
    std::vector<S> wantAfterState;
    const char* logged;
  };
  const WindowInfo app{"/usr/bin/app", "App", 5, 6};
  const std::vector<Case> cases = {
      {"ffmpeg missing", app, "no such file", PCS::Connected, {}, "Failed to spawn FFmpeg: no such file"},
      {"no window selected", std::nullopt, std::nullopt, PCS::Connected, {}, "No window selected"},
      {"failed",
       app,
       std::nullopt,
       PCS::Failed,
       {S::AwaitingOffer},
       "OnConnectionStateChange: PeerConnectionStateFailed"},
      {"disconnected",
       app,
       std::nullopt,
       PCS::Disconnected,
       {S::Disconnected},
       "OnConnectionStateChange: PeerConnectionStateDisconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Select(c.window);
    {
      std::lock_guard lock(h.media_->mu);
      h.media_->captureError = c.captureError;
    }
    h.Reach(S::TrickleICE);
    auto peer = h.media_->Peer();
    // New and Connecting raise no reports, which the comparison with want checks.
    peer->raiseState(PCS::New);
    peer->raiseState(PCS::Connecting);
    peer->raiseState(c.state);
    // A failed start happens on the session's own thread.
    EXPECT_TRUE(h.capture_.WaitFor(c.logged, testing::Deadline().Token()));
    std::vector<S> want = {S::Peerless, S::AwaitingOffer, S::TrickleICE};
    want.insert(want.end(), c.wantAfterState.begin(), c.wantAfterState.end());
    EXPECT_EQ(h.Reports(), want);
    EXPECT_EQ(peer->Closed(), 1) << "the session's connection is closed";
    // The stack's Closed report for that close ends at Disconnected.
    peer->raiseState(PCS::Closed);
    EXPECT_EQ(h.Reports().back(), S::Disconnected);
    EXPECT_FALSE(h.capture_.Contains("confirm-webrtc-connection"));
  }
}

// The stack's event thread runs the handlers of every session one after the
// other: nothing a session waits for may hold it.
TEST(PeerSession, EndingWaitsNeitherForTheStreamNorForTheServer) {
  // Closed must return while the audio task still runs and while a confirmation goes unanswered.
  struct Case {
    const char* name;
    bool answerConfirmation;  // false: the server never answers it
    bool holdAudio;           // true: a task that is slow to end (an OCR run, say)
  };
  for (const Case& c : {Case{"a task slow to end", true, true}, Case{"an unanswered confirmation", false, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto held = std::make_shared<Event>();
    if (c.holdAudio) {
      std::lock_guard lock(h.media_->mu);
      h.media_->audioHeld = held;
    }
    h.Select(WindowInfo{"/usr/bin/app", "App", 5, 6});
    h.Reach(S::TrickleICE);
    auto peer = h.media_->Peer();
    peer->raisePair("192.0.2.1", "192.0.2.2");
    // Raised on this thread: with an unanswered confirmation the Connected handler has to return
    // without waiting for the server.
    peer->raiseState(PCS::Connected);
    auto confirm = h.server_peer_->ReadJSON();
    ASSERT_TRUE(confirm);
    EXPECT_EQ((*confirm)["type"], "confirm-webrtc-connection");
    if (c.answerConfirmation) {
      EXPECT_TRUE(Respond(*h.server_peer_, *confirm, true));
    }

    // Raised on the test's thread, as the stack raises it on its event thread:
    // it returns while the stream's task still runs.
    peer->raiseState(PCS::Closed);
    EXPECT_EQ(h.Reports().back(), S::Disconnected);
    EXPECT_TRUE(h.media_->stream->WaitClosed());
    if (c.holdAudio) {
      std::lock_guard lock(h.media_->mu);
      // No audio task has ended yet, so Closed returned without joining it.
      EXPECT_EQ(h.media_->audioEnded, 0);
    }
    // Releasing the held task lets it end and be joined.
    held->Set();
    EXPECT_TRUE(h.media_->WaitAudioEnded(1));
  }
}

// Close cancels a pending ICE-server request, so the abandoned offer builds no peer and the status
// ends at Disconnected.
TEST(PeerSession, CloseAbandonsTheICEServerRequest) {
  Harness h;
  h.Reach(S::AwaitingOffer);
  {
    std::lock_guard lock(h.media_->mu);
    h.media_->iceHangs = true;
  }
  h.Send(R"({"packetType":"relay","type":"rtc-offer","data":{"type":"offer","sdp":"v=0"}})");
  // Waiting for this log line makes sure the ICE-server request has started before Close.
  EXPECT_TRUE(h.capture_.WaitFor("Received offer", testing::Deadline().Token()));
  h.orchestrator_->Close();
  EXPECT_TRUE(h.capture_.WaitFor("Failed to get ICE servers: request cancelled", testing::Deadline().Token()));
  EXPECT_EQ(h.WaitReports(3).back(), S::Disconnected);
  EXPECT_EQ(h.media_->Peer(), nullptr) << "no connection was built for the abandoned offer";
}

// The end of a connection that a new Connect replaced is logged and ignored, leaving the status
// and reports as they were.
TEST(PeerSession, ReplacedSignalingConnectionCannotReportItsEnd) {
  Harness h;
  h.Reach(S::Peerless);
  auto oldPeer = h.server_peer_;
  h.Connect();  // a second connection replaces the first, which the orchestrator closes
  // Sync runs on the new connection, so the replacement is complete before the old link drops.
  h.Sync();
  oldPeer->DropTcp();
  EXPECT_TRUE(h.capture_.WaitFor("Ignoring the end of a replaced signaling connection", testing::Deadline().Token()));
  EXPECT_EQ(h.orchestrator_->GetStatus(), S::Peerless);
  EXPECT_EQ(h.Reports(), (std::vector<S>{S::Peerless}));
}

// Dropping the test's last reference leaves the orchestrator alive while the reader's handlers
// still hold it, and it keeps reporting until the link ends.
TEST(Orchestrator, HandlersKeepTheOrchestratorAlive) {
  Harness h;
  h.Reach(S::Peerless);
  std::weak_ptr<ConnectionOrchestrator> weak = h.orchestrator_;
  // Clears orchestrator_ and takes the test's only reference into keep.
  auto keep = std::exchange(h.orchestrator_, nullptr);
  keep.reset();
  ASSERT_FALSE(weak.expired()) << "the reader's handlers own it";
  h.ServerMessage("viewer-connected");
  EXPECT_EQ(h.WaitReports(2).back(), S::AwaitingOffer);
  h.server_peer_->DropTcp();
  EXPECT_EQ(h.WaitReports(3).back(), S::Disconnected);
  // A fresh orchestrator so ~Harness has one to close.
  h.orchestrator_ = ConnectionOrchestrator::Create(h.catalogue_, h.Media());  // for the harness's own teardown
}

}  // namespace
}  // namespace quorinth::networking
