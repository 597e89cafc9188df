/*
 * Tests the data-channel handling: HandleDataChannel gets a fake channel, a fake host and an
 * injector that records each call as a line of text, and the test feeds messages by hand. It then
 * compares what the channel sent back, what was injected, what was logged and how often the host
 * hung up. A channel serves its messages on a worker thread after Deliver returns, so Lines and
 * the Event fields let a test wait for an outcome under a Deadline, and Settle pushes one marker
 * message through to know that everything earlier was served. InjectionLog can hold the first key
 * or click, which lets tests queue messages behind a busy worker and check merging, ordering,
 * limits and the session's end. The last test drives ChannelWorker directly with small limits.
 */
#include "networking/data_channels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "core/log.h"
#include "networking/channel_worker.h"
#include "support/deadline.h"

namespace quorinth::networking {
namespace {

using desktop::WindowInfo;
using quorinth::testing::Deadline;

// Lines added by one thread and waited for by another.
class Lines {
 public:
  // notify_all wakes every waiter in WaitCount and WaitFor, and each re-checks its own predicate
  // under the lock, so one Add can satisfy several waiters at once.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Returns a copy taken under the lock, so a test can compare it while a worker thread keeps
  // adding lines.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits until there are at least `count` lines; false when the token ends first.
  bool WaitCount(std::size_t count, std::stop_token token) const {
    // The stop_token overload of condition_variable_any::wait returns the predicate's value once
    // the token stops, so an expired Deadline yields false instead of blocking forever; that
    // overload is why cv_ is a condition_variable_any.
    std::unique_lock lock(mu_);
    return cv_.wait(lock, token, [&] { return lines_.size() >= count; });
  }
  // Matches a whole line exactly, not a prefix: Settle waits for "wheel -4242", the full text the
  // injector records for its marker.
  bool WaitFor(std::string_view line, std::stop_token token) const {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, token, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Does nothing on an empty list. It needs no notify: removing a line can never make a count or a
  // search that was false become true.
  void DropLast() {
    std::lock_guard lock(mu_);
    if (!lines_.empty()) lines_.pop_back();
  }

 private:
  // Both are mutable so the const Get, WaitCount and WaitFor can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::vector<std::string> lines_;
};

// A channel the test opens and feeds by hand, as the stack's thread would; it
// keeps what the host sent.
class FakeChannel : public rtc::DataChannel {
 public:
  // With open false the test calls Open later to fire the handler; with true the channel behaves
  // as one that is already open when it arrives.
  explicit FakeChannel(std::string label, bool open = false) : label_(std::move(label)), open_(open) {}

  [[nodiscard]] std::string Label() const override { return label_; }
  // If the channel is already open, the handler runs at once on registration, so HandleDataChannel
  // sees the open event in either order.
  void OnOpen(std::function<void()> handler) override {
    onOpen = std::move(handler);
    if (open_ && onOpen) onOpen();
  }
  void OnMessage(std::function<void(std::span<const std::uint8_t>, bool)> handler) override {
    onMessage = std::move(handler);
  }
  void OnClose(std::function<void()> handler) override { onClose = std::move(handler); }
  // Keeps the bytes as text in `sent` and always reports success, so a test can wait on the
  // replies with sent.WaitFor or sent.WaitCount.
  Status Send(std::span<const std::uint8_t> data) override {
    sent.Add(std::string(data.begin(), data.end()));
    return {};
  }

  void Open() {
    open_ = true;
    if (onOpen) onOpen();
  }
  // Calls the handler on the test's own thread. ASSERT_TRUE in a void function only returns from
  // Deliver, so a missing handler fails the test without stopping the caller.
  void Deliver(std::string_view text, bool isString = true) {
    ASSERT_TRUE(onMessage) << "no message handler on " << label_;
    onMessage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), isString);
  }

  // The handlers are public so tests can check whether HandleDataChannel installed them and can
  // call onClose by hand.
  std::function<void()> onOpen;
  std::function<void(std::span<const std::uint8_t>, bool)> onMessage;
  std::function<void()> onClose;
  Lines sent;

 private:
  std::string label_;
  bool open_;
};

// Answers every host query from the public fields below, so each test sets the window, the
// loopback flag and the session directly.
class FakeHost : public DataChannelHost {
 public:
  std::optional<WindowInfo> SelectedWindow() override { return selected; }
  bool IsLoopback() override { return loopback; }
  void RecordOCRChannel(std::shared_ptr<rtc::DataChannel> channel) override { ocr = std::move(channel); }
  void RecordControlChannel(std::shared_ptr<rtc::DataChannel> channel) override { control = std::move(channel); }
  std::shared_ptr<rtc::DataChannel> ControlChannel() override { return control; }
  // Counts the calls and sets hungUp so the test thread can wait for a hang-up that a control
  // worker performs.
  void HangUp() override {
    ++hangUps;
    hungUp.Set();
  }
  // Each call hands out a token of `session`; a test ends the session with session.request_stop().
  std::stop_token SessionToken() override { return session.get_token(); }

