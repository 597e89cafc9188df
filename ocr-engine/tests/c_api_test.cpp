// The C interface's contract apart from reading text: arguments it refuses,
// files it cannot load, bytes that are no picture, and the result's memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ocr_engine.h"
#include "ocr_test_support.h"

namespace quorinth::ocr_engine::testing {
namespace {

// This is the all-zero record a result starts as. The tests use it to show that a refused call
// writes nothing and that OcrFreeResult resets the record. Only these four fields are compared.
bool IsZero(const OCR_RESULT& result) {
  return result.dbNetTime == 0 && result.textBlocks == nullptr && result.textBlocksLength == 0 &&
         result.detectTime == 0;
}

TEST(OcrInitTest, NullWhenAFileIsMissingUnreadableOrDoesNotFit) {
  // The scratch folder holds the short keys file made here and the path that is never created, and
  // it is removed when the test ends.
  const std::filesystem::path scratch = std::filesystem::temp_directory_path() / "ocr_engine_c_api_test";
  std::filesystem::create_directories(scratch);
  const std::string shortKeys = (scratch / "short_dict.txt").string();
  // Three classes, which this test expects not to match the recogniser's class count.
  std::ofstream(shortKeys) << "a\nb\nc\n";
  const std::string det = ModelPath("det.onnx"), cls = ModelPath("cls.onnx"), rec = ModelPath("rec.onnx"),
                    keys = ModelPath("dict.txt"), missing = (scratch / "missing.onnx").string();
  struct Case {
    const char* name;
    std::string det, cls, rec, keys;
  };
  // Each case swaps one of the four paths for a bad one and keeps the others valid, so a null
  // handle can only come from that file. The keys text stands in as a detector that is no model.
  // "/dev/null" is a file that exists but reads as empty.
  const Case cases[] = {
      {"detection model missing", missing, cls, rec, keys},
      {"direction model missing", det, missing, rec, keys},
      {"recognition model missing", det, cls, missing, keys},
      {"keys file missing", det, cls, rec, missing},
      {"a model file that is no model", keys, cls, rec, keys},
      {"a folder for a model", det, cls, scratch.string(), keys},
      {"an empty keys file", det, cls, rec, "/dev/null"},
      {"keys that do not fit the recogniser's classes", det, cls, rec, shortKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OCR_HANDLE handle = OcrInit(c.det.c_str(), c.cls.c_str(), c.rec.c_str(), c.keys.c_str(), 1);
    EXPECT_EQ(handle, nullptr);
    // The handle is destroyed even when it is null, so OcrDestroy must accept null. A handle
    // returned against expectation is still released.
    OcrDestroy(handle);
  }
  // Null paths are refused like bad files. Only the detector and keys positions are tried.
  EXPECT_EQ(OcrInit(nullptr, cls.c_str(), rec.c_str(), keys.c_str(), 1), nullptr);
  EXPECT_EQ(OcrInit(det.c_str(), cls.c_str(), rec.c_str(), nullptr, 1), nullptr);
  std::filesystem::remove_all(scratch);
}

using OcrApiTest = EngineTest;

TEST_F(OcrApiTest, InputThatIsNoPictureFailsAndLeavesTheResultAlone) {
  std::vector<uint8_t> twoBytes = {0x12, 0x34};
  std::vector<uint8_t> pngSignatureOnly = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> picture = ReadFile(FixturePath("menu_dark_on_light.png"));
  std::vector<uint8_t> truncated(picture.begin(), picture.begin() + static_cast<std::ptrdiff_t>(picture.size() / 3));
  // The buffer is 8 x 8 white pixels in 3 channels. The pixel cases below vary width, height,
  // channels or type against it, and "pixels beyond the data" claims 9 rows while the buffer holds
  // only 8.
  std::vector<uint8_t> pixels(std::size_t{8} * 8 * 3, 255);
  struct Case {
    const char* name;
    OCR_INPUT input;
  };
  const Case cases[] = {
      {"two bytes", EncodedInput(twoBytes)},
      {"a PNG signature and nothing else", EncodedInput(pngSignatureOnly)},
      {"a truncated PNG", EncodedInput(truncated)},
      {"no bytes", OCR_INPUT{picture.data(), OCR_INPUT_TYPE_ENCODED, 3, 0, 0, 0}},
      {"a negative length", OCR_INPUT{picture.data(), OCR_INPUT_TYPE_ENCODED, 3, 0, 0, -5}},
      {"no data", OCR_INPUT{nullptr, OCR_INPUT_TYPE_ENCODED, 3, 0, 0, 100}},
      {"an unknown type", OCR_INPUT{picture.data(), 7, 3, 0, 0, static_cast<int32_t>(picture.size())}},
      {"pixels beyond the data", OCR_INPUT{pixels.data(), OCR_INPUT_TYPE_PIXELS, 3, 8, 9, 8 * 8 * 3}},
      {"two channels", OCR_INPUT{pixels.data(), OCR_INPUT_TYPE_PIXELS, 2, 8, 8, 8 * 8 * 3}},
      {"no width", OCR_INPUT{pixels.data(), OCR_INPUT_TYPE_PIXELS, 3, 0, 8, 8 * 8 * 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OCR_INPUT input = c.input;
    OCR_PARAM param = HostParams();
    // The result starts zeroed. IsZero after the refused call shows the engine left it untouched.
    OCR_RESULT result{};
    // These tests read a return of 0 as refusal and 1 as success.
    EXPECT_EQ(OcrDetectInput(handle_, &input, &param, &result), 0);
    EXPECT_TRUE(IsZero(result));
  }
}

TEST_F(OcrApiTest, NullArgumentsFail) {
  std::vector<uint8_t> picture = ReadFile(FixturePath("empty.png"));
  OCR_INPUT input = EncodedInput(picture);
  OCR_PARAM param = HostParams();
  OCR_RESULT result{};
  EXPECT_EQ(OcrDetectInput(nullptr, &input, &param, &result), 0);
  EXPECT_EQ(OcrDetectInput(handle_, nullptr, &param, &result), 0);
  EXPECT_EQ(OcrDetectInput(handle_, &input, nullptr, &result), 0);
  EXPECT_EQ(OcrDetectInput(handle_, &input, &param, nullptr), 0);
  // The folder is passed with a trailing slash, separately from the file name.
  const std::string folder = std::string(QUORINTH_OCR_FIXTURES_DIR) + "/";
  // For OcrDetect the handle, folder, parameters and result are nulled one at a time; the file
  // name never is.
  EXPECT_EQ(OcrDetect(nullptr, folder.c_str(), "empty.png", &param, &result), 0);
  EXPECT_EQ(OcrDetect(handle_, nullptr, "empty.png", &param, &result), 0);
  EXPECT_EQ(OcrDetect(handle_, folder.c_str(), "empty.png", nullptr, &result), 0);
  EXPECT_EQ(OcrDetect(handle_, folder.c_str(), "empty.png", &param, nullptr), 0);
  // All eight calls were refused, so the record is still the zero it began as.
  EXPECT_TRUE(IsZero(result));
  // OcrFreeResult refuses null with 0, while OcrDestroy(nullptr) only has to return.
  EXPECT_EQ(OcrFreeResult(nullptr), 0);
  OcrDestroy(nullptr);
}

TEST_F(OcrApiTest, FreeResultReleasesEverythingAndZeroesTheRecord) {
  // The leak check of the sanitizer build sees whatever is not released.
  std::vector<uint8_t> picture = ReadFile(FixturePath("dialog_light_on_dark.png"));
  OCR_INPUT input = EncodedInput(picture);
  OCR_PARAM param = HostParams();
  OCR_RESULT result{};
  // Both of these are ASSERTs because without text blocks the free call would release nothing for
  // the leak check to judge.
  ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
  ASSERT_GT(result.textBlocksLength, 0U);
  // A successful free returns 1 and zeroes every field IsZero reads.
  EXPECT_EQ(OcrFreeResult(&result), 1);
  EXPECT_TRUE(IsZero(result));
  // Freeing the zeroed record again does nothing.
  EXPECT_EQ(OcrFreeResult(&result), 1);
  EXPECT_TRUE(IsZero(result));
}

TEST_F(OcrApiTest, APictureWithoutTextSucceedsWithNoBlocks) {
  std::vector<uint8_t> picture = ReadFile(FixturePath("empty.png"));
  OCR_INPUT input = EncodedInput(picture);
  OCR_PARAM param = HostParams();
  OCR_RESULT result{};
  ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
  EXPECT_EQ(result.textBlocksLength, 0U);
  EXPECT_EQ(result.textBlocks, nullptr);
  // detectTime is still set above 0, so detection ran and simply found nothing.
  EXPECT_GT(result.detectTime, 0);
  // A result with no blocks is freed like any other, as a caller would.
  OcrFreeResult(&result);
}

}  // namespace
}  // namespace quorinth::ocr_engine::testing
