/*
 * Tests RunOCRTask, which takes pictures from a KeyFrameMailbox, looks up the data channel through
 * a callback, runs each picture through an OCREngine and sends either JSON text blocks or a
 * failure text on that channel. The fixture replaces the engine's two entry points with lambdas
 * that report each call on the inits and detections Chans and then return whatever the test has
 * set. Each report waits until the test receives it, so the task is held at that step and the test
 * moves it forward one call at a time. The task runs on a jthread whose stop token is the session,
 * and TearDown stops and joins it.
 */
#include "networking/ocr_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "core/chan.h"
#include "core/log.h"
#include "rendered_screen.h"
#include "support/join.h"

namespace quorinth::networking {
namespace {

using streaming::Bytes;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A channel whose sends the test receives one by one (a send waits for the
// test to take it), or fail.
class SendingChannel : public rtc::DataChannel {
 public:
  // With failSends set, every Send fails with "channel closed" and never touches `sent`.
  explicit SendingChannel(bool failSends = false) : failSends_(failSends) {}
  [[nodiscard]] std::string Label() const override { return "ocr"; }
  void OnOpen(std::function<void()>) override {}
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)>) override {}
  void OnClose(std::function<void()>) override {}
  Status Send(std::span<const std::uint8_t> data) override {
    if (failSends_) return Fail("channel closed");
    // Blocks until the test receives the text or the fixture's deadline runs out, and returns what
    // that Chan send reports.
    return sent.Send(deadline_.Token(), std::string(data.begin(), data.end()));
  }
  Chan<std::string> sent;

 private:
  const bool failSends_;
  testing::Deadline deadline_;
};

// Every block gets the same four-corner box, so the expected JSON below differs only in text and
// scores.
ocr::TextBlock Block(std::string text, std::vector<float> scores) {
  ocr::TextBlock block;
  block.BoxPoints = {{1, 2}, {30, 2}, {30, 12}, {1, 12}};
  block.Text = std::move(text);
  block.CharScores = std::move(scores);
  return block;
}

// Runs the task with a fake engine; every engine call and every look at the
// channel is reported on a channel the test reads, so the test follows the
// task step by step.
class OCRTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports the paths and thread count first. If the test is over and that report cannot be
    // delivered, the call fails with "test over" rather than hanging. After that it fails with
    // initError_ when one is set, and otherwise returns the address of engineHandle_ as the
    // handle.
    engine_.GetGlobalInstance = [this](const ocr::ModelPaths& paths, int threads) -> Result<void*> {
      if (!inits.Send(deadline_.Token(), {paths, threads})) return Fail("test over");
      std::lock_guard lock(mu_);
      if (!initError_.empty()) return Fail(initError_);
      return &engineHandle_;
    };
    // Checks that the task passes back the handle the init returned. The call is counted before it
    // is reported, so detectCalls includes a call whose report the test has not yet taken.
    engine_.DetectImgBytes = [this](void* handle, std::span<const std::uint8_t> jpeg) -> Result<ocr::Result> {
      EXPECT_EQ(handle, &engineHandle_);
      detectCalls.fetch_add(1);
      if (!detections.Send(deadline_.Token(), Bytes(jpeg.begin(), jpeg.end()))) return Fail("test over");
      std::lock_guard lock(mu_);
      if (detectFails_) return Fail("OcrDetectInput failed with code 0");
      return result_;
    };
  }

  // Stops and joins a task that is still running, so a test that fails early does not leave a
  // thread using the fixture's members.
  void TearDown() override {
    if (task_.joinable()) {
      task_.request_stop();
      testing::JoinWithin(task_, "the OCR task after the session's end");
    }
  }

  // Only ends the session; it does not join the task.
  void EndSession() { task_.request_stop(); }
  void Join() { testing::JoinWithin(task_, deadline_.Token(), "the OCR task"); }

  // Without the mailbox the task gets a null pointer. The lambda copies frames_ so the task holds
  // its own reference. Once RunOCRTask returns, `ended` reports it, using the session token so
  // that send gives up once the session is stopped.
  void Start(bool withMailbox = true) {
    if (!withMailbox) frames_.reset();
    task_ = std::jthread([this, frames = frames_](std::stop_token session) {
      RunOCRTask(
          session, frames, [this] { return Channel(); }, engine_);
      (void)ended.Send(session, true);
    });
  }

  // Called by the task to find the channel. Every call is counted in asked_. After ReportNextLook,
  // only the next call is reported on `looked`, and the report is sent outside mu_.
  std::shared_ptr<rtc::DataChannel> Channel() {
    std::shared_ptr<rtc::DataChannel> channel;
    bool report = false;
    {
      std::lock_guard lock(mu_);
      asked_.fetch_add(1);
      // Null until the test records a channel.
      channel = channel_;
      report = std::exchange(reportNextLook_, false);
    }
    if (report) (void)looked.Send(deadline_.Token(), true);
    return channel;
  }
  // The task's next look at the channel is reported on `looked`.
  void ReportNextLook() {
    std::lock_guard lock(mu_);
    reportNextLook_ = true;
  }
  void Record(std::shared_ptr<rtc::DataChannel> channel) {
    std::lock_guard lock(mu_);
    channel_ = std::move(channel);
  }
  void FailInit(std::string error) {
    std::lock_guard lock(mu_);
    initError_ = std::move(error);
  }
  void FailDetect(bool fails = true) {
    std::lock_guard lock(mu_);
    detectFails_ = fails;
  }
  void Returns(ocr::Result result) {
    std::lock_guard lock(mu_);
    result_ = std::move(result);
  }
  // If nothing is sent in time, the test fails and the empty string is returned, so the comparison
  // that follows fails too.
  std::string NextSend(SendingChannel& channel) {
    auto text = channel.sent.Recv(deadline_.Token());
    EXPECT_TRUE(text.has_value()) << "nothing was sent";
    return text.value_or("");
  }

  testing::Deadline deadline_;
  log::Capture logs_;
  // A fresh mailbox for each test; Start(false) drops it.
  std::shared_ptr<streaming::KeyFrameMailbox> frames_ = std::make_shared<streaming::KeyFrameMailbox>();
  Chan<std::pair<ocr::ModelPaths, int>> inits;
  Chan<Bytes> detections;
  Chan<bool> ended;
  Chan<bool> looked;
  // Counts every look at the channel; the test without a mailbox expects zero.
  std::atomic<int> asked_{0};
  std::atomic<int> detectCalls{0};

 private:
  OCREngine engine_;
  int engineHandle_ = 0;
  std::mutex mu_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::string initError_;
  bool detectFails_ = false;
  bool reportNextLook_ = false;
  ocr::Result result_;
  std::jthread task_;
};

