// The C interface of the OCR engine library (RapidOcrOnnx): find text boxes in
// an image, classify their direction and recognise their text.
//
// The records cross a C boundary and are laid out byte for byte as the host
// expects on every platform (8-byte aligned, pointers 8 bytes): fields use
// exact-width types, so `dataLength` is 32 bits on Linux too, where `long` would
// be 64. The static assertions below pin every size and offset.
#ifndef QUORINTH_OCR_ENGINE_H
#define QUORINTH_OCR_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(QUORINTH_OCR_ENGINE_BUILD)
#define OCR_API __declspec(dllexport)
#else
#define OCR_API __declspec(dllimport)
#endif
#else
#define OCR_API __attribute__((visibility("default")))
#endif

typedef void* OCR_HANDLE;
typedef uint8_t OCR_BOOL;

// `type`: the kind of image in `data`.
enum { OCR_INPUT_TYPE_PIXELS = 0, OCR_INPUT_TYPE_ENCODED = 1 };

typedef struct OCR_INPUT {
  uint8_t* data;       // encoded image file (type 1) or BGR pixels (type 0)
  int32_t type;        // OCR_INPUT_TYPE_*
  int32_t channels;    // 3 for pixels (1 grey and 4 BGRA are taken too); ignored for an encoded file
  int32_t width;       // pixels only; 0 for an encoded file
  int32_t height;      // pixels only; 0 for an encoded file
  int32_t dataLength;  // bytes in `data`
} OCR_INPUT;

typedef struct __ocr_param {
  int32_t padding;       // white pixels added around the image before detection
  int32_t maxSideLen;    // longest side the detector sees; 0: the image's own
  float boxScoreThresh;  // minimum mean score of a text box
  float boxThresh;       // threshold of the detection map
  float unClipRatio;     // how far a detected box is enlarged
  int32_t doAngle;       // classify each box as upright or upside down
  int32_t mostAngle;     // apply the direction that most boxes have to all
} OCR_PARAM;

typedef struct OCR_POINT {
  double x;
  double y;
} OCR_POINT;

typedef struct OCR_TEXT_BLOCK {
  OCR_POINT* boxPoint;  // corners, clockwise from the top left
  float boxScore;
  int32_t angleIndex;  // 0 upright, 1 upside down, -1 not classified
  float angleScore;
  double angleTime;   // milliseconds
  uint8_t* text;      // UTF-8, zero-terminated
  float* charScores;  // one per recognised character
  uint64_t charScoresLength;
  uint64_t boxPointLength;
  uint64_t textLength;  // bytes of `text`, the terminating zero included
  double crnnTime;      // milliseconds
  double blockTime;     // milliseconds
} OCR_TEXT_BLOCK;

typedef struct OCR_RESULT {
  double dbNetTime;  // milliseconds in the detection network
  OCR_TEXT_BLOCK* textBlocks;
  uint64_t textBlocksLength;
  double detectTime;  // milliseconds for the whole call
} OCR_RESULT;

// Loads the three models and the keys file; null on any failure (a missing or
// unreadable file, a model the network importer refuses, keys that do not fit
// the recognition model; the reason goes to stderr). `numThread` sets the
// threads of OpenCV's parallel loops once, for the whole process, at most the
// machine's core count; 0 or less leaves OpenCV's setting.
OCR_API OCR_HANDLE OcrInit(const char* detModel, const char* clsModel, const char* recModel, const char* keysFile,
                           int numThread);

// Reads the image file at `imgPath` + `imgName` and recognises it into `result`.
OCR_API OCR_BOOL OcrDetect(OCR_HANDLE handle, const char* imgPath, const char* imgName, OCR_PARAM* param,
                           OCR_RESULT* result);

// Recognises the image in `input` into `result` (which the caller zeroes and
// later gives to OcrFreeResult). Non-zero on success; zero for bytes that are no
// image, a null argument or an internal failure, and then `result` is left as
// it was. Calls on one handle may come from several threads; they run one at a
// time.
OCR_API OCR_BOOL OcrDetectInput(OCR_HANDLE handle, OCR_INPUT* input, OCR_PARAM* param, OCR_RESULT* result);

// Releases what OcrDetect / OcrDetectInput allocated in `result` and zeroes it.
OCR_API OCR_BOOL OcrFreeResult(OCR_RESULT* result);

OCR_API void OcrDestroy(OCR_HANDLE handle);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

static_assert(sizeof(void*) == 8, "the records are laid out for 64-bit pointers");
static_assert(sizeof(OCR_INPUT) == 32 && offsetof(OCR_INPUT, data) == 0 && offsetof(OCR_INPUT, type) == 8 &&
              offsetof(OCR_INPUT, channels) == 12 && offsetof(OCR_INPUT, width) == 16 &&
              offsetof(OCR_INPUT, height) == 20 && offsetof(OCR_INPUT, dataLength) == 24);
static_assert(sizeof(OCR_PARAM) == 28 && offsetof(OCR_PARAM, padding) == 0 && offsetof(OCR_PARAM, maxSideLen) == 4 &&
              offsetof(OCR_PARAM, boxScoreThresh) == 8 && offsetof(OCR_PARAM, boxThresh) == 12 &&
              offsetof(OCR_PARAM, unClipRatio) == 16 && offsetof(OCR_PARAM, doAngle) == 20 &&
              offsetof(OCR_PARAM, mostAngle) == 24);
static_assert(sizeof(OCR_RESULT) == 32 && offsetof(OCR_RESULT, dbNetTime) == 0 &&
              offsetof(OCR_RESULT, textBlocks) == 8 && offsetof(OCR_RESULT, textBlocksLength) == 16 &&
              offsetof(OCR_RESULT, detectTime) == 24);
static_assert(sizeof(OCR_TEXT_BLOCK) == 88 && offsetof(OCR_TEXT_BLOCK, boxPoint) == 0 &&
              offsetof(OCR_TEXT_BLOCK, boxScore) == 8 && offsetof(OCR_TEXT_BLOCK, angleIndex) == 12 &&
              offsetof(OCR_TEXT_BLOCK, angleScore) == 16 && offsetof(OCR_TEXT_BLOCK, angleTime) == 24 &&
              offsetof(OCR_TEXT_BLOCK, text) == 32 && offsetof(OCR_TEXT_BLOCK, charScores) == 40 &&
              offsetof(OCR_TEXT_BLOCK, charScoresLength) == 48 && offsetof(OCR_TEXT_BLOCK, boxPointLength) == 56 &&
              offsetof(OCR_TEXT_BLOCK, textLength) == 64 && offsetof(OCR_TEXT_BLOCK, crnnTime) == 72 &&
              offsetof(OCR_TEXT_BLOCK, blockTime) == 80);
static_assert(sizeof(OCR_POINT) == 16 && offsetof(OCR_POINT, x) == 0 && offsetof(OCR_POINT, y) == 8);
#endif

#endif  // QUORINTH_OCR_ENGINE_H
