// Recognition through the C interface on rendered pictures (fixtures/render.py).
// Texts are compared exactly: the pictures are clean renders and the pipeline
// is deterministic, so any change in a reading is worth a look.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ocr_engine.h"
#include "ocr_test_support.h"

namespace quorinth::ocr_engine::testing {
namespace {

using Recognition = EngineTest;

struct Picture {
  const char* file;
  std::vector<std::string> texts;  // in reading order
  int angleIndex;                  // of every block
};

TEST_F(Recognition, ReadsEachPictureInReadingOrder) {
  const std::vector<Picture> pictures = {
      {"menu_dark_on_light.png", {"New Game", "Load Game", "Settings"}, 0},
      {"dialog_light_on_dark.png", {"Welcome back, traveller.", "Press Enter to continue"}, 0},
      // No spaces are put back between Chinese characters.
      {"chinese.png", {"开始游戏设置"}, 0},
      // A quarter turn: the tall box is turned back before reading.
      {"rotated_90.png", {"Inventory"}, 0},
      {"tilted_15.png", {"Inventory"}, 0},
      {"upside_down.png", {"Quest Complete"}, 1},
      // The classifier calls this word upside down; reading it both ways
      // shows it is not.
      {"small_light_on_dark.png", {"Load"}, 0},
      {"empty.png", {}, 0},
  };
  for (const Picture& picture : pictures) {
    SCOPED_TRACE(picture.file);
    std::vector<uint8_t> bytes = ReadFile(FixturePath(picture.file));
    ASSERT_FALSE(bytes.empty());
    const cv::Mat decoded = cv::imread(FixturePath(picture.file));
    OCR_INPUT input = EncodedInput(bytes);
    OCR_PARAM param = HostParams();
    OCR_RESULT result{};
    ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
    EXPECT_EQ(Texts(result), picture.texts);
    ExpectWellFormed(result, decoded.cols, decoded.rows);
    for (uint64_t i = 0; i < result.textBlocksLength; ++i) {
      EXPECT_EQ(result.textBlocks[i].angleIndex, picture.angleIndex) << "block " << i;
    }
    OcrFreeResult(&result);
  }
}

// The desktop test window as the host captures it (fixtures/capture_window.py):
// DejaVu Sans at 28 pixels near its top, and in one window also near its
// bottom. A change elsewhere in the picture (the pointer drawn in, another
// scale) moves where in its glyph the model emits each character; the spaces
// between the words must not follow.
TEST_F(Recognition, ReadsTheTestWindowsWordsAndSpacesWhateverTheSizeAndPointer) {
  const std::string sentence = "The quick brown fox jumps over 13 lazy dogs";
  struct Window {
    const char* name;
    std::vector<std::string> texts;
  };
  const Window windows[] = {
      {"window_sentence", {sentence}},
      {"window_two_lines", {sentence, "Pack my box with five dozen liquor jugs"}},
  };
  for (const Window& window : windows) {
    for (const char* pointer : {"plain", "pointer"}) {
      for (const char* size : {"800x450", "720x404"}) {
        const std::string file = std::string(window.name) + "_" + pointer + "_" + size + ".png";
        SCOPED_TRACE(file);
        std::vector<uint8_t> bytes = ReadFile(FixturePath(file));
        ASSERT_FALSE(bytes.empty());
        OCR_INPUT input = EncodedInput(bytes);
        OCR_PARAM param = HostParams();
        OCR_RESULT result{};
        ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
        // The pointer reads as a letter ("x") of its own: only the lines count.
        std::vector<std::string> texts = Texts(result);
        std::erase_if(texts, [](const std::string& text) { return text.size() <= 1; });
        EXPECT_EQ(texts, window.texts);
        OcrFreeResult(&result);
      }
    }
  }
}

// Vertical centres of the menu's three lines as rendered (top 16 + 44 per
// line, glyphs centred about 16 pixels below).
constexpr double kMenuLineCentres[] = {32, 76, 120};

double CentreY(const OCR_TEXT_BLOCK& block) {
  double sum = 0;
  for (int k = 0; k < 4; ++k) sum += block.boxPoint[k].y;
  return sum / 4;
}

TEST_F(Recognition, BoxesLandOnTheTextWhateverPaddingAndDetectionSize) {
  struct Case {
    const char* name;
    int32_t padding;
    int32_t maxSideLen;
  };
  const Case cases[] = {
      {"as the host asks", 0, 1024},
      {"padded", 40, 1024},
      {"detected at a smaller size", 0, 256},
      {"detected at the picture's own size", 0, 0},
  };
  std::vector<uint8_t> bytes = ReadFile(FixturePath("menu_dark_on_light.png"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OCR_INPUT input = EncodedInput(bytes);
    OCR_PARAM param = HostParams();
    param.padding = c.padding;
    param.maxSideLen = c.maxSideLen;
    OCR_RESULT result{};
    ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
    // Other crops may put a space back where there is none ("Sett ings"):
    // this is about where the boxes are.
    std::vector<std::string> texts = Texts(result);
    for (std::string& text : texts) std::erase(text, ' ');
    ASSERT_EQ(texts, (std::vector<std::string>{"NewGame", "LoadGame", "Settings"}));
    for (uint64_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(CentreY(result.textBlocks[i]), kMenuLineCentres[i], 4) << "block " << i;
      EXPECT_NEAR(result.textBlocks[i].boxPoint[0].x, 40, 6) << "block " << i;
    }
    OcrFreeResult(&result);
  }
}

TEST_F(Recognition, WithoutDirectionLinesAreReadAsTheyStandAndNotClassified) {
  const std::vector<Picture> pictures = {
      {"menu_dark_on_light.png", {"New Game", "Load Game", "Settings"}, -1},
      // Upside down, the recogniser finds nothing it can read.
      {"upside_down.png", {}, -1},
  };
  for (const Picture& picture : pictures) {
    SCOPED_TRACE(picture.file);
    std::vector<uint8_t> bytes = ReadFile(FixturePath(picture.file));
    OCR_INPUT input = EncodedInput(bytes);
    OCR_PARAM param = HostParams();
    param.doAngle = 0;
    OCR_RESULT result{};
    ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
    EXPECT_EQ(Texts(result), picture.texts);
    for (uint64_t i = 0; i < result.textBlocksLength; ++i) {
      EXPECT_EQ(result.textBlocks[i].angleIndex, -1);
      EXPECT_EQ(result.textBlocks[i].angleTime, 0);
    }
    OcrFreeResult(&result);
  }
}

TEST_F(Recognition, PixelsReadLikeTheEncodedPicture) {
  cv::Mat bgr = cv::imread(FixturePath("menu_dark_on_light.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  cv::Mat grey, bgra;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  for (cv::Mat* pixels : {&grey, &bgr, &bgra}) {
    SCOPED_TRACE(::testing::Message() << pixels->channels() << " channels");
    ASSERT_TRUE(pixels->isContinuous());
    OCR_INPUT input{pixels->data, OCR_INPUT_TYPE_PIXELS, pixels->channels(),
                    pixels->cols, pixels->rows,          static_cast<int32_t>(pixels->total() * pixels->elemSize())};
    OCR_PARAM param = HostParams();
    OCR_RESULT result{};
    ASSERT_EQ(OcrDetectInput(handle_, &input, &param, &result), 1);
    EXPECT_EQ(Texts(result), (std::vector<std::string>{"New Game", "Load Game", "Settings"}));
    OcrFreeResult(&result);
  }
}

TEST_F(Recognition, ReadsAFileByFolderAndName) {
  const std::string folder = std::string(QUORINTH_OCR_FIXTURES_DIR) + "/";
  OCR_PARAM param = HostParams();
  OCR_RESULT result{};
  ASSERT_EQ(OcrDetect(handle_, folder.c_str(), "tilted_15.png", &param, &result), 1);
  EXPECT_EQ(Texts(result), std::vector<std::string>{"Inventory"});
  OcrFreeResult(&result);
  EXPECT_EQ(OcrDetect(handle_, folder.c_str(), "no_such_picture.png", &param, &result), 0);
}

TEST_F(Recognition, CallsFromTwoThreadsOnOneEngineTakeTurns) {
  std::vector<uint8_t> menu = ReadFile(FixturePath("menu_dark_on_light.png"));
  std::vector<uint8_t> dialog = ReadFile(FixturePath("dialog_light_on_dark.png"));
  std::latch start(2);
  std::vector<std::string> menuTexts, dialogTexts;
  auto run = [&](std::vector<uint8_t>& bytes, std::vector<std::string>& texts) {
    OCR_INPUT input = EncodedInput(bytes);
    OCR_PARAM param = HostParams();
    OCR_RESULT result{};
    start.arrive_and_wait();
    if (OcrDetectInput(handle_, &input, &param, &result) == 1) texts = Texts(result);
    OcrFreeResult(&result);
  };
  {
    std::jthread first(run, std::ref(menu), std::ref(menuTexts));
    std::jthread second(run, std::ref(dialog), std::ref(dialogTexts));
  }
  EXPECT_EQ(menuTexts, (std::vector<std::string>{"New Game", "Load Game", "Settings"}));
  EXPECT_EQ(dialogTexts, (std::vector<std::string>{"Welcome back, traveller.", "Press Enter to continue"}));
}

}  // namespace
}  // namespace quorinth::ocr_engine::testing
