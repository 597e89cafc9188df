// What the engine's C interface tests share: where the models and pictures
// are, one engine for the whole test program, and reading a result.
#ifndef QUORINTH_OCR_ENGINE_TESTS_OCR_TEST_SUPPORT_H
#define QUORINTH_OCR_ENGINE_TESTS_OCR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ocr_engine.h"

namespace quorinth::ocr_engine::testing {

inline std::string ModelPath(const std::string& file) {
  return std::string(QUORINTH_OCR_MODELS_DIR) + "/" + file;
}
inline std::string FixturePath(const std::string& file) {
  return std::string(QUORINTH_OCR_FIXTURES_DIR) + "/" + file;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parameters the host passes.
inline OCR_PARAM HostParams() {
  return OCR_PARAM{0, 1024, 0.5F, 0.3F, 1.5F, 1, 1};
}

// One engine for all tests: loading the models takes most of a second.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (handle_ == nullptr) {
      handle_ = OcrInit(ModelPath("det.onnx").c_str(), ModelPath("cls.onnx").c_str(), ModelPath("rec.onnx").c_str(),
                        ModelPath("dict.txt").c_str(), 2);
    }
  }
  static void TearDownTestSuite() {
    OcrDestroy(handle_);
    handle_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(handle_, nullptr) << "models in " << QUORINTH_OCR_MODELS_DIR; }

  static OCR_HANDLE handle_;
};

inline OCR_HANDLE EngineTest::handle_ = nullptr;

// The OCR_INPUT of an encoded image held in `bytes`.
inline OCR_INPUT EncodedInput(std::vector<uint8_t>& bytes) {
  return OCR_INPUT{bytes.data(), OCR_INPUT_TYPE_ENCODED, 3, 0, 0, static_cast<int32_t>(bytes.size())};
}

inline std::vector<std::string> Texts(const OCR_RESULT& result) {
  std::vector<std::string> texts;
  for (uint64_t i = 0; i < result.textBlocksLength; ++i) {
    const OCR_TEXT_BLOCK& block = result.textBlocks[i];
    texts.emplace_back(reinterpret_cast<const char*>(block.text));
  }
  return texts;
}

inline std::size_t CodePoints(const std::string& utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The result is what the host relies on: counts matching arrays, a
// zero-terminated text of textLength bytes, a score per character, four
// corners clockwise inside the picture, times that add up.
inline void ExpectWellFormed(const OCR_RESULT& result, int width, int height) {
  ASSERT_EQ(result.textBlocks == nullptr, result.textBlocksLength == 0);
  EXPECT_GE(result.dbNetTime, 0);
  EXPECT_GE(result.detectTime, result.dbNetTime);
  for (uint64_t i = 0; i < result.textBlocksLength; ++i) {
    SCOPED_TRACE(::testing::Message() << "block " << i);
    const OCR_TEXT_BLOCK& block = result.textBlocks[i];
    ASSERT_NE(block.text, nullptr);
    const std::string text(reinterpret_cast<const char*>(block.text));
    EXPECT_EQ(block.textLength, text.size() + 1);
    EXPECT_EQ(block.charScoresLength, CodePoints(text));
    for (uint64_t k = 0; k < block.charScoresLength; ++k) {
      EXPECT_GT(block.charScores[k], 0.0F);
      EXPECT_LE(block.charScores[k], 1.0F);
    }
    ASSERT_EQ(block.boxPointLength, 4U);
    double twiceArea = 0;
    for (int k = 0; k < 4; ++k) {
      const OCR_POINT& p = block.boxPoint[k];
      const OCR_POINT& q = block.boxPoint[(k + 1) % 4];
      EXPECT_GE(p.x, 0);
      EXPECT_GE(p.y, 0);
      EXPECT_LE(p.x, width - 1);
      EXPECT_LE(p.y, height - 1);
      twiceArea += p.x * q.y - q.x * p.y;
    }
    EXPECT_GT(twiceArea, 0) << "corners run clockwise on screen";
    EXPECT_GE(block.boxScore, 0.5F);
    EXPECT_GE(block.crnnTime, 0);
    EXPECT_GE(block.blockTime, block.crnnTime + block.angleTime - 1e-9);
  }
}

}  // namespace quorinth::ocr_engine::testing

#endif  // QUORINTH_OCR_ENGINE_TESTS_OCR_TEST_SUPPORT_H
