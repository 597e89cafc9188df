// System audio on Windows: WASAPI loopback of the default playback device
// (console role) in shared mode, event-driven. Every COM object, the event and
// the COM initialisation live and die on the capture thread.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>

#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "capture/audio.h"
#include "capture/audio_backend.h"
#include "core/log.h"
#include "core/wide_text.h"

namespace quorinth::capture {

namespace {

constexpr WORD kTagPcm = 0x0001;         // WAVE_FORMAT_PCM
constexpr WORD kTagIeeeFloat = 0x0003;   // WAVE_FORMAT_IEEE_FLOAT
constexpr WORD kTagExtensible = 0xFFFE;  // WAVE_FORMAT_EXTENSIBLE

constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;  // 0x60000
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;                                  // 0x100002

// PKEY_Device_FriendlyName, spelled out so that no GUID library is needed.
constexpr PROPERTYKEY kDeviceFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The system's text for a result code; success codes have one too.
std::string ResultText(HRESULT result) {
  std::string text = WindowsMessage(static_cast<unsigned long>(result));
  if (text.empty()) text = fmt::format("HRESULT 0x{:08X}", static_cast<unsigned long>(result));
  return text;
}

// A call's failure as it comes: any result but S_OK, success codes included.
Error ResultError(HRESULT result) {
  return Error(ResultText(result));
}

// Holds one interface and releases it when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (ref_ != nullptr) ref_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* operator->() const { return ref_; }
  [[nodiscard]] T* Get() const { return ref_; }
  // For the out-parameter of the call that obtains it; the holder is empty then.
  T** Put() { return &ref_; }
  void** PutVoid() { return reinterpret_cast<void**>(&ref_); }

 private:
  T* ref_ = nullptr;
};

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  [[nodiscard]] HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

class ComApartment {
 public:
  ComApartment() = default;
  ~ComApartment() {
    if (joined_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  Status Join() {
    const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE (already joined) counts as a failure like any code but S_OK, and
    // then this thread does not leave the apartment either.
    if (result != S_OK) return Fail(ResultError(result));
    joined_ = true;
    return {};
  }

 private:
  bool joined_ = false;
};

struct MixFormat {
  WAVEFORMATEX* format = nullptr;
  MixFormat() = default;
  ~MixFormat() { ::CoTaskMemFree(format); }
  MixFormat(const MixFormat&) = delete;
  MixFormat& operator=(const MixFormat&) = delete;
};

// The audio client of the default playback device, opened for loopback. The
// members go in reverse order: capture client, event, mix format, audio client,
// property store, device, enumerator, then COM, which is the order WASAPI wants.
class WasapiCapture {
 public:
  explicit WasapiCapture(std::stop_token token) : token_(std::move(token)) {}

  Result<AudioFormat> Open() {
    if (auto joined = apartment_.Join(); !joined) return Fail(std::move(joined.error()));

    HRESULT result = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator_.PutVoid());
    if (result != S_OK) return Fail(ResultError(result));
    result = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, device_.Put());
    if (result != S_OK) return Fail(ResultError(result));

    result = device_->OpenPropertyStore(STGM_READ, properties_.Put());
    if (result != S_OK) return Fail(ResultError(result));
    PROPVARIANT name;
    ::PropVariantInit(&name);
    result = properties_->GetValue(kDeviceFriendlyName, &name);
    if (result != S_OK) return Fail(ResultError(result));
    deviceName_ = name.vt == VT_LPWSTR ? Narrow(name.pwszVal != nullptr ? name.pwszVal : L"") : std::string();
    ::PropVariantClear(&name);

    result = device_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client_.PutVoid());
    if (result != S_OK) return Fail(ResultError(result));
    result = client_->GetMixFormat(&mixFormat_.format);
    if (result != S_OK) return Fail(ResultError(result));
    const WAVEFORMATEX& mix = *mixFormat_.format;

    log::Print("--------");
    log::Printf("Audio device: {}\n", deviceName_);
    log::Printf("FormatTag: 0x{:x}\n", mix.wFormatTag);
    log::Printf("Bits per sample: {}\n", mix.wBitsPerSample);
    log::Printf("Rate: {} Hz\n", mix.nSamplesPerSec);
    log::Printf("Channels: {}\n", mix.nChannels);
    log::Print("--------");

    // Only the tag and the channel count are looked at: an extensible mix
    // format is taken as interleaved 32-bit floats, which is what the shared
    // mode engine mixes in.
    switch (mix.wFormatTag) {
      case kTagExtensible:
        if (mix.nChannels == 0) {
          return Fail(
              Errorf("Unsupported audio device {} (channels: 0), please choose another audio device.\n", deviceName_));
        }
        break;
      case kTagPcm:
        return Fail(
            Errorf("TODO: add support for WAVE_FORMAT_PCM (please choose another audio device other than {} for now)",
                   deviceName_));
      case kTagIeeeFloat:
        return Fail(Errorf(
            "TODO: add support for WAVE_FORMAT_IEEE_FLOAT (please choose another audio device other than {} for now)",
            deviceName_));
      default:
        return Fail(Errorf(
            "Unsupported audio device {} (tWAVEFORMATEX.wFormatTag: {:x}), please choose another audio device.\n",
            deviceName_, mix.wFormatTag));
    }

