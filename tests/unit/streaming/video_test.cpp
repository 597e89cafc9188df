#include "networking/streaming/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "capture/video.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "core/process.h"
#include "networking/streaming/parameter_sets.h"
#include "scripted_stream.h"
#include "support/join.h"

namespace quorinth::streaming {
namespace {

using quorinth::testing::JoinWithin;
using testing::AnnexB;
using testing::Chunk;
using testing::Hex;
using testing::ScriptedStream;
using testing::ToHex;

const Chunk kSPS = Hex("67 64 00 1f");
const Chunk kSPS2 = Hex("67 64 00 28");
const Chunk kPPS = Hex("68 ee 3c 80");
const Chunk kSEI = Hex("06 05 ff 80");
const Chunk kIDR = Hex("65 88 84 21");
const Chunk kIDR2 = Hex("65 88 84 22");
const Chunk kIDR3 = Hex("65 88 84 23");
// The second slice of a picture cut in two: first_mb_in_slice > 0.
const Chunk kIDRLower = Hex("65 04 84 24");
const Chunk kP1 = Hex("41 9a 01");
const Chunk kP2 = Hex("41 9a 02");

struct Written {
  Chunk data;
  std::chrono::nanoseconds duration;
  std::optional<std::chrono::steady_clock::time_point> timestamp;
  bool endOfPicture;
};

class FakeTrack : public rtc::SampleTrack {
 public:
  Status WriteSample(const rtc::Sample& sample) override {
    std::lock_guard lock(mu_);
    if (refuse_) return Fail("track closed");
    samples_.push_back(
        {Chunk(sample.Data.begin(), sample.Data.end()), sample.Duration, sample.Timestamp, sample.EndOfPicture});
    cv_.notify_all();
    return {};
  }
  void OnKeyFrameRequest(std::function<void()>) override {}

  void Refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  std::vector<Written> WaitFor(std::size_t count) {
    const quorinth::testing::Deadline deadline;
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, deadline.Token(), [&] { return samples_.size() >= count; })) {
      ADD_FAILURE() << "only " << samples_.size() << " of " << count << " samples were written";
    }
    return samples_;
  }
  std::vector<Written> Samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Written> samples_;
  bool refuse_ = false;
};

struct DecodeCall {
  Bytes sps, pps;
  KeyFrameSlices idr;
};

// A decoder the test steps through: each call is handed to the test on Calls
// and returns the picture the test sends on Replies. Both waits honour the
// decoder's token, as the real decoder does.
class FakeDecoder {
 public:
  KeyFrameDecoder Fn() {
    return
        [this](std::stop_token cancel, const Bytes& sps, const Bytes& pps, const KeyFrameSlices& idr) -> Result<Bytes> {
          ++count_;
          if (auto sent = Calls.Send(cancel, DecodeCall{sps, pps, idr}); !sent) return Fail(std::move(sent.error()));
          return Replies.Recv(cancel);
        };
  }
  [[nodiscard]] int Count() const { return count_; }

  Chan<DecodeCall> Calls;
  Chan<Bytes> Replies;

 private:
  std::atomic<int> count_ = 0;
};

class VideoStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetParameterSetsForTesting(); }

  void Start(VideoStreamOptions options = {}) {
    if (!options.decoder) options.decoder = decoder.Fn();
    stream = StreamToVideoTrack(session.Token(), input, track, std::move(options));
    ASSERT_TRUE(stream);
  }

  const quorinth::testing::Deadline deadline;
  log::Capture logs;
  Context session;
  std::shared_ptr<ScriptedStream> input = std::make_shared<ScriptedStream>();
  std::shared_ptr<FakeTrack> track = std::make_shared<FakeTrack>();
  FakeDecoder decoder;
  std::optional<VideoStream> stream;  // last: its task ends before the fakes go
};

std::vector<std::string> Describe(const std::vector<Written>& samples) {
  std::vector<std::string> out;
  for (const auto& s : samples) out.push_back(ToHex(s.data) + (s.endOfPicture ? " *" : ""));
  return out;
}

