#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "core/byte_stream.h"
#include "core/context.h"
#include "core/error.h"
#include "desktop/lifetime.h"
#include "desktop/window_info.h"
#include "networking/data_channels.h"
#include "networking/streaming/video.h"
#include "rtc/rtc.h"

namespace quorinth::networking {

// The pieces a stream is made of. The defaults (SystemMediaServices) are the
// real ones; tests substitute fakes for any of them.
struct MediaServices {
  // The ICE servers of one peer connection, asked of the service's HTTP API,
  // TURN host names already resolved. Ends at once with kCancelled when
  // `session` is cancelled.
  std::function<Result<std::vector<rtc::ICEServer>>(std::stop_token session, const std::string& accessToken)>
      GenerateIceServers;
  rtc::PeerConnectionFactory NewPeerConnection;
  // Gather 127.0.0.1 as well (a viewer on this machine, in tests).
  bool GatherLoopback = false;
  std::function<Result<std::shared_ptr<ReadStream>>(std::stop_token session, desktop::WindowHandle hwnd,
                                                    const config::VideoCaptureOptions& options)>
      StartWindowVideoCapture;
  std::function<std::optional<streaming::VideoStream>(std::stop_token session, std::shared_ptr<ReadStream> input,
                                                      std::shared_ptr<rtc::SampleTrack> track,
                                                      streaming::VideoStreamOptions options)>
      StreamToVideoTrack;
  std::function<desktop::WindowWatch(ContextPtr session, desktop::WindowHandle hwnd)> TieContextToWindowLifetime;
  // Recognises the text of key frames and sends it on the "ocr" channel; runs on
  // a task of its own until the mailbox closes or the session ends. Unset: no
  // key frame is decoded at all.
  std::function<void(std::stop_token session, std::shared_ptr<streaming::KeyFrameMailbox> frames,
                     std::function<std::shared_ptr<rtc::DataChannel>()> ocrChannel)>
      OCRTask;
  // Starts the system audio on the track for this session; returns once it runs,
  // with its streaming task (which ends with the session), or the error to log.
  // Unset: video alone.
  std::function<Result<std::jthread>(ContextPtr session, std::shared_ptr<rtc::SampleTrack> track)> StartAudio;
  InputInjector Input;
};

// The real pieces (library quorinth_media, which brings the WebRTC stack).
MediaServices SystemMediaServices();
// Same, asking the service at `siteOrigin` for ICE servers.
MediaServices SystemMediaServices(std::string siteOrigin);

}  // namespace quorinth::networking