  // Set before the channels arrive; read by their workers.
  std::optional<WindowInfo> selected;
  bool loopback = false;
  std::shared_ptr<rtc::DataChannel> ocr;
  std::shared_ptr<rtc::DataChannel> control;
  // Atomic because HangUp runs on a channel's worker thread while the test thread reads the count.
  std::atomic<int> hangUps = 0;
  Event hungUp;
  std::stop_source session;
};

// Sets an event when the last copy of the injector that holds it goes: the
// worker's thread has let go of what it served with.
struct Released {
  explicit Released(std::shared_ptr<Event> event) : event_(std::move(event)) {}
  // Every injector lambda holds the shared_ptr to this object, so the event is set only when the
  // last copy of those lambdas is destroyed, which is when the worker has let go of its injector.
  ~Released() { event_->Set(); }
  // Copying is deleted, so there is one object per injector and the event is set once.
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  std::shared_ptr<Event> event_;
};

// Records every injection as one line of text. `hold` makes the first call of
// an injection hold on until `release` is set, after setting `held`, as a slow
// injection (a click's pause) would. `keyResults` are the answers of the key
// calls in turn (then success).
struct InjectionLog {
  enum class Hold { Nothing, FirstKey, FirstClick };
  Lines calls;
  Hold hold = Hold::Nothing;
  Event held;
  Event release;
  std::vector<Status> keyResults;
  // Shared with Released, so the Event lives as long as either of them, however long the worker
  // holds its injector.
  std::shared_ptr<Event> workerEnded = std::make_shared<Event>();

