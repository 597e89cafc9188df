// PeerConnection handles over the webrtcbin connection.

#include <memory>

#include "rtc/connection.h"
#include "rtc/gst_common.h"
#include "rtc/rtc.h"

namespace quorinth::rtc {
namespace {

class ConnectionHandle final : public PeerConnection {
 public:
  explicit ConnectionHandle(std::shared_ptr<WebRTCConnection> core) : core_(std::move(core)) {}
  ~ConnectionHandle() override { core_->Shutdown(); }
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;

  Result<std::shared_ptr<SampleTrack>> AddTrack(const TrackSpec& spec) override { return core_->AddTrack(spec); }
  Status SetRemoteDescription(const SessionDescription& description) override {
    return core_->SetRemoteDescription(description);
  }
  Result<SessionDescription> CreateAnswer() override { return core_->CreateAnswer(); }
  Status SetLocalDescription(const SessionDescription& description) override {
    return core_->SetLocalDescription(description);
  }
  Status AddICECandidate(const ICECandidateInit& candidate) override { return core_->AddICECandidate(candidate); }
  void Close() override { core_->Close(); }

  void OnICECandidate(std::function<void(const std::optional<ICECandidate>&)> handler) override {
    core_->SetHandler(&ConnectionHandlers::candidate, std::move(handler));
  }
  void OnICEGatheringStateChange(std::function<void(ICEGathererState)> handler) override {
    core_->SetHandler(&ConnectionHandlers::gathering, std::move(handler));
  }
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler) override {
    core_->SetHandler(&ConnectionHandlers::state, std::move(handler));
  }
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePair&)> handler) override {
    core_->SetHandler(&ConnectionHandlers::pair, std::move(handler));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    core_->SetHandler(&ConnectionHandlers::channel, std::move(handler));
  }

 private:
  std::shared_ptr<WebRTCConnection> core_;
};

}  // namespace

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& configuration) {
  if (auto st = gst::Initialize(); !st) return Fail(Wrap(std::move(st.error()), "could not create peer connection"));
  auto core = std::make_shared<WebRTCConnection>(configuration);
  if (auto st = core->Build(); !st) {
    core->Shutdown();
    return Fail(Wrap(std::move(st.error()), "could not create peer connection"));
  }
  return std::make_shared<ConnectionHandle>(std::move(core));
}

}  // namespace quorinth::rtc
