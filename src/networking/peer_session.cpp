// The peer session: one WebRTC connection with a viewer, from its offer to the
// end of the stream. The handlers here are members of the orchestrator because
// they read and write its status, peer connection and kept channels.

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "networking/connection_orchestrator.h"
#include "networking/data_channel/data_channel.h"

namespace quorinth::networking {

// One accepted offer's state, shared by the handlers registered for it.
class PeerSessionState {
 public:
  PeerSessionState() = default;
  PeerSessionState(const PeerSessionState&) = delete;
  PeerSessionState& operator=(const PeerSessionState&) = delete;
  // A session dropped without its Closed report still ends its tasks.
  ~PeerSessionState() { Join(); }

  const ContextPtr ctx = std::make_shared<Context>();
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::SampleTrack> video;
  std::shared_ptr<rtc::SampleTrack> audio;
  std::atomic<int> sentCandidates{0};
  std::shared_ptr<DataChannelHost> channels;

  // Candidates gathered while the answer is still on its way; sent once the
  // status says TrickleICE, so none is lost to that race.
  bool Answered(std::vector<rtc::ICECandidate>& pending) {
    std::lock_guard lock(mu_);
    answered_ = true;
    pending = std::exchange(pending_, {});
    return true;
  }
  bool HoldIfUnanswered(const rtc::ICECandidate& candidate) {
    std::lock_guard lock(mu_);
    if (answered_) return false;
    pending_.push_back(candidate);
    return true;
  }

  // The stream's tasks; each ends on its own once the context is cancelled.
  void Keep(std::optional<streaming::VideoStream> videoStream, desktop::WindowWatch watch, std::jthread teardown,
            std::jthread ocr) {
    std::lock_guard lock(mu_);
    videoStream_ = std::move(videoStream);
    watch_ = std::move(watch);
    teardown_ = std::move(teardown);
    ocr_ = std::move(ocr);
  }

  void KeepAudio(std::jthread audio) {
    std::lock_guard lock(mu_);
    audio_ = std::move(audio);
  }

  // Cancels the session and waits for its tasks. Never called from one of them.
  void Join() {
    ctx->Cancel();
    std::optional<streaming::VideoStream> videoStream;
    desktop::WindowWatch watch;
    std::jthread teardown;
    std::jthread ocr;
    std::jthread audio;
    {
      std::lock_guard lock(mu_);
      videoStream = std::exchange(videoStream_, std::nullopt);
      watch = std::move(watch_);
      teardown = std::move(teardown_);
      ocr = std::move(ocr_);
      audio = std::move(audio_);
    }
    if (audio.joinable()) audio.join();
    // Leaving scope joins them: the teardown first closes the capture stream
    // that the video task may be reading.
    if (teardown.joinable()) teardown.join();
    videoStream.reset();
    if (ocr.joinable()) ocr.join();
    watch.Join();
  }

 private:
  std::mutex mu_;
  bool answered_ = false;
  std::vector<rtc::ICECandidate> pending_;
  std::optional<streaming::VideoStream> videoStream_;
  desktop::WindowWatch watch_;
  std::jthread teardown_;
  std::jthread ocr_;
  std::jthread audio_;
};

// What the data-channel handlers reach of the orchestrator and the session.
class SessionChannels final : public DataChannelHost {
 public:
  SessionChannels(std::shared_ptr<ConnectionOrchestrator> orchestrator, ContextPtr session)
      : o_(std::move(orchestrator)), session_(std::move(session)) {}

  std::optional<desktop::WindowInfo> SelectedWindow() override {
    return o_->GetSelectedWindow ? o_->GetSelectedWindow() : std::nullopt;
  }
  bool IsLoopback() override {
    std::lock_guard lock(o_->mu_);
    return o_->isLoopback_;
  }
  void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) override {
    std::lock_guard lock(o_->mu_);
    o_->dc_.ocr = std::move(channel);
  }
  void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) override {
    std::lock_guard lock(o_->mu_);
    o_->dc_.control = std::move(channel);
  }
  std::shared_ptr<rtc::DataChannel> ControlChannel() override { return o_->controlChannel(); }
  void HangUp() override { o_->hangUp(session_); }

 private:
  const std::shared_ptr<ConnectionOrchestrator> o_;
  const ContextPtr session_;
};