  // Each call makes a fresh call counter and hold flag, so two injectors from the same log count
  // key calls and holds separately.
  InputInjector Injector() {
    auto released = std::make_shared<Released>(workerEnded);
    auto keyCalls = std::make_shared<std::size_t>(0);
    // `hold` is read here, so a test must set it before calling Injector; exchange(false) later
    // lets only the first matching call hold.
    auto holdOnce = std::make_shared<std::atomic<bool>>(hold != Hold::Nothing);
    // Nothing here touches the log after recording a call unless the call is
    // held: a test may end as soon as it has seen the call.
    auto maybeHold = [this, holdOnce, holding = hold](Hold what) {
      // Returns unless this call is of the kind being held and is the first such call. With
      // FirstClick, a key call returns at once, the first click sets held and waits for release,
      // and later clicks pass straight through.
      if (holding != what || !holdOnce->exchange(false)) return;
      held.Set();
      Deadline deadline;
      // The Deadline bounds the wait, so a test that never sets release fails here instead of
      // hanging the worker.
      EXPECT_TRUE(release.Wait(deadline.Token())) << "nobody released the held injection";
    };
    return {
        .Key =
            [this, released, keyCalls, maybeHold](desktop::WindowHandle hwnd, std::uint16_t code, bool down) {
              // The index is taken before the increment: the first key call reads keyResults[0],
              // and once calls run past the list's end they get success.
              const std::size_t call = (*keyCalls)++;
              Status result = call < keyResults.size() ? keyResults[call] : Status{};
              // The call is recorded before any hold, so a test that has seen `held` already finds
              // this call in `calls`.
              calls.Add(fmt::format("key hwnd={} code={} down={}", hwnd, code, down));
              maybeHold(Hold::FirstKey);
              return result;
            },
        .MoveMouse =
            [this, released](const WindowInfo& window, float nx, float ny) {
              calls.Add(fmt::format("move hwnd={} {} {}", window.HWND, nx, ny));
              return Status{};
            },
        .Click =
            [this, released, maybeHold](const WindowInfo& window, float nx, float ny) {
              calls.Add(fmt::format("click hwnd={} {} {}", window.HWND, nx, ny));
              maybeHold(Hold::FirstClick);
              return Status{};
            },
        .Wheel = [this, released](float dy) { calls.Add(fmt::format("wheel {}", dy)); },
    };
  }
};

WindowInfo GameWindow() {
  return {.ExePath = "/opt/game/game", .Title = "Game <1>", .PID = 4242, .HWND = 77};
}

// The doubled braces are fmt escapes for literal braces: Key(65, true) gives
// {"type":"key","data":{"code":65,"down":true,"mods":0}}.
std::string Key(int code, bool down) {
  return fmt::format(R"({{"type":"key","data":{{"code":{},"down":{},"mods":0}}}})", code, down);
}
// fmt prints floats in their shortest form, so Move(0.5f, 0.25f) carries "normX":0.5 and the
// expected injection reads "move hwnd=77 0.5 0.25".
std::string Move(float nx, float ny) {
  return fmt::format(R"({{"type":"mouse_move","data":{{"normX":{},"normY":{}}}}})", nx, ny);
}
// Always button 0 pressed; the click the handler records depends only on the two coordinates.
std::string Button(float nx, float ny) {
  return fmt::format(R"({{"type":"mouse_btn","data":{{"btn":0,"down":true,"normX":{},"normY":{}}}}})", nx, ny);
}

// The channel's worker serves messages after Deliver has returned. This sends
// one more message and waits until it was served: since a channel serves in
// arrival order, everything before it was served too. What that message
// caused (a wheel line, a reply, a log line) is taken out again; the replies
// expected before it tell which reply is its own.
void Settle(FakeChannel& channel, InjectionLog& injections, log::Capture& capture, std::size_t repliesBefore = 0) {
  Deadline deadline;
  const std::string label = channel.Label();
  // On input the marker is a wheel event, which is recorded but gets no reply or log line, so
  // dropping its one recorded line leaves the calls as they were.
  if (label == "input") {
    channel.Deliver(R"({"type":"mouse_wheel","data":{"dy":-4242}})");
    ASSERT_TRUE(injections.calls.WaitFor("wheel -4242", deadline.Token()));
    injections.calls.DropLast();
    return;
  }
  // "settle" is not JSON, so control logs it as a parse failure, settings logs and answers "ok",
  // and ocr logs it and answers "unknown request".
  channel.Deliver("settle");
  const std::string line = label == "control"    ? "Failed to parse control message: settle"
                           : label == "settings" ? "[settings] update: settle"
                                                 : "[ocr] request: settle";
  ASSERT_TRUE(capture.WaitFor(line, deadline.Token()));
  if (label != "control") {
    // Both answer it too, after logging it.
    ASSERT_TRUE(channel.sent.WaitCount(repliesBefore + 1, deadline.Token()));
    // Replies arrive in the order messages are served, so after repliesBefore replies the newest
    // one belongs to the marker.
    ASSERT_EQ(channel.sent.Get().back(), label == "settings" ? "ok" : "unknown request");
    channel.sent.DropLast();
  }
  // The marker's log line must be the last one, because the Table test then drops exactly that
  // line with WithoutLast.
  ASSERT_EQ(capture.Lines().back(), line);
}

// `drop` is set for every label but input, whose marker logs nothing, so only those channels have
// a trailing marker line to remove.
std::vector<std::string> WithoutLast(std::vector<std::string> lines, bool drop) {
  if (drop && !lines.empty()) lines.pop_back();
  return lines;
}

// By default a case expects no replies, injections, logs or hang-ups, on a pair that is not
// loopback and with a window selected.
struct MessageCase {
  std::string name;
  std::string label;
  std::string message;
  std::vector<std::string> replies = {};
  std::vector<std::string> injected = {};
  std::vector<std::string> logs = {};
  int hangUps = 0;
  bool loopback = false;
  bool windowSelected = true;
};

TEST(DataChannelMessages, Table) {
  const std::string kInvalid = "Invalid input format";
  // The expected texts show that a 16-bit key code is the upper bound (65536 is refused), that log
  // lines show line breaks, escapes and bytes outside UTF-8 as \n, \x1b and \xff, and that a
  // 5000-byte control message is cut to its first 200 bytes followed by its size.
  const std::vector<MessageCase> cases = {
      // Input.
      {.name = "key down",
       .label = "input",
       .message = R"({"type":"key","data":{"code":65,"down":true,"mods":1}})",
       .injected = {"key hwnd=77 code=65 down=true"}},
      {.name = "key still works on a loopback pair",
       .label = "input",
       .message = R"({"type":"key","data":{"code":13,"down":false}})",
       .injected = {"key hwnd=77 code=13 down=false"},
       .loopback = true},
      {.name = "key with null data is a key-up of code 0",
       .label = "input",
       .message = R"({"type":"key","data":null})",
       .injected = {"key hwnd=77 code=0 down=false"}},
      {.name = "key code above 16 bits",
       .label = "input",
       .message = R"({"type":"key","data":{"code":65536,"down":true}})",
       .replies = {kInvalid}},
      {.name = "key without data", .label = "input", .message = R"({"type":"key"})", .replies = {kInvalid}},
      {.name = "not JSON", .label = "input", .message = "key 65", .replies = {kInvalid}},
      {.name = "envelope type not a string", .label = "input", .message = R"({"type":1})", .replies = {kInvalid}},
      {.name = "unknown type", .label = "input", .message = R"({"type":"touch","data":{}})", .replies = {kInvalid}},
      {.name = "nesting deeper than any event",
       .label = "input",
       .message = R"({"type":"key","data":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       .replies = {kInvalid}},
      {.name = "move",
       .label = "input",
       .message = R"({"type":"mouse_move","data":{"normX":0.25,"normY":0.5}})",
       .injected = {"move hwnd=77 0.25 0.5"}},
      {.name = "move ignored on a loopback pair",
       .label = "input",
       .message = R"({"type":"mouse_move","data":{"normX":0.25,"normY":0.5}})",
       .loopback = true},
      {.name = "button with both coordinates clicks once whatever btn and down",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":2,"down":false,"normX":0.75,"normY":0.125}})",
       .injected = {"click hwnd=77 0.75 0.125"}},
      {.name = "button with null normX",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":0,"down":true,"normX":null,"normY":0.5}})"},
      {.name = "button without normY",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":0,"down":true,"normX":0.5}})"},
      {.name = "button ignored on a loopback pair",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":0,"down":true,"normX":0.5,"normY":0.5}})",
       .loopback = true},
      {.name = "negative button",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"btn":-1,"normX":0.5,"normY":0.5}})",
       .replies = {kInvalid}},
      {.name = "wheel injects nothing and answers nothing",
       .label = "input",
       .message = R"({"type":"mouse_wheel","data":{"dy":-3}})",
       .injected = {"wheel -3"}},
      {.name = "key without a selected window is dropped",
       .label = "input",
       .message = R"({"type":"key","data":{"code":65,"down":true}})",
       .windowSelected = false},
      {.name = "click without a selected window is dropped",
       .label = "input",
       .message = R"({"type":"mouse_btn","data":{"normX":0.5,"normY":0.5}})",
       .windowSelected = false},
      {.name = "a binary-looking message is read as text",
       .label = "input",
       .message = std::string("\0\xff", 2),
       .replies = {kInvalid}},

