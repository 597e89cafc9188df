// The OCR pipeline behind the C interface: detection (DB), direction (0/180
// classifier) and recognition (CTC). The networks run on oneDNN where the
// engine was built with it, else on OpenCV's DNN module (net_runner.h);
// image work is OpenCV's either way.
//
// This header is the engine's C++ API. The C interface (ocr_engine.h) is a thin
// layer over it, and the benchmark drives it directly to try the knobs in
// `Options`.
#ifndef QUORINTH_OCR_ENGINE_ENGINE_H
#define QUORINTH_OCR_ENGINE_ENGINE_H

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace quorinth::ocr_engine {

// The four files an engine loads.
struct ModelPaths {
  std::string det;   // detection network (ONNX)
  std::string cls;   // direction classifier (ONNX)
  std::string rec;   // recognition network (ONNX)
  std::string keys;  // one recognisable character per line, UTF-8
};

// Which library runs the networks.
enum class NetBackend {
  // oneDNN for each network whose operation list (written beside its .onnx
  // as .dnnl by the build) loads and passes the checks at creation, when the
  // engine was built with oneDNN; OpenCV for the others.
  kAuto,
  // OpenCV for all three (to compare, or to rule oneDNN out).
  kOpenCv,
};

// How the engine runs; fixed for the engine's life. The C interface uses the
// defaults, with numThreads from OcrInit.
struct Options {
  NetBackend backend = NetBackend::kAuto;

  // Threads of OpenCV's parallel loops. OpenCV keeps this setting for the whole
  // process, so Create applies it once (not per call): the last engine created
  // wins. 0 leaves OpenCV's setting alone. When clampThreadsToCores is set, a
  // value above the machine's core count is lowered to it (more threads than
  // cores only adds switching).
  int numThreads = 0;
  bool clampThreadsToCores = true;

  // OpenMP threads of the networks on oneDNN (0: OpenMP's default,
  // OMP_NUM_THREADS or all cores; clamped like numThreads). One by default:
  // OpenMP's workers wait for each other at every layer, spinning, and on a
  // 2-core machine where anything else is busy (the video encoder, a build)
  // two threads ran a 6-line frame 2-15x slower than one, which alone takes
  // under 200 ms.
  int dnnlThreads = 1;

  // Create makes ready the input shapes a host's first key frame brings (the
  // detector at the host's size for a 16:9 picture, the classifier's
  // batches), so that frame is read as fast as later ones: oneDNN otherwise
  // spends about 0.3 s creating them in that frame's call. Only where
  // oneDNN runs the network (OpenCV plans inside its runs only).
  bool prepareShapes = true;

  // When > 0, the longest side the detector sees, whatever the caller's
  // maxSideLen says (for trying detection sizes).
  int detMaxSideOverride = 0;
  // When set, an image smaller than maxSideLen is not enlarged for detection
  // (only rounded to multiples of 32).
  bool detNoUpscale = true;

  // Use the direction classifier at all (the caller's doAngle must also be set).
  bool useCls = true;
  // Classify lines in batches instead of one by one, when the model takes
  // more than one image per run (Create tries; a model converted for a batch
  // of one does not, and then lines run one by one). A batch is 8, 4, 2 or 1
  // lines (as for recognition below), so the network sees few shapes.
  bool clsBatch = true;
  // A line the classifier calls upside down is recognised both ways; the
  // reading with the higher mean character score wins.
  bool recogniseFlippedBothWays = true;

  // Recognition input is 48 pixels high and as wide as the line's aspect ratio
  // asks. The width is rounded up to a multiple of recWidthBucket (padding on
  // the right), so the network sees fewer distinct shapes: OpenCV re-plans a
  // network for every new input shape. 0 or 1: the exact width. The network's
  // cost grows with the width, so a large bucket costs its padding.
  int recWidthBucket = 32;
  // Widths above this are squeezed to it.
  int recMaxWidth = 2560;
  // Lines of one width bucket run as one batch of up to recMaxBatch lines,
  // when the model takes batches (as for clsBatch). The lines of a bucket are
  // split into batches of powers of two (7 lines: 4, 2 and 1): each batch
  // size is a shape oneDNN creates primitives for (tens of ms, and memory
  // kept), and splitting costs no padding.
  bool recBatch = true;
  int recMaxBatch = 8;

  // The recognition model drops many spaces between Latin words; put them
  // back where the line's picture has a run of ink-free columns between two
  // neighbouring Latin characters at least spaceMinGap times as wide as the
  // line's ink is high (see RestoreSpaces in spaces.h): an ordinary gap
  // between two glyphs of a word is at most about a quarter of that, a space
  // a third and more.
  bool restoreSpaces = true;
  float spaceMinGap = 0.28F;
};

// Per-call parameters (the C interface's OCR_PARAM).
struct DetectParams {
  int padding = 0;        // white border added before detection, removed from the boxes
  int maxSideLen = 1024;  // longest side the detector sees; 0: the image's own
  float boxScoreThresh = 0.5F;
  float boxThresh = 0.3F;
  float unClipRatio = 1.5F;
  bool doAngle = true;
  bool mostAngle = true;
};

enum class Angle { kUnknown = -1, kUpright = 0, kUpsideDown = 1 };

struct TextLine {
  // Corners in the input image, clockwise (on screen) from the top left.
  std::array<cv::Point2f, 4> box{};
  float boxScore = 0;  // mean detection score inside the box
  Angle angle = Angle::kUnknown;
  float angleScore = 0;           // classifier probability of `angle`
  double angleMs = 0;             // this line's share of classification
  std::string text;               // UTF-8
  std::vector<float> charScores;  // one per character of `text` (code point)
  double recMs = 0;               // this line's share of recognition
  double blockMs = 0;             // angleMs + recMs + cropping
};

// Milliseconds per stage of one Detect call.
struct Timings {
  double detPre = 0;   // resize and normalise for detection
  double detNet = 0;   // detection network
  double detPost = 0;  // binarise, contours, scores, unclip, ordering
  double crop = 0;     // perspective crops of all lines
  double cls = 0;      // direction classification of all lines
  double rec = 0;      // recognition of all lines (networks + decoding)
  double total = 0;    // the whole call
  int clsNetRuns = 0;  // classifier runs (batches)
  int recNetRuns = 0;  // recognition network runs (batches)
  int recShapes = 0;   // distinct recognition input widths in this call
};

struct DetectResult {
  std::vector<TextLine> lines;  // in reading order
  Timings timings;
};

class Engine {
 public:
  // Loads the models and the keys; an error text when a file is missing or
  // unreadable or the network importer refuses a model.
  static std::expected<std::unique_ptr<Engine>, std::string> Create(const ModelPaths& paths,
                                                                    const Options& options = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Finds and reads the text of a BGR (3 channels, 8 bits) image; a grey or
  // BGRA image is converted. Calls on one engine are serialised (the networks
  // keep per-run state); throws cv::Exception on an internal failure.
  DetectResult Detect(const cv::Mat& image, const DetectParams& params);

  const Options& options() const;

  // Which library runs each network, e.g. "det=onednn cls=onednn rec=opencv",
  // followed by why oneDNN was not used where it was not.
  const std::string& backends() const;

 private:
  struct Impl;
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorinth::ocr_engine

#endif  // QUORINTH_OCR_ENGINE_ENGINE_H
