/*
 * Tests the key-frame snapshot path. buildDecoderInput joins the SPS, PPS and IDR slices into one
 * Annex B buffer, and decodeIDRToJPEG passes such input to an ffmpeg child and returns its JPEG. A
 * real one-frame encode is split back into units to feed the decoder. Swapping the ffmpeg path for
 * a failing or never-answering program checks how errors are wrapped and how a cancel ends the
 * child.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "capture/testing.h"
#include "capture/video.h"
#include "core/context.h"
#include "core/process.h"
#include "networking/streaming/video.h"
#include "support/fifo.h"
#include "support/join.h"

namespace quorinth::streaming {

// Defined beside decodeIDRToJPEG.
Bytes buildDecoderInput(const Bytes& sps, const Bytes& pps, const KeyFrameSlices& idr);

namespace {

// Only four-byte codes (00 00 00 01) are counted. A three-byte code inside the buffer goes unseen,
// so each expected code must be the long form.
std::size_t CountStartCodes(const Bytes& bytes) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1) ++count;
  }
  return count;
}

// The first unit of each NAL type in an Annex B stream, without start codes.
std::map<int, Bytes> SplitUnits(const Bytes& stream) {
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // start code offset, payload offset
  for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // When a zero precedes the three-byte code, the code is taken as four bytes long, so the
      // previous unit ends before that leading zero. The i += 2 then resumes the scan past the
      // code.
      starts.emplace_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i, i + 3);
      i += 2;
    }
  }
  std::map<int, Bytes> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k].second;
    // Each unit runs up to the first byte of the next start code, or to the end of the stream for
    // the last one.
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : stream.size();
    // Empty payloads are skipped. The low five header bits give the NAL type, and try_emplace
    // keeps the first unit of each type, so later slices of that type are dropped.
    if (begin < end)
      units.try_emplace(stream[begin] & 0x1f, stream.begin() + static_cast<long>(begin),
                        stream.begin() + static_cast<long>(end));
  }
  return units;
}

TEST(SnapshotTest, DecoderInputIsEveryUnitBehindAStartCode) {
  struct Case {
    std::vector<std::size_t> sliceSizes;
    std::size_t size;
    std::vector<std::size_t> startCodesAt;
  };
  // One slice: 4+10 (SPS), 4+4 (PPS), 4+1000 (slice) gives 1026 bytes, with codes at 0, 14 and 22.
  // A 500-byte second slice adds 4+500, giving 1530 bytes, with its code at 1026.
  const Case cases[] = {
      {{1000}, 1026, {0, 14, 22}},
      {{1000, 500}, 1530, {0, 14, 22, 1026}},
  };
  // Filled with bytes that cannot form a start code of their own.
  const Bytes sps(10, 0x67), pps(4, 0x68);
  const Bytes start = {0, 0, 0, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sliceSizes.size());
    KeyFrameSlices idr;
    for (std::size_t size : c.sliceSizes) idr.emplace_back(size, 0x65);
    const Bytes input = buildDecoderInput(sps, pps, idr);
    EXPECT_EQ(input.size(), c.size);
    // The count matching the listed offsets means no start codes appear anywhere else.
    EXPECT_EQ(CountStartCodes(input), c.startCodesAt.size());
    for (std::size_t at : c.startCodesAt) {
      EXPECT_TRUE(std::equal(start.begin(), start.end(), input.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    }
  }
}

TEST(SnapshotTest, KeyFrameBecomesAJpegPicture) {
  auto ffmpeg = capture::FFmpegPath();
  ASSERT_TRUE(ffmpeg) << ffmpeg.error().Message();
  const quorinth::testing::Deadline deadline;
  // Encodes one 320x240 test picture as raw Annex B H.264 on stdout.
  auto encoded = quorinth::Run(deadline.Token(), *ffmpeg,
                               {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v",
                                "1", "-c:v", "libx264", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "pipe:1"});
  ASSERT_TRUE(encoded && encoded->Status.Success());
  const auto units = SplitUnits(encoded->Stdout);
  // Types 7, 8 and 5 are the SPS, PPS and IDR slice.
  ASSERT_TRUE(units.contains(7) && units.contains(8) && units.contains(5));

  auto jpeg = decodeIDRToJPEG(deadline.Token(), units.at(7), units.at(8), {units.at(5)});
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  ASSERT_GE(jpeg->size(), 4U);
  // A JPEG starts with the FF D8 marker and ends with FF D9.
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ((*jpeg)[jpeg->size() - 1], 0xD9);
}

TEST(SnapshotTest, FailingChildIsWrappedWithItsCause) {
  struct Case {
    const char* program;
    std::string cause;
  };
  const Case cases[] = {
      {"/bin/false", "exit status 1"},
      {"/nonexistent/ffmpeg", "could not start /nonexistent/ffmpeg: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    capture::ScopedFFmpegPath program(c.program);
    const quorinth::testing::Deadline deadline;
    auto jpeg = decodeIDRToJPEG(deadline.Token(), Bytes(10, 1), Bytes(4, 1), {Bytes(100, 1)});
    ASSERT_FALSE(jpeg);
    // The child's own error is kept as the cause, and the outer message only adds the "ffmpeg: "
    // prefix.
    EXPECT_EQ(jpeg.error().Message(), "ffmpeg: " + c.cause);
    ASSERT_NE(jpeg.error().Cause(), nullptr);
    EXPECT_EQ(jpeg.error().Cause()->Message(), c.cause);
  }
}

TEST(SnapshotTest, CancelEndsAStuckDecoder) {
  quorinth::testing::LineFifo started;
  ASSERT_TRUE(started.Ready());
  const auto dir = std::filesystem::temp_directory_path() / ("snapshot_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto stuck = dir / "ffmpeg";
  // A decoder that never answers, and says when it runs.
  std::ofstream(stuck) << "#!/bin/sh\necho $$ > '" << started.Path() << "'\nexec sleep infinity\n";
  // Makes the script executable so it can be run as the decoder.
  std::filesystem::permissions(stuck, std::filesystem::perms::owner_all);
  capture::ScopedFFmpegPath program(stuck.string());

  // The thread's own token is the cancel (also on the way out of a failed check).
  Result<Bytes> jpeg = Bytes{};
  std::jthread decoder(
      [&](std::stop_token cancel) { jpeg = decodeIDRToJPEG(cancel, Bytes(10, 1), Bytes(4, 1), {Bytes(100, 1)}); });
  // Cancelled only once the decoder runs: a cancel before its start would
  // fail the call without a child to kill.
  const auto pid = started.ReadLine();
  ASSERT_TRUE(pid) << "the decoder never started";
  decoder.request_stop();
  quorinth::testing::JoinWithin(decoder, "the decode after its cancel");
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().Is(kCancelled));
  // The call returns once its child is reaped: the decoder is gone.
  errno = 0;
  // Signal 0 only probes for the process. An unreaped zombie would still be found, so ESRCH shows
  // the child was both killed and reaped.
  EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  const quorinth::testing::Deadline deadline;
  EXPECT_TRUE(WaitAllChildrenReaped(deadline.Token()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorinth::streaming