      // Control.
      {.name = "hang-up",
       .label = "control",
       .message = R"({"type":"hang-up"})",
       .logs = {"[control:recv] hang-up"},
       .hangUps = 1},
      {.name = "current window",
       .label = "control",
       .message = R"({"type":"current-window-request","data":{"ignored":true}})",
       .replies = {R"({"type":"current-window-response","data":{"exePath":"/opt/game/game",)"
                   R"("title":"Game \u003c1\u003e","pid":4242,"hwnd":77}})"},
       .logs = {"[control:recv] current-window-request"}},
      {.name = "current window without a selected window",
       .label = "control",
       .message = R"({"type":"current-window-request"})",
       .logs = {"[control:recv] current-window-request"},
       .windowSelected = false},
      {.name = "unknown control type",
       .label = "control",
       .message = R"({"type":"ping"})",
       .logs = {"[control:recv] ping"}},
      {.name = "unknown control type that would forge a line",
       .label = "control",
       .message = R"({"type":"ping\n2001/02/03 04:05:06 Bridge status: Connected"})",
       .logs = {R"([control:recv] ping\n2001/02/03 04:05:06 Bridge status: Connected)"}},
      {.name = "control message not JSON",
       .label = "control",
       .message = "hang-up",
       .logs = {"Failed to parse control message: hang-up"}},
      {.name = "control message not JSON, with a line break and a terminal escape",
       .label = "control",
       .message = "hang-up\n\x1b[2J",
       .logs = {R"(Failed to parse control message: hang-up\n\x1b[2J)"}},
      {.name = "control type not a string",
       .label = "control",
       .message = R"({"type":["hang-up"]})",
       .logs = {R"(Failed to parse control message: {"type":["hang-up"]})"}},
      {.name = "a long control message is logged cut short",
       .label = "control",
       .message = std::string(5000, '{'),
       .logs = {"Failed to parse control message: " + std::string(200, '{') + "… (5000 bytes)"}},

      // Settings.
      {.name = "settings update",
       .label = "settings",
       .message = R"({"volume":3})",
       .replies = {"ok"},
       .logs = {R"([settings] update: {"volume":3})"}},
      {.name = "empty settings text",
       .label = "settings",
       .message = "",
       .replies = {"ok"},
       .logs = {"[settings] update: "}},
      {.name = "settings text with line breaks and bytes that are not UTF-8",
       .label = "settings",
       .message = "a\r\nb\xff",
       .replies = {"ok"},
       .logs = {R"([settings] update: a\r\nb\xff)"}},

