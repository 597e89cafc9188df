#include "networking/peer_session.h"

#include <fmt/format.h>

#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "core/thread_priority.h"
#include "networking/data_channel/data_channel.h"

namespace quorinth::networking {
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

std::shared_ptr<PeerSession> PeerSession::Create(std::weak_ptr<SessionOwner> owner,
                                                 std::shared_ptr<const MediaServices> media) {
  return std::shared_ptr<PeerSession>(new PeerSession(std::move(owner), std::move(media)));
}

PeerSession::PeerSession(std::weak_ptr<SessionOwner> owner, std::shared_ptr<const MediaServices> media)
    : owner_(std::move(owner)), media_(std::move(media)) {}

PeerSession::~PeerSession() {
  ctx_->Cancel();
  // The last reference may go on the stack's event thread or the caller's:
  // the wait for the tasks (and the connection's last reference, whose
  // teardown must not run on its own event thread) moves to the session's
  // thread, which then ends by itself.
  worker_.PostLast([tasks = std::make_shared<Tasks>(takeTasks()), pc = std::exchange(pc_, nullptr)] { tasks->Join(); });
  worker_.Finish(/*mayJoin=*/false);
}

void PeerSession::Tasks::Join() {
  if (audio.joinable()) audio.join();
  // The teardown closes the capture stream that the video task may be reading.
  if (teardown.joinable()) teardown.join();
  video.reset();
  if (ocr.joinable()) ocr.join();
  watch.Join();
}

void PeerSession::joinOnWorker() {
  worker_.Post([tasks = std::make_shared<Tasks>(takeTasks())] { tasks->Join(); });
}

PeerSession::Tasks PeerSession::takeTasks() {
  std::lock_guard lock(mu_);
  return std::exchange(tasks_, Tasks{});
}

std::shared_ptr<rtc::PeerConnection> PeerSession::Connection() const {
  std::lock_guard lock(mu_);
  return pc_;
}

void PeerSession::Cancel() {
  ctx_->Cancel();
}

bool PeerSession::Answer(const signaling::SessionDescription& offer, const std::string& accessToken) {
  auto servers = media_->GenerateIceServers ? media_->GenerateIceServers(ctx_->Token(), accessToken)
                                            : Result<std::vector<rtc::ICEServer>>(std::vector<rtc::ICEServer>{});
  if (!servers) {
    log::Printf("Failed to get ICE servers: {}", servers.error());
    ctx_->Cancel();
    return false;
  }
  if (auto built = build(*servers, offer); !built) {
    log::Printf("Giving up the offer: {}", built.error());
    if (auto pc = Connection()) pc->Close();
    ctx_->Cancel();
    return false;
  }
  return true;
}

Status PeerSession::build(const std::vector<rtc::ICEServer>& servers, const signaling::SessionDescription& offer) {
  if (!media_->NewPeerConnection) return Fail("no WebRTC stack in this build");
  auto created = media_->NewPeerConnection(rtc::Configuration{servers, media_->GatherLoopback});
  if (!created) return Fail(Wrap(created.error(), "could not create the peer connection"));
  std::shared_ptr<rtc::PeerConnection> pc = *created;
  {
    std::lock_guard lock(mu_);
    pc_ = pc;
  }

  auto video = pc->AddTrack({"video/H264", "video", "video-stream"});
  if (!video) return Fail(Wrap(video.error(), "could not add the video track"));
  auto audio = pc->AddTrack({"audio/opus", "audio", "audio-stream"});
  if (!audio) return Fail(Wrap(audio.error(), "could not add the audio track"));
  {
    std::lock_guard lock(mu_);
    video_ = *video;
    audio_ = *audio;
  }

  const std::weak_ptr<PeerSession> weak = weak_from_this();
  pc->OnDataChannel([weakHost = std::weak_ptr<DataChannelHost>(weak),
                     input = media_->Input](std::shared_ptr<rtc::DataChannel> channel) {
    HandleDataChannel(channel, weakHost, input);
  });
  pc->OnICECandidate([weak](const std::optional<rtc::ICECandidate>& candidate) {
    if (auto self = weak.lock()) self->onLocalCandidate(candidate);
  });
  pc->OnICEGatheringStateChange(
      [](rtc::ICEGathererState state) { log::Printf("OnICEGatheringStateChange: {}", GatheringName(state)); });
  pc->OnConnectionStateChange([weak](rtc::PeerConnectionState state) {
    if (auto self = weak.lock()) self->onConnectionState(state);
  });
  pc->OnSelectedCandidatePairChange([weak](const rtc::CandidatePair& pair) {
    if (auto self = weak.lock()) self->onSelectedPair(pair);
  });

  // Whatever type the packet named, it is the viewer's offer.
  if (auto st = pc->SetRemoteDescription({"offer", offer.SDP}); !st) {
    return Fail(Wrap(st.error(), "could not apply the offer"));
  }
  auto answer = pc->CreateAnswer();
  if (!answer) return Fail(Wrap(answer.error(), "could not create the answer"));
  if (auto st = pc->SetLocalDescription(*answer); !st) return Fail(Wrap(st.error(), "could not apply the answer"));

  // An answer that never reached the viewer leaves a connection nobody will
  // ever join: give the offer up instead of waiting in TrickleICE for nothing.
  auto owner = owner_.lock();
  auto sc = owner ? owner->Signaling() : nullptr;
  if (!sc) return Fail(kClosed, "could not send the answer: the signaling connection is closed");
  if (auto sent = sc->SendRTCAnswer({answer->Type, answer->SDP}); !sent) {
    return Fail(Wrap(sent.error(), "could not send the answer"));
  }
  return {};
}

void PeerSession::Answered() {
  std::vector<rtc::ICECandidate> early;
  {
    std::lock_guard lock(mu_);
    answered_ = true;
    early = std::exchange(pending_, {});
  }
  for (const auto& candidate : early) sendCandidate(candidate);
}

void PeerSession::onLocalCandidate(const std::optional<rtc::ICECandidate>& candidate) {
  if (!candidate) return;
  {
    // Candidates gathered while the answer is still on its way are sent once
    // the status says TrickleICE, so none is lost to that race.
    std::lock_guard lock(mu_);
    if (!answered_) {
      pending_.push_back(*candidate);
      return;
    }
  }
  sendCandidate(*candidate);
}

void PeerSession::sendCandidate(const rtc::ICECandidate& candidate) {
  auto owner = owner_.lock();
  if (!owner || !owner->MaySendCandidates()) return;
  auto sc = owner->Signaling();
  const Status sent = sc ? sc->SendICECandidate(ToSignaling(candidate))
                         : Status(Fail(kClosed, "the signaling connection is closed"));
  // Only a candidate that went out counts as sent.
  if (!sent) {
    log::Printf("Failed to send ICE candidate: {}", sent.error());
    return;
  }
  log::Printf("Sent ICE candidate ({})", ++sentCandidates_);
}

void PeerSession::onSelectedPair(const rtc::CandidatePair& pair) {
  log::Printf("Local Address: {}, Remote Address: {}", pair.Local.Address, pair.Remote.Address);
  const bool loopback = pair.Local.Address == pair.Remote.Address;
  if (auto owner = owner_.lock()) owner->SetLoopback(loopback);
  if (loopback) log::Print("Detected loopback connection.");
}

void PeerSession::onConnectionState(rtc::PeerConnectionState state) {
  switch (state) {
    case rtc::PeerConnectionState::Connected:
      log::Print("OnConnectionStateChange: PeerConnectionStateConnected");
      // Starting the capture and the confirmation request take their time:
      // off the stack's event thread, so later states are not held up.
      worker_.Post([self = shared_from_this()] { self->startStream(); });
      return;
    case rtc::PeerConnectionState::Disconnected:
    case rtc::PeerConnectionState::Closed:
      log::Print("OnConnectionStateChange: PeerConnectionStateDisconnected");
      end(state == rtc::PeerConnectionState::Closed ? SessionEnd::Closed : SessionEnd::Disconnected);
      return;
    case rtc::PeerConnectionState::Failed:
      log::Print("OnConnectionStateChange: PeerConnectionStateFailed");
      end(SessionEnd::Failed);
      return;
    case rtc::PeerConnectionState::New:
    case rtc::PeerConnectionState::Connecting:
      return;
  }
}

void PeerSession::end(SessionEnd how) {
  ctx_->Cancel();
  // The tasks see the cancellation and end; waiting for them is the session
  // thread's job (an OCR run in progress may take seconds to come back).
  joinOnWorker();
  if (auto owner = owner_.lock()) owner->OnSessionEnded(shared_from_this(), how);
}

void PeerSession::HangUp() {
  end(SessionEnd::HungUp);
}

void PeerSession::startStream() {
  // A state that ended the session may have come while this waited its turn.
  if (ctx_->Cancelled()) return;
  auto owner = owner_.lock();
  if (!owner) return;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::SampleTrack> videoTrack;
  std::shared_ptr<rtc::SampleTrack> audioTrack;
  {
    std::lock_guard lock(mu_);
    pc = pc_;
    videoTrack = video_;
    audioTrack = audio_;
  }
  const auto window = owner->SelectedWindow();
  const auto options = owner->VideoCaptureOptions();
  if (!window) {
    // The viewer always picks a window first; without one there is nothing to show.
    ctx_->Cancel();
    if (pc) pc->Close();
    log::Print("No window selected; ending the session");
    return;
  }

  auto output = media_->StartWindowVideoCapture
                    ? media_->StartWindowVideoCapture(ctx_->Token(), window->HWND, options)
                    : Result<std::shared_ptr<ReadStream>>(Fail("no video capture"));
  if (!output) {
    ctx_->Cancel();
    if (pc) pc->Close();
    log::Printf("Failed to spawn FFmpeg: {}", output.error());
    return;
  }
  std::shared_ptr<ReadStream> stream = *output;

  Tasks tasks;
  if (media_->TieContextToWindowLifetime) tasks.watch = media_->TieContextToWindowLifetime(ctx_, window->HWND);

  const std::weak_ptr<SessionOwner> weakOwner = owner_;
  tasks.teardown = std::jthread([ctx = ctx_, stream, weakOwner] {
    WaitCancelled(ctx->Token());
    auto o = weakOwner.lock();
    if (auto control = o ? o->ControlChannel() : nullptr) {
      log::Printf("[control:send] {}", data_channel::kControlHangUp);
      (void)control->Send(json::Encode(data_channel::HangUp{}));
    }
    // Ends a read the video task may be blocked in.
    stream->Close();
  });

  const bool recognise = static_cast<bool>(media_->OCRTask);
  streaming::VideoStreamOptions videoOptions;
  videoOptions.wantKeyFrames = [weakOwner, recognise] {
    auto o = weakOwner.lock();
    return recognise && o && o->OCRChannel() != nullptr;
  };
  if (media_->StreamToVideoTrack) {
    tasks.video = media_->StreamToVideoTrack(ctx_->Token(), stream, videoTrack, videoOptions);
  }
  if (recognise && tasks.video) {
    tasks.ocr = std::jthread([media = media_, ctx = ctx_, frames = tasks.video->KeyFrames, weakOwner] {
      // Recognition takes seconds of both cores per picture; the stream must
      // not wait for it. Lowered before the first picture, because the
      // recogniser's worker threads start at its first use, from this thread,
      // and take its priority with them (on Linux).
      if (auto lowered = LowerCurrentThreadPriority(); !lowered) {
        log::Printf("Warning: OCR runs at normal priority: {}", lowered.error().Message());
      }
      media->OCRTask(ctx->Token(), frames, [weakOwner] {
        auto o = weakOwner.lock();
        return o ? o->OCRChannel() : nullptr;
      });
    });
  }

  if (!owner->IsLoopback() && media_->StartAudio) {
    if (auto audio = media_->StartAudio(ctx_, audioTrack)) {
      tasks.audio = *std::move(audio);
    } else {
      log::Print(audio.error().Message());
    }
  }

  {
    std::lock_guard lock(mu_);
    tasks_ = std::move(tasks);
  }
  // The session may have ended while the stream started: its end found no
  // tasks to wait for, so these are waited for here.
  if (ctx_->Cancelled()) {
    takeTasks().Join();
    return;
  }

  // The server answers with "webrtc-connection-confirmed", which closes the
  // signaling connection and with it this request: its result says nothing.
  // The session's end (its context) releases the wait too.
  if (auto sc = owner->Signaling()) (void)sc->SendWebRTCConnectionConfirmation(ctx_->Token());
}

std::optional<desktop::WindowInfo> PeerSession::SelectedWindow() {
  auto owner = owner_.lock();
  return owner ? owner->SelectedWindow() : std::nullopt;
}

bool PeerSession::IsLoopback() {
  auto owner = owner_.lock();
  return owner && owner->IsLoopback();
}

void PeerSession::RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) {
  if (auto owner = owner_.lock()) owner->RecordOCRChannel(std::move(channel));
}

void PeerSession::RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) {
  if (auto owner = owner_.lock()) owner->RecordControlChannel(std::move(channel));
}

std::shared_ptr<rtc::DataChannel> PeerSession::ControlChannel() {
  auto owner = owner_.lock();
  return owner ? owner->ControlChannel() : nullptr;
}

}  // namespace quorinth::networking
