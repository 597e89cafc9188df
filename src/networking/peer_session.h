#pragma once

// The peer session: one WebRTC connection with a viewer, from its offer to the
// end of the stream. It owns the connection, the two tracks and the stream's
// tasks; the orchestrator that accepted the offer owns the session and keeps
// the connection status. The stack's handlers hold the session weakly, and the
// session holds its orchestrator weakly, so neither outlives its owner.
//
// Nothing here blocks the stack's event thread: it only records the state and
// hands the slow steps (starting the stream, the confirmation request, waiting
// for the stream's tasks to end) to a thread the session owns.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/event_loop.h"
#include "desktop/lifetime.h"
#include "desktop/window_info.h"
#include "networking/data_channels.h"
#include "networking/media_services.h"
#include "networking/signaling/protocol.h"
#include "networking/signaling/signaling_client.h"
#include "networking/streaming/video.h"
#include "rtc/rtc.h"

namespace quorinth::networking {

class PeerSession;

// How a session ended, as it tells its owner.
enum class SessionEnd {
  // The connection went Disconnected.
  Disconnected,
  // The connection went Closed: the stack reports nothing more for it.
  Closed,
  // The connection went Failed.
  Failed,
  // The viewer hung up on the control channel.
  HungUp,
};

// What a session reaches of the orchestrator that accepted its offer.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  virtual std::optional<desktop::WindowInfo> SelectedWindow() = 0;
  virtual config::VideoCaptureOptions VideoCaptureOptions() = 0;
  // The signaling connection, while there is one.
  virtual std::shared_ptr<signaling::SignalingClient> Signaling() = 0;
  // Whether local candidates may go out now; logs why not otherwise.
  virtual bool MaySendCandidates() = 0;
  virtual void SetLoopback(bool loopback) = 0;
  virtual bool IsLoopback() = 0;
  virtual void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) = 0;
  virtual void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) = 0;
  virtual std::shared_ptr<rtc::DataChannel> OCRChannel() = 0;
  virtual std::shared_ptr<rtc::DataChannel> ControlChannel() = 0;
  // The session has ended; called on the stack's event thread, so it must not block.
  virtual void OnSessionEnded(const std::shared_ptr<PeerSession>& session, SessionEnd how) = 0;
};

class PeerSession final : public DataChannelHost, public std::enable_shared_from_this<PeerSession> {
 public:
  static std::shared_ptr<PeerSession> Create(std::weak_ptr<SessionOwner> owner,
                                             std::shared_ptr<const MediaServices> media);
  // Ends the session if it still runs; the tasks are waited for on the
  // session's own thread, never here.
  ~PeerSession() override;
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // Asks for ICE servers (abandoned when the session is cancelled), builds the
  // connection with both tracks, applies the offer and sends the answer. Logs
  // why it gave up ("Failed to get ICE servers: %v", "Giving up the offer: %v")
  // and returns false then; the session is over and nothing reached the viewer.
  bool Answer(const signaling::SessionDescription& offer, const std::string& accessToken);
  // The owner has recorded the connection and reported TrickleICE: candidates
  // gathered meanwhile go out now, later ones as they come.
  void Answered();
  // Ends the session: every task stops. Returns at once.
  void Cancel();

  [[nodiscard]] std::shared_ptr<rtc::PeerConnection> Connection() const;
  [[nodiscard]] const ContextPtr& Context() const { return ctx_; }

  // DataChannelHost: the data-channel handlers' view of the session.
  std::optional<desktop::WindowInfo> SelectedWindow() override;
  bool IsLoopback() override;
  void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) override;
  void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) override;
  std::shared_ptr<rtc::DataChannel> ControlChannel() override;
  void HangUp() override;
  std::stop_token SessionToken() override { return ctx_->Token(); }

 private:
  PeerSession(std::weak_ptr<SessionOwner> owner, std::shared_ptr<const MediaServices> media);

  // The stream's tasks; each ends on its own once the context is cancelled.
  struct Tasks {
    std::optional<streaming::VideoStream> video;
    desktop::WindowWatch watch;
    std::jthread teardown;
    std::jthread ocr;
    std::jthread audio;
    // Waits for all of them, in the order that lets each end.
    void Join();
  };

  Status build(const std::vector<rtc::ICEServer>& servers, const signaling::SessionDescription& offer);
  void onLocalCandidate(const std::optional<rtc::ICECandidate>& candidate);
  void sendCandidate(const rtc::ICECandidate& candidate);
  void onSelectedPair(const rtc::CandidatePair& pair);
  void onConnectionState(rtc::PeerConnectionState state);
  // On the session's thread.
  void startStream();
  void end(SessionEnd how);
  Tasks takeTasks();
  // Hands the tasks to the session's thread, which waits for them to end.
  void joinOnWorker();

  const std::weak_ptr<SessionOwner> owner_;
  const std::shared_ptr<const MediaServices> media_;
  const ContextPtr ctx_ = std::make_shared<quorinth::Context>();
  std::atomic<int> sentCandidates_{0};

  mutable std::mutex mu_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::SampleTrack> video_;
  std::shared_ptr<rtc::SampleTrack> audio_;
  // Candidates gathered while the answer is still on its way.
  bool answered_ = false;
  std::vector<rtc::ICECandidate> pending_;
  Tasks tasks_;

  // Last: the slow steps run here, and its thread may outlive the session to
  // finish waiting for the tasks.
  EventLoop worker_{"peer-session"};
};

}  // namespace quorinth::networking
