#include <array>

#include "capture/video.h"
#include "core/process.h"
#include "networking/streaming/video.h"

namespace quorinth::streaming {

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

}  // namespace

// The smallest stream a decoder can open: the parameter sets and the key
// frame's IDR units in stream order, each behind a four-byte start code,
// nothing else. A picture cut into slices needs every one of them: a slice
// alone decodes to its own band of the picture and grey elsewhere.
Bytes buildDecoderInput(const Bytes& sps, const Bytes& pps, const KeyFrameSlices& idr) {
  std::size_t size = (2 + idr.size()) * kStartCode.size() + sps.size() + pps.size();
  for (const Bytes& slice : idr) size += slice.size();
  Bytes input;
  input.reserve(size);
  auto append = [&input](const Bytes& unit) {
    input.insert(input.end(), kStartCode.begin(), kStartCode.end());
    input.insert(input.end(), unit.begin(), unit.end());
  };
  append(sps);
  append(pps);
  for (const Bytes& slice : idr) append(slice);
  return input;
}

Result<Bytes> decodeIDRToJPEG(std::stop_token cancel, const Bytes& sps, const Bytes& pps, const KeyFrameSlices& idr) {
  const Bytes input = buildDecoderInput(sps, pps, idr);
  // The same ffmpeg the capture runs: never one from the working directory,
  // which may be a download folder holding anything under that name.
  auto program = capture::FFmpegPath();
  if (!program) return Fail(Wrap(std::move(program.error()), "ffmpeg"));
  auto run = Run(
      cancel, *program,
      {"-f", "h264", "-i", "pipe:0", "-frames:v", "1", "-f", "image2", "-c:v", "mjpeg", "-q:v", "2", "pipe:1"}, input);
  if (!run) return Fail(Wrap(std::move(run.error()), "ffmpeg"));
  if (!run->Status.Success()) return Fail(Wrap(Error(run->Status.ToString()), "ffmpeg"));
  return std::move(run->Stdout);
}

}  // namespace quorinth::streaming