TEST_F(VideoStreamTest, WritesEveryUnitWhileAKeyFrameDecodes) {
  input->Burst({AnnexB({kSPS, kPPS, kSEI, kIDR})});
  input->Burst({AnnexB({kP1})});
  input->Burst({AnnexB({kP2})});
  Start();

  // The key frame goes to the decoder once the next picture has begun; the
  // decoder is then stuck until the test takes the call, and every sample
  // goes out regardless.
  const auto samples = track->WaitFor(5);
  EXPECT_EQ(Describe(samples), (std::vector<std::string>{ToHex(kSPS), ToHex(kPPS), ToHex(kIDR) + " *",
                                                         ToHex(kP1) + " *", ToHex(kP2) + " *"}));
  for (const auto& s : samples) {
    EXPECT_EQ(s.duration, std::chrono::milliseconds(33));
    ASSERT_TRUE(s.timestamp);
  }
  // One picture, one timestamp.
  EXPECT_EQ(samples[0].timestamp, samples[2].timestamp);
  EXPECT_LE(*samples[2].timestamp, *samples[3].timestamp);
  EXPECT_LE(*samples[3].timestamp, *samples[4].timestamp);

  auto call = decoder.Calls.Recv(deadline.Token());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->sps, kSPS);
  EXPECT_EQ(call->pps, kPPS);
  EXPECT_EQ(call->idr, KeyFrameSlices{kIDR});
  ASSERT_TRUE(decoder.Replies.Send(deadline.Token(), Hex("ff d8 01")));
  auto image = stream->KeyFrames->Take(deadline.Token());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, Hex("ff d8 01"));

  session.Cancel();
  JoinWithin(stream->Task, deadline.Token(), "the video task");
  EXPECT_TRUE(stream->KeyFrames->Closed());
  EXPECT_EQ(decoder.Count(), 1);
  EXPECT_EQ(track->Samples().size(), 5U);
}

struct NoImageCase {
  std::string name;
  std::vector<Chunk> units;
  bool want;
};

class NoKeyFrameImage : public VideoStreamTest, public ::testing::WithParamInterface<NoImageCase> {};

TEST_P(NoKeyFrameImage, AllUnitsWrittenDecoderNeverCalled) {
  const NoImageCase& c = GetParam();
  input->Burst({AnnexB(c.units)});
  input->End();
  VideoStreamOptions options;
  options.wantKeyFrames = [want = c.want] { return want; };
  Start(std::move(options));
  JoinWithin(stream->Task, deadline.Token(), "the video task");
  EXPECT_EQ(track->Samples().size(), c.units.size());
  EXPECT_EQ(decoder.Count(), 0);
  auto image = stream->KeyFrames->Take(deadline.Token());
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().Is(kClosed));
}

INSTANTIATE_TEST_SUITE_P(Cases, NoKeyFrameImage,
                         ::testing::Values(NoImageCase{"KeyFrameBeforeAnyParameterSet", {kIDR, kIDRLower, kP1}, true},
                                           NoImageCase{
                                               "KeyFramesNotWanted", {kSPS, kPPS, kIDR, kIDRLower, kP1}, false}),
                         [](const auto& test) { return test.param.name; });

TEST_F(VideoStreamTest, NextStreamStartsWithThePreviousStreamsParameterSets) {
  input->Burst({AnnexB({kSPS, kPPS})});
  input->End();
  Start();
  JoinWithin(stream->Task, deadline.Token(), "the video task");

  // The new stream brings a new SPS but no PPS before its key frame.
  auto input2 = std::make_shared<ScriptedStream>();
  input2->Burst({AnnexB({kSPS2, kIDR, kP1})});
  VideoStreamOptions options;
  options.decoder = decoder.Fn();
  auto second = StreamToVideoTrack(session.Token(), input2, track, std::move(options));
  ASSERT_TRUE(second);
  auto call = decoder.Calls.Recv(deadline.Token());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->sps, kSPS2);
  EXPECT_EQ(call->pps, kPPS);
  EXPECT_EQ(call->idr, KeyFrameSlices{kIDR});
  session.Cancel();
}

