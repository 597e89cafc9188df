// System audio on Linux: the monitor of the default PulseAudio sink (PipeWire's
// Pulse server serves too), recorded as 32-bit floats at the sink's own rate and
// channel count, driven by a pa_mainloop on the capture thread.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>
#include <pulse/stream.h>
#include <pulse/timeval.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/audio.h"
#include "capture/audio_backend.h"
#include "core/log.h"

namespace quorinth::capture {

namespace {

// The server hands over one fragment at a time: 10 ms keeps the capture's share
// of the audio path's delay small, at about a hundred wake-ups a second.
constexpr pa_usec_t kFragment = 10 * PA_USEC_PER_MSEC;

constexpr std::uint32_t kServerDefault = static_cast<std::uint32_t>(-1);

struct MainloopFree {
  void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
struct ContextClose {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamClose {
  void operator()(pa_stream* stream) const {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct OperationUnref {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

// Interrupts the main loop's poll from the thread that ends the context;
// pa_mainloop_wakeup is the one main-loop call that is safe from another thread.
struct Wakeup {
  pa_mainloop* mainloop;
  void operator()() const noexcept { pa_mainloop_wakeup(mainloop); }
};

// The default playback device as the server describes it.
struct Device {
  std::string name;  // for people: the sink's description
  std::string monitor;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// Adds what was being done to a setup failure; a cancellation stays as it is.
Error Explain(Error error, std::string_view doing) {
  if (error.Is(kCancelled)) return error;
  return Wrap(std::move(error), doing);
}

Error UnsupportedDevice(const Device& device, std::string_view detail) {
  return Errorf("Unsupported audio device {} ({}), please choose another audio device.\n", device.name, detail);
}

// PulseAudio has no format tag: the lines name the sink's own sample format by
// its pa_sample_format_t value (0x3 s16le, 0x5 float32le, ...), which is what the
// server converts from when it hands us floats.
void LogDevice(const Device& device) {
  const auto format = static_cast<unsigned>(device.spec.format);
  const std::size_t bits = pa_sample_format_valid(format) != 0 ? pa_sample_size_of_format(device.spec.format) * 8 : 0;
  log::Print("--------");
  log::Printf("Audio device: {}\n", device.name);
  log::Printf("FormatTag: 0x{:x}\n", format);
  log::Printf("Bits per sample: {}\n", bits);
  log::Printf("Rate: {} Hz\n", device.spec.rate);
  log::Printf("Channels: {}\n", device.spec.channels);
  log::Print("--------");
}

// Everything the capture holds of PulseAudio. It lives on the capture thread
// only; the members go in reverse order, the stream first and the main loop last.
class PulseCapture {
 public:
  explicit PulseCapture(std::stop_token token) : token_(std::move(token)), mainloop_(pa_mainloop_new()) {
    if (mainloop_) wakeup_.emplace(token_, Wakeup{mainloop_.get()});
  }

  // Connects, finds the default sink and starts recording its monitor.
  Result<AudioFormat> Open() {
    if (!mainloop_) return Fail("could not create the PulseAudio main loop");
    if (auto connected = Connect(); !connected) {
      return Fail(Explain(std::move(connected.error()), "could not connect to the PulseAudio server"));
    }
    auto device = DefaultDevice();
    if (!device) return Fail(Explain(std::move(device.error()), "could not find the default playback device"));
    LogDevice(*device);
    if (device->spec.channels == 0) return Fail(UnsupportedDevice(*device, "channels: 0"));
    if (pa_sample_spec_valid(&device->spec) == 0) {
      return Fail(
          UnsupportedDevice(*device, fmt::format("sample format: 0x{:x}, rate: {}",
                                                 static_cast<unsigned>(device->spec.format), device->spec.rate)));
    }
    if (auto recording = Record(*device); !recording) {
      return Fail(Explain(std::move(recording.error()), fmt::format("could not record from {}", device->name)));
    }
    // The server should convert to exactly what we asked for; if it would not,
    // the chunks would be garbage.
    if (pa_sample_spec_equal(pa_stream_get_sample_spec(stream_.get()), &recordSpec_) == 0) {
      char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
      pa_sample_spec_snprint(text, sizeof text, pa_stream_get_sample_spec(stream_.get()));
      return Fail(UnsupportedDevice(*device, fmt::format("recorded as {}", text)));
    }
    return AudioFormat{.Channels = 1, .SampleRate = static_cast<int>(device->spec.rate), .BitsPerSample = 32};
  }

  // Hands every fragment, mixed to mono, to `samples` until the context ends,
  // a send fails or the stream does.
  void Pump(Chan<AudioChunk>& samples) {
    pa_stream* stream = stream_.get();
    const int channels = recordSpec_.channels;
    const std::size_t frameBytes = sizeof(float) * recordSpec_.channels;
    std::vector<float> aligned;
    while (!token_.stop_requested()) {
      // Failed or terminated: the device went away (the stream may not move to
      // another source) or the server did. Either way the capture is over.
      if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
      // Everything already delivered goes out before the next wait.
      for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0) return;
        if (bytes == 0) break;
        AudioChunk chunk;
        // No data with a length is a hole in the recording: nothing to hand over.
        if (data != nullptr) {
          // Record fragments come whole frames at a time.
          const std::size_t frames = bytes / frameBytes;
          const auto* floats = static_cast<const float*>(data);
          if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) != 0) {
            aligned.resize(frames * recordSpec_.channels);
            std::memcpy(aligned.data(), data, frames * frameBytes);
            floats = aligned.data();
          }
          chunk = MixToMono(floats, frames, channels);
        }
        pa_stream_drop(stream);
        if (chunk.empty()) continue;
        if (!samples.Send(token_, std::move(chunk))) return;
      }
      if (pa_mainloop_iterate(mainloop_.get(), 1, nullptr) < 0) return;
    }
  }