    REFERENCE_TIME defaultPeriod = 0;
    REFERENCE_TIME minimumPeriod = 0;
    result = client_->GetDevicePeriod(&defaultPeriod, &minimumPeriod);
    if (result != S_OK) return Fail(ResultError(result));
    result = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, defaultPeriod, 0, mixFormat_.format, nullptr);
    if (result != S_OK) return Fail(Errorf("Initialize failed: {}\n", ResultText(result)));

    // Auto-reset, not signalled.
    event_ = Handle(::CreateEventExA(nullptr, nullptr, 0, kEventAccess));
    if (event_.Get() == nullptr) {
      return Fail(Errorf("CreateEventExA failed: {}\n", ResultText(HRESULT_FROM_WIN32(::GetLastError()))));
    }
    result = client_->SetEventHandle(event_.Get());
    if (result != S_OK) return Fail(Errorf("IAudioClient.SetEventHandle failed: {}\n", ResultText(result)));
    UINT32 bufferFrames = 0;
    result = client_->GetBufferSize(&bufferFrames);
    if (result != S_OK) return Fail(Errorf("IAudioClient.GetBufferSize failed: {}\n", ResultText(result)));
    result = client_->GetService(__uuidof(IAudioCaptureClient), captureClient_.PutVoid());
    if (result != S_OK) return Fail(Errorf("IAudioClient.GetService failed: {}\n", ResultText(result)));
    result = client_->Start();
    if (result != S_OK) return Fail(Errorf("IAudioCaptureClient.Start failed: {}\n", ResultText(result)));

    return AudioFormat{.Channels = 1, .SampleRate = static_cast<int>(mix.nSamplesPerSec), .BitsPerSample = 32};
  }

  // One packet per signalled event, each mixed to mono and handed over, until
  // the context ends, the wait fails or a packet cannot be released.
  void Pump(Chan<AudioChunk>& samples) {
    // The context's end sets this event, so one wait sees whichever comes first
    // and the capture stops at once even when nothing plays.
    const Handle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (stopped.Get() == nullptr) {
      log::Printf("Warning: audio capture cannot watch its context: {}",
                  ResultText(HRESULT_FROM_WIN32(::GetLastError())));
      client_->Stop();
      return;
    }
    const std::stop_callback wake(token_, [event = stopped.Get()] { ::SetEvent(event); });
    const HANDLE events[] = {event_.Get(), stopped.Get()};
    const int channels = mixFormat_.format->nChannels;

    for (;;) {
      const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      // The context ended, or the wait failed ("failed to watch event"): done.
      if (woken != WAIT_OBJECT_0 || token_.stop_requested()) break;

      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 devicePosition = 0;
      UINT64 counterPosition = 0;
      // AUDCLNT_S_BUFFER_EMPTY too: nothing to release, wait for the next event.
      if (captureClient_->GetBuffer(&data, &frames, &flags, &devicePosition, &counterPosition) != S_OK) continue;
      if (frames == 0) continue;

      // Flags (silence, discontinuity) are not looked at: samples as delivered.
      AudioChunk chunk = MixToMono(reinterpret_cast<const float*>(data), frames, channels);
      const bool handedOver = samples.Send(token_, std::move(chunk)).has_value();
      const HRESULT released = captureClient_->ReleaseBuffer(frames);
      if (released != S_OK) {
        log::Printf("IAudioCaptureClient.ReleaseBuffer failed: {}\n", ResultText(released));
        return;  // without stopping the client; the cleanup follows
      }
      if (!handedOver) break;
    }
    client_->Stop();  // its result does not matter on the way out
  }

 private:
  std::stop_token token_;
  std::string deviceName_;
  ComApartment apartment_;
  ComRef<IMMDeviceEnumerator> enumerator_;
  ComRef<IMMDevice> device_;
  ComRef<IPropertyStore> properties_;
  ComRef<IAudioClient> client_;
  MixFormat mixFormat_;
  Handle event_;
  ComRef<IAudioCaptureClient> captureClient_;
};

}  // namespace

void RunAudioCapture(std::stop_token token, const AudioReport& report, Chan<AudioChunk>& samples) {
  // A std::thread is one operating-system thread for its whole life: the COM
  // apartment and every object below stay on it.
  WasapiCapture capture(std::move(token));
  auto format = capture.Open();
  const bool running = format.has_value();
  report(std::move(format));
  if (running) capture.Pump(samples);
}

}  // namespace quorinth::capture
