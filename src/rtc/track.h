#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/offer.h"
#include "rtc/rtc.h"

namespace quorinth::rtc {

// What a track negotiates on the offered format beyond the format itself.
struct TrackNegotiation {
  guint32 SSRC = 0;
  bool Retransmit = false;                  // answer nack + rtx, resend on NACK
  std::optional<int> TransportCCExtension;  // the offer's id for the extension
  std::optional<int> PlayoutDelayExtension;  // the offer's id, for video
};

// A sample track fed through appsrc into a payloader linked to webrtcbin.
// Nothing is pushed before negotiation is complete: a push into an unlinked
// appsrc stops its task for good, so early samples are dropped instead.
class GstSampleTrack final : public SampleTrack {
 public:
  enum class Kind { Video, Audio };

  GstSampleTrack(Kind kind, TrackSpec spec);
  ~GstSampleTrack() override;

  Status WriteSample(const Sample& sample) override;
  void OnKeyFrameRequest(std::function<void()> handler) override;

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const TrackSpec& spec() const { return spec_; }

  // Builds appsrc ! payloader in `pipeline`, links it to webrtcbin's
  // sink_<m-line> pad and pins that pad's transceiver to the offered format
  // (sendonly, that one payload type).
  Status Attach(GstBin* pipeline, GstElement* webrtc, const OfferedFormat& format);
  // Negotiation is complete: samples flow from now on. `baseTime` is the
  // pipeline's base time on the monotonic system clock.
  void Start(GstClockTime baseTime);
  // Later samples fail; the appsrc is let go.
  void Stop();

 private:
  struct KeyFrameHook {
    std::mutex mu;
    std::function<void()> handler;
  };
  static GstPadProbeReturn onUpstreamEvent(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  const Kind kind_;
  const TrackSpec spec_;
  const std::shared_ptr<KeyFrameHook> keyFrames_ = std::make_shared<KeyFrameHook>();

  std::mutex mu_;
  GstElement* appsrc_ = nullptr;  // our own reference, from Attach to Stop
  bool started_ = false;
  bool stopped_ = false;
  GstClockTime baseTime_ = 0;
  GstClockTime runningClock_ = GST_CLOCK_TIME_NONE;  // next time for samples without Timestamp
};

// For a track of `kind` on the offered format: a fresh SSRC, and what of
// retransmission and congestion feedback the viewer offered that we take.
TrackNegotiation PlanNegotiation(GstSampleTrack::Kind kind, const OfferedFormat& format);

}  // namespace quorinth::rtc
