#pragma once

// A plain webrtcbin in the viewer's role: it offers recvonly H.264 video and
// Opus audio plus a data channel of its own, and counts the RTP it receives.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.h"

namespace quorinth::rtc::fixture {

class Browser {
 public:
  // H.264 with packetization-mode=0 as PT 102 and =1 (42e01f) as PT 108; Opus as 111.
  static constexpr int kVideoPT = 108;
  static constexpr int kAudioPT = 111;

  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  std::string CreateOffer();
  void SetAnswer(const std::string& sdp);
  void AddCandidate(unsigned mline, const std::string& candidate);
  // Hands every candidate the browser gathers to `sink`, earlier ones first.
  void ForwardCandidates(std::function<void(unsigned, const std::string&)> sink);
  void Send(const std::string& text);
  // Asks the sender for a key frame the way a decoder does: an upstream
  // GstForceKeyUnit on the received video, which rtpsession turns into a PLI.
  // False while no video has arrived.
  bool RequestKeyFrame();

  Event channelOpen;
  Event gotBinary;
  Event gotVideo;  // an RTP packet of kVideoPT with the marker bit
  // Waits until `count` video packets with the marker bit (pictures) arrived.
  bool WaitForPictures(int count, std::stop_token token);
  Event gotAudio;  // an RTP packet of kAudioPT
  std::vector<std::uint8_t> Binary();

 private:
  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void onPadAdded(GstElement*, GstPad* pad, gpointer self);
  static void onOpen(GstWebRTCDataChannel*, gpointer self);
  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer self);
  static GstPadProbeReturn onRTP(GstPad*, GstPadProbeInfo* info, gpointer self);

  GstElement* pipeline_;
  GstElement* webrtc_;
  GstWebRTCDataChannel* channel_ = nullptr;
  GstPad* videoSink_ = nullptr;  // the fakesink pad that receives video, once there is one

  std::mutex mu_;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::function<void(unsigned, const std::string&)> sink_;
  std::vector<std::uint8_t> binary_;
  std::condition_variable_any picturesChanged_;
  int pictures_ = 0;
};

// Runs an action signal that takes a promise and returns its reply (owned by
// the promise, which is returned too).
GstPromise* RunPromise(const std::function<void(GstPromise*)>& emit);

}  // namespace quorinth::rtc::fixture
