#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "networking/streaming/parameter_sets.h"
#include "networking/streaming/video.h"

namespace quorinth::streaming {

// One whole key frame: the parameter sets in force at its first slice and
// every IDR unit of the picture.
struct KeyFrameJob {
  ParameterSets Sets;  // complete
  KeyFrameSlices IDR;
};

// Decodes key frames to pictures on a thread of its own, so the video never
// waits for a decode: one decode at a time, and a key frame that arrives while
// one runs replaces any still waiting (only the newest picture matters to the
// reader of the mailbox). Each picture goes into the mailbox, replacing one
// not yet taken.
class KeyFrameWorker {
 public:
  // A decode in progress is cancelled when `session` is, or when the worker is
  // destroyed.
  KeyFrameWorker(std::stop_token session, KeyFrameDecoder decoder, std::shared_ptr<KeyFrameMailbox> out);
  ~KeyFrameWorker();
  KeyFrameWorker(const KeyFrameWorker&) = delete;
  KeyFrameWorker& operator=(const KeyFrameWorker&) = delete;

  // Never waits.
  void Submit(KeyFrameJob job);

 private:
  void run(std::stop_token stop);

  KeyFrameDecoder decoder_;
  std::shared_ptr<KeyFrameMailbox> out_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<KeyFrameJob> pending_;
  std::jthread thread_;
  std::optional<std::stop_callback<std::function<void()>>> sessionLink_;
};

}  // namespace quorinth::streaming