TEST_F(OCRTaskTest, RecognisesEachPictureWhileAChannelIsRecordedAndDropsThemOtherwise) {
  auto channel = std::make_shared<SendingChannel>();
  ocr::Result result;
  result.TextBlocks = {Block("Start <Game> & go", {0.5F, 1.0F}), Block("", {})};
  Returns(result);
  Start();

  // No channel: the picture is dropped before any engine call.
  ReportNextLook();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(looked.Recv(deadline_.Token()));
  // The channel is recorded only after the task's look was reported, so picture 1 was certainly
  // handled while there was no channel.
  Record(channel);
  frames_->Put(Bytes{2});
  // The engine is first made for a picture that has a channel: six threads and four model files
  // under a models directory.
  auto init = inits.Recv(deadline_.Token());
  ASSERT_TRUE(init);
  EXPECT_EQ(init->second, 6);
  EXPECT_THAT(init->first.Det, MatchesRegex(".*/models/det\\.onnx"));
  EXPECT_THAT(init->first.Cls, MatchesRegex(".*/models/cls\\.onnx"));
  EXPECT_THAT(init->first.Rec, MatchesRegex(".*/models/rec\\.onnx"));
  EXPECT_THAT(init->first.Keys, MatchesRegex(".*/models/dict\\.txt"));
  // Picture 1 never reached the engine, so the first picture the engine sees is 2.
  auto picture = detections.Recv(deadline_.Token());
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, Bytes{2}) << "the picture taken while no channel was recorded was recognised";

  EXPECT_EQ(NextSend(*channel),
            R"([{"bbox":[{"x":1,"y":2},{"x":30,"y":2},{"x":30,"y":12},{"x":1,"y":12}],"boxScore":0,"angleIndex":0,)"
            R"("angleScore":0,"angleTime":0,"text":"Start \u003cGame\u003e \u0026 go","charScores":[0.5,1],)"
            R"("confidence":0,"crnnTime":0,"blockTime":0},)"
            R"({"bbox":[{"x":1,"y":2},{"x":30,"y":2},{"x":30,"y":12},{"x":1,"y":12}],"boxScore":0,"angleIndex":0,)"
            R"("angleScore":0,"angleTime":0,"text":"","charScores":[],"confidence":0,"crnnTime":0,"blockTime":0}])");
  // The duration's unit changes with its size, so the log line is matched against a pattern rather
  // than a fixed text.
  EXPECT_TRUE(logs_.WaitFor("OCR extracted 2 text blocks in ", deadline_.Token()));
  for (const auto& line : logs_.Lines()) {
    if (line.starts_with("OCR extracted")) {
      EXPECT_THAT(line, MatchesRegex("OCR extracted 2 text blocks in [0-9.]+(ns|\u00b5s|ms|s)"));
    }
  }
}

