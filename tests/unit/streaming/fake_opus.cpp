// A stand-in for libopus with the three functions the binding uses, loaded by
// file name like the real one. It counts live encoders and can be told to fail
// encoding, so tests see the encoder released on every way a stream ends.

#include <atomic>
#include <cstdint>

namespace {

struct FakeEncoder {
  int channels;
};

std::atomic<int> liveEncoders{0};
std::atomic<int> encodesBeforeFailure{-1};  // negative: never fail

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* opus_encoder_create(std::int32_t, int channels, int, int* error) {
  *error = 0;
  liveEncoders.fetch_add(1);
  return new FakeEncoder{channels};
}

__attribute__((visibility("default"))) std::int32_t opus_encode_float(void*, const float*, int, unsigned char* data,
                                                                      std::int32_t maxDataBytes) {
  int left = encodesBeforeFailure.load();
  while (left >= 0) {
    if (left == 0) return -3;  // OPUS_INTERNAL_ERROR
    if (encodesBeforeFailure.compare_exchange_weak(left, left - 1)) break;
  }
  if (maxDataBytes < 1) return -2;  // OPUS_BUFFER_TOO_SMALL
  data[0] = 0xf8;                   // a one-byte packet header
  return 1;
}

__attribute__((visibility("default"))) void opus_encoder_destroy(void* encoder) {
  delete static_cast<FakeEncoder*>(encoder);
  liveEncoders.fetch_sub(1);
}

// Test controls.
__attribute__((visibility("default"))) int fake_opus_live_encoders() {
  return liveEncoders.load();
}

__attribute__((visibility("default"))) void fake_opus_fail_encodes_after(int count) {
  encodesBeforeFailure.store(count);
}

}  // extern "C"