TEST_F(VideoStreamTest, NewestImageReplacesOneNotYetTaken) {
  input->Burst({AnnexB({kSPS, kPPS, kIDR, kP1})});
  Start();
  ASSERT_TRUE(decoder.Calls.Recv(deadline.Token()));
  ASSERT_TRUE(decoder.Replies.Send(deadline.Token(), Hex("0a")));
  input->Burst({AnnexB({kIDR2, kP1})});
  // The worker decodes one frame at a time: this call means the first picture
  // is in the mailbox.
  ASSERT_TRUE(decoder.Calls.Recv(deadline.Token()));
  ASSERT_TRUE(decoder.Replies.Send(deadline.Token(), Hex("0b")));
  input->Burst({AnnexB({kIDR3, kP1})});
  ASSERT_TRUE(decoder.Calls.Recv(deadline.Token()));  // and now the second one replaced it

  auto image = stream->KeyFrames->Take(deadline.Token());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, Hex("0b"));
  EXPECT_EQ(stream->KeyFrames->Replaced(), 1U);
}

TEST_F(VideoStreamTest, KeyFrameArrivingDuringADecodeReplacesTheWaitingOne) {
  input->Burst({AnnexB({kSPS, kPPS, kIDR, kP1})});
  Start();
  ASSERT_TRUE(decoder.Calls.Recv(deadline.Token()));  // busy with the first key frame
  input->Burst({AnnexB({kIDR2, kP1})});
  input->Burst({AnnexB({kIDR3, kP1})});
  // A key frame is handed over before the next picture's first sample goes out.
  track->WaitFor(8);
  ASSERT_TRUE(decoder.Replies.Send(deadline.Token(), Hex("0a")));

  auto call = decoder.Calls.Recv(deadline.Token());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->idr, KeyFrameSlices{kIDR3});
}

struct SlicedCase {
  std::string name;
  std::vector<std::vector<Chunk>> bursts;  // units of each burst
};

class SlicedKeyFrame : public VideoStreamTest, public ::testing::WithParamInterface<SlicedCase> {};

// However the slices of one key frame arrive, the decoder gets all of them in
// one call.
TEST_P(SlicedKeyFrame, IsDecodedWhole) {
  std::size_t units = 0;
  for (const auto& burst : GetParam().bursts) {
    input->Burst({AnnexB(burst)});
    units += burst.size() - std::count(burst.begin(), burst.end(), kSEI);
  }
  Start();
  track->WaitFor(units);
  auto call = decoder.Calls.Recv(deadline.Token());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->idr, (KeyFrameSlices{kIDR, kIDRLower}));
}

INSTANTIATE_TEST_SUITE_P(Arrivals, SlicedKeyFrame,
                         ::testing::Values(SlicedCase{"OneBurst", {{kSPS, kPPS, kSEI, kIDR, kIDRLower, kP1, kP2}}},
                                           // A burst that ends after the first slice looks like a
                                           // picture's end to the framer; only the next unit tells.
                                           SlicedCase{"BurstPerSlice",
                                                      {{kSPS, kPPS, kIDR}, {kIDRLower}, {kP1}, {kP2}}}),
                         [](const auto& test) { return test.param.name; });

// A real capture's key frame: libx264 with the capture's arguments and sliced
// threads cuts each picture into two slices (NAL types 7 8 6 5 5 1 1). Made
// with: ffmpeg -f lavfi -i testsrc=size=320x180:rate=30 -frames:v 2
//   -vf format=yuv420p -threads 2 -c:v libx264 -preset ultrafast
//   -bsf:v h264_mp4toannexb -b:v 500k -bf 0
//   -x264-params slices=1:mbtree=0:sync-lookahead=0 -tune zerolatency -f h264
constexpr int kSlicedWidth = 320;
constexpr int kSlicedHeight = 180;