namespace {

std::string_view GatheringName(rtc::ICEGathererState state) {
  switch (state) {
    case rtc::ICEGathererState::New:
      return "new";
    case rtc::ICEGathererState::Gathering:
      return "gathering";
    case rtc::ICEGathererState::Complete:
      return "complete";
    case rtc::ICEGathererState::Closed:
      return "closed";
  }
  return "unknown";
}

signaling::LocalICECandidate ToSignaling(const rtc::ICECandidate& c) {
  return {c.Foundation, c.Component, c.Protocol,       c.Priority,    c.Address,
          c.Port,       c.Typ,       c.RelatedAddress, c.RelatedPort, c.TCPType};
}

}  // namespace

std::shared_ptr<signaling::SignalingClient> ConnectionOrchestrator::signalingClient() const {
  std::lock_guard lock(mu_);
  return sc_;
}

std::shared_ptr<rtc::DataChannel> ConnectionOrchestrator::ocrChannel() const {
  std::lock_guard lock(mu_);
  return dc_.ocr;
}

std::shared_ptr<rtc::DataChannel> ConnectionOrchestrator::controlChannel() const {
  std::lock_guard lock(mu_);
  return dc_.control;
}

void ConnectionOrchestrator::onRTCOffer(const signaling::SessionDescription& offer) {
  if (const auto status = GetStatus(); status != ConnectionStatus::AwaitingOffer) {
    log::Printf("Warning: received offer while in unexpected state: {}", String(status));
    return;
  }
  log::Print("Received offer");
  auto session = std::make_shared<PeerSessionState>();

  // The request's own time-out bounds it; the session cannot cancel it.
  auto servers = media_.GenerateIceServers ? media_.GenerateIceServers(GetAccessToken ? GetAccessToken() : "")
                                           : Result<std::vector<rtc::ICEServer>>(std::vector<rtc::ICEServer>{});
  if (!servers) {
    log::Printf("Failed to get ICE servers: {}", servers.error());
    session->ctx->Cancel();
    return;
  }

  auto pc = answerOffer(offer, session, *servers);
  if (!pc) {
    // Nothing reached the viewer; it may offer again.
    log::Printf("Giving up the offer: {}", pc.error());
    if (session->pc) session->pc->Close();
    session->ctx->Cancel();
    return;
  }

  {
    // Recorded with the status, before the report: the stack may already be
    // reporting states for this connection, and they look for it in pc_.
    std::lock_guard lock(mu_);
    status_ = ConnectionStatus::TrickleICE;
    pc_ = *pc;
  }
  report(ConnectionStatus::TrickleICE);
  std::vector<rtc::ICECandidate> early;
  session->Answered(early);
  for (const auto& candidate : early) onLocalCandidate(candidate, *session);
}