      // OCR.
      {.name = "ocr request gets no direct answer",
       .label = "ocr",
       .message = "request-ocr",
       .logs = {"[ocr] request: request-ocr"}},
      {.name = "ocr request in capitals",
       .label = "ocr",
       .message = "REQUEST-OCR",
       .replies = {"unknown request"},
       .logs = {"[ocr] request: REQUEST-OCR"}},
      {.name = "ocr request followed by a forged line",
       .label = "ocr",
       .message = "request-ocr\nOCR extracted 99 text blocks in 1ms",
       .replies = {"unknown request"},
       .logs = {R"([ocr] request: request-ocr\nOCR extracted 99 text blocks in 1ms)"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh host, injector and channel, so no state carries over from one case to
    // the next.
    auto host = std::make_shared<FakeHost>();
    host->loopback = c.loopback;
    if (c.windowSelected) host->selected = GameWindow();
    InjectionLog injections;
    // The channel is open on arrival, so the open handler runs inside HandleDataChannel.
    auto channel = std::make_shared<FakeChannel>(c.label, /*open=*/true);
    HandleDataChannel(channel, host, injections.Injector());

    // The capture starts after the channel opened, so its "channel opened" line is not among the
    // compared logs.
    log::Capture capture;
    channel->Deliver(c.message);
    // The number of expected replies tells Settle which reply is its marker's own.
    Settle(*channel, injections, capture, c.replies.size());

    EXPECT_EQ(channel->sent.Get(), c.replies);
    EXPECT_EQ(injections.calls.Get(), c.injected);
    EXPECT_EQ(WithoutLast(capture.Lines(), c.label != "input"), c.logs);
    EXPECT_EQ(host->hangUps, c.hangUps);
  }
}

// The system injector's wheel writes to standard output with two decimals; the float nearest to
// -1.005 lies slightly above it, so it prints as -1.00.
TEST(DataChannelMessages, SystemWheelWritesItsLineToStandardOutput) {
  log::Capture capture;
  ::testing::internal::CaptureStdout();
  SystemInputInjector().Wheel(-1.005f);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "wheel dy=-1.00\n");
  // The wheel line goes to standard output only and adds nothing to the log.
  EXPECT_TRUE(capture.Lines().empty());
}

// `served` false means no open or message handler is installed for that label.
struct OpenCase {
  std::string label;
  std::vector<std::string> logs;
  bool recordsOCR = false;
  bool recordsControl = false;
  bool served = true;
};

TEST(DataChannelOpen, LogsAndKeepsChannelsByLabel) {
  const std::vector<OpenCase> cases = {
      {.label = "ocr", .logs = {"[ocr] channel opened"}, .recordsOCR = true},
      {.label = "control", .logs = {"[control] channel opened"}, .recordsControl = true},
      {.label = "input", .logs = {"[input] channel opened"}},
      {.label = "settings", .logs = {"[settings] channel opened"}},
      {.label = "Input", .logs = {"unexpected data-channel label: Input"}, .served = false},
      {.label = "", .logs = {"unexpected data-channel label: "}, .served = false},
      {.label = "in\nput", .logs = {R"(unexpected data-channel label: in\nput)"}, .served = false},
  };
  // The open handler must work both for a channel that opens later and for one
  // that is already open when it arrives.
  for (const bool openOnArrival : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label + (openOnArrival ? " (open on arrival)" : " (opens later)"));
      auto host = std::make_shared<FakeHost>();
      // The outer loop runs every label twice, once opening later through Open and once already
      // open when HandleDataChannel registers its handler.
      auto channel = std::make_shared<FakeChannel>(c.label, openOnArrival);
      // The capture starts before HandleDataChannel here, so the open line or the unexpected-label
      // line is among those compared.
      log::Capture capture;
      HandleDataChannel(channel, host, InjectionLog{}.Injector());
      if (!openOnArrival) channel->Open();

      EXPECT_EQ(capture.Lines(), c.logs);
      // Only the ocr and control labels are recorded on the host; the other labels leave both
      // records empty.
      EXPECT_EQ(host->ocr, c.recordsOCR ? channel : nullptr);
      EXPECT_EQ(host->control, c.recordsControl ? channel : nullptr);
      // Labels match exactly and case-sensitively: "Input", an empty label and one with a line
      // break get neither handler.
      EXPECT_EQ(static_cast<bool>(channel->onMessage), c.served);
      EXPECT_EQ(static_cast<bool>(channel->onOpen), c.served);
      // Opening a channel sends nothing on it.
      EXPECT_TRUE(channel->sent.Get().empty());
    }
  }
}

TEST(DataChannelMessages, WindowResponseGoesOnTheRecordedControlChannel) {
  Deadline deadline;
  auto host = std::make_shared<FakeHost>();
  host->selected = GameWindow();
  auto asked = std::make_shared<FakeChannel>("control", true);
  HandleDataChannel(asked, host, InjectionLog{}.Injector());
  // A later control channel replaces the recorded one; answers follow the record.
  auto recorded = std::make_shared<FakeChannel>("control", true);
  // This second control channel replaces `asked` in host->control through RecordControlChannel.
  HandleDataChannel(recorded, host, InjectionLog{}.Injector());

  asked->Deliver(R"({"type":"current-window-request"})");
  // The answer to a request made on `asked` goes out on the channel the host now holds.
  ASSERT_TRUE(recorded->sent.WaitCount(1, deadline.Token()));
  EXPECT_TRUE(asked->sent.Get().empty());
  // Only the start is checked; the full response text is checked in the Table test.
  EXPECT_TRUE(recorded->sent.Get()[0].starts_with(R"({"type":"current-window-response",)")) << recorded->sent.Get()[0];
}

