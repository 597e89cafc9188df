#include "networking/streaming/video.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/log.h"
#include "networking/streaming/parameter_sets.h"
#include "scripted_stream.h"

namespace quorinth::streaming {
namespace {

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
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return samples_.size() >= count; });
    return samples_;
  }
  std::vector<Written> Samples() { return WaitFor(0); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Written> samples_;
  bool refuse_ = false;
};

struct DecodeCall {
  Bytes sps, pps, idr;
};

// A decoder the test steps through: each call is handed to the test on Calls
// and returns the picture the test sends on Replies. Both waits honour the
// decoder's token, as the real decoder does.
class FakeDecoder {
 public:
  KeyFrameDecoder Fn() {
    return [this](std::stop_token cancel, const Bytes& sps, const Bytes& pps, const Bytes& idr) -> Result<Bytes> {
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

  // The decoder is stuck on the key frame until the test takes the call, and
  // every sample goes out regardless.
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

  auto call = decoder.Calls.Recv();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->sps, kSPS);
  EXPECT_EQ(call->pps, kPPS);
  EXPECT_EQ(call->idr, kIDR);
  ASSERT_TRUE(decoder.Replies.Send({}, Hex("ff d8 01")));
  auto image = stream->KeyFrames->Take();
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, Hex("ff d8 01"));

  session.Cancel();
  stream->Task.join();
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
  stream->Task.join();
  EXPECT_EQ(track->Samples().size(), c.units.size());
  EXPECT_EQ(decoder.Count(), 0);
  auto image = stream->KeyFrames->Take();
  ASSERT_FALSE(image);
  EXPECT_TRUE(image.error().Is(kClosed));
}

INSTANTIATE_TEST_SUITE_P(Cases, NoKeyFrameImage,
                         ::testing::Values(NoImageCase{"KeyFrameBeforeAnyParameterSet", {kIDR, kP1}, true},
                                           NoImageCase{"KeyFramesNotWanted", {kSPS, kPPS, kIDR}, false}),
                         [](const auto& test) { return test.param.name; });

TEST_F(VideoStreamTest, NextStreamStartsWithThePreviousStreamsParameterSets) {
  input->Burst({AnnexB({kSPS, kPPS})});
  input->End();
  Start();
  stream->Task.join();

  // The new stream brings a new SPS but no PPS before its key frame.
  auto input2 = std::make_shared<ScriptedStream>();
  input2->Burst({AnnexB({kSPS2, kIDR})});
  VideoStreamOptions options;
  options.decoder = decoder.Fn();
  auto second = StreamToVideoTrack(session.Token(), input2, track, std::move(options));
  ASSERT_TRUE(second);
  auto call = decoder.Calls.Recv();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->sps, kSPS2);
  EXPECT_EQ(call->pps, kPPS);
  EXPECT_EQ(call->idr, kIDR);
  session.Cancel();
}

TEST_F(VideoStreamTest, NewestImageReplacesOneNotYetTaken) {
  input->Burst({AnnexB({kSPS, kPPS, kIDR})});
  Start();
  ASSERT_TRUE(decoder.Calls.Recv());
  ASSERT_TRUE(decoder.Replies.Send({}, Hex("0a")));
  input->Burst({AnnexB({kIDR2})});
  // The worker decodes one frame at a time: this call means the first picture
  // is in the mailbox.
  ASSERT_TRUE(decoder.Calls.Recv());
  ASSERT_TRUE(decoder.Replies.Send({}, Hex("0b")));
  input->Burst({AnnexB({kIDR3})});
  ASSERT_TRUE(decoder.Calls.Recv());  // and now the second one replaced it

  auto image = stream->KeyFrames->Take();
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, Hex("0b"));
  EXPECT_EQ(stream->KeyFrames->Replaced(), 1U);
}

TEST_F(VideoStreamTest, KeyFrameArrivingDuringADecodeReplacesTheWaitingOne) {
  input->Burst({AnnexB({kSPS, kPPS, kIDR})});
  Start();
  ASSERT_TRUE(decoder.Calls.Recv());  // busy with the first key frame
  input->Burst({AnnexB({kIDR2})});
  input->Burst({AnnexB({kIDR3})});
  // A key frame is handed over before its sample goes out.
  track->WaitFor(5);
  ASSERT_TRUE(decoder.Replies.Send({}, Hex("0a")));

  auto call = decoder.Calls.Recv();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->idr, kIDR3);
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
  stream->Task.join();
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
    input->Burst({AnnexB({kSPS, kPPS, kIDR})});
    Start();
    ASSERT_TRUE(decoder.Calls.Recv());  // the decoder now waits for its reply
  } else {
    Start();
  }
  ASSERT_TRUE(input->Waiting().Wait());
  if (c.bySession) {
    session.Cancel();
  } else {
    stream->Task.request_stop();
  }
  stream->Task.join();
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
