#pragma once

// Opus encoding through libopus, loaded when it is first needed rather than
// linked: a host without the library still runs, only without sound.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/dynlib.h"
#include "core/error.h"

namespace quorinth::opus {

// libopus's OPUS_APPLICATION_* values.
inline constexpr int kApplicationVoIP = 2048;
inline constexpr int kApplicationAudio = 2049;
inline constexpr int kApplicationRestrictedLowDelay = 2051;

#ifdef _WIN32
inline constexpr std::string_view kLibraryName = "opus.dll";
#else
inline constexpr std::string_view kLibraryName = "libopus.so.0";
#endif

// One libopus encoder. Used by one thread at a time; released with Destroy.
struct Encoder;

// libopus under one file name, found in the executable's folder or the
// system's library folders. The library is loaded on the first call that needs
// it and each function is looked up on its first use; a library or function
// that cannot be found fails that call with the loader's error, and a later
// call tries again. Safe to call from any thread. Must outlive its encoders.
class Library {
 public:
  explicit Library(std::string fileName) : fileName_(std::move(fileName)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The library every caller shares: kLibraryName.
  static Library& Default();

  // An encoder for `sampleRate` Hz (8000, 12000, 16000, 24000 or 48000) and
  // `channels` (1 or 2) interleaved channels.
  Result<Encoder*> CreateEncoder(int sampleRate, int channels, int application);

 private:
  friend Result<int> EncodeFloat32(Encoder*, std::span<const float>, int, std::span<std::uint8_t>);
  friend void Destroy(Encoder*);

  // The address of `symbol`, loading the library first if needed.
  Result<void*> function(std::atomic<void*>& slot, const char* symbol);

  const std::string fileName_;
  std::mutex mu_;  // guards loading and the first look-up of each function
  std::optional<DynamicLibrary> library_;
  std::atomic<void*> create_{nullptr};
  std::atomic<void*> encode_{nullptr};
  std::atomic<void*> destroy_{nullptr};
};

// Library::Default().CreateEncoder.
Result<Encoder*> CreateEncoder(int sampleRate, int channels, int application);

// Encodes one frame of `frameSize` samples per channel from `pcm` into `out`
// and returns the packet's length in bytes. `out.size()` is the largest
// packet allowed (1500 bytes fit any 20 ms frame).
Result<int> EncodeFloat32(Encoder* encoder, std::span<const float> pcm, int frameSize, std::span<std::uint8_t> out);

// Releases the encoder; a null encoder is ignored.
void Destroy(Encoder* encoder);

}  // namespace quorinth::opus