TEST(DataChannelMessages, OversizedMessagesAreDroppedUnread) {
  // 4 MiB, that is 4,194,304 bytes; the loop sends one byte more.
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  for (const std::string label : {"input", "control", "settings", "ocr"}) {
    SCOPED_TRACE(label);
    auto host = std::make_shared<FakeHost>();
    host->selected = GameWindow();
    InjectionLog injections;
    auto channel = std::make_shared<FakeChannel>(label, true);
    HandleDataChannel(channel, host, injections.Injector());

    log::Capture capture;
    channel->Deliver(std::string(kLimit + 1, 'x'));
    // The warning is checked right after Deliver without waiting, so it is logged on the
    // delivering thread before any worker sees the message.
    ASSERT_EQ(capture.Lines().size(), 1U);
    EXPECT_TRUE(capture.Lines()[0].starts_with("Warning: ")) << capture.Lines()[0];
    // Settle proves the worker served past the dropped message, so the empty `sent` means it
    // caused no reply.
    Settle(*channel, injections, capture);
    EXPECT_TRUE(channel->sent.Get().empty());
  }

  // A message of exactly the limit is still read (and, not being JSON, refused).
  Deadline deadline;
  auto host = std::make_shared<FakeHost>();
  auto channel = std::make_shared<FakeChannel>("input", true);
  HandleDataChannel(channel, host, InjectionLog{}.Injector());
  // Exactly 4,194,304 bytes is not over the limit, so input reads it and answers with its usual
  // refusal.
  channel->Deliver(std::string(kLimit, 'x'));
  ASSERT_TRUE(channel->sent.WaitCount(1, deadline.Token()));
  EXPECT_EQ(channel->sent.Get(), std::vector<std::string>{"Invalid input format"});
}

TEST(DataChannelWorkers, ABusyInputChannelHoldsUpNoOtherChannel) {
  Deadline deadline;
  auto host = std::make_shared<FakeHost>();
  host->selected = GameWindow();
  InjectionLog injections;
  // Only the input channel's injector holds; the control and settings channels get injectors of
  // their own.
  injections.hold = InjectionLog::Hold::FirstClick;
  auto input = std::make_shared<FakeChannel>("input", true);
  auto control = std::make_shared<FakeChannel>("control", true);
  auto settings = std::make_shared<FakeChannel>("settings", true);
  HandleDataChannel(input, host, injections.Injector());
  HandleDataChannel(control, host, InjectionLog{}.Injector());
  HandleDataChannel(settings, host, InjectionLog{}.Injector());

  // A click holds the input channel in its pause; what follows it waits, and
  // handing it over does not.
  input->Deliver(Button(0.5f, 0.5f));
  // Waiting for `held` makes sure the click is under way before the key is delivered behind it.
  ASSERT_TRUE(injections.held.Wait(deadline.Token()));
  input->Deliver(Key(65, true));

  // The other channels are served meanwhile: the hang-up is not stuck behind input.
  control->Deliver(R"({"type":"hang-up"})");
  settings->Deliver("{}");
  // Both answers come while the click is still held, which shows each channel is served by its own
  // worker.
  ASSERT_TRUE(host->hungUp.Wait(deadline.Token()));
  ASSERT_TRUE(settings->sent.WaitFor("ok", deadline.Token()));
  // The key is still waiting behind the held click.
  EXPECT_EQ(injections.calls.Get(), std::vector<std::string>{"click hwnd=77 0.5 0.5"});

  injections.release.Set();
  log::Capture capture;
  Settle(*input, injections, capture);
  // After release the waiting key follows the click, in arrival order.
  EXPECT_EQ(injections.calls.Get(),
            (std::vector<std::string>{"click hwnd=77 0.5 0.5", "key hwnd=77 code=65 down=true"}));
}

struct OrderCase {
  std::string name;
  std::vector<std::string> messages;
  std::vector<std::string> injected;
};

