#pragma once

// A plain webrtcbin in the viewer's role: it offers recvonly H.264 video (with
// NACK and an rtx format, as browsers do) and Opus audio plus a data channel of
// its own, and counts the RTP it receives.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/context.h"

namespace quorinth::rtc::fixture {

class Browser {
 public:
  // H.264 with packetization-mode=0 as PT 102 and =1 (42e01f) as PT 108; Opus as 111.
  static constexpr int kVideoPT = 108;
  static constexpr int kVideoRTXPT = 109;  // rtx, apt=108
  static constexpr int kAudioPT = 111;
  // Transport-wide congestion control's sequence number, offered on both.
  static constexpr int kTransportCCID = 4;
  static constexpr const char* kTransportCCURI =
      "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
  // The playout delay the sender wishes for, offered on video.
  static constexpr int kPlayoutDelayID = 6;
  static constexpr const char* kPlayoutDelayURI = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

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
  // Sends a binary message; false when the channel refuses it.
  bool SendBinary(const std::vector<std::uint8_t>& data);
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
  // Loses the next video packet that arrives (after the answer was set), as a
  // lossy network would; the receiver then asks for it again (NACK).
  void DropNextVideoPacket();
  // Set when the lost packet came again, as a retransmission.
  Event repaired;
  // The SSRC the retransmissions (kVideoRTXPT) arrived on, once one did.
  std::optional<std::uint32_t> RetransmissionSSRC();
  // The transport-wide sequence numbers on the RTP packets that arrived.
  struct TransportSequence {
    std::set<std::uint32_t> ssrcs;  // the streams whose packets carried one
    std::set<std::uint16_t> numbers;
    int repeated = 0;  // packets whose number an earlier one had
    int without = 0;   // packets without one
  };
  TransportSequence TransportSequenceSeen();
  // The video packets (kVideoPT) that arrived with a playout delay of 0/0,
  // and those without it.
  struct PlayoutDelay {
    int zero = 0;
    int without = 0;
  };
  PlayoutDelay PlayoutDelaySeen();

 private:
  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer self);
  static void onPadAdded(GstElement*, GstPad* pad, gpointer self);
  static void onOpen(GstWebRTCDataChannel*, gpointer self);
  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer self);
  static GstPadProbeReturn onRTP(GstPad*, GstPadProbeInfo* info, gpointer self);
  static GstPadProbeReturn onArriving(GstPad*, GstPadProbeInfo* info, gpointer self);
  static void onJitterBuffer(GstElement*, GstElement* jitterBuffer, guint session, guint ssrc, gpointer self);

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
  bool dropNext_ = false;
  int droppedSeq_ = -1;
  std::optional<std::uint32_t> retransmissionSSRC_;
  std::optional<std::uint32_t> videoSSRC_;  // from the answer
  TransportSequence transportSequence_;
  PlayoutDelay playoutDelay_;
};

// Runs an action signal that takes a promise and returns its reply (owned by
// the promise, which is returned too).
GstPromise* RunPromise(const std::function<void(GstPromise*)>& emit);

}  // namespace quorinth::rtc::fixture
