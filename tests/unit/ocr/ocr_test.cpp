/*
 * Tests three things: turning a raw library OCR result into an owned Result, encoding that Result
 * as JSON, and the life of the process-wide engine. The conversion test builds OCR_TEXT_BLOCK
 * values by hand, pointing them into vectors the test keeps alive, and checks each converted block
 * against its case. The JSON test pins the key order and how each number is printed. The engine
 * test puts the whole life in one test because GetGlobalInstance and DestroyGlobalInstance share
 * process-wide state: two failed creations, a success, reuse, recognition, destruction and
 * recreation must happen in that order.
 */
#include "ocr/ocr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log.h"

namespace quorinth::ocr {
namespace {

// A library result built by hand: one block per case.
struct BlockCase {
  const char* name;
  std::vector<OCR_POINT> corners;
  const char* text;  // nullptr: no text
  // The byte count handed over, which may include a terminating zero; the cases expect the text to
  // keep textLength minus one bytes, so 4 for "abc" gives "abc", 3 gives "ab" and 2 for "a" gives
  // "a".
  std::uint64_t textLength;
  std::vector<float> scores;
  // When true, the block gets a null score array with a count of 3; the expected empty scores and
  // confidence of 0 show that the pointer, not the count, decides.
  bool nullScores = false;
  std::string wantText;
  // The mean of the scores: {0.5, 1.0} gives 0.75, and no scores give 0.
  float wantConfidence;
};

TEST(ConvertOCRResultTest, CopiesEveryBlock) {
  // In the 32-bit case, 1e8F + 1.0F rounds back to 1e8F because floats near 1e8 are 8 apart, so
  // adding -1e8F leaves 0 and the mean is 0, not 1/3.
  const BlockCase cases[] = {
      {"text with its zero", {{1, 2}, {3, 4}, {5, 6}, {7, 8}}, "abc", 4, {0.5F, 1.0F}, false, "abc", 0.75F},
      {"length without the zero drops a byte", {}, "abc", 3, {}, false, "ab", 0.0F},
      {"length 0 gives no text", {}, "abc", 0, {}, false, "", 0.0F},
      {"no text pointer", {}, nullptr, 4, {}, false, "", 0.0F},
      {"mean summed in 32-bit floats", {}, "xyz", 4, {1e8F, 1.0F, -1e8F}, false, "xyz", 0.0F},
      {"scores counted but absent", {}, "a", 2, {}, true, "a", 0.0F},
  };
  std::vector<OCR_TEXT_BLOCK> blocks;
  std::vector<std::vector<OCR_POINT>> corners;
  std::vector<std::vector<float>> scores;
  std::vector<std::string> texts;
  // Reserved so that the outer vectors never reallocate while blocks hold pointers into their
  // elements; moving a short string would leave a block's text pointer on the old buffer.
  corners.reserve(std::size(cases));
  scores.reserve(std::size(cases));
  texts.reserve(std::size(cases));
  for (const auto& c : cases) {
    corners.push_back(c.corners);
    scores.push_back(c.scores);
    texts.emplace_back(c.text != nullptr ? c.text : "");
    OCR_TEXT_BLOCK block{};
    // An empty corner list goes over as a null pointer with length 0.
    block.boxPoint = corners.back().empty() ? nullptr : corners.back().data();
    block.boxPointLength = corners.back().size();
    block.text = c.text != nullptr ? reinterpret_cast<std::uint8_t*>(texts.back().data()) : nullptr;
    block.textLength = c.textLength;
    block.charScores = c.nullScores ? nullptr : scores.back().data();
    block.charScoresLength = c.nullScores ? 3 : scores.back().size();
    block.boxScore = 0.9F;
    block.angleIndex = 1;
    block.angleScore = 0.8F;
    block.angleTime = 1.5;
    block.crnnTime = 2.5;
    block.blockTime = 3.5;
    blocks.push_back(block);
  }
  const OCR_RESULT raw{
      .dbNetTime = 10.5, .textBlocks = blocks.data(), .textBlocksLength = blocks.size(), .detectTime = 20.5};

  const Result got = ConvertOCRResult(raw);
  EXPECT_EQ(got.NetTime, 10.5);
  EXPECT_EQ(got.DetectTime, 20.5);
  ASSERT_EQ(got.TextBlocks.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& block = got.TextBlocks[i];
    EXPECT_EQ(block.Text, c.wantText) << c.name;
    EXPECT_EQ(block.Confidence, c.wantConfidence) << c.name;
    EXPECT_EQ(block.CharScores, c.nullScores ? std::vector<float>{} : c.scores) << c.name;
    ASSERT_EQ(block.BoxPoints.size(), c.corners.size()) << c.name;
    for (std::size_t p = 0; p < c.corners.size(); ++p) {
      EXPECT_EQ(block.BoxPoints[p].X, c.corners[p].x) << c.name;
      EXPECT_EQ(block.BoxPoints[p].Y, c.corners[p].y) << c.name;
    }
    EXPECT_EQ(block.BoxScore, 0.9F);
    EXPECT_EQ(block.AngleIndex, 1);
    EXPECT_EQ(block.AngleScore, 0.8F);
    EXPECT_EQ(block.AngleTime, 1.5);
    EXPECT_EQ(block.CrnnTime, 2.5);
    EXPECT_EQ(block.BlockTime, 3.5);
  }
  // The result owns copies: the library's memory may go.
  texts.clear();
  EXPECT_EQ(got.TextBlocks[0].Text, "abc");
}

TEST(OCRJsonTest, KeysInOrderNumbersAtTheirWidth) {
  Result result;
  result.NetTime = 0.1;
  result.DetectTime = 1e21;
  TextBlock block;
  block.BoxPoints = {{0.1, 2}};
  block.BoxScore = 0.1F;
  block.AngleIndex = -1;
  block.AngleScore = 1.0F / 3.0F;
  block.AngleTime = 1.0 / 3.0;
  block.Text = "<&>";
  block.CharScores = {0.7F};
  block.Confidence = 0.7F;
  result.TextBlocks = {block, TextBlock{}};
  EXPECT_EQ(json::Encode(result),
            R"({"netTime":0.1,"textBlocks":[{"bbox":[{"x":0.1,"y":2}],"boxScore":0.1,"angleIndex":-1,)"
            R"("angleScore":0.33333334,"angleTime":0.3333333333333333,"text":"\u003c\u0026\u003e",)"
            R"("charScores":[0.7],"confidence":0.7,"crnnTime":0,"blockTime":0},)"
            R"({"bbox":[],"boxScore":0,"angleIndex":0,"angleScore":0,"angleTime":0,"text":"","charScores":[],)"
            R"("confidence":0,"crnnTime":0,"blockTime":0}],"detectTime":1e+21})");
}

// The paths come in the order det, cls, rec, dictionary; the log line checked below names only the
// first three.
ModelPaths Models(const std::string& dir) {
  return {dir + "/det.onnx", dir + "/cls.onnx", dir + "/rec.onnx", dir + "/dict.txt"};
}

// A file that cannot be opened yields an empty vector, which the test asserts against.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One process-wide engine across the calls, so the whole life is one test.
TEST(GlobalInstanceTest, RetriedAfterAFailureReusedAfterASuccess) {
  log::Capture logs;
  // A failure is not kept: each call tries again and logs its own initialization line, which is
  // why the count below is 2.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = GetGlobalInstance(Models("/nonexistent/models"), 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "OcrInit failed");
  }
  EXPECT_EQ(logs.Count("Initializing OCR with models: det=/nonexistent/models/det.onnx, "
                       "cls=/nonexistent/models/cls.onnx, rec=/nonexistent/models/rec.onnx, threads=1"),
            2U);
  EXPECT_FALSE(logs.Contains("OCR initialized"));

