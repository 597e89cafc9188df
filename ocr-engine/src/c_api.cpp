// The C interface over the engine. Nothing thrown inside may cross it: every
// entry point catches everything and answers with its failure value.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "engine.h"
#include "ocr_engine.h"

namespace {

using quorinth::ocr_engine::DetectParams;
using quorinth::ocr_engine::DetectResult;
using quorinth::ocr_engine::Engine;
using quorinth::ocr_engine::TextLine;

// The opaque OCR_HANDLE points at one of these: OcrInit allocates it with new and OcrDestroy
// deletes it, so the engine it owns lives exactly as long as the handle.
struct Handle {
  std::unique_ptr<Engine> engine;
};

// The integer flags become bools, so any non-zero doAngle or mostAngle counts as on, not only 1.
DetectParams ParamsFrom(const OCR_PARAM& p) {
  DetectParams params;
  params.padding = p.padding;
  params.maxSideLen = p.maxSideLen;
  params.boxScoreThresh = p.boxScoreThresh;
  params.boxThresh = p.boxThresh;
  params.unClipRatio = p.unClipRatio;
  params.doAngle = p.doAngle != 0;
  params.mostAngle = p.mostAngle != 0;
  return params;
}

template <typename T>
T* AllocArray(std::size_t count) {
  // An empty array is null, so callers must tell "empty" from "out of memory" by the count. The
  // memory comes from calloc and is zeroed, so FreeBlocks releases it with free and can meet unset
  // pointers as null.
  if (count == 0) return nullptr;
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// Frees the three arrays of each of the first `count` blocks, then the array itself; free ignores
// null, so half-filled blocks are released without harm.
void FreeBlocks(OCR_TEXT_BLOCK* blocks, std::size_t count) {
  if (blocks == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::free(blocks[i].boxPoint);
    std::free(blocks[i].text);
    std::free(blocks[i].charScores);
  }
  std::free(blocks);
}

bool FillBlock(const TextLine& line, OCR_TEXT_BLOCK& block) {
  block.boxPoint = AllocArray<OCR_POINT>(line.box.size());
  // The text always gets at least one byte for its terminating zero, so an empty line yields ""
  // and never null; only charScores may be null, and only when there are no scores.
  block.text = AllocArray<uint8_t>(line.text.size() + 1);
  block.charScores = AllocArray<float>(line.charScores.size());
  // If allocation failed, the pointers already set stay in `block`; FillResult frees them through
  // FreeBlocks.
  if (block.boxPoint == nullptr || block.text == nullptr || (block.charScores == nullptr && !line.charScores.empty())) {
    return false;
  }
  for (std::size_t i = 0; i < line.box.size(); ++i) block.boxPoint[i] = {line.box[i].x, line.box[i].y};
  block.boxPointLength = line.box.size();
  block.boxScore = line.boxScore;
  block.angleIndex = static_cast<int32_t>(line.angle);
  block.angleScore = line.angleScore;
  block.angleTime = line.angleMs;
  std::memcpy(block.text, line.text.data(), line.text.size());
  block.text[line.text.size()] = 0;
  // The length counts the zero: "abc" gives 4.
  block.textLength = line.text.size() + 1;
  if (!line.charScores.empty()) {
    std::memcpy(block.charScores, line.charScores.data(), line.charScores.size() * sizeof(float));
  }
  block.charScoresLength = line.charScores.size();
  block.crnnTime = line.recMs;
  block.blockTime = line.blockMs;
  return true;
}

bool FillResult(const DetectResult& detected, double totalMs, OCR_RESULT& out) {
  // Everything is built in a local record and copied to `out` only on success, so a failure leaves
  // the caller's result as it was.
  OCR_RESULT filled{};
  filled.dbNetTime = detected.timings.detNet;
  filled.detectTime = totalMs;
  const std::size_t count = detected.lines.size();
  filled.textBlocks = AllocArray<OCR_TEXT_BLOCK>(count);
  if (count > 0 && filled.textBlocks == nullptr) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!FillBlock(detected.lines[i], filled.textBlocks[i])) {
      // i + 1 includes the block that failed, whose partial arrays would otherwise leak.
      FreeBlocks(filled.textBlocks, i + 1);
      return false;
    }
  }
  filled.textBlocksLength = count;
  out = filled;
  return true;
}

