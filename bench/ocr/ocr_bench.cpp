// Runs the OCR engine on image files with the Options given on the command
// line and prints one JSON document: the settings, the model load time, and per
// frame the time per stage of every call and the lines read in the last call.
// bench/ocr/run drives it; README.md beside this file explains the figures.
//
//   ocr_bench [options] FRAME.png...
//
// Every frame is read --repeat times. The calls go round the frames
// (frame 1, 2, ..., n, then again), so the first round sees each frame's
// recognition shapes for the first time (as a new key frame does) and later
// rounds show the cost once OpenCV has planned the networks for them.
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine.h"

namespace {

namespace ocr = quorinth::ocr_engine;
using Json = nlohmann::ordered_json;

// Reads the options into the engine's Options and DetectParams, decodes every frame before loading
// the models, then times Engine::Create and repeated Detect calls and prints a single JSON
// document. Each call is measured three ways: wall time around Detect, CPU time of the whole
// process, and the engine's own per-stage Timings, followed by resident memory read from /proc.
// Any argument error, unreadable frame, failed load or cv::Exception ends the program before
// anything is printed, with exit code 2 for bad arguments and 1 otherwise.
constexpr std::string_view kUsage = R"(usage: ocr_bench [options] FRAME...
  --models DIR          det.onnx, cls.onnx, rec.onnx, dict.txt (default: the build's converted models)
  --repeat N            calls per frame, round-robin over the frames (default 3)
  --threads N           OpenCV threads (Options::numThreads; 0 = OpenCV's default)
  --dnnl-threads N      OpenMP threads of the networks on oneDNN (Options::dnnlThreads, default 1)
  --opencv              run the networks on OpenCV even where oneDNN could (Options::backend)
  --no-prepare          leave the usual shapes to the first call (Options::prepareShapes = false)
  --no-clamp-threads    allow more threads than cores
  --max-side N          DetectParams::maxSideLen (default 1024)
  --det-side N          Options::detMaxSideOverride
  --det-upscale         enlarge small images for detection (Options::detNoUpscale = false)
  --padding N           DetectParams::padding
  --box-thresh F        DetectParams::boxThresh
  --box-score F         DetectParams::boxScoreThresh
  --unclip F            DetectParams::unClipRatio
  --no-angle            DetectParams::doAngle = false
  --no-most-angle       DetectParams::mostAngle = false
  --no-cls              Options::useCls = false
  --no-cls-batch        Options::clsBatch = false
  --no-flip-both        Options::recogniseFlippedBothWays = false
  --bucket N            Options::recWidthBucket (0 or 1: exact widths)
  --max-width N         Options::recMaxWidth
  --no-batch            Options::recBatch = false
  --max-batch N         Options::recMaxBatch
  --no-spaces           Options::restoreSpaces = false
  --space-gap F         Options::spaceMinGap (least space, times the height of the line's ink)
)";

// Accepts only text that is a number from end to end. An empty string, " 5", "+5" or "5x" gives
// nullopt, while "-3" parses and is left to each caller's range check.
template <typename T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

struct Settings {
  // The default models directory comes from a macro the build defines.
  std::string modelsDir = QUORINTH_OCR_MODELS_DIR;
  int repeat = 3;
  ocr::Options options;
  ocr::DetectParams params;
  std::vector<std::string> frames;
};

// Fills `settings` from argv; an error text for the first argument it cannot use.
std::optional<std::string> ParseArgs(int argc, char** argv, Settings& settings) {
  auto& o = settings.options;
  auto& p = settings.params;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument as this option's value and moves i past it, so the loop does not
    // read it again as a frame. With no argument left it returns nullopt and moves nothing.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) {
        return std::nullopt;
      }
      return std::string_view(argv[++i]);
    };
    // Writes out only on a successful parse; a failure returns false, and ParseArgs then reports
    // the option.
    auto integer = [&](int& out) -> bool {
      auto v = value();
      auto n = v ? ParseNumber<int>(*v) : std::nullopt;
      if (n) {
        out = *n;
      }
      return n.has_value();
    };
    auto real = [&](float& out) -> bool {
      auto v = value();
      auto n = v ? ParseNumber<float>(*v) : std::nullopt;
      if (n) {
        out = *n;
      }
      return n.has_value();
    };
    bool ok = true;
    if (arg == "--models") {
      auto v = value();
      ok = v.has_value();
      if (ok) {
        settings.modelsDir = *v;
      }
    } else if (arg == "--repeat") {
      // Parsing and the range check are both required: "--repeat 0" parses but is rejected,
      // because it would leave the frames with no runs and no lines.
      ok = integer(settings.repeat) && settings.repeat > 0;
    } else if (arg == "--threads") {
      // 0 is allowed here because it means OpenCV's default thread count.
      ok = integer(o.numThreads) && o.numThreads >= 0;
    } else if (arg == "--dnnl-threads") {
      ok = integer(o.dnnlThreads) && o.dnnlThreads >= 0;
    } else if (arg == "--opencv") {
      o.backend = ocr::NetBackend::kOpenCv;
    } else if (arg == "--no-prepare") {
      o.prepareShapes = false;
    } else if (arg == "--no-clamp-threads") {
      o.clampThreadsToCores = false;
    } else if (arg == "--max-side") {
      ok = integer(p.maxSideLen) && p.maxSideLen >= 0;
    } else if (arg == "--det-side") {
      ok = integer(o.detMaxSideOverride) && o.detMaxSideOverride >= 0;
    } else if (arg == "--det-upscale") {
      o.detNoUpscale = false;
    } else if (arg == "--padding") {
      ok = integer(p.padding) && p.padding >= 0;
    } else if (arg == "--box-thresh") {
      ok = real(p.boxThresh);
    } else if (arg == "--box-score") {
      ok = real(p.boxScoreThresh);
    } else if (arg == "--unclip") {
      ok = real(p.unClipRatio);
    } else if (arg == "--no-angle") {
      p.doAngle = false;
    } else if (arg == "--no-most-angle") {
      p.mostAngle = false;
    } else if (arg == "--no-cls") {
      o.useCls = false;
    } else if (arg == "--no-cls-batch") {
      o.clsBatch = false;
    } else if (arg == "--no-flip-both") {
      o.recogniseFlippedBothWays = false;
    } else if (arg == "--bucket") {
      // 0 and 1 both give exact widths, so only negative values are refused.
      ok = integer(o.recWidthBucket) && o.recWidthBucket >= 0;
    } else if (arg == "--max-width") {
      ok = integer(o.recMaxWidth) && o.recMaxWidth > 0;
    } else if (arg == "--no-batch") {
      o.recBatch = false;
    } else if (arg == "--max-batch") {
      ok = integer(o.recMaxBatch) && o.recMaxBatch > 0;
    } else if (arg == "--no-spaces") {
      o.restoreSpaces = false;
    } else if (arg == "--space-gap") {
      ok = real(o.spaceMinGap);
    } else if (arg.starts_with("-")) {
      return "unknown option " + std::string(arg);
    } else {
      settings.frames.emplace_back(arg);
    }
    if (!ok) {
      // The value, if any, has already been consumed, so "--repeat abc" is reported as "bad or
      // missing value for --repeat" rather than "abc" being taken as a frame.
      return "bad or missing value for " + std::string(arg);
    }
  }
  if (settings.frames.empty()) {
    return std::string("no frame given");
  }
  return std::nullopt;
}

