#include "engine.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include "ctc.h"
#include "db_postprocess.h"
#include "geometry.h"
#include "net_runner.h"
#include "preprocess.h"
#include "spaces.h"

namespace quorinth::ocr_engine {

namespace {

constexpr int kRecHeight = 48;
constexpr int kClsHeight = 48;
constexpr int kClsWidth = 192;
constexpr std::size_t kClsMaxBatch = 8;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A [N, 3, rows, cols] blob, zero (mid-grey after normalisation) where no
// image is written.
cv::Mat ZeroBlob(int n, int rows, int cols) {
  const int dims[] = {n, 3, rows, cols};
  return cv::Mat(4, dims, CV_32F, cv::Scalar(0));
}

// How many of `remaining` images the next run takes: the largest power of two
// up to both, so runs see at most four batch sizes (1, 2, 4, 8).
std::size_t NextBatch(std::size_t remaining, std::size_t most) {
  std::size_t batch = 1;
  while (batch * 2 <= std::min(remaining, most)) batch *= 2;
  return batch;
}

float* Slot(cv::Mat& blob, int index) {
  return blob.ptr<float>(index);
}

// The recogniser's output as [N, T, C] whatever rank OpenCV gives it.
struct SequenceView {
  const float* data;
  int batch;
  int steps;
  int classes;
};

SequenceView ViewSequence(const cv::Mat& out) {
  if (out.dims == 3) return {out.ptr<float>(), out.size[0], out.size[1], out.size[2]};
  if (out.dims == 2) return {out.ptr<float>(), 1, out.size[0], out.size[1]};
  CV_Error(cv::Error::StsBadSize, "unexpected recognition output rank");
}

}  // namespace

struct Engine::Impl {
  Options options;
  std::unique_ptr<NetRunner> det;
  std::unique_ptr<NetRunner> cls;
  std::unique_ptr<NetRunner> rec;
  std::string backends;
  Symbols symbols;
  // Whether the networks take more than one image per run (a model converted
  // with a fixed batch of 1 does not).
  bool clsTakesBatches = false;
  bool recTakesBatches = false;
  std::mutex mutex;

  // One crop to recognise: a line, possibly turned half a turn.
  struct RecJob {
    std::size_t line;
    bool turned;
    cv::Mat image;  // kRecHeight high, `width` wide
    int width;
    int bucket;
    LineText result;
    double ms = 0;
  };

  std::vector<std::array<float, 2>> Classify(const std::vector<cv::Mat>& crops, std::vector<double>& msPerCrop,
                                             Timings& timings);
  void Recognise(std::vector<RecJob>& jobs, Timings& timings);
  // Reads one line from the network's output; `image` is the line's input
  // picture, of which each output step covers columnsPerStep columns.
  LineText Decode(const float* probs, int steps, int classes, const cv::Mat& image, float columnsPerStep) const;
};

namespace {

// Runs `net` on `blob` and returns its first output.
cv::Mat Run(NetRunner& net, const cv::Mat& blob) {
  return net.Forward(blob);
}

// Whether `net` takes two images in one run. A model converted for one image
// refuses, and OpenCV logs the refusal as an error; that is expected here, so
// its log is quiet meanwhile (the level is process-wide, but only for the
// moment of this run at engine creation).
bool ProbeBatches(NetRunner& net, int rows, int cols) {
  const cv::utils::logging::LogLevel level = cv::utils::logging::getLogLevel();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  bool batches = false;
  try {
    const cv::Mat out = Run(net, ZeroBlob(2, rows, cols));
    batches = out.dims >= 2 && out.size[0] == 2;
  } catch (const cv::Exception&) {
    batches = false;
  }
  cv::utils::logging::setLogLevel(level);
  return batches;
}

}  // namespace

std::vector<std::array<float, 2>> Engine::Impl::Classify(const std::vector<cv::Mat>& crops,
                                                         std::vector<double>& msPerCrop, Timings& timings) {
  std::vector<std::array<float, 2>> probs(crops.size(), {1.0F, 0.0F});
  msPerCrop.assign(crops.size(), 0.0);
  const std::size_t maxBatch = options.clsBatch && clsTakesBatches ? kClsMaxBatch : 1;
  const Normalisation norm = UnitNormalisation();
  for (std::size_t start = 0, n = 0; start < crops.size(); start += n) {
    const auto t0 = Clock::now();
    n = NextBatch(crops.size() - start, maxBatch);
    cv::Mat blob = ZeroBlob(static_cast<int>(n), kClsHeight, kClsWidth);
    for (std::size_t i = 0; i < n; ++i) {
      const cv::Mat& crop = crops[start + i];
      cv::Mat resized;
      cv::resize(crop, resized, {ScaledWidth(crop.size(), kClsHeight, kClsWidth), kClsHeight});
      WritePlanar(resized, Slot(blob, static_cast<int>(i)), kClsHeight, kClsWidth, norm);
    }
    const cv::Mat out = Run(*cls, blob);
    ++timings.clsNetRuns;
    CV_Assert(out.total() == n * 2);
    const float* p = out.ptr<float>();
    for (std::size_t i = 0; i < n; ++i) probs[start + i] = {p[2 * i], p[2 * i + 1]};
    const double ms = MsSince(t0) / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) msPerCrop[start + i] = ms;
  }
  return probs;
}

