#include "capture/audio.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/audio_backend.h"
#include "core/log.h"

namespace quorinth::capture {

namespace {

// The capture threads still running. A capture's life is its context's, not
// that of any handle, so the threads are detached and counted here instead of
// joined by an owner.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t count = 0;
};

LiveThreads& Live() {
  // Never destroyed: a capture thread may still finish while the process exits.
  static auto* live = new LiveThreads();
  return *live;
}

void Ended() {
  auto& live = Live();
  // Notify under the lock: a waiter that wakes may return and exit at once.
  std::lock_guard lock(live.mu);
  --live.count;
  live.cv.notify_all();
}

using Response = Chan<Result<AudioFormat>>;

// The capture thread's whole life: the platform's capture, then the closing of
// both queues, whatever way the capture ended.
void CaptureThread(std::stop_token token, Response& response, Chan<AudioChunk>& samples) {
  bool reported = false;
  const AudioReport report = [&](Result<AudioFormat> result) {
    if (reported) return;
    reported = true;
    // The starter waits for exactly this one message.
    (void)response.Send({}, std::move(result));
  };
  try {
    RunAudioCapture(token, report, samples);
  } catch (const std::exception& e) {
    if (reported) {
      log::Printf("Warning: audio capture ended: {}", e.what());
    } else {
      report(Fail(Errorf("audio capture failed: {}", e.what())));
    }
  }
  if (!reported) report(Fail("audio capture ended without reporting"));
  response.Close();
  samples.Close();
}

}  // namespace

Result<AudioCapture> StartAudioCapture(ContextPtr ctx) {
  if (!ctx) return Fail("audio capture needs a session context");
  auto samples = std::make_shared<Chan<AudioChunk>>();
  auto response = std::make_shared<Response>();

  {
    std::lock_guard lock(Live().mu);
    ++Live().count;
  }
  try {
    std::thread([token = ctx->Token(), samples, response]() mutable {
      CaptureThread(token, *response, *samples);
      // Let go of the queues before the thread counts as ended.
      samples.reset();
      response.reset();
      Ended();
    }).detach();
  } catch (const std::system_error& e) {
    Ended();
    return Fail(Errorf("could not start the audio capture thread: {}", e.what()));
  }

  // The thread always reports, and its setup ends promptly with the context.
  auto reported = response->Recv();
  if (!reported) return Fail(Wrap(std::move(reported.error()), "audio capture did not report"));
  if (!*reported) return Fail(std::move(reported->error()));
  return AudioCapture{.Format = **reported, .Samples = std::move(samples)};
}

bool WaitAudioCapturesEnded(std::stop_token token) {
  auto& live = Live();
  std::unique_lock lock(live.mu);
  return live.cv.wait(lock, token, [&] { return live.count == 0; });
}

}  // namespace quorinth::capture