Result<std::shared_ptr<rtc::PeerConnection>> ConnectionOrchestrator::answerOffer(
    const signaling::SessionDescription& offer, const std::shared_ptr<PeerSessionState>& session,
    const std::vector<rtc::ICEServer>& servers) {
  if (!media_.NewPeerConnection) return Fail("no WebRTC stack in this build");
  auto created = media_.NewPeerConnection(rtc::Configuration{servers, media_.GatherLoopback});
  if (!created) return Fail(Wrap(created.error(), "could not create the peer connection"));
  std::shared_ptr<rtc::PeerConnection> pc = *created;
  session->pc = pc;

  auto video = pc->AddTrack({"video/H264", "video", "video-stream"});
  if (!video) return Fail(Wrap(video.error(), "could not add the video track"));
  session->video = *video;
  auto audio = pc->AddTrack({"audio/opus", "audio", "audio-stream"});
  if (!audio) return Fail(Wrap(audio.error(), "could not add the audio track"));
  session->audio = *audio;

  auto self = shared_from_this();
  session->channels = std::make_shared<SessionChannels>(self, session->ctx);
  pc->OnDataChannel([weakHost = std::weak_ptr<DataChannelHost>(session->channels), input = media_.Input](
                        std::shared_ptr<rtc::DataChannel> channel) { HandleDataChannel(channel, weakHost, input); });
  // Weak: the session's own handlers must not keep it alive once the stack
  // has dropped them; the connection-state handler holds it strongly.
  pc->OnICECandidate([self, weak = std::weak_ptr<PeerSessionState>(session)](const auto& candidate) {
    if (auto s = weak.lock()) self->onLocalCandidate(candidate, *s);
  });
  pc->OnICEGatheringStateChange(
      [](rtc::ICEGathererState state) { log::Printf("OnICEGatheringStateChange: {}", GatheringName(state)); });
  pc->OnConnectionStateChange(
      [self, session](rtc::PeerConnectionState state) { self->onConnectionState(state, session); });
  pc->OnSelectedCandidatePairChange([self](const rtc::CandidatePair& pair) { self->onSelectedPair(pair); });

  // Whatever type the packet named, it is the viewer's offer.
  if (auto st = pc->SetRemoteDescription({"offer", offer.SDP}); !st) {
    return Fail(Wrap(st.error(), "could not apply the offer"));
  }
  auto answer = pc->CreateAnswer();
  if (!answer) return Fail(Wrap(answer.error(), "could not create the answer"));
  if (auto st = pc->SetLocalDescription(*answer); !st) return Fail(Wrap(st.error(), "could not apply the answer"));

  if (auto sc = signalingClient()) (void)sc->SendRTCAnswer({answer->Type, answer->SDP});
  return pc;
}

void ConnectionOrchestrator::onLocalCandidate(const std::optional<rtc::ICECandidate>& candidate,
                                              PeerSessionState& session) {
  if (!candidate) return;
  if (session.HoldIfUnanswered(*candidate)) return;
  ConnectionStatus status;
  std::shared_ptr<signaling::SignalingClient> sc;
  {
    std::lock_guard lock(mu_);
    status = status_;
    sc = sc_;
  }
  if (status != ConnectionStatus::TrickleICE) {
    log::Printf("Warning: trying to send ICE candidate while in unexpected state: {}", String(status));
    return;
  }
  Status sent =
      sc ? sc->SendICECandidate(ToSignaling(*candidate)) : Status(Fail(kClosed, "the signaling connection is closed"));
  if (!sent) log::Printf("Failed to send ICE candidate: {}", sent.error());
  log::Printf("Sent ICE candidate ({})", ++session.sentCandidates);
}

void ConnectionOrchestrator::onSelectedPair(const rtc::CandidatePair& pair) {
  log::Printf("Local Address: {}, Remote Address: {}", pair.Local.Address, pair.Remote.Address);
  const bool loopback = pair.Local.Address == pair.Remote.Address;
  {
    std::lock_guard lock(mu_);
    isLoopback_ = loopback;
  }
  if (loopback) log::Print("Detected loopback connection.");
}

void ConnectionOrchestrator::onConnectionState(rtc::PeerConnectionState state,
                                               const std::shared_ptr<PeerSessionState>& session) {
  switch (state) {
    case rtc::PeerConnectionState::Connected:
      log::Print("OnConnectionStateChange: PeerConnectionStateConnected");
      startStream(session);
      return;
    case rtc::PeerConnectionState::Disconnected:
    case rtc::PeerConnectionState::Closed:
      log::Print("OnConnectionStateChange: PeerConnectionStateDisconnected");
      endSession(*session, ConnectionStatus::Disconnected);
      // The stream's tasks end with the context; wait for them here, on the
      // stack's thread, which none of them needs.
      session->Join();
      return;
    case rtc::PeerConnectionState::Failed:
      log::Print("OnConnectionStateChange: PeerConnectionStateFailed");
      endSession(*session, ConnectionStatus::AwaitingOffer);
      return;
    case rtc::PeerConnectionState::New:
    case rtc::PeerConnectionState::Connecting:
      return;
  }
}