 private:
  // Runs the main loop until `done` holds. Fails when the context ends first, or
  // the connection to the server does.
  template <typename Done>
  Status RunUntil(Done done) {
    for (;;) {
      if (token_.stop_requested()) return Fail(kCancelled, "audio capture cancelled");
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return Fail(ServerError());
      if (done()) return {};
      if (pa_mainloop_iterate(mainloop_.get(), 1, nullptr) < 0) return Fail("the PulseAudio main loop failed");
    }
  }

  Status Await(const Operation& operation) {
    if (!operation) return Fail(ServerError());
    return RunUntil([&] { return pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; });
  }

  [[nodiscard]] Error ServerError() const { return Error(pa_strerror(pa_context_errno(context_.get()))); }

  Status Connect() {
    context_.reset(pa_context_new(pa_mainloop_get_api(mainloop_.get()), "Quorinth Host"));
    if (!context_) return Fail("could not create a PulseAudio context");
    // Never start a server of our own: with none running nothing plays anyway.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Fail(ServerError());
    return RunUntil([&] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; });
  }

  Result<Device> DefaultDevice() {
    std::string sinkName;
    const Operation serverInfo(pa_context_get_server_info(
        context_.get(),
        [](pa_context*, const pa_server_info* info, void* out) noexcept {
          if (info != nullptr && info->default_sink_name != nullptr) {
            *static_cast<std::string*>(out) = info->default_sink_name;
          }
        },
        &sinkName));
    if (auto done = Await(serverInfo); !done) return Fail(std::move(done.error()));
    if (sinkName.empty()) return Fail("the PulseAudio server has no default sink");

    std::optional<Device> found;
    const Operation sinkInfo(pa_context_get_sink_info_by_name(
        context_.get(), sinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* out) noexcept {
          if (eol != 0 || info == nullptr) return;
          auto& device = static_cast<std::optional<Device>*>(out)->emplace();
          const bool described = info->description != nullptr && info->description[0] != '\0';
          device.name = described ? info->description : info->name;
          if (info->monitor_source_name != nullptr) device.monitor = info->monitor_source_name;
          device.spec = info->sample_spec;
          device.map = info->channel_map;
        },
        &found));
    if (auto done = Await(sinkInfo); !done) return Fail(std::move(done.error()));
    if (!found) return Fail(Errorf("the default sink {} is gone", sinkName));
    if (found->monitor.empty()) return Fail(Errorf("the default sink {} has no monitor source", sinkName));
    return std::move(*found);
  }

  Status Record(const Device& device) {
    // The server converts to floats; rate and channels stay the device's, and
    // its channel map keeps the channels as they are, with no remixing.
    recordSpec_ = {.format = PA_SAMPLE_FLOAT32LE, .rate = device.spec.rate, .channels = device.spec.channels};
    const pa_sample_spec& spec = recordSpec_;
    const pa_channel_map* map = pa_channel_map_compatible(&device.map, &spec) != 0 ? &device.map : nullptr;
    stream_.reset(pa_stream_new(context_.get(), "system audio", &spec, map));
    if (!stream_) return Fail(ServerError());

    pa_buffer_attr attr{};
    attr.maxlength = kServerDefault;
    attr.tlength = kServerDefault;
    attr.prebuf = kServerDefault;
    attr.minreq = kServerDefault;
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
    // ADJUST_LATENCY sets the monitor's own latency to the fragment, not just
    // our buffer. DONT_MOVE: if the sink goes away the server would move us to
    // a fallback source, possibly a microphone; the capture ends instead.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_.get(), device.monitor.c_str(), &attr, flags) < 0) return Fail(ServerError());
    if (auto ready = RunUntil([&] { return pa_stream_get_state(stream_.get()) != PA_STREAM_CREATING; }); !ready) {
      return ready;
    }
    if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return Fail(ServerError());
    return {};
  }

  std::stop_token token_;
  std::unique_ptr<pa_mainloop, MainloopFree> mainloop_;
  std::optional<std::stop_callback<Wakeup>> wakeup_;  // unregistered before the main loop goes
  std::unique_ptr<pa_context, ContextClose> context_;
  std::unique_ptr<pa_stream, StreamClose> stream_;
  pa_sample_spec recordSpec_{};
};

}  // namespace

void RunAudioCapture(std::stop_token token, const AudioReport& report, Chan<AudioChunk>& samples) {
  PulseCapture capture(std::move(token));
  auto format = capture.Open();
  const bool running = format.has_value();
  report(std::move(format));
  if (running) capture.Pump(samples);
}

}  // namespace quorinth::capture