// This is the CPU time of every thread in the process, so OpenCV and OpenMP workers count too.
// cpuMs can exceed wallMs when the networks run on several threads.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A "VmRSS:"-like field of /proc/self/status in KiB; -1 where there is none.
long StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      // Works because field includes its colon and strtol skips the spaces after it. For example,
      // "VmRSS:    183204 kB" gives 183204, and the unit is ignored.
      return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
  }
  return -1;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Puts the requested settings next to what the engine and OpenCV report once Create has run.
// openCvThreads may differ from numThreads, for example when numThreads is 0 or the engine clamps
// it to the core count.
Json OptionsJson(const Settings& s, const ocr::Engine& engine) {
  const auto& o = s.options;
  const auto& p = s.params;
  return Json{
      {"backend", o.backend == ocr::NetBackend::kOpenCv ? "opencv" : "auto"},
      {"backends", engine.backends()},
      {"dnnlThreads", o.dnnlThreads},
      {"prepareShapes", o.prepareShapes},
      {"numThreads", o.numThreads},
      {"clampThreadsToCores", o.clampThreadsToCores},
      {"openCvThreads", cv::getNumThreads()},
      {"maxSideLen", p.maxSideLen},
      {"detMaxSideOverride", o.detMaxSideOverride},
      {"detNoUpscale", o.detNoUpscale},
      {"padding", p.padding},
      {"boxThresh", p.boxThresh},
      {"boxScoreThresh", p.boxScoreThresh},
      {"unClipRatio", p.unClipRatio},
      {"doAngle", p.doAngle},
      {"mostAngle", p.mostAngle},
      {"useCls", o.useCls},
      {"clsBatch", o.clsBatch},
      {"recogniseFlippedBothWays", o.recogniseFlippedBothWays},
      {"recWidthBucket", o.recWidthBucket},
      {"recMaxWidth", o.recMaxWidth},
      {"recBatch", o.recBatch},
      {"recMaxBatch", o.recMaxBatch},
      {"restoreSpaces", o.restoreSpaces},
      {"spaceMinGap", o.spaceMinGap},
  };
}

