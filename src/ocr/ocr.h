#pragma once

// The binding to the OCR engine library (RapidOcrOnnx, linked at load time):
// one process-wide engine, created at its first successful use and destroyed
// once at program end.

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "ocr/result.h"
#include "ocr_engine.h"

namespace quorinth::ocr {

// `Result` here is the recognised text; the error-or-value template is spelled
// out as Expected.
template <typename T>
using Expected = quorinth::Result<T>;

using Handle = OCR_HANDLE;

// Creates an engine: "OcrInit failed" when the library gives none.
Expected<Handle> Init(const ModelPaths& paths, int threads);
void Destroy(Handle handle);

// Runs detection on `input`; the filled record belongs to the caller, who
// gives it back with FreeResult. Fails with "OcrDetectInput failed with code 0".
Expected<OCR_RESULT> DetectInput(Handle handle, OCR_INPUT& input, int padding, int maxSideLen, bool doAngle,
                                 bool mostAngle, float boxScoreThresh, float boxThresh, float unClipRatio);
void FreeResult(OCR_RESULT& result);

// A copy of everything in the library's result. Blocks, corners and scores are
// taken as consistent with their counts.
Result ConvertOCRResult(const OCR_RESULT& result);

// The process-wide engine, created by the first call that succeeds; later calls
// return it and ignore their arguments. A failed creation is tried again by the
// next call.
Expected<Handle> GetGlobalInstance(const ModelPaths& paths, int threads);
// Destroys the process-wide engine, after a detection in progress has returned.
void DestroyGlobalInstance();

// Recognises one encoded picture (a JPEG file) with the settings the host uses,
// on the process-wide engine; an error once that engine has been destroyed.
Expected<Result> DetectImgBytes(Handle handle, std::span<const std::uint8_t> image);

}  // namespace quorinth::ocr