// The default result_ holds no blocks, so the expected message is an empty JSON array.
TEST_F(OCRTaskTest, NoBlocksGiveAnEmptyArray) {
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  Start();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  EXPECT_EQ(NextSend(*channel), "[]");
}

TEST_F(OCRTaskTest, AnEngineThatCannotBeMadeIsTriedAgainWithTheNextPicture) {
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  FailInit("OcrInit failed");
  Start();
  for (int picture = 0; picture < 2; ++picture) {
    frames_->Put(Bytes{static_cast<std::uint8_t>(picture)});
    ASSERT_TRUE(inits.Recv(deadline_.Token())) << "no new attempt for picture " << picture;
    // A failed init sends the same failure text as a failed recognition, and the error is logged
    // once for each picture.
    EXPECT_EQ(NextSend(*channel), "Failed to extract text");
  }
  EXPECT_EQ(logs_.Count("Failed to initialize OCR: OcrInit failed"), 2U);

  // With the error cleared, the next attempt succeeds, so the third picture is recognised.
  FailInit("");
  frames_->Put(Bytes{9});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  EXPECT_EQ(NextSend(*channel), "[]");
}

TEST_F(OCRTaskTest, AFailedRecognitionSendsTheFailureTextAndLogsNothing) {
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  FailDetect();
  Start();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  EXPECT_EQ(NextSend(*channel), "Failed to extract text");
  // No "OCR extracted" line and no init error in the log show that the failure came from detection
  // alone.
  EXPECT_FALSE(logs_.Contains("OCR extracted"));
  EXPECT_FALSE(logs_.Contains("Failed to initialize OCR"));
}

TEST_F(OCRTaskTest, ANumberJSONCannotCarryFailsThatPictureOnly) {
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  ocr::Result bad;
  // A NaN score cannot be encoded as JSON. Only this picture gets the failure text, and the next
  // picture, with an empty result, gets "[]".
  bad.TextBlocks = {Block("x", {std::numeric_limits<float>::quiet_NaN()})};
  Returns(bad);
  Start();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  EXPECT_EQ(NextSend(*channel), "Failed to extract text");
  EXPECT_TRUE(logs_.Contains("json: unsupported value: NaN"));

  Returns(ocr::Result{});
  frames_->Put(Bytes{2});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  EXPECT_EQ(NextSend(*channel), "[]");
}

TEST_F(OCRTaskTest, ASendThatFailsIsLoggedAndTheNextPictureIsHandled) {
  auto broken = std::make_shared<SendingChannel>(/*failSends=*/true);
  Record(broken);
  Start();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  // The failed send is only logged; the task goes on, and a channel recorded later receives the
  // next result.
  EXPECT_TRUE(logs_.WaitFor("Failed to send OCR data: channel closed", deadline_.Token()));

  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  frames_->Put(Bytes{2});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  EXPECT_EQ(NextSend(*channel), "[]");
}

TEST_F(OCRTaskTest, WhileRecognisingTheNewestPictureReplacesAWaitingOne) {
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  Start();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  // The engine holds picture 1 until the test takes it from `detections`; the
  // producer meanwhile never waits.
  frames_->Put(Bytes{2});
  // Picture 3 replaces picture 2 while it waits in the mailbox; the mailbox counts one
  // replacement, and picture 2 is never recognised.
  frames_->Put(Bytes{3});
  EXPECT_EQ(frames_->Replaced(), 1U);
  auto first = detections.Recv(deadline_.Token());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes{1});
  EXPECT_EQ(NextSend(*channel), "[]");
  // The engine is asked for again before the next picture too.
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  auto second = detections.Recv(deadline_.Token());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Bytes{3});
  EXPECT_EQ(NextSend(*channel), "[]");
}

