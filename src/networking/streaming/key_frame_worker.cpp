#include "networking/streaming/key_frame_worker.h"

#include <exception>
#include <utility>

#include "core/log.h"
#include "core/thread_priority.h"

namespace quorinth::streaming {

KeyFrameWorker::KeyFrameWorker(std::stop_token session, KeyFrameDecoder decoder, std::shared_ptr<KeyFrameMailbox> out)
    : decoder_(std::move(decoder)), out_(std::move(out)), thread_([this](std::stop_token stop) { run(stop); }) {
  // The link holds the thread's stop source, not the thread: it stays valid
  // whatever order the members go in.
  sessionLink_.emplace(std::move(session), [stop = thread_.get_stop_source()]() mutable { stop.request_stop(); });
}

KeyFrameWorker::~KeyFrameWorker() {
  sessionLink_.reset();
  thread_.request_stop();
  thread_.join();
}

void KeyFrameWorker::Submit(KeyFrameJob job) {
  std::lock_guard lock(mu_);
  pending_ = std::move(job);
  cv_.notify_one();
}

void KeyFrameWorker::run(std::stop_token stop) {
  // Snapshots exist only for recognition, which waits for nobody; the decoder
  // child this thread starts inherits the lower priority, so a key frame's
  // decode never takes a core from capture and encoding.
  if (auto lowered = LowerCurrentThreadPriority(); !lowered) {
    log::Printf("Warning: key-frame snapshots run at normal priority: {}", lowered.error().Message());
  }
  while (true) {
    KeyFrameJob job;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return pending_.has_value(); })) return;
      job = std::move(*pending_);
      pending_.reset();
    }
    Result<Bytes> picture = Fail("no picture");
    try {
      picture = decoder_(stop, *job.Sets.SPS, *job.Sets.PPS, job.IDR);
    } catch (const std::exception& e) {
      picture = Fail(Errorf("decoder failed: {}", e.what()));
    }
    // A decode cut short by the stop is no failure worth a line.
    if (stop.stop_requested()) return;
    if (!picture) {
      log::Printf("Failed to decode IDR to JPEG: {}", picture.error());
      continue;
    }
    out_->Put(std::move(*picture));
  }
}

}  // namespace quorinth::streaming
