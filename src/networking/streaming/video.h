#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/byte_stream.h"
#include "core/error.h"
#include "core/mailbox.h"
#include "rtc/rtc.h"

namespace quorinth::streaming {

using Bytes = std::vector<std::uint8_t>;

// Key-frame pictures (JPEG files) for the OCR task: the newest replaces one
// still waiting, so the video never waits for recognition.
using KeyFrameMailbox = Mailbox<Bytes>;

// Whether a key frame should be decoded at all (false while no OCR channel is
// recorded: decoding would be wasted work).
using WantKeyFrames = std::function<bool()>;

// The IDR units of one key frame, in stream order: every slice of the picture.
using KeyFrameSlices = std::vector<Bytes>;

// Turns SPS + PPS + one key frame's slices into one JPEG picture; gives up
// promptly (kCancelled) once `cancel` is stopped.
using KeyFrameDecoder =
    std::function<Result<Bytes>(std::stop_token cancel, const Bytes& sps, const Bytes& pps, const KeyFrameSlices& idr)>;

struct VideoStreamOptions {
  WantKeyFrames wantKeyFrames;  // unset: always
  KeyFrameDecoder decoder;      // unset: decodeIDRToJPEG
};

// A running streaming task. Destroying it stops the task (as cancelling the
// session does) and joins it.
struct VideoStream {
  std::shared_ptr<KeyFrameMailbox> KeyFrames;  // closed when the task ends
  std::jthread Task;
};

// Cuts the byte stream into NAL units and writes them to the track, one sample
// per unit, on a task of its own; returns at once, or nullopt when there is no
// input stream ("Failed to create h264 reader: %v" is logged). Key frames are
// decoded beside the stream, never holding it up. The task ends when `session`
// is cancelled (the input is then closed), the input ends or fails, a sample
// cannot be written, or the returned Task is asked to stop.
std::optional<VideoStream> StreamToVideoTrack(std::stop_token session, std::shared_ptr<ReadStream> input,
                                              std::shared_ptr<rtc::SampleTrack> track, VideoStreamOptions options = {});

// One key frame (all its slices) as a JPEG picture through a short-lived
// `ffmpeg` child, which is killed when `cancel` is stopped.
Result<Bytes> decodeIDRToJPEG(std::stop_token cancel, const Bytes& sps, const Bytes& pps, const KeyFrameSlices& idr);

}  // namespace quorinth::streaming
