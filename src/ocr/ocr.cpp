#include "ocr/ocr.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "core/log.h"

namespace quorinth::ocr {
namespace {

// Guards the creation and destruction of the process-wide engine.
std::mutex instanceMu;
Handle instance = nullptr;
// Held shared by every detection and exclusively by the destruction, so the
// engine is never destroyed under a detection in progress.
std::shared_mutex detecting;

}  // namespace

Expected<Handle> Init(const ModelPaths& paths, int threads) {
  log::Printf("Initializing OCR with models: det={}, cls={}, rec={}, threads={}", paths.Det, paths.Cls, paths.Rec,
              threads);
  Handle handle = OcrInit(paths.Det.c_str(), paths.Cls.c_str(), paths.Rec.c_str(), paths.Keys.c_str(), threads);
  if (handle == nullptr) return Fail("OcrInit failed");
  log::Print("OCR initialized");
  return handle;
}

void Destroy(Handle handle) {
  OcrDestroy(handle);
}

Expected<OCR_RESULT> DetectInput(Handle handle, OCR_INPUT& input, int padding, int maxSideLen, bool doAngle,
                                 bool mostAngle, float boxScoreThresh, float boxThresh, float unClipRatio) {
  OCR_PARAM param{
      .padding = padding,
      .maxSideLen = maxSideLen,
      .boxScoreThresh = boxScoreThresh,
      .boxThresh = boxThresh,
      .unClipRatio = unClipRatio,
      .doAngle = doAngle ? 1 : 0,
      .mostAngle = mostAngle ? 1 : 0,
  };
  OCR_RESULT result{};
  const OCR_BOOL ok = OcrDetectInput(handle, &input, &param, &result);
  if (ok == 0) return Fail(Errorf("OcrDetectInput failed with code {}", ok));
  return result;
}

void FreeResult(OCR_RESULT& result) {
  (void)OcrFreeResult(&result);
}

Result ConvertOCRResult(const OCR_RESULT& result) {
  Result out;
  out.NetTime = result.dbNetTime;
  out.DetectTime = result.detectTime;
  out.TextBlocks.reserve(result.textBlocksLength);
  for (std::uint64_t i = 0; i < result.textBlocksLength; ++i) {
    const OCR_TEXT_BLOCK& in = result.textBlocks[i];
    TextBlock block;
    if (in.boxPoint != nullptr) {
      for (std::uint64_t p = 0; p < in.boxPointLength; ++p)
        block.BoxPoints.push_back({in.boxPoint[p].x, in.boxPoint[p].y});
    }
    if (in.text != nullptr && in.textLength != 0) {
      block.Text.assign(reinterpret_cast<const char*>(in.text), in.textLength - 1);
    }
    if (in.charScores != nullptr && in.charScoresLength != 0) {
      block.CharScores.assign(in.charScores, in.charScores + in.charScoresLength);
    }
    if (!block.CharScores.empty()) {
      float sum = 0;
      for (const float score : block.CharScores) sum += score;
      block.Confidence = sum / static_cast<float>(block.CharScores.size());
    }
    block.BoxScore = in.boxScore;
    block.AngleIndex = in.angleIndex;
    block.AngleScore = in.angleScore;
    block.AngleTime = in.angleTime;
    block.CrnnTime = in.crnnTime;
    block.BlockTime = in.blockTime;
    out.TextBlocks.push_back(std::move(block));
  }
  return out;
}

Expected<Handle> GetGlobalInstance(const ModelPaths& paths, int threads) {
  std::lock_guard lock(instanceMu);
  if (instance != nullptr) return instance;
  auto handle = Init(paths, threads);
  if (!handle) return handle;
  instance = *handle;
  return instance;
}

void DestroyGlobalInstance() {
  std::lock_guard lock(instanceMu);
  if (instance == nullptr) return;
  std::unique_lock wait(detecting);
  Destroy(instance);
  instance = nullptr;
}

Expected<Result> DetectImgBytes(Handle handle, std::span<const std::uint8_t> image) {
  // The record carries the length in 32 bits.
  if (image.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Fail(Errorf("image of {} bytes is too large", image.size()));
  }
  std::shared_lock busy(detecting, std::defer_lock);
  {
    // A recognition that was handed the engine before the program began to
    // quit may come here after the engine is gone; it must not touch it. Taking
    // the detection's share before letting go of the instance lock keeps the
    // engine alive until the detection ends.
    std::lock_guard lock(instanceMu);
    if (handle == nullptr || handle != instance) return Fail("the OCR engine has been closed");
    busy.lock();
  }
  // The library reads the picture from memory of the C allocator.
  auto* copy = static_cast<std::uint8_t*>(std::malloc(image.empty() ? 1 : image.size()));
  if (copy == nullptr) {
    log::Print("Out of memory for an OCR picture");
    std::abort();
  }
  if (!image.empty()) std::memcpy(copy, image.data(), image.size());
  OCR_INPUT input{
      .data = copy,
      .type = OCR_INPUT_TYPE_ENCODED,
      .channels = 3,
      .width = 0,
      .height = 0,
      .dataLength = static_cast<std::int32_t>(image.size()),
  };
  auto detected = DetectInput(handle, input, 0, 1024, true, true, 0.5F, 0.3F, 1.5F);
  if (!detected) {
    std::free(copy);
    return Fail(std::move(detected.error()));
  }
  Result out = ConvertOCRResult(*detected);
  FreeResult(*detected);
  std::free(copy);
  return out;
}

}  // namespace quorinth::ocr
