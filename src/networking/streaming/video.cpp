#include "networking/streaming/video.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/log.h"
#include "networking/streaming/annexb.h"
#include "networking/streaming/key_frame_worker.h"
#include "networking/streaming/parameter_sets.h"
#include "networking/streaming/picture.h"

namespace quorinth::streaming {

namespace {

// The nominal length of one unit. Browsers play by the picture timestamps the
// framer assigns; this only feeds the track's running clock.
constexpr std::chrono::nanoseconds kSampleDuration = std::chrono::milliseconds(33);

// Where the key frames of one stream go: the parameter sets are remembered for
// every stream of the process, and each wanted key frame goes to the decoder
// whole. Encoders that cut pictures into slices (x264's sliced threads) send
// two or more IDR units per picture, and one alone decodes to a band of the
// window, so the slices are gathered until the framer says the next picture
// has begun. That costs the decoder one frame interval, never the stream.
class KeyFrames {
 public:
  KeyFrames(std::stop_token stop, VideoStreamOptions& options, std::shared_ptr<KeyFrameMailbox> out)
      : want_(std::move(options.wantKeyFrames)), worker_(std::move(stop), std::move(options.decoder), std::move(out)) {}

  void See(const PictureUnit& unit) {
    if (unit.StartsPicture) pictureEnded();
    const std::uint8_t type = NalType(unit.Data);
    if (type == kNalSPS || type == kNalPPS) {
      RememberParameterSet(unit.Data);
      return;
    }
    if (type != kNalIDR || skipping_) return;
    if (!gathering_) {
      // The picture's parameter sets came before its first slice.
      ParameterSets sets = LatestParameterSets();
      if (!sets.Complete() || (want_ && !want_())) {
        skipping_ = true;
        return;
      }
      gathering_ = KeyFrameJob{std::move(sets), {}};
    }
    gathering_->IDR.emplace_back(unit.Data.begin(), unit.Data.end());
  }

 private:
  void pictureEnded() {
    skipping_ = false;
    if (!gathering_) return;
    worker_.Submit(std::move(*gathering_));
    gathering_.reset();
  }

  WantKeyFrames want_;
  std::optional<KeyFrameJob> gathering_;  // the current picture's slices so far
  bool skipping_ = false;                 // the current key frame is not wanted
  KeyFrameWorker worker_;
};

void streamUnits(std::stop_token stop, AnnexBReader& reader, rtc::SampleTrack& track, KeyFrames& keyFrames) {
  PictureFramer framer([&](PictureUnit unit) -> Status {
    // The decode runs beside the stream and never holds a sample back.
    keyFrames.See(unit);
    return track.WriteSample(rtc::Sample{.Data = unit.Data,
                                         .Duration = kSampleDuration,
                                         .Timestamp = unit.Timestamp,
                                         .EndOfPicture = unit.EndOfPicture});
  });
  auto writeFailed = [](const Error& error) { log::Printf("Error writing sample: {}", error); };

  while (true) {
    if (stop.stop_requested()) {
      log::Print("Stream context cancelled, stopping");
      return;
    }
    Result<std::optional<NalUnit>> next = NextUnit(reader, framer);
    if (!next) {
      if (auto written = framer.Flush(); !written) return writeFailed(written.error());
      if (!next.error().Is(kEndOfStream)) log::Printf("Error reading NAL: {}", next.error());
      return;
    }
    Status written = *next ? framer.Push(std::move(**next), std::chrono::steady_clock::now()) : framer.Flush();
    if (!written) return writeFailed(written.error());
  }
}

}  // namespace

std::optional<VideoStream> StreamToVideoTrack(std::stop_token session, std::shared_ptr<ReadStream> input,
                                              std::shared_ptr<rtc::SampleTrack> track, VideoStreamOptions options) {
  if (!input) {
    log::Printf("Failed to create h264 reader: {}", Error("no input stream"));
    return std::nullopt;
  }
  if (!options.decoder) options.decoder = decodeIDRToJPEG;
  auto frames = std::make_shared<KeyFrameMailbox>();

  auto task = [session = std::move(session), input = std::move(input), track = std::move(track),
               options = std::move(options), frames](std::stop_token own) mutable {
    // The task stops with the session or when its owner stops it; a read
    // blocked on the input is woken by closing the input.
    std::stop_source stop;
    std::stop_callback fromSession(session, [&stop] { stop.request_stop(); });
    std::stop_callback fromOwner(own, [&stop] { stop.request_stop(); });
    std::stop_callback closeInput(stop.get_token(), [&input] { input->Close(); });
    try {
      AnnexBReader reader(input);
      KeyFrames keyFrames(stop.get_token(), options, frames);
      streamUnits(stop.get_token(), reader, *track, keyFrames);
      // Closed before the decode worker is joined, so the mailbox's reader
      // hears at once that no more pictures come.
      frames->Close();
    } catch (const std::exception& e) {
      log::Printf("Video streaming failed: {}", e.what());
    }
    frames->Close();
  };
  return VideoStream{.KeyFrames = frames, .Task = std::jthread(std::move(task))};
}

}  // namespace quorinth::streaming
