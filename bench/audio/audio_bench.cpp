// The audio path's own delay and CPU use: capture chunks are handed to
// StreamToAudioTrack at the pace a device delivers them, and a track stands in
// for the WebRTC one, noting when each packet is written.
//
//   audio_bench [--seconds N] [--warmup N] [--chunk-ms N] [RATE...]
//
// For each capture rate (default 48000 and 44100) it prints the added delay
// (median, p95, max), the streaming task's CPU time per second of audio, and
// how long the converter and encoder take to set up.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/chan.h"
#include "core/context.h"
#include "networking/streaming/audio.h"

namespace {

using namespace quorinth;
using Clock = std::chrono::steady_clock;

// Notes the time of every packet written.
class TimingTrack : public rtc::SampleTrack {
 public:
  explicit TimingTrack(std::size_t expected) { writes_.reserve(expected); }
  Status WriteSample(const rtc::Sample&) override {
    const auto now = Clock::now();
    std::lock_guard lock(mu_);
    writes_.push_back(now);
    return {};
  }
  void OnKeyFrameRequest(std::function<void()>) override {}
  std::vector<Clock::time_point> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<Clock::time_point> writes_;
};

// Something like music: two tones, a slow sweep and a little noise, at about
// -12 dBFS, so the encoder does the work it does on real sound.
std::vector<float> Programme(int rate, double seconds) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 0.01f);
  const auto count = static_cast<std::size_t>(std::lround(rate * seconds));
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double sweep = 200 + 1800 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.1 * t));
    out[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 220 * t) +
                                0.08 * std::sin(2 * std::numbers::pi * 1760 * t) +
                                0.05 * std::sin(2 * std::numbers::pi * sweep * t)) +
             noise(random);
  }
  return out;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

double ThreadCpuSeconds(std::jthread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return NAN;
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Figures {
  std::size_t packets = 0;
  double medianMs = 0, p95Ms = 0, maxMs = 0;
  double cpuPercent = 0;
  double startMs = 0;  // StreamToAudioTrack: converter and encoder set-up
};

bool Run(int rate, double seconds, double warmup, int chunkMs, Figures& figures) {
  const auto chunk = static_cast<std::size_t>(rate * chunkMs / 1000);
  const std::vector<float> audio = Programme(rate, seconds);
  std::vector<capture::AudioChunk> chunks;
  for (std::size_t at = 0; at + chunk <= audio.size(); at += chunk) {
    chunks.emplace_back(audio.begin() + static_cast<std::ptrdiff_t>(at),
                        audio.begin() + static_cast<std::ptrdiff_t>(at + chunk));
  }
  std::vector<Clock::time_point> arrivals(chunks.size());

  Context session;
  auto samples = std::make_shared<Chan<capture::AudioChunk>>();
  auto track = std::make_shared<TimingTrack>(static_cast<std::size_t>(seconds * 50) + 10);
  const auto prepare = Clock::now();
  auto stream = streaming::StreamToAudioTrack(
      session.Token(),
      capture::AudioCapture{.Format = {.Channels = 1, .SampleRate = rate, .BitsPerSample = 32}, .Samples = samples},
      track);
  if (!stream) {
    std::fprintf(stderr, "%d Hz: %s\n", rate, stream.error().Message().c_str());
    return false;
  }

  figures.startMs = std::chrono::duration<double, std::milli>(Clock::now() - prepare).count();

  // The device's clock: a chunk every chunkMs, on absolute deadlines so a late
  // wake-up does not shift the ones after it.
  const double cpuBefore = ThreadCpuSeconds(stream->Task);
  const auto period = std::chrono::milliseconds(chunkMs);
  const auto start = Clock::now() + period;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::this_thread::sleep_until(start + period * static_cast<int>(i + 1));
    arrivals[i] = Clock::now();
    if (!samples->Send({}, std::move(chunks[i]))) return false;
  }
  // The task has taken the last chunk; once the next Send is taken it has
  // dealt with it. An empty chunk changes nothing.
  if (!samples->Send({}, capture::AudioChunk{})) return false;
  const double cpu = ThreadCpuSeconds(stream->Task) - cpuBefore;
  samples->Close();
  stream->Task.join();

  // Packet k carries the 20 ms of sound up to (k+1) x 20 ms, complete once the
  // chunk holding that instant's input sample has arrived; what passes from
  // then until the packet is written is the path's added delay.
  const auto writes = track->Writes();
  std::vector<double> delays;
  const auto frameInput = static_cast<double>(rate) / 50;  // input samples per 20 ms
  const auto skip = static_cast<std::size_t>(warmup * 50);
  for (std::size_t k = skip; k < writes.size(); ++k) {
    const auto lastInput = static_cast<std::size_t>(std::ceil(static_cast<double>(k + 1) * frameInput)) - 1;
    const std::size_t j = lastInput / chunk;
    if (j >= arrivals.size()) break;
    delays.push_back(std::chrono::duration<double, std::milli>(writes[k] - arrivals[j]).count());
  }
  if (delays.empty()) return false;
  figures.packets = writes.size();
  figures.medianMs = Percentile(delays, 50);
  figures.p95Ms = Percentile(delays, 95);
  figures.maxMs = Percentile(delays, 100);
  figures.cpuPercent = cpu / (static_cast<double>(chunks.size() * chunk) / rate) * 100;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  double warmup = 1;
  int chunkMs = 10;
  std::vector<int> rates;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--warmup" && i + 1 < argc) {
      warmup = std::atof(argv[++i]);
    } else if (arg == "--chunk-ms" && i + 1 < argc) {
      chunkMs = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-') {
      rates.push_back(std::atoi(arg.c_str()));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--warmup N] [--chunk-ms N] [RATE...]\n", argv[0]);
      return 2;
    }
  }
  if (rates.empty()) rates = {48000, 44100};

  fmt::print("{:<7} {:<6} {:>7} {:>12} {:>10} {:>10} {:>8} {:>10}\n", "rate", "chunk", "packets", "delay median",
             "delay p95", "delay max", "CPU", "start");
  bool ok = true;
  for (int rate : rates) {
    Figures figures;
    if (!Run(rate, seconds, warmup, chunkMs, figures)) {
      ok = false;
      continue;
    }
    fmt::print("{:<7} {:<6} {:>7} {:>9.2f} ms {:>7.2f} ms {:>7.2f} ms {:>6.2f} % {:>7.2f} ms\n", rate,
               fmt::format("{} ms", chunkMs), figures.packets, figures.medianMs, figures.p95Ms, figures.maxMs,
               figures.cpuPercent, figures.startMs);
  }
  return ok ? 0 : 1;
}
