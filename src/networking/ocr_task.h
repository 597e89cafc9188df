#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>

#include "core/error.h"
#include "networking/streaming/video.h"
#include "ocr/result.h"
#include "rtc/rtc.h"

namespace quorinth::networking {

// The recogniser behind the OCR task: the real one binds the engine library
// (SystemOCREngine, library quorinth_media); tests substitute fakes.
struct OCREngine {
  // The process-wide engine (opaque), created on first success.
  std::function<Result<void*>(const ocr::ModelPaths& paths, int threads)> GetGlobalInstance;
  std::function<Result<ocr::Result>(void* engine, std::span<const std::uint8_t> jpeg)> DetectImgBytes;
};

inline constexpr int kOCRThreads = 6;
inline constexpr std::string_view kOCRFailed = "Failed to extract text";

// Recognises each key-frame picture while an "ocr" channel is recorded
// (`ocrChannel` returns it, or nullptr) and sends the text blocks on it as a
// JSON array. A picture that looks the same as the last one read (see
// PictureThumbnail) is not read again: the last reply goes out once more, so
// every picture still gets one. Pictures that arrive while none is recorded
// are dropped. Returns when `session` is cancelled or the mailbox closes;
// without a mailbox, when `session` is cancelled. Meant for a thread of low
// priority (LowerCurrentThreadPriority), which it leaves as it finds it.
void RunOCRTask(std::stop_token session, std::shared_ptr<streaming::KeyFrameMailbox> frames,
                const std::function<std::shared_ptr<rtc::DataChannel>()>& ocrChannel, const OCREngine& engine);

}  // namespace quorinth::networking
