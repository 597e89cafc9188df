// The WASAPI loopback capture against the default playback device: under
// Wine that is PulseAudio's default sink (scripts/with-desktop starts a
// server whose default sink is a null sink nothing else plays into). The tone
// is played by the test itself through a WASAPI render stream.

#include <windows.h>
// After windows.h, whose types they use.
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/audio.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "support/deadline.h"

namespace quorinth::capture {
namespace {

using quorinth::testing::Deadline;

float Peak(const AudioChunk& chunk) {
  float peak = 0;
  for (float v : chunk) peak = std::max(peak, std::fabs(v));
  return peak;
}

Error DrainUntilClosed(Chan<AudioChunk>& samples, std::stop_token deadline) {
  for (;;) {
    auto chunk = samples.Recv(deadline);
    if (!chunk) return std::move(chunk.error());
  }
}

template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T* operator->() const { return p; }
};

// Plays a sine of `amplitude` on the first channel only, silence on the
// others, into the default playback device until stopped. Its own thread owns
// every COM object it uses.
class TonePlayer {
 public:
  explicit TonePlayer(float amplitude)
      : thread_([this, amplitude](std::stop_token stop) { failure_ = Play(stop, amplitude); }) {}

  // Empty while it plays; after the stop, what went wrong, if anything.
  std::string Stop() {
    thread_.request_stop();
    thread_.join();
    return failure_;
  }

 private:
  static std::string Play(const std::stop_token& stop, float amplitude) {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return "CoInitializeEx failed";
    std::string failure = Render(stop, amplitude);
    ::CoUninitialize();
    return failure;
  }

  static std::string Render(const std::stop_token& stop, float amplitude) {
    Com<IMMDeviceEnumerator> enumerator;
    Com<IMMDevice> device;
    Com<IAudioClient> client;
    Com<IAudioRenderClient> render;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(&enumerator.p))) ||
        FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device.p)) ||
        FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client.p)))) {
      return "no playback device to play the tone on";
    }
    WAVEFORMATEX* mix = nullptr;
    if (FAILED(client->GetMixFormat(&mix))) return "GetMixFormat failed";
    const int channels = mix->nChannels;
    const double rate = mix->nSamplesPerSec;
    // 200 ms of room, refilled on every event.
    const HRESULT initialized =
        client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2'000'000, 0, mix, nullptr);
    ::CoTaskMemFree(mix);
    if (FAILED(initialized)) return "the render stream could not be initialised";
    const HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::stop_callback wake(stop, [stopped] { ::SetEvent(stopped); });
    UINT32 bufferFrames = 0;
    std::string failure;
    if (FAILED(client->SetEventHandle(ready)) || FAILED(client->GetBufferSize(&bufferFrames)) ||
        FAILED(client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render.p))) ||
        FAILED(client->Start())) {
      failure = "the render stream could not start";
    }
    double phase = 0;
    const double step = 2 * std::numbers::pi * 441.0 / rate;
    const HANDLE events[] = {ready, stopped};
    while (failure.empty() && ::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      UINT32 padding = 0;
      if (FAILED(client->GetCurrentPadding(&padding))) break;
      const UINT32 frames = bufferFrames - padding;
      BYTE* data = nullptr;
      if (frames == 0 || FAILED(render->GetBuffer(frames, &data))) continue;
      auto* samples = reinterpret_cast<float*>(data);
      std::fill(samples, samples + static_cast<std::size_t>(frames) * channels, 0.0F);
      for (UINT32 i = 0; i < frames; ++i) {
        samples[static_cast<std::size_t>(i) * channels] = amplitude * static_cast<float>(std::sin(phase));
        phase = std::fmod(phase + step, 2 * std::numbers::pi);
      }
      render->ReleaseBuffer(frames, 0);
    }
    client->Stop();
    ::CloseHandle(stopped);
    ::CloseHandle(ready);
    return failure;
  }

  std::string failure_;
  std::jthread thread_;  // last: joins before failure_ goes
};

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class WasapiCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_shared<Context>(deadline_.Token());
    auto capture = StartAudioCapture(ctx_);
    if (!capture) {
      const std::string& why = capture.error().Message();
      // AUDCLNT_E_WRONG_ENDPOINT_TYPE
      if (RunningUnderWine() && why.find("0x88890003") != std::string::npos) {
        GTEST_SKIP() << "Wine does not implement WASAPI loopback capture: a render endpoint opened with "
                        "AUDCLNT_STREAMFLAGS_LOOPBACK gives no IAudioCaptureClient (" << why << ")";
      }
      // E_NOTFOUND: no default playback device at all.
      if (why.find("0x80070490") != std::string::npos) {
        GTEST_SKIP() << "no playback device (" << why << "); under Wine run under scripts/with-desktop";
      }
      FAIL() << why;
    }
    capture_ = *std::move(capture);
  }

  void TearDown() override {
    if (ctx_) ctx_->Cancel();
    EXPECT_TRUE(WaitAudioCapturesEnded(deadline_.Token())) << "a capture thread is left";
  }

  Deadline deadline_;
  ContextPtr ctx_;
  AudioCapture capture_;
};

TEST_F(WasapiCaptureTest, ReportsMonoFloatAtTheDeviceRate) {
  EXPECT_EQ(capture_.Format.Channels, 1);
  EXPECT_EQ(capture_.Format.BitsPerSample, 32);
  EXPECT_GT(capture_.Format.SampleRate, 0);
  ctx_->Cancel();
  // Nothing plays: the capture still ends at once with its context.
  EXPECT_TRUE(DrainUntilClosed(*capture_.Samples, deadline_.Token()).Is(kClosed));
}

TEST_F(WasapiCaptureTest, ATonePlayedOnTheDeviceArrivesMixedToMono) {
  // First channel only at 0.5: the mean of two channels peaks at 0.25, where
  // taking one channel or the sum would give 0.5.
  TonePlayer player(0.5F);
  const auto rate = static_cast<std::size_t>(capture_.Format.SampleRate);
  AudioChunk heard;
  while (heard.size() < rate / 5) {
    auto chunk = capture_.Samples->Recv(deadline_.Token());
    ASSERT_TRUE(chunk) << "no tone before " << chunk.error().Message();
    if (Peak(*chunk) > 0.05F || !heard.empty()) heard.insert(heard.end(), chunk->begin(), chunk->end());
  }
  const std::string failure = player.Stop();
  ASSERT_TRUE(failure.empty()) << failure;
  ctx_->Cancel();
  EXPECT_NEAR(Peak(heard), 0.25F, 0.02F);
  EXPECT_TRUE(DrainUntilClosed(*capture_.Samples, deadline_.Token()).Is(kClosed));
}

}  // namespace
}  // namespace quorinth::capture