LineText Engine::Impl::Decode(const float* probs, int steps, int classes, const cv::Mat& image,
                              float columnsPerStep) const {
  std::vector<DecodedChar> chars = CtcGreedyDecode(probs, steps, classes, symbols);
  // The model's own spaces at the ends of a line are padding, not text.
  while (!chars.empty() && chars.front().text == " ") chars.erase(chars.begin());
  while (!chars.empty() && chars.back().text == " ") chars.pop_back();
  if (options.restoreSpaces && chars.size() > 1) {
    RestoreSpaces(chars, MeasureInk(image), columnsPerStep, options.spaceMinGap);
  }
  return JoinChars(chars);
}

void Engine::Impl::Recognise(std::vector<RecJob>& jobs, Timings& timings) {
  // Jobs of one bucket width run together; buckets in order of width so the
  // network's plans grow rather than flip back and forth.
  std::map<int, std::vector<std::size_t>> byBucket;
  for (std::size_t i = 0; i < jobs.size(); ++i) byBucket[jobs[i].bucket].push_back(i);
  timings.recShapes = static_cast<int>(byBucket.size());

  const std::size_t maxBatch =
      options.recBatch && recTakesBatches ? static_cast<std::size_t>(std::max(options.recMaxBatch, 1)) : 1;
  const Normalisation norm = UnitNormalisation();
  for (const auto& [width, members] : byBucket) {
    for (std::size_t start = 0, n = 0; start < members.size(); start += n) {
      const auto t0 = Clock::now();
      n = NextBatch(members.size() - start, maxBatch);
      cv::Mat blob = ZeroBlob(static_cast<int>(n), kRecHeight, width);
      for (std::size_t i = 0; i < n; ++i) {
        WritePlanar(jobs[members[start + i]].image, Slot(blob, static_cast<int>(i)), kRecHeight, width, norm);
      }
      const cv::Mat out = Run(*rec, blob);
      ++timings.recNetRuns;
      const SequenceView seq = ViewSequence(out);
      CV_Assert(static_cast<std::size_t>(seq.batch) == n);
      for (std::size_t i = 0; i < n; ++i) {
        RecJob& job = jobs[members[start + i]];
        // Steps past the job's own width saw only padding.
        const int usedSteps =
            std::clamp(static_cast<int>(std::ceil(static_cast<double>(seq.steps) * job.width / width)), 1, seq.steps);
        job.result = Decode(seq.data + static_cast<std::ptrdiff_t>(i) * seq.steps * seq.classes, usedSteps, seq.classes,
                            job.image, static_cast<float>(width) / static_cast<float>(seq.steps));
      }
      const double ms = MsSince(t0) / static_cast<double>(n);
      for (std::size_t i = 0; i < n; ++i) jobs[members[start + i]].ms = ms;
    }
  }
}

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::~Engine() = default;

const Options& Engine::options() const {
  return impl_->options;
}