// Runs the engine on a decoded image; false on failure (result untouched).
bool Recognise(OCR_HANDLE handle, const cv::Mat& image, const OCR_PARAM& param, OCR_RESULT& result,
               std::chrono::steady_clock::time_point start) {
  const DetectResult detected = static_cast<Handle*>(handle)->engine->Detect(image, ParamsFrom(param));
  // `start` is taken by the callers before reading or decoding the image, so detectTime covers
  // decoding and detection but not the copying into the result.
  const double totalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return FillResult(detected, totalMs, result);
}

cv::Mat ImageFrom(const OCR_INPUT& input) {
  // An empty Mat means the input was rejected; both callers then return 0.
  if (input.data == nullptr || input.dataLength <= 0) return {};
  if (input.type == OCR_INPUT_TYPE_ENCODED) {
    // Wraps the caller's bytes without a copy; IMREAD_COLOR decodes to three channels whatever the
    // file holds.
    const cv::Mat bytes(1, input.dataLength, CV_8UC1, input.data);
    return cv::imdecode(bytes, cv::IMREAD_COLOR);
  }
  if (input.type != OCR_INPUT_TYPE_PIXELS) return {};
  const int64_t channels = input.channels;
  if (input.width <= 0 || input.height <= 0 || (channels != 1 && channels != 3 && channels != 4)) return {};
  // In 64 bits, because 50000 × 50000 × 3 bytes is 7.5e9 and would overflow int32; the buffer may
  // be longer than needed but not shorter.
  if (int64_t{input.width} * input.height * channels > input.dataLength) return {};
  // The engine only reads the pixels, so they need no copy.
  return cv::Mat(input.height, input.width, CV_8UC(input.channels), input.data);
}

}  // namespace

extern "C" {

OCR_API OCR_HANDLE OcrInit(const char* detModel, const char* clsModel, const char* recModel, const char* keysFile,
                           int numThread) {
  if (detModel == nullptr || clsModel == nullptr || recModel == nullptr || keysFile == nullptr) return nullptr;
  try {
    quorinth::ocr_engine::Options options;
    options.numThreads = numThread;
    auto engine = Engine::Create({detModel, clsModel, recModel, keysFile}, options);
    if (!engine) {
      // The caller only learns that creation failed; say why where a person looks.
      std::fprintf(stderr, "RapidOcrOnnx: %s\n", engine.error().c_str());
      // A null handle is the only failure signal OcrInit has.
      return nullptr;
    }
    return new Handle{std::move(*engine)};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "RapidOcrOnnx: %s\n", e.what());
    return nullptr;
  } catch (...) {
    return nullptr;
  }
}

OCR_API OCR_BOOL OcrDetect(OCR_HANDLE handle, const char* imgPath, const char* imgName, OCR_PARAM* param,
                           OCR_RESULT* result) {
  if (handle == nullptr || imgPath == nullptr || param == nullptr || result == nullptr) return 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    // A null imgName counts as empty; the strings are joined as they are, so imgPath must end in
    // its own separator.
    const std::string path = std::string(imgPath) + (imgName != nullptr ? imgName : "");
    const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    // imread gives an empty Mat for a missing or undecodable file.
    if (image.empty()) return 0;
    return Recognise(handle, image, *param, *result, start) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

OCR_API OCR_BOOL OcrDetectInput(OCR_HANDLE handle, OCR_INPUT* input, OCR_PARAM* param, OCR_RESULT* result) {
  if (handle == nullptr || input == nullptr || param == nullptr || result == nullptr) return 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    const cv::Mat image = ImageFrom(*input);
    if (image.empty()) return 0;
    return Recognise(handle, image, *param, *result, start) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

OCR_API OCR_BOOL OcrFreeResult(OCR_RESULT* result) {
  if (result == nullptr) return 0;
  FreeBlocks(result->textBlocks, result->textBlocksLength);
  *result = OCR_RESULT{};
  return 1;
}

OCR_API void OcrDestroy(OCR_HANDLE handle) {
  // Deleting null does nothing, so destroying a failed OcrInit result is harmless.
  delete static_cast<Handle*>(handle);
}

}  // extern "C"
