// The networks on oneDNN against the same networks on OpenCV, on inputs made
// from the rendered pictures as the engine makes them: the outputs are
// probabilities and must agree closely, at every input shape the engine uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine.h"
#include "net_runner.h"
#include "preprocess.h"

namespace quorinth::ocr_engine {
namespace {

// Probabilities: a difference this small changes no decision the engine makes
// (thresholds at 0.3 and 0.5, argmax per step).
constexpr float kTolerance = 1e-3F;

std::string ModelPath(const std::string& file) {
  return std::string(QUORINTH_OCR_MODELS_DIR) + "/" + file;
}
std::string FixturePath(const std::string& file) {
  return std::string(QUORINTH_OCR_FIXTURES_DIR) + "/" + file;
}

// Both runners of one network.
struct Pair {
  std::unique_ptr<NetRunner> dnnl;
  std::unique_ptr<NetRunner> opencv;
};

Pair LoadPair(const std::string& name) {
  Pair pair;
  auto dnnl = LoadDnnlRunner(ModelPath(name + ".dnnl"), 1);
  EXPECT_TRUE(dnnl.has_value()) << (dnnl ? "" : dnnl.error());
  if (dnnl) pair.dnnl = std::move(*dnnl);
  auto opencv = LoadOpenCvRunner(ModelPath(name + ".onnx"), name.c_str());
  EXPECT_TRUE(opencv.has_value()) << (opencv ? "" : opencv.error());
  if (opencv) pair.opencv = std::move(*opencv);
  return pair;
}

// A [1, 3, 48, width] line input: `crop` scaled to 48 high (at most `width`
// wide), the rest zero as the engine pads it.
cv::Mat LineBlob(const cv::Mat& crop, int width) {
  const int dims[] = {1, 3, 48, width};
  cv::Mat blob(4, dims, CV_32F, cv::Scalar(0));
  cv::Mat resized;
  cv::resize(crop, resized, {ScaledWidth(crop.size(), 48, width), 48});
  WritePlanar(resized, blob.ptr<float>(), 48, width, UnitNormalisation());
  return blob;
}

std::vector<int> Shape(const cv::Mat& m) {
  return {m.size.p, m.size.p + m.dims};
}

// The largest difference of `count` floats; infinity when either has a NaN.
float MaxAbsDifference(const float* a, const float* b, std::size_t count) {
  float most = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const float d = std::abs(a[i] - b[i]);
    if (std::isnan(d)) return INFINITY;
    most = std::max(most, d);
  }
  return most;
}

float MaxAbsDifference(const cv::Mat& a, const cv::Mat& b) {
  EXPECT_EQ(a.total(), b.total());
  if (a.total() != b.total()) return INFINITY;
  return MaxAbsDifference(a.ptr<float>(), b.ptr<float>(), a.total());
}

class NetBackends : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!DnnlBuilt()) return;
    det_ = LoadPair("det");
    cls_ = LoadPair("cls");
    rec_ = LoadPair("rec");
  }
  static void TearDownTestSuite() {
    det_ = {};
    cls_ = {};
    rec_ = {};
  }
  void SetUp() override {
    if (!DnnlBuilt()) GTEST_SKIP() << "built without oneDNN";
    for (const Pair* pair : {&det_, &cls_, &rec_}) {
      ASSERT_TRUE(pair->dnnl && pair->opencv) << "models in " << QUORINTH_OCR_MODELS_DIR;
    }
  }

  static Pair det_;
  static Pair cls_;
  static Pair rec_;
};

Pair NetBackends::det_;
Pair NetBackends::cls_;
Pair NetBackends::rec_;