const std::string& Engine::backends() const {
  return impl_->backends;
}

namespace {

// Why a network that ran on a test input is unfit, if it is.
using NetCheck = std::function<std::optional<std::string>(NetRunner&)>;

std::optional<std::string> Checked(NetRunner& net, const NetCheck& check) {
  try {
    return check(net);
  } catch (const cv::Exception& e) {
    return std::string("a model fails on a test input: ") + e.what();
  }
}

// One network: on oneDNN when allowed and its operation list loads and
// passes `check`, else on OpenCV. `why` gets the reason oneDNN was passed over.
std::expected<std::unique_ptr<NetRunner>, std::string> LoadNetwork(const std::string& path, const char* role,
                                                                   const Options& options, int threads,
                                                                   const NetCheck& check, std::string& why) {
  // The ONNX file is what the caller names: without it there is no model,
  // whatever lies beside it.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(std::string(role) + " model not found: " + path);
  }
  if (options.backend == NetBackend::kAuto && DnnlBuilt()) {
    auto dnnl = LoadDnnlRunner(DnnlGraphPath(path), threads);
    if (dnnl) {
      std::optional<std::string> unfit = Checked(**dnnl, check);
      if (!unfit) return dnnl;
      why = std::string(role) + ": " + *unfit;
    } else {
      why = std::string(role) + ": " + dnnl.error();
    }
  }
  auto net = LoadOpenCvRunner(path, role);
  if (!net) return net;
  if (std::optional<std::string> unfit = Checked(**net, check)) return std::unexpected(*unfit);
  return net;
}

}  // namespace