TEST(DataChannelWorkers, WaitingMovesMergeIntoTheNewestAndNothingOvertakes) {
  std::vector<std::string> burst;
  // 20,000 moves whose x steps through 0 to 0.999 by 0.001, then one distinct final move and a
  // key; only that final move and the key are expected, so every waiting move merged into the
  // newest.
  for (int i = 0; i < 20000; ++i) burst.push_back(Move(static_cast<float>(i % 1000) / 1000, 0.5f));
  burst.push_back(Move(0.25f, 0.75f));
  burst.push_back(Key(65, true));

  const std::vector<OrderCase> cases = {
      {.name = "waiting moves become the newest one",
       .messages = {Move(0.125f, 0.125f), Move(0.25f, 0.25f), Move(0.5f, 0.5f)},
       .injected = {"move hwnd=77 0.5 0.5"}},
      {.name = "a move never jumps over the button event after it",
       .messages = {Move(0.125f, 0.125f), Button(0.125f, 0.125f), Move(0.5f, 0.5f)},
       .injected = {"move hwnd=77 0.125 0.125", "click hwnd=77 0.125 0.125", "move hwnd=77 0.5 0.5"}},
      {.name = "keys keep their place among merged moves",
       .messages = {Move(0.125f, 0), Move(0.25f, 0), Key(16, true), Move(0.5f, 0), Move(0.75f, 0), Key(16, false),
                    Key(17, true)},
       .injected = {"move hwnd=77 0.25 0", "key hwnd=77 code=16 down=true", "move hwnd=77 0.75 0",
                    "key hwnd=77 code=16 down=false", "key hwnd=77 code=17 down=true"}},
      {.name = "a wheel between moves keeps them apart",
       .messages = {Move(0.125f, 0), R"({"type":"mouse_wheel","data":{"dy":1}})", Move(0.25f, 0)},
       .injected = {"move hwnd=77 0.125 0", "wheel 1", "move hwnd=77 0.25 0"}},
      {.name = "refused messages between moves do not keep them apart",
       .messages = {Move(0.125f, 0), "garbage", Move(0.25f, 0)},
       .injected = {"move hwnd=77 0.25 0"}},
      {.name = "a key typed after a burst of 20,000 moves comes right after the newest move",
       .messages = burst,
       .injected = {"move hwnd=77 0.25 0.75", "key hwnd=77 code=65 down=true"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline deadline;
    auto host = std::make_shared<FakeHost>();
    host->selected = GameWindow();
    InjectionLog injections;
    // The first key holds the worker, so every message of a case is waiting when it is released.
    injections.hold = InjectionLog::Hold::FirstKey;
    auto input = std::make_shared<FakeChannel>("input", true);
    HandleDataChannel(input, host, injections.Injector());
    log::Capture capture;

    // Everything arrives while a key injection holds the worker.
    input->Deliver(Key(1, true));
    ASSERT_TRUE(injections.held.Wait(deadline.Token()));
    // All of a case's messages are delivered while the worker is held.
    for (const std::string& message : c.messages) input->Deliver(message);
    injections.release.Set();
    Settle(*input, injections, capture);

    // The holding key is always injected first; the case's own injections follow it.
    std::vector<std::string> expected{"key hwnd=77 code=1 down=true"};
    expected.insert(expected.end(), c.injected.begin(), c.injected.end());
    EXPECT_EQ(injections.calls.Get(), expected);
  }
}

TEST(DataChannelWorkers, TheSessionsEndDropsWhatWaitsAndEndsTheWorkers) {
  Deadline deadline;
  auto host = std::make_shared<FakeHost>();
  host->selected = GameWindow();
  InjectionLog injections;
  // The first key holds the worker so that two more keys are waiting when the session ends.
  injections.hold = InjectionLog::Hold::FirstKey;
  auto input = std::make_shared<FakeChannel>("input", true);
  auto control = std::make_shared<FakeChannel>("control", true);
  HandleDataChannel(input, host, injections.Injector());
  HandleDataChannel(control, host, InjectionLog{}.Injector());

  input->Deliver(Key(65, true));
  ASSERT_TRUE(injections.held.Wait(deadline.Token()));
  input->Deliver(Key(65, false));
  input->Deliver(Key(66, true));

  // Ending the session waits for nothing, not even the injection under way;
  // what waited behind it is dropped, and the worker then lets go of all it held.
  host->session.request_stop();
  injections.release.Set();
  // workerEnded is set only when every copy of the injector is destroyed, which proves the worker
  // let go of it.
  ASSERT_TRUE(injections.workerEnded->Wait(deadline.Token()));
  // The two waiting keys were dropped; only the key under way when the session ended was injected.
  EXPECT_EQ(injections.calls.Get(), std::vector<std::string>{"key hwnd=77 code=65 down=true"});

  // Nothing is taken after the end, on any channel of the session.
  log::Capture capture;
  input->Deliver(Key(67, true));
  control->Deliver(R"({"type":"hang-up"})");
  // These checks run right after Deliver; after the end neither channel logs anything or hangs up.
  EXPECT_EQ(host->hangUps, 0);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(DataChannelWorkers, AWorkerEndsWithItsChannel) {
  // The worker must end whether the channel reports its close or the test's last reference to the
  // channel and its handlers is dropped.
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "the channel closes" : "the channel and its handlers go");
    Deadline deadline;
    auto host = std::make_shared<FakeHost>();
    InjectionLog injections;
    auto input = std::make_shared<FakeChannel>("input", true);
    HandleDataChannel(input, host, injections.Injector());
    if (closed) {
      ASSERT_TRUE(input->onClose);
      // Runs the close handler HandleDataChannel installed, as the stack's thread would.
      input->onClose();
    } else {
      // Drops the test's reference, so the channel and the handlers stored in it go if nothing
      // else holds them.
      input.reset();
    }
    EXPECT_TRUE(injections.workerEnded->Wait(deadline.Token()));
  }
}

TEST(DataChannelWorkers, InjectionFailuresAreToldOncePerCauseInARow) {
  Deadline deadline;
  auto host = std::make_shared<FakeHost>();
  host->selected = GameWindow();
  InjectionLog injections;
  const Status gone = Fail("BadWindow (invalid Window parameter)");
  const Status busy = Fail("the display is busy");
  // Traced: calls 0 to 2 fail as gone and log once, call 3 succeeds, call 4 fails as gone and logs
  // again, calls 5 and 6 fail as busy and log once, call 7 fails as gone and logs; four lines in
  // all.
  injections.keyResults = {gone, gone, gone, Status{}, gone, busy, busy, gone};
  auto input = std::make_shared<FakeChannel>("input", true);
  HandleDataChannel(input, host, injections.Injector());

  log::Capture capture;
  // Keys alternate down and up with the same code, and each call reads the next entry of
  // keyResults.
  for (std::size_t i = 0; i < injections.keyResults.size(); ++i) input->Deliver(Key(65, i % 2 == 0));
  // A move with a text coordinate is refused; the expected lines show that it adds nothing to the
  // log.
  input->Deliver(R"({"type":"mouse_move","data":{"normX":"left","normY":0}})");
  Settle(*input, injections, capture);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "Failed to inject a key: BadWindow (invalid Window parameter)",
                                 "Failed to inject a key: BadWindow (invalid Window parameter)",
                                 "Failed to inject a key: the display is busy",
                                 "Failed to inject a key: BadWindow (invalid Window parameter)",
                             }));
}

