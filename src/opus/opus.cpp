#include "opus/opus.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "core/log.h"

namespace quorinth::opus {

// The library's encoder handle together with what the binding needs to use it.
struct Encoder {
  Library* library;
  void* handle;  // OpusEncoder*
  int channels;
};

namespace {

constexpr int kBadArg = -1;  // OPUS_BAD_ARG

// The signatures of libopus 1.x; opus_int32 is a 32-bit int on every platform
// we build for.
using CreateFn = void* (*)(std::int32_t sampleRate, int channels, int application, int* error);
using EncodeFloatFn = std::int32_t (*)(void* encoder, const float* pcm, int frameSize, unsigned char* data,
                                       std::int32_t maxDataBytes);
using DestroyFn = void (*)(void* encoder);

}  // namespace

Library& Library::Default() {
  // Never destroyed: an encoder released during exit still finds its library.
  static Library* const library = new Library(std::string(kLibraryName));
  return *library;
}

Result<void*> Library::function(std::atomic<void*>& slot, const char* symbol) {
  if (void* address = slot.load(std::memory_order_acquire)) return address;
  std::lock_guard lock(mu_);
  if (void* address = slot.load(std::memory_order_relaxed)) return address;
  if (!library_) {
    auto loaded = DynamicLibrary::Load(fileName_);
    if (!loaded) return Fail(std::move(loaded.error()));
    library_.emplace(std::move(*loaded));
  }
  auto address = library_->Symbol(symbol);
  if (!address) return Fail(std::move(address.error()));
  slot.store(*address, std::memory_order_release);
  return *address;
}

Result<Encoder*> Library::CreateEncoder(int sampleRate, int channels, int application) {
  auto address = function(create_, "opus_encoder_create");
  if (!address) return Fail(std::move(address.error()));
  int code = 0;
  void* handle = reinterpret_cast<CreateFn>(*address)(sampleRate, channels, application, &code);
  if (code == kBadArg) {
    return Fail(Errorf("OPUS_BAD_ARG: opus_encoder_create({}, {}, {})", sampleRate, channels, application));
  }
  if (code != 0) return Fail(Errorf("opus: error code {}", code));
  // libopus reports every failure through the code; a null handle without one
  // would be a broken library.
  if (handle == nullptr) return Fail(Errorf("opus: error code {}", code));
  return new Encoder{this, handle, channels};
}

Result<Encoder*> CreateEncoder(int sampleRate, int channels, int application) {
  return Library::Default().CreateEncoder(sampleRate, channels, application);
}

Result<int> EncodeFloat32(Encoder* encoder, std::span<const float> pcm, int frameSize, std::span<std::uint8_t> out) {
  if (encoder == nullptr) return Fail("encoder is not initialized");
  if (pcm.empty()) return Fail("pcm is empty");
  // libopus reads frameSize samples of every channel whatever the array holds.
  if (frameSize > 0 && pcm.size() / static_cast<std::size_t>(encoder->channels) < static_cast<std::size_t>(frameSize)) {
    return Fail(Errorf("pcm holds {} samples, less than a frame of {} x {}", pcm.size(), frameSize, encoder->channels));
  }
  auto address = encoder->library->function(encoder->library->encode_, "opus_encode_float");
  if (!address) return Fail(std::move(address.error()));
  const auto room = static_cast<std::int32_t>(std::min<std::size_t>(out.size(), INT32_MAX));
  const std::int32_t written =
      reinterpret_cast<EncodeFloatFn>(*address)(encoder->handle, pcm.data(), frameSize, out.data(), room);
  if (written < 0) return Fail(Errorf("opus: error code {}", written));
  return static_cast<int>(written);
}

void Destroy(Encoder* encoder) {
  if (encoder == nullptr) return;
  // The library was loaded when the encoder was made, so only a library
  // without this one function can fail here; the handle then stays allocated.
  if (auto address = encoder->library->function(encoder->library->destroy_, "opus_encoder_destroy")) {
    reinterpret_cast<DestroyFn> (*address)(encoder->handle);
  } else {
    log::Printf("Warning: could not release an opus encoder: {}", address.error());
  }
  delete encoder;
}

}  // namespace quorinth::opus