std::expected<std::unique_ptr<Engine>, std::string> Engine::Create(const ModelPaths& paths, const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;

  auto symbols = LoadSymbols(paths.keys);
  if (!symbols) return std::unexpected(symbols.error());
  impl->symbols = std::move(*symbols);

  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  auto clamped = [&](int threads) {
    return options.clampThreadsToCores && cores > 0 ? std::min(threads, cores) : threads;
  };
  if (options.numThreads > 0) cv::setNumThreads(clamped(options.numThreads));
  const int dnnlThreads = options.dnnlThreads > 0 ? clamped(options.dnnlThreads) : 0;

  // Each network runs once on a test input before it is used. A model and a
  // keys file that do not belong together would decode to nonsense: the
  // recogniser must have a class per symbol.
  const std::size_t symbolCount = impl->symbols.size();
  const NetCheck checkRec = [symbolCount](NetRunner& net) -> std::optional<std::string> {
    const SequenceView seq = ViewSequence(Run(net, ZeroBlob(1, kRecHeight, 64)));
    if (static_cast<std::size_t>(seq.classes) == symbolCount) return std::nullopt;
    return "recognition model has " + std::to_string(seq.classes) + " classes, keys file " +
           std::to_string(symbolCount - 2) + " symbols (plus blank and space)";
  };
  const NetCheck checkCls = [](NetRunner& net) -> std::optional<std::string> {
    if (Run(net, ZeroBlob(1, kClsHeight, kClsWidth)).total() == 2) return std::nullopt;
    return "direction model does not give two classes";
  };
  const NetCheck checkDet = [](NetRunner& net) -> std::optional<std::string> {
    constexpr int kSide = 64;
    if (Run(net, ZeroBlob(1, kSide, kSide)).total() == kSide * kSide) return std::nullopt;
    return "detection model does not give one score per pixel";
  };

  std::string whyDet;
  std::string whyCls;
  std::string whyRec;
  auto det = LoadNetwork(paths.det, "detection", options, dnnlThreads, checkDet, whyDet);
  if (!det) return std::unexpected(det.error());
  auto cls = LoadNetwork(paths.cls, "direction", options, dnnlThreads, checkCls, whyCls);
  if (!cls) return std::unexpected(cls.error());
  auto rec = LoadNetwork(paths.rec, "recognition", options, dnnlThreads, checkRec, whyRec);
  if (!rec) return std::unexpected(rec.error());
  impl->det = std::move(*det);
  impl->cls = std::move(*cls);
  impl->rec = std::move(*rec);
  impl->backends = "det=" + std::string(impl->det->Name()) + " cls=" + std::string(impl->cls->Name()) +
                   " rec=" + std::string(impl->rec->Name());
  for (const std::string* why : {&whyDet, &whyCls, &whyRec}) {
    if (!why->empty()) impl->backends += " (" + *why + ")";
  }

  impl->recTakesBatches = options.recBatch && ProbeBatches(*impl->rec, kRecHeight, 64);
  impl->clsTakesBatches = options.clsBatch && ProbeBatches(*impl->cls, kClsHeight, kClsWidth);

  // The checks and probes above made batches of one and two ready; the rest
  // of what a host's first key frame needs is made now. The recogniser's
  // widths follow the text and are made as they come.
  if (options.prepareShapes) {
    const int side = options.detMaxSideOverride > 0 ? options.detMaxSideOverride : DetectParams{}.maxSideLen;
    const cv::Size usual = DetInputSize({16 * 80, 9 * 80}, side, false);
    try {
      impl->det->Prepare({1, 3, usual.height, usual.width});
      if (impl->clsTakesBatches) {
        for (std::size_t n = 4; n <= kClsMaxBatch; n *= 2) {
          impl->cls->Prepare({static_cast<int>(n), 3, kClsHeight, kClsWidth});
        }
      }
    } catch (const cv::Exception& e) {
      return std::unexpected(std::string("a network cannot take the usual input: ") + e.what());
    }
  }

  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

DetectResult Engine::Detect(const cv::Mat& input, const DetectParams& params) {
  const std::lock_guard lock(impl_->mutex);
  const Options& opt = impl_->options;
  const auto start = Clock::now();
  DetectResult result;
  Timings& timings = result.timings;

  cv::Mat image;
  if (input.empty()) return result;
  CV_Assert(input.depth() == CV_8U);
  switch (input.channels()) {
    case 1:
      cv::cvtColor(input, image, cv::COLOR_GRAY2BGR);
      break;
    case 3:
      image = input;
      break;
    case 4:
      cv::cvtColor(input, image, cv::COLOR_BGRA2BGR);
      break;
    default:
      CV_Error(cv::Error::StsBadArg, "image must have 1, 3 or 4 channels");
  }

  // Detection on the padded image. White padding: a line touching the edge
  // gets room around it, as the detector saw in training.
  auto t = Clock::now();
  const int pad = std::max(params.padding, 0);
  cv::Mat padded = image;
  if (pad > 0) cv::copyMakeBorder(image, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
  const int maxSide = opt.detMaxSideOverride > 0 ? opt.detMaxSideOverride : params.maxSideLen;
  const cv::Size detSize = DetInputSize(padded.size(), maxSide, opt.detNoUpscale);
  const cv::Mat detBlob = DetBlob(padded, detSize);
  timings.detPre = MsSince(t);

  t = Clock::now();
  cv::Mat map = Run(*impl_->det, detBlob);
  timings.detNet = MsSince(t);

  t = Clock::now();
  CV_Assert(map.total() == static_cast<std::size_t>(detSize.area()));
  map = map.reshape(1, detSize.height);
  DbParams db;
  db.boxThresh = params.boxThresh;
  db.boxScoreThresh = params.boxScoreThresh;
  db.unClipRatio = params.unClipRatio;
  std::vector<DbBox> found = DbPostprocess(map, db);
  const float sx = static_cast<float>(padded.cols) / static_cast<float>(detSize.width);
  const float sy = static_cast<float>(padded.rows) / static_cast<float>(detSize.height);
  const float maxX = static_cast<float>(image.cols - 1);
  const float maxY = static_cast<float>(image.rows - 1);
  std::vector<Quad> boxes;
  boxes.reserve(found.size());
  for (DbBox& b : found) {
    for (cv::Point2f& p : b.corners) {
      p.x = std::clamp(p.x * sx - static_cast<float>(pad), 0.0F, maxX);
      p.y = std::clamp(p.y * sy - static_cast<float>(pad), 0.0F, maxY);
    }
    boxes.push_back(b.corners);
  }
  const std::vector<std::size_t> order = ReadingOrder(boxes);
  timings.detPost = MsSince(t);

  result.lines.resize(order.size());
  std::vector<cv::Mat> crops(order.size());
  std::vector<double> cropMs(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    t = Clock::now();
    TextLine& line = result.lines[i];
    line.box = found[order[i]].corners;
    line.boxScore = found[order[i]].score;
    crops[i] = CropBox(image, line.box);
    cropMs[i] = MsSince(t);
    timings.crop += cropMs[i];
  }

  // Direction.
  std::vector<std::array<float, 2>> angleProbs(crops.size(), {1.0F, 0.0F});
  if (params.doAngle && opt.useCls && !crops.empty()) {
    t = Clock::now();
    std::vector<double> clsMs;
    angleProbs = impl_->Classify(crops, clsMs, timings);
    std::size_t upsideDown = 0;
    for (const auto& p : angleProbs) upsideDown += p[1] > p[0] ? 1 : 0;
    // Most boxes of a picture share one direction; a tie keeps upright.
    const bool majorityTurned = 2 * upsideDown > angleProbs.size();
    for (std::size_t i = 0; i < crops.size(); ++i) {
      TextLine& line = result.lines[i];
      const bool turned = params.mostAngle ? majorityTurned : angleProbs[i][1] > angleProbs[i][0];
      line.angle = turned ? Angle::kUpsideDown : Angle::kUpright;
      line.angleScore = angleProbs[i][turned ? 1 : 0];
      line.angleMs = clsMs[i];
    }
    timings.cls = MsSince(t);
  }

  // Recognition: the crop as it is, its half-turned copy, or both.
  t = Clock::now();
  std::vector<Impl::RecJob> jobs;
  jobs.reserve(crops.size() * 2);
  const int maxWidth = std::max(opt.recMaxWidth, 1);
  auto addJob = [&](std::size_t line, bool turned) {
    // The turned copy is a new image: the line's crop is read again for the
    // other reading.
    cv::Mat crop;
    if (turned) {
      cv::rotate(crops[line], crop, cv::ROTATE_180);
    } else {
      crop = crops[line];
    }
    const int width = ScaledWidth(crop.size(), kRecHeight, maxWidth);
    cv::Mat resized;
    cv::resize(crop, resized, {width, kRecHeight}, 0, 0, cv::INTER_LINEAR);
    jobs.push_back({line, turned, std::move(resized), width, BucketWidth(width, opt.recWidthBucket, maxWidth), {}, 0});
  };
  for (std::size_t i = 0; i < crops.size(); ++i) {
    const bool turned = result.lines[i].angle == Angle::kUpsideDown;
    addJob(i, turned);
    // The classifier is sure of itself on some small light-on-dark lines
    // and still wrong; the recogniser's confidence settles it.
    if (turned && opt.recogniseFlippedBothWays) addJob(i, false);
  }
  impl_->Recognise(jobs, timings);

  std::vector<const Impl::RecJob*> best(crops.size(), nullptr);
  std::vector<double> recMs(crops.size(), 0.0);
  for (const Impl::RecJob& job : jobs) {
    recMs[job.line] += job.ms;
    const Impl::RecJob*& current = best[job.line];
    if (current == nullptr || job.result.meanScore() > current->result.meanScore()) current = &job;
  }
  for (std::size_t i = 0; i < crops.size(); ++i) {
    TextLine& line = result.lines[i];
    const Impl::RecJob& chosen = *best[i];
    if (line.angle != Angle::kUnknown) {
      line.angle = chosen.turned ? Angle::kUpsideDown : Angle::kUpright;
      line.angleScore = angleProbs[i][chosen.turned ? 1 : 0];
    }
    line.text = chosen.result.text;
    line.charScores = chosen.result.charScores;
    line.recMs = recMs[i];
    line.blockMs = cropMs[i] + line.angleMs + line.recMs;
  }
  timings.rec = MsSince(t);

  // A box the recogniser reads nothing in is no text.
  std::erase_if(result.lines, [](const TextLine& line) { return line.text.empty(); });
  timings.total = MsSince(start);
  return result;
}

}  // namespace quorinth::ocr_engine
