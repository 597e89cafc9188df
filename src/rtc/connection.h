#pragma once

// The webrtcbin peer connection behind the PeerConnection handle. GStreamer's
// callbacks only post to the connection's event loop, where handlers run.
// Operations that negotiate or change the pipeline hold opMu_, which teardown
// (on the event loop) takes too.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "rtc/data_channel.h"
#include "rtc/gst_common.h"
#include "rtc/rtc.h"
#include "rtc/track.h"

namespace quorinth::rtc {

struct ConnectionHandlers {
  std::function<void(const std::optional<ICECandidate>&)> candidate;
  std::function<void(ICEGathererState)> gathering;
  std::function<void(PeerConnectionState)> state;
  std::function<void(const CandidatePair&)> pair;
  std::function<void(std::shared_ptr<DataChannel>)> channel;
};

// One pending promise: webrtcbin replies on its own thread, Close wakes it.
struct PromiseWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;

  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  }
};

class WebRTCConnection : public std::enable_shared_from_this<WebRTCConnection> {
 public:
  explicit WebRTCConnection(Configuration configuration) : configuration_(std::move(configuration)) {}
  ~WebRTCConnection();
  WebRTCConnection(const WebRTCConnection&) = delete;
  WebRTCConnection& operator=(const WebRTCConnection&) = delete;

  Status Build();
  Result<std::shared_ptr<SampleTrack>> AddTrack(const TrackSpec& spec);
  Status SetRemoteDescription(const SessionDescription& description);
  Result<SessionDescription> CreateAnswer();
  Status SetLocalDescription(const SessionDescription& description);
  Status AddICECandidate(const ICECandidateInit& candidate);
  void Close();
  // Close, then wait for the event thread to finish (unless that would wait
  // for the calling thread itself).
  void Shutdown();

  template <typename F>
  void SetHandler(F ConnectionHandlers::*member, F handler) {
    std::lock_guard lock(mu_);
    handlers_.*member = std::move(handler);
  }

 private:
  using Weak = std::weak_ptr<WebRTCConnection>;

  // GStreamer callbacks: they only post.
  static void onICECandidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void onGatheringState(GObject* object, GParamSpec*, gpointer data);
  static void onConnectionState(GObject* object, GParamSpec*, gpointer data);
  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
  static void onSelectedPair(GstWebRTCICETransport*, gpointer data);
  static void onPromiseChanged(GstPromise*, gpointer data);
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data);

  // Event-thread work.
  void deliverCandidate(const std::optional<ICECandidate>& candidate);
  void deliverGathering(ICEGathererState state);
  void deliverState(PeerConnectionState state);
  void deliverSelectedPair();
  void deliverChannel(const std::shared_ptr<ChannelState>& channel);
  void channelClosedByPeer();
  void associationLost();
  void watchTransportEnd();
  static void onTransportState(GObject* object, GParamSpec*, gpointer data);
  void watchSelectedPair();
  void teardown();
  void deliverClosed();
  void clearHandlers();

  bool post(std::function<void()> task) { return loop_.Post(std::move(task)); }
  [[nodiscard]] bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void connectSignal(gpointer instance, const char* signal, GCallback callback);
  void gatherLoopback();
  void checkPeerIsThere();
  // Emits a promise-taking action signal and waits for its reply.
  Result<GstStructure*> runPromise(const std::function<void(GstPromise*)>& emit, gst::PromiseRef& holder,
                                   std::string_view what);
  gst::Ref<GstWebRTCICETransport> findICETransport();

  const Configuration configuration_;

  // Owned references; set by Build, released by teardown (under opMu_, on the
  // event thread).
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex poolMu_;  // guards taskPool_, which the bus's sync handler reads
  GstTaskPool* taskPool_ = nullptr;
  std::vector<std::pair<GObject*, gulong>> signals_;  // instance reference + handler id

  std::mutex opMu_;
  bool offerApplied_ = false;  // opMu_

  std::mutex mu_;
  ConnectionHandlers handlers_;
  bool closed_ = false;
  std::vector<std::shared_ptr<GstSampleTrack>> tracks_;
  std::vector<std::shared_ptr<ChannelState>> channels_;
  // The handles given out: a channel lives as long as its connection, whether
  // or not the user keeps its handle.
  std::vector<std::shared_ptr<DataChannel>> handles_;
  std::vector<std::string> mids_;
  std::vector<std::shared_ptr<PromiseWait>> waits_;

  // Event thread only.
  PeerConnectionState lastState_ = PeerConnectionState::New;
  ICEGathererState lastGathering_ = ICEGathererState::New;
  bool endOfCandidates_ = false;
  std::string lastPair_;
  GstWebRTCICETransport* watchedTransport_ = nullptr;  // reference held in signals_
  bool watchingTransportEnd_ = false;

  // Last: it ends first, while everything its tasks use still exists.
  EventLoop loop_{"rtc-events"};
};

}  // namespace quorinth::rtc