  auto engine = GetGlobalInstance(Models(QUORINTH_OCR_MODELS_DIR), 2);
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ(logs.Count("OCR initialized"), 1U);
  // Other paths and thread counts still return the first engine, and the "Initializing OCR" count
  // stays at 3, so no engine is built or even tried.
  auto again = GetGlobalInstance(Models("/elsewhere"), 4);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *engine);
  EXPECT_EQ(logs.Count("Initializing OCR"), 3U) << "a second engine was made";

  // Two bytes that decode as no image make the input step fail with code 0.
  const std::vector<std::uint8_t> notAnImage = {0x12, 0x34};
  auto bad = DetectImgBytes(*engine, notAnImage);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "OcrDetectInput failed with code 0");

  const auto picture = ReadFile(std::filesystem::path(QUORINTH_OCR_FIXTURES) / "menu_dark_on_light.png");
  ASSERT_FALSE(picture.empty());
  auto read = DetectImgBytes(*engine, picture);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_FALSE(read->TextBlocks.empty());

  DestroyGlobalInstance();
  // A recognition that still holds the engine when the program quits is
  // refused, not run on a destroyed engine.
  auto late = DetectImgBytes(*engine, picture);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "the OCR engine has been closed");
  DestroyGlobalInstance();  // nothing left: no effect
  // Destroying emptied the global slot, so this call builds a new engine and logs a second "OCR
  // initialized".
  auto fresh = GetGlobalInstance(Models(QUORINTH_OCR_MODELS_DIR), 2);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(logs.Count("OCR initialized"), 2U);
  // Destroyed again so the engine does not outlive the test.
  DestroyGlobalInstance();
}

}  // namespace
}  // namespace quorinth::ocr