void ConnectionOrchestrator::endSession(PeerSessionState& session, ConnectionStatus next) {
  session.ctx->Cancel();
  std::shared_ptr<rtc::PeerConnection> recorded;
  {
    std::lock_guard lock(mu_);
    recorded = pc_;
    // A failed connection keeps its channels recorded until its Closed report.
    if (next == ConnectionStatus::Disconnected) dc_ = {};
  }
  // Only this session's connection: a late report of an older session must
  // not close the one that replaced it.
  if (recorded && recorded == session.pc) recorded->Close();
  {
    std::lock_guard lock(mu_);
    status_ = next;
  }
  report(next);
}

void ConnectionOrchestrator::startStream(const std::shared_ptr<PeerSessionState>& session) {
  const ContextPtr ctx = session->ctx;
  const auto window = GetSelectedWindow ? GetSelectedWindow() : std::nullopt;
  const auto options = GetVideoCaptureOptions ? GetVideoCaptureOptions() : config::VideoCaptureOptions{};
  if (!window) {
    // The viewer always picks a window first; without one there is nothing to show.
    log::Print("No window selected; ending the session");
    session->pc->Close();
    ctx->Cancel();
    return;
  }

  auto output = media_.StartWindowVideoCapture ? media_.StartWindowVideoCapture(ctx->Token(), window->HWND, options)
                                               : Result<std::shared_ptr<ReadStream>>(Fail("no video capture"));
  if (!output) {
    log::Printf("Failed to spawn FFmpeg: {}", output.error());
    session->pc->Close();
    ctx->Cancel();
    return;
  }
  std::shared_ptr<ReadStream> stream = *output;

  desktop::WindowWatch watch;
  if (media_.TieContextToWindowLifetime) watch = media_.TieContextToWindowLifetime(ctx, window->HWND);

  auto self = shared_from_this();
  std::jthread teardown([self, ctx, stream] {
    WaitCancelled(ctx->Token());
    if (auto control = self->controlChannel()) {
      log::Printf("[control:send] {}", data_channel::kControlHangUp);
      (void)control->Send(json::Encode(data_channel::HangUp{}));
    }
    // Ends a read the video task may be blocked in.
    stream->Close();
  });

  const bool recognise = static_cast<bool>(media_.OCRTask);
  streaming::VideoStreamOptions videoOptions;
  videoOptions.wantKeyFrames = [self, recognise] { return recognise && self->ocrChannel() != nullptr; };
  std::optional<streaming::VideoStream> video;
  if (media_.StreamToVideoTrack) video = media_.StreamToVideoTrack(ctx->Token(), stream, session->video, videoOptions);

  std::jthread ocr;
  if (recognise && video) {
    ocr = std::jthread([self, ctx, frames = video->KeyFrames] {
      self->media_.OCRTask(ctx->Token(), frames, [self] { return self->ocrChannel(); });
    });
  }
  session->Keep(std::move(video), std::move(watch), std::move(teardown), std::move(ocr));

  bool loopback;
  {
    std::lock_guard lock(mu_);
    loopback = isLoopback_;
  }
  if (!loopback && media_.StartAudio) {
    if (auto audio = media_.StartAudio(ctx, session->audio)) {
      session->KeepAudio(*std::move(audio));
    } else {
      log::Print(audio.error().Message());
    }
  }

  // On the stack's event thread: the session's end must release the wait.
  if (auto sc = signalingClient()) (void)sc->SendWebRTCConnectionConfirmation(ctx->Token());
}

void ConnectionOrchestrator::hangUp(const ContextPtr& session) {
  session->Cancel();
  std::shared_ptr<rtc::PeerConnection> pc;
  {
    std::lock_guard lock(mu_);
    pc = pc_;
  }
  // The Closed report this causes comes after ours.
  if (pc) pc->Close();
  {
    std::lock_guard lock(mu_);
    status_ = ConnectionStatus::Disconnected;
  }
  report(ConnectionStatus::Disconnected);
}

}  // namespace quorinth::networking