// One call's times, and the process's resident and peak resident memory
// after it.
Json RunJson(const ocr::Timings& t, double wallMs, double cpuMs) {
  // Memory is read straight after the call. peakKiB is a high-water mark since the process
  // started, so it never falls from one run to the next.
  return Json{
      {"wallMs", wallMs},
      {"cpuMs", cpuMs},
      {"totalMs", t.total},
      {"detPreMs", t.detPre},
      {"detNetMs", t.detNet},
      {"detPostMs", t.detPost},
      {"cropMs", t.crop},
      {"clsMs", t.cls},
      {"recMs", t.rec},
      {"recNetRuns", t.recNetRuns},
      {"recShapes", t.recShapes},
      {"rssKiB", StatusKiB("VmRSS:")},
      {"peakKiB", StatusKiB("VmHWM:")},
  };
}

Json LinesJson(const std::vector<ocr::TextLine>& lines) {
  Json out = Json::array();
  for (const auto& line : lines) {
    Json box = Json::array();
    for (const auto& corner : line.box) {
      box.push_back(Json::array({corner.x, corner.y}));
    }
    double sum = 0;
    for (float s : line.charScores) {
      sum += s;
    }
    // A line with no character scores gets a mean of 0 instead of a division by zero.
    double mean = line.charScores.empty() ? 0.0 : sum / static_cast<double>(line.charScores.size());
    out.push_back(Json{
        {"text", line.text},
        {"box", std::move(box)},
        {"boxScore", line.boxScore},
        {"angle", static_cast<int>(line.angle)},
        {"angleScore", line.angleScore},
        {"meanCharScore", mean},
        {"recMs", line.recMs},
    });
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is looked for before any parsing, so "-h" works anywhere on the line, even after an
  // option ParseArgs would reject.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  Settings settings;
  if (auto error = ParseArgs(argc, argv, settings)) {
    std::cerr << "ocr_bench: " << *error << "\n" << kUsage;
    return 2;
  }

  // Every frame is decoded before the engine loads, so a bad path fails quickly and decode time
  // stays out of loadMs.
  std::vector<cv::Mat> images;
  for (const auto& path : settings.frames) {
    cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
    if (image.empty()) {
      std::cerr << "ocr_bench: cannot read " << path << "\n";
      return 1;
    }
    images.push_back(std::move(image));
  }

  const std::string dir = settings.modelsDir + "/";
  auto loadStart = std::chrono::steady_clock::now();
  auto engine =
      ocr::Engine::Create({dir + "det.onnx", dir + "cls.onnx", dir + "rec.onnx", dir + "dict.txt"}, settings.options);
  double loadMs = MsSince(loadStart);
  // Read before the error check, so the peak covers the load itself plus the images already
  // decoded.
  const long loadPeakKiB = StatusKiB("VmHWM:");
  if (!engine) {
    std::cerr << "ocr_bench: " << engine.error() << "\n";
    return 1;
  }

  // runs[i] gathers one entry per round for frame i, and lines[i] stays null until the last round
  // fills it.
  std::vector<Json> runs(images.size(), Json::array());
  std::vector<Json> lines(images.size());
  // Only cv::Exception is caught. Any other exception from Detect still escapes main.
  try {
    for (int round = 0; round < settings.repeat; ++round) {
      for (std::size_t i = 0; i < images.size(); ++i) {
        double cpuStart = ProcessCpuMs();
        auto start = std::chrono::steady_clock::now();
        ocr::DetectResult result = (*engine)->Detect(images[i], settings.params);
        double wallMs = MsSince(start);
        double cpuMs = ProcessCpuMs() - cpuStart;
        runs[i].push_back(RunJson(result.timings, wallMs, cpuMs));
        // Lines are kept from the last round only. With a repeat of 3, rounds 0 and 1 add only
        // timings, and round 2 adds timings and lines.
        if (round + 1 == settings.repeat) {
          lines[i] = LinesJson(result.lines);
        }
      }
    }
  } catch (const cv::Exception& e) {
    std::cerr << "ocr_bench: detection failed: " << e.what() << "\n";
    return 1;
  }

  Json frames = Json::array();
  for (std::size_t i = 0; i < images.size(); ++i) {
    frames.push_back(Json{
        {"file", settings.frames[i]},
        {"width", images[i].cols},
        {"height", images[i].rows},
        {"runs", std::move(runs[i])},
        {"lines", std::move(lines[i])},
    });
  }
  Json out{
      {"options", OptionsJson(settings, **engine)},
      {"loadMs", loadMs},
      {"loadPeakKiB", loadPeakKiB},
      {"frames", std::move(frames)},
  };
  // Indents by one space. The replace handler swaps invalid UTF-8 in recognised text for U+FFFD so
  // that dump does not throw.
  std::cout << out.dump(1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}
