/*
 * Stands in for the WebRTC stack in networking tests. FakePeerConnection records each call the
 * session makes (tracks added, the remote description, candidates, closes) under one mutex and
 * keeps the handlers the session registers. The test then fires those handlers through the raise
 * and openChannel methods. The tracks and channels it hands out are FakeTrack and FakeChannel,
 * which keep every sample or message written to them so the test can read them later.
 * raiseCandidate, raisePair and openChannel call the stored handler directly, so the session must
 * register it before the test raises that event.
 */
#pragma once

// A WebRTC stack for tests: records what the session asks of it and lets the
// test raise the stack's events. Events are delivered on the test's thread, the
// way the real stack delivers them on its event thread: one at a time.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace quorinth::testing {

class FakeTrack : public rtc::SampleTrack {
 public:
  // Copies the sample's bytes so they can still be counted after the caller's buffer is gone, and
  // returns a default Status.
  Status WriteSample(const rtc::Sample& sample) override {
    std::lock_guard lock(mu_);
    samples_.emplace_back(sample.Data.begin(), sample.Data.end());
    return {};
  }
  // Key-frame requests are not wanted here, so the handler is dropped.
  void OnKeyFrameRequest(std::function<void()>) override {}
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return samples_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> samples_;
};

class FakeChannel : public rtc::DataChannel {
 public:
  explicit FakeChannel(std::string label) : label_(std::move(label)) {}
  std::string Label() const override { return label_; }
  // Runs the handler at once, inside OnOpen, so the channel counts as open as soon as the session
  // registers for it.
  void OnOpen(std::function<void()> handler) override { handler(); }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> handler) override {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(handler);
  }
  void OnClose(std::function<void()>) override {}
  Status Send(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    sent_.emplace_back(data.begin(), data.end());
    return {};
  }
  // Copies the handler under the lock and calls it outside the lock, so a handler that replies
  // through Send, which takes the same non-recursive mutex, does not deadlock. The text arrives as
  // one message with the flag set to true.
  void Deliver(std::string_view text) {
    std::function<void(std::span<const std::uint8_t>, bool)> handler;
    {
      std::lock_guard lock(mu_);
      handler = onMessage_;
    }
    if (handler) handler(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  }
  // Returns a copy, so the test can read it while sends go on.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const std::string label_;
  std::mutex mu_;
  std::function<void(std::span<const std::uint8_t>, bool)> onMessage_;
  std::vector<std::string> sent_;
};

class FakePeerConnection : public rtc::PeerConnection {
 public:
  // Every spec is recorded, but only the track of an H264 video spec is kept in `video`; a later
  // H264 spec replaces an earlier one.
  Result<std::shared_ptr<rtc::SampleTrack>> AddTrack(const rtc::TrackSpec& spec) override {
    std::lock_guard lock(mu_);
    tracks.push_back(spec);
    auto track = std::make_shared<FakeTrack>();
    if (spec.MimeType == "video/H264") video = track;
    return std::shared_ptr<rtc::SampleTrack>(track);
  }
  Status SetRemoteDescription(const rtc::SessionDescription& d) override {
    std::lock_guard lock(mu_);
    remote = d;
    // The description is stored before the refusal, so a test can still inspect the offer it
    // rejected.
    if (refuseOffer) return Fail("malformed offer");
    return {};
  }
  // Always returns the same fixed answer, whatever offer came in.
  Result<rtc::SessionDescription> CreateAnswer() override { return rtc::SessionDescription{"answer", "v=0 answer"}; }
  Status SetLocalDescription(const rtc::SessionDescription&) override {
    // Gathering starts here; a fast stack reports candidates before the answer
    // has even been sent.
    if (candidateOnLocalDescription) raiseCandidate(*candidateOnLocalDescription);
    return {};
  }
  Status AddICECandidate(const rtc::ICECandidateInit& c) override {
    std::lock_guard lock(mu_);
    candidates.push_back(c.Candidate);
    // The candidate text "refuse" is recorded like any other and then rejected, which lets a test
    // drive the failure path.
    if (c.Candidate == "refuse") return Fail("bad candidate");
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // Counts calls rather than setting a flag, so a test can check that Close ran exactly once.
    ++closed;
  }
  // Each On call replaces the handler stored before it.
  void OnICECandidate(std::function<void(const std::optional<rtc::ICECandidate>&)> h) override { onCandidate_ = h; }
  void OnICEGatheringStateChange(std::function<void(rtc::ICEGathererState)> h) override { onGathering_ = h; }
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> h) override { onState_ = h; }
  void OnSelectedCandidatePairChange(std::function<void(const rtc::CandidatePair&)> h) override { onPair_ = h; }
  void OnDataChannel(std::function<void(std::shared_ptr<rtc::DataChannel>)> h) override { onChannel_ = h; }

  // Passes the optional through unchanged, including nullopt.
  void raiseCandidate(const std::optional<rtc::ICECandidate>& c) { onCandidate_(c); }
  void raiseState(rtc::PeerConnectionState s) {
    // The handler runs before the release, so the Closed state itself still reaches the session.
    if (onState_) onState_(s);
    // Like the real stack: nothing is delivered after Closed, and the handlers
    // (which hold the orchestrator) are let go.
    if (s == rtc::PeerConnectionState::Closed) ReleaseHandlers();
  }
  // Setting each handler to nullptr destroys what it captured, so the objects those handlers hold
  // can be freed.
  void ReleaseHandlers() {
    onCandidate_ = nullptr;
    onGathering_ = nullptr;
    onState_ = nullptr;
    onPair_ = nullptr;
    onChannel_ = nullptr;
  }
  // Only the two addresses are filled in; every other field of the pair keeps its default.
  void raisePair(const std::string& local, const std::string& remoteAddress) {
    rtc::CandidatePair pair;
    pair.Local.Address = local;
    pair.Remote.Address = remoteAddress;
    onPair_(pair);
  }
  // The session's handler gets the channel before the test does, and because OnOpen fires at once,
  // the channel is already open by then.
  std::shared_ptr<FakeChannel> openChannel(const std::string& label) {
    auto channel = std::make_shared<FakeChannel>(label);
    onChannel_(channel);
    return channel;
  }
  int Closed() {
    std::lock_guard lock(mu_);
    return closed;
  }
  std::vector<std::string> Candidates() {
    std::lock_guard lock(mu_);
    return candidates;
  }

  // These members are public so tests can preset and read them; the methods above lock mu_
  // whenever they touch them.
  std::mutex mu_;
  std::vector<rtc::TrackSpec> tracks;
  std::optional<rtc::SessionDescription> remote;
  std::vector<std::string> candidates;
  std::shared_ptr<FakeTrack> video;
  int closed = 0;
  // Set by the test before the offer arrives to make SetRemoteDescription fail with "malformed
  // offer".
  bool refuseOffer = false;
  // When set, SetLocalDescription raises this candidate before it returns.
  std::optional<rtc::ICECandidate> candidateOnLocalDescription;

 private:
  std::function<void(const std::optional<rtc::ICECandidate>&)> onCandidate_;
  std::function<void(rtc::ICEGathererState)> onGathering_;
  std::function<void(rtc::PeerConnectionState)> onState_;
  std::function<void(const rtc::CandidatePair&)> onPair_;
  std::function<void(std::shared_ptr<rtc::DataChannel>)> onChannel_;
};

}  // namespace quorinth::testing