TEST(ChannelWorker, AFloodBeyondTheLimitsIsDroppedWithOneWarning) {
  Deadline deadline;
  Lines served;
  Event held;
  Event release;
  // The serve function gets the messages the worker has taken as one batch and records each in
  // `served`; the limits allow three waiting messages or 1024 waiting bytes.
  auto worker = ChannelWorker::Start(
      "input",
      [&](std::vector<std::string> messages, std::stop_token) -> std::size_t {
        for (auto& m : messages) {
          served.Add(m);
          // "hold" keeps the worker busy until the test lets it go.
          if (m == "hold") {
            held.Set();
            EXPECT_TRUE(release.Wait(deadline.Token()));
          }
        }
        return 0;
      },
      {}, WorkerLimits{.maxMessages = 3, .maxBytes = 1024});
  ASSERT_TRUE(worker);

  log::Capture capture;
  // "hold" keeps the worker inside the serve function, so the messages posted next all wait.
  ASSERT_TRUE((*worker)->Post("hold"));
  ASSERT_TRUE(held.Wait(deadline.Token()));
  std::vector<bool> accepted;
  // With maxMessages 3, posts 1 to 3 wait and posts 4 to 6 are refused.
  for (const std::string m : {"1", "2", "3", "4", "5", "6"}) accepted.push_back((*worker)->Post(m));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false, false}));
  // The three refused posts give a single warning.
  ASSERT_EQ(capture.Lines().size(), 1U);
  EXPECT_TRUE(capture.Lines()[0].starts_with("Warning: data channel input has more waiting")) << capture.Lines()[0];

  // What was taken is served in order; once the worker has taken it, a new
  // flood is told again. Bytes count as well as messages.
  release.Set();
  // Once "1" is served, the worker has taken the waiting messages, so the queue is empty again.
  ASSERT_TRUE(served.WaitCount(2, deadline.Token()));
  // 1025 bytes are over maxBytes 1024 even in an empty queue, so this post is refused and, as a
  // new flood, warned about once more.
  EXPECT_FALSE((*worker)->Post(std::string(1025, 'x')));
  EXPECT_EQ(capture.Lines().size(), 2U);
  ASSERT_TRUE(served.WaitCount(4, deadline.Token()));
  // The refused posts and the oversized message were never served; the rest came in posting order.
  EXPECT_EQ(served.Get(), (std::vector<std::string>{"hold", "1", "2", "3"}));
}

}  // namespace
}  // namespace quorinth::networking