TEST_F(NetBackends, GiveTheSameOutputsOnRealInputsOfEveryShape) {
  const cv::Mat window = cv::imread(FixturePath("window_two_lines_pointer_800x450.png"));
  const cv::Mat dialog = cv::imread(FixturePath("dialog_light_on_dark.png"));
  const cv::Mat menu = cv::imread(FixturePath("menu_dark_on_light.png"));
  const cv::Mat chinese = cv::imread(FixturePath("chinese.png"));
  ASSERT_FALSE(window.empty() || dialog.empty() || menu.empty() || chinese.empty());
  cv::Mat turned;
  cv::rotate(dialog, turned, cv::ROTATE_180);

  struct Case {
    const char* name;
    Pair* net;
    cv::Mat blob;
  };
  const Case cases[] = {
      // A frame at the host's detection size, then smaller and not 16:9: a
      // second plan beside the first.
      {"det 1024x576", &det_, DetBlob(window, DetInputSize(window.size(), 1024, false))},
      {"det dialog at 512", &det_, DetBlob(dialog, DetInputSize(dialog.size(), 512, false))},
      {"det 64x32", &det_, DetBlob(menu, {64, 32})},
      {"cls upright", &cls_, LineBlob(dialog, 192)},
      {"cls turned", &cls_, LineBlob(turned, 192)},
      {"rec short", &rec_, LineBlob(menu, 96)},
      {"rec padded bucket", &rec_, LineBlob(dialog, 256 + 32)},
      {"rec chinese", &rec_, LineBlob(chinese, 192)},
      {"rec widest", &rec_, LineBlob(window(cv::Rect(0, 30, 800, 15)), 2560)},
      // Back to a shape planned before, after others: its plan is reused.
      {"rec short again", &rec_, LineBlob(menu, 96)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cv::Mat expected = c.net->opencv->Forward(c.blob);
    const cv::Mat got = c.net->dnnl->Forward(c.blob);
    ASSERT_EQ(Shape(got), Shape(expected));
    EXPECT_LT(MaxAbsDifference(got, expected), kTolerance);
    // A plan's buffers are reused between its tensors and between runs:
    // nothing of one run may leak into the next.
    const cv::Mat again = c.net->dnnl->Forward(c.blob);
    EXPECT_EQ(MaxAbsDifference(again, got), 0.0F);
  }
}

// The operation lists keep the batch through their reshapes: lines of one
// width run together and each reads as it reads alone.
TEST_F(NetBackends, ABatchGivesWhatEachImageGivesAlone) {
  const cv::Mat dialog = cv::imread(FixturePath("dialog_light_on_dark.png"));
  const cv::Mat menu = cv::imread(FixturePath("menu_dark_on_light.png"));
  ASSERT_FALSE(dialog.empty() || menu.empty());
  for (const auto& [name, net, width] : {std::tuple{"cls", &cls_, 192}, std::tuple{"rec", &rec_, 320}}) {
    SCOPED_TRACE(name);
    const cv::Mat first = LineBlob(dialog, width);
    const cv::Mat second = LineBlob(menu, width);
    const int dims[] = {2, 3, 48, width};
    cv::Mat both(4, dims, CV_32F);
    std::memcpy(both.ptr<float>(0), first.ptr<float>(), first.total() * sizeof(float));
    std::memcpy(both.ptr<float>(1), second.ptr<float>(), second.total() * sizeof(float));
    const cv::Mat together = net->dnnl->Forward(both);
    ASSERT_EQ(together.size[0], 2);
    const cv::Mat alone[] = {net->dnnl->Forward(first), net->dnnl->Forward(second)};
    const std::size_t each = together.total() / 2;
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(alone[i].total(), each);
      EXPECT_LT(MaxAbsDifference(together.ptr<float>() + i * each, alone[i].ptr<float>(), each), 1e-5F)
          << "image " << i;
    }
  }
}

// A shape made ready ahead runs like one planned in its first run, also when
// a wider shape made after it moved the buffers they share.
TEST_F(NetBackends, APreparedShapeRunsLikeAnyOther) {
  const cv::Mat dialog = cv::imread(FixturePath("dialog_light_on_dark.png"));
  ASSERT_FALSE(dialog.empty());
  // A runner of its own: the shared one has buffers for wider shapes already.
  auto rec = LoadDnnlRunner(ModelPath("rec.dnnl"), 1);
  ASSERT_TRUE(rec.has_value()) << (rec ? "" : rec.error());
  (*rec)->Prepare({1, 3, 48, 448});
  (*rec)->Prepare({1, 3, 48, 1600});
  const cv::Mat blob = LineBlob(dialog, 448);
  const cv::Mat expected = rec_.opencv->Forward(blob);
  const cv::Mat got = (*rec)->Forward(blob);
  ASSERT_EQ(Shape(got), Shape(expected));
  EXPECT_LT(MaxAbsDifference(got, expected), kTolerance);
  EXPECT_THROW((*rec)->Prepare({1, 4, 48, 64}), cv::Exception);
}