TEST_F(OCRTaskTest, AnUnchangedPictureIsAnsweredAgainWithoutTheEngine) {
  using testing::Render;
  using testing::Screen;
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  ocr::Result two;
  two.TextBlocks = {Block("Quest log", {0.5F}), Block("Gold: 1250", {1.0F})};
  Returns(two);
  Start();

  // Render draws the test screen and encodes it; a different Quality encodes the same screen again
  // as new bytes.
  frames_->Put(Render(Screen{}));
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  const std::string first = NextSend(*channel);
  ASSERT_THAT(first, HasSubstr("Gold: 1250"));

  // The next key frame of the still window: encoded anew, so not the same bytes.
  frames_->Put(Render(Screen{.Quality = 80}));
  // The same text is sent again without calling the engine, so detectCalls stays at 1.
  EXPECT_EQ(NextSend(*channel), first);
  EXPECT_EQ(detectCalls.load(), 1);
  EXPECT_TRUE(logs_.Contains("OCR picture unchanged, sent its 2 text blocks again"));

  // One digit changed: read again, and the new text is what later frames like it get.
  ocr::Result changed;
  changed.TextBlocks = {Block("Gold: 1260", {1.0F})};
  Returns(changed);
  frames_->Put(Render(Screen{.Gold = "Gold: 1260   Wood: 48"}));
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  const std::string second = NextSend(*channel);
  EXPECT_THAT(second, HasSubstr("Gold: 1260"));
  // A re-encoding of the changed screen is answered with the second reading, not the first.
  frames_->Put(Render(Screen{.Gold = "Gold: 1260   Wood: 48", .Quality = 80}));
  EXPECT_EQ(NextSend(*channel), second);
  EXPECT_EQ(detectCalls.load(), 2);
  // Only the two real readings log "OCR extracted".
  EXPECT_EQ(logs_.Count("OCR extracted"), 2U);
}

TEST_F(OCRTaskTest, AFailedReadingIsNotAnsweredAgain) {
  using testing::Render;
  using testing::Screen;
  auto channel = std::make_shared<SendingChannel>();
  Record(channel);
  ocr::Result one;
  one.TextBlocks = {Block("Quest log", {0.5F})};
  Returns(one);
  Start();

  // Read once; then a failure on another picture leaves that reading standing.
  frames_->Put(Render(Screen{}));
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  const std::string read = NextSend(*channel);
  FailDetect();
  // Each failure on the pointer picture calls the engine again, because a failed reading is never
  // reused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    frames_->Put(Render(Screen{.Pointer = true}));
    ASSERT_TRUE(inits.Recv(deadline_.Token())) << "attempt " << attempt;
    ASSERT_TRUE(detections.Recv(deadline_.Token())) << "attempt " << attempt;
    EXPECT_EQ(NextSend(*channel), "Failed to extract text") << "attempt " << attempt;
  }
  // The re-encoded first screen matches the first reading, which the failures left in place. There
  // is no engine call, so the count stays at 3.
  frames_->Put(Render(Screen{.Quality = 80}));
  EXPECT_EQ(NextSend(*channel), read);
  EXPECT_EQ(detectCalls.load(), 3);

  // The failed picture is read once the engine succeeds.
  FailDetect(false);
  frames_->Put(Render(Screen{.Pointer = true}));
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  // The expected text equals `read` because result_ still holds the one-block result.
  EXPECT_EQ(NextSend(*channel), read);
  EXPECT_EQ(detectCalls.load(), 4);
}

// A channel that keeps what was sent on it.
class KeepingChannel : public SendingChannel {
 public:
  // Never blocks and keeps every message, so a test can check afterwards that nothing arrived.
  Status Send(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    kept_.emplace_back(data.begin(), data.end());
    return {};
  }
  std::vector<std::string> Kept() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  // Has its own lock and list; the base class's `sent` Chan is not used.
  std::mutex mu_;
  std::vector<std::string> kept_;
};

TEST_F(OCRTaskTest, ARecognitionThatOutlivesItsSessionIsDropped) {
  // The channel the task finds may by then belong to the viewer of a later
  // session: an old picture's text must not reach it.
  auto channel = std::make_shared<KeepingChannel>();
  Record(channel);
  Start();
  frames_->Put(Bytes{1});
  ASSERT_TRUE(inits.Recv(deadline_.Token()));
  EndSession();
  // The engine returns only now, after the session ended.
  ASSERT_TRUE(detections.Recv(deadline_.Token()));
  // Join waits until the task has ended, so Kept is read only after any send the task could still
  // make.
  Join();
  EXPECT_TRUE(channel->Kept().empty());
  EXPECT_FALSE(logs_.Contains("OCR extracted"));
}

TEST_F(OCRTaskTest, TheTaskEndsWithItsMailbox) {
  Start();
  // Closing the mailbox ends the task without stopping the session.
  frames_->Close();
  EXPECT_TRUE(ended.Recv(deadline_.Token()));
}

TEST_F(OCRTaskTest, WithoutAMailboxOnlyTheSessionEndsTheTask) {
  Start(/*withMailbox=*/false);
  TearDown();  // cancels the session and joins: returns only once the task ended
  // The task never looked up the channel, so only the session's stop ended it.
  EXPECT_EQ(asked_.load(), 0);
}

}  // namespace
}  // namespace quorinth::networking