Bytes ReadFixture(const char* name) {
  std::ifstream in(std::filesystem::path(QUORINTH_STREAMING_FIXTURES) / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The picture as 8-bit grey pixels, decoded by ffmpeg from `format` on stdin.
Bytes GreyPixels(const std::string& format, const Bytes& encoded) {
  auto ffmpeg = capture::FFmpegPath();
  if (!ffmpeg) return {};
  const quorinth::testing::Deadline deadline;
  auto run = quorinth::Run(deadline.Token(), *ffmpeg,
                           {"-loglevel", "error", "-f", format, "-i", "pipe:0", "-frames:v", "1", "-f", "rawvideo",
                            "-pix_fmt", "gray", "pipe:1"},
                           encoded);
  if (!run || !run->Status.Success()) return {};
  return std::move(run->Stdout);
}

TEST_F(VideoStreamTest, SlicedKeyFrameOfARealCaptureBecomesTheWholePicture) {
  const Bytes capture = ReadFixture("sliced_key_frame.h264");
  ASSERT_FALSE(capture.empty());
  input->Burst({capture});
  VideoStreamOptions options;
  options.decoder = decodeIDRToJPEG;
  Start(std::move(options));
  auto jpeg = stream->KeyFrames->Take(deadline.Token());
  ASSERT_TRUE(jpeg) << jpeg.error().Message();

  // ffmpeg's decoder fills the rows of a missing slice from its neighbours,
  // so each band of rows is compared with the capture decoded straight from
  // the file: JPEG's loss is a grey level or two, a missing slice tens.
  const Bytes reference = GreyPixels("h264", capture);
  const Bytes picture = GreyPixels("image2pipe", *jpeg);
  const std::size_t size = static_cast<std::size_t>(kSlicedWidth) * kSlicedHeight;
  ASSERT_EQ(reference.size(), size);
  ASSERT_EQ(picture.size(), size);
  constexpr int kBands = 6;
  const std::size_t band = size / kBands;
  for (std::size_t b = 0; b < kBands; ++b) {
    double difference = 0;
    for (std::size_t i = b * band; i < (b + 1) * band; ++i) difference += std::abs(int{picture[i]} - int{reference[i]});
    EXPECT_LT(difference / static_cast<double>(band), 4.0) << "rows of band " << b << " of " << kBands;
  }
}

struct StopCase {
  std::string name;
  std::vector<Chunk> bursts;
  bool refuseSamples;
  std::vector<std::string> logged;
};

class StreamStops : public VideoStreamTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StreamStops, ClosesTheMailbox) {
  const StopCase& c = GetParam();
  for (const auto& burst : c.bursts) input->Burst({burst});
  input->End();
  if (c.refuseSamples) track->Refuse();
  Start();
  JoinWithin(stream->Task, deadline.Token(), "the video task");
  EXPECT_TRUE(stream->KeyFrames->Closed());
  EXPECT_EQ(logs.Lines(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, StreamStops,
    ::testing::Values(StopCase{"EmptyInput", {}, false, {}},
                      StopCase{"InputEnds", {AnnexB({kSPS, kPPS, kIDR}), AnnexB({kP1})}, false, {}},
                      StopCase{"InputWithoutStartCode",
                               {Hex("67 64 00 00 01 68")},
                               false,
                               {"Error reading NAL: h264 stream does not begin with a start code"}},
                      StopCase{"TrackRefusesSamples", {AnnexB({kSPS})}, true, {"Error writing sample: track closed"}}),
    [](const auto& test) { return test.param.name; });

struct CancelCase {
  std::string name;
  bool bySession;  // else the task's owner stops it
  bool duringDecode;
};

class StreamCancelled : public VideoStreamTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(StreamCancelled, EndsWithoutWaitingForTheInput) {
  const CancelCase& c = GetParam();
  if (c.duringDecode) {
    input->Burst({AnnexB({kSPS, kPPS, kIDR, kP1})});
    Start();
    ASSERT_TRUE(decoder.Calls.Recv(deadline.Token()));  // the decoder now waits for its reply
  } else {
    Start();
  }
  ASSERT_TRUE(input->Waiting().Wait(deadline.Token()));
  if (c.bySession) {
    session.Cancel();
  } else {
    stream->Task.request_stop();
  }
  JoinWithin(stream->Task, deadline.Token(), "the video task");
  EXPECT_TRUE(stream->KeyFrames->Closed());
  EXPECT_TRUE(input->Closed());
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamCancelled,
                         ::testing::Values(CancelCase{"SessionWhileReading", true, false},
                                           CancelCase{"OwnerWhileReading", false, false},
                                           CancelCase{"SessionDuringADecode", true, true}),
                         [](const auto& test) { return test.param.name; });

TEST_F(VideoStreamTest, NoInputStream) {
  EXPECT_FALSE(StreamToVideoTrack(session.Token(), nullptr, track));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"Failed to create h264 reader: no input stream"});
}

}  // namespace
}  // namespace quorinth::streaming