TEST_F(NetBackends, ABlobTheNetworkCannotTakeIsAnErrorNotACrash) {
  const int wrongChannels[] = {1, 4, 48, 64};
  const cv::Mat blob(4, wrongChannels, CV_32F, cv::Scalar(0));
  EXPECT_THROW(rec_.dnnl->Forward(blob), cv::Exception);
  const cv::Mat notFloat(48, 64, CV_8U, cv::Scalar(0));
  EXPECT_THROW(det_.dnnl->Forward(notFloat), cv::Exception);
  // The runner is still usable afterwards.
  const int dims[] = {1, 3, 48, 64};
  EXPECT_NO_THROW(rec_.dnnl->Forward(cv::Mat(4, dims, CV_32F, cv::Scalar(0))));
}

TEST(NetBackendChoice, TheEngineRunsAllThreeOnOneDnnUnlessToldOtherwiseAndReadsTheSame) {
  const ModelPaths paths{ModelPath("det.onnx"), ModelPath("cls.onnx"), ModelPath("rec.onnx"), ModelPath("dict.txt")};
  Options options;
  options.numThreads = 2;
  auto chosen = Engine::Create(paths, options);
  ASSERT_TRUE(chosen.has_value()) << (chosen ? "" : chosen.error());
  options.backend = NetBackend::kOpenCv;
  auto opencv = Engine::Create(paths, options);
  ASSERT_TRUE(opencv.has_value()) << (opencv ? "" : opencv.error());

  EXPECT_EQ((*opencv)->backends(), "det=opencv cls=opencv rec=opencv");
  if (DnnlBuilt()) {
    EXPECT_EQ((*chosen)->backends(), "det=onednn cls=onednn rec=onednn");
  } else {
    EXPECT_EQ((*chosen)->backends(), "det=opencv cls=opencv rec=opencv");
  }

  for (const char* file : {"window_two_lines_plain_800x450.png", "upside_down.png", "chinese.png"}) {
    SCOPED_TRACE(file);
    const cv::Mat image = cv::imread(FixturePath(file));
    ASSERT_FALSE(image.empty());
    const DetectResult a = (*chosen)->Detect(image, {});
    const DetectResult b = (*opencv)->Detect(image, {});
    ASSERT_EQ(a.lines.size(), b.lines.size());
    for (std::size_t i = 0; i < a.lines.size(); ++i) {
      EXPECT_EQ(a.lines[i].text, b.lines[i].text);
      EXPECT_EQ(a.lines[i].angle, b.lines[i].angle);
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(a.lines[i].box[k].x, b.lines[i].box[k].x, 1.0F);
        EXPECT_NEAR(a.lines[i].box[k].y, b.lines[i].box[k].y, 1.0F);
      }
    }
  }
}

TEST(NetBackendChoice, AMissingOrBrokenOperationListFallsBackToOpenCv) {
  if (!DnnlBuilt()) GTEST_SKIP() << "built without oneDNN: no operation lists";
  // A copy of the models folder whose detector list is missing and whose
  // recogniser list is cut short.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ocr_engine_backend_fallback";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const char* file : {"det.onnx", "cls.onnx", "cls.dnnl", "rec.onnx", "dict.txt"}) {
    std::error_code ec;
    std::filesystem::copy_file(ModelPath(file), dir / file, ec);
    ASSERT_FALSE(ec) << file;
  }
  std::filesystem::copy_file(ModelPath("rec.dnnl"), dir / "rec.dnnl");
  std::filesystem::resize_file(dir / "rec.dnnl", std::filesystem::file_size(dir / "rec.dnnl") / 2);

  const ModelPaths paths{(dir / "det.onnx").string(), (dir / "cls.onnx").string(), (dir / "rec.onnx").string(),
                         (dir / "dict.txt").string()};
  auto engine = Engine::Create(paths, {});
  ASSERT_TRUE(engine.has_value()) << (engine ? "" : engine.error());
  const std::string& backends = (*engine)->backends();
  EXPECT_TRUE(backends.starts_with("det=opencv cls=onednn rec=opencv")) << backends;
  EXPECT_NE(backends.find("detection: cannot open"), std::string::npos) << backends;
  EXPECT_NE(backends.find("recognition: "), std::string::npos) << backends;
  const DetectResult result = (*engine)->Detect(cv::imread(FixturePath("menu_dark_on_light.png")), {});
  ASSERT_EQ(result.lines.size(), 3U);
  EXPECT_EQ(result.lines[0].text, "New Game");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorinth::ocr_engine
