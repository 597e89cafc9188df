#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "browser.h"
#include "core/context.h"
#include "core/log.h"
#include "h264_units.h"
#include "offers.h"
#include "rtc/candidate.h"
#include "rtc/data_channel.h"
#include "rtc/rtc.h"
#include "support/deadline.h"

namespace quorinth::rtc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kGuard = 60s;
const TrackSpec kVideo{"video/H264", "video", "video-stream"};
const TrackSpec kAudio{"audio/opus", "audio", "audio-stream"};
// One 20 ms Opus frame of silence (CELT, mono).
const std::vector<std::uint8_t> kOpusSilence = {0xf8, 0xff, 0xfe};

// What the handlers saw, in order.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t Count(std::string_view entry) {
    auto all = Entries();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), entry));
  }
  std::ptrdiff_t IndexOf(std::string_view entry) {
    auto all = Entries();
    auto it = std::find(all.begin(), all.end(), entry);
    return it == all.end() ? -1 : it - all.begin();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

Sample unit(const std::vector<std::uint8_t>& data, std::chrono::steady_clock::time_point when, bool last) {
  return Sample{data, 33ms, when, last};
}

// A known rare flake, still open: under ThreadSanitizer on a loaded machine this
// whole exchange (ICE, DTLS and SCTP, then media and messages both ways, every
// webrtcbin thread instrumented) has now and then missed its guard. It carries
// the label "flaky" (tests/unit/rtc/CMakeLists.txt), so scripts/test gives it,
// and only it, a second run. The label comes off once the cause is found or
// the test runs clean there.
TEST(PeerConnection, StreamsToABrowserOverLoopbackAndHangsUp) {
  quorinth::testing::Deadline deadline(kGuard);
  const auto token = deadline.Token();
  fixture::Browser browser;
  log::Capture logged;

  // What the handlers touch outlives the connection, whichever way the test ends.
  Event keyFrameRequested;
  std::weak_ptr<PeerConnection> weakPC;
  Journal journal;
  Event connected;
  Event closed;
  Event channelOpen;
  Event gotText;
  Event gotLarge;
  std::vector<std::uint8_t> large;
  std::atomic<bool> hangUpReturned{false};
  std::mutex mu;
  std::shared_ptr<DataChannel> channel;
  std::string text;
  CandidatePair pair;
  auto created = NewPeerConnection({.ICEServers = {}, .GatherLoopback = true});
  ASSERT_TRUE(created) << created.error().Message();
  std::shared_ptr<PeerConnection> pc = *created;
  auto video = pc->AddTrack(kVideo);
  auto audio = pc->AddTrack(kAudio);
  ASSERT_TRUE(video && audio);
  (*video)->OnKeyFrameRequest([&] { keyFrameRequested.Set(); });
  // Before negotiation a sample is dropped, and the track still works later.
  EXPECT_TRUE((*video)->WriteSample(unit(fixture::kSPS, std::chrono::steady_clock::now(), false)));

  weakPC = pc;

  pc->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    journal.Add("channel " + ch->Label());
    ch->OnMessage([&](std::span<const std::uint8_t> data, bool isString) {
      if (data.size() > 1024) {
        {
          std::lock_guard lock(mu);
          large.assign(data.begin(), data.end());
        }
        gotLarge.Set();
        return;
      }
      const std::string message(data.begin(), data.end());
      if (message == "hang-up") {
        if (auto p = weakPC.lock()) p->Close();
        hangUpReturned = true;
        return;
      }
      {
        std::lock_guard lock(mu);
        text = message + (isString ? " (text)" : " (binary)");
      }
      gotText.Set();
    });
    ch->OnOpen([&] { channelOpen.Set(); });
    ch->OnClose([&] { journal.Add("channel closed"); });
    std::lock_guard lock(mu);
    channel = ch;
  });
  pc->OnICECandidate([&](const std::optional<ICECandidate>& c) {
    if (!c) {
      journal.Add("end of candidates");
      return;
    }
    browser.AddCandidate(0, FormatCandidate(*c));
  });
  pc->OnICEGatheringStateChange([&](ICEGathererState s) { journal.Add("gathering " + std::string(String(s))); });
  pc->OnConnectionStateChange([&](PeerConnectionState s) {
    journal.Add("state " + std::string(String(s)));
    if (s == PeerConnectionState::Connected) connected.Set();
    if (s == PeerConnectionState::Closed) {
      EXPECT_TRUE(hangUpReturned.load());
      closed.Set();
    }
  });
  pc->OnSelectedCandidatePairChange([&](const CandidatePair& p) {
    journal.Add("pair");
    std::lock_guard lock(mu);
    pair = p;
  });

  ASSERT_TRUE(pc->SetRemoteDescription({"offer", browser.CreateOffer()}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(answer->Type, "answer");
  EXPECT_THAT(answer->SDP, HasSubstr("a=rtpmap:108 H264/90000"));
  EXPECT_THAT(answer->SDP, HasSubstr("profile-level-id=42e01f"));
  EXPECT_THAT(answer->SDP, Not(HasSubstr("a=rtpmap:102 ")));
  EXPECT_THAT(answer->SDP, HasSubstr("a=rtpmap:111 OPUS/48000/2"));
  EXPECT_THAT(answer->SDP, HasSubstr("a=rtpmap:109 rtx/90000"));
  ASSERT_TRUE(pc->SetLocalDescription(*answer));
  browser.SetAnswer(answer->SDP);
  browser.ForwardCandidates([&](unsigned mline, const std::string& c) {
    EXPECT_TRUE(pc->AddICECandidate({c, std::nullopt, static_cast<std::uint16_t>(mline), std::nullopt}));
  });

  ASSERT_TRUE(connected.Wait(token));
  ASSERT_TRUE(channelOpen.Wait(token));
  ASSERT_TRUE(browser.channelOpen.Wait(token));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pair.Local.Address, "127.0.0.1");
    EXPECT_EQ(pair.Remote.Address, "127.0.0.1");
    EXPECT_NE(pair.Local.Port, 0);
  }
  // The pair reaches the Connected handler's side first.
  EXPECT_GE(journal.IndexOf("pair"), 0);
  EXPECT_LT(journal.IndexOf("pair"), journal.IndexOf("state connected"));
  EXPECT_EQ(journal.Count("channel control"), 1u);

  // A message each way.
  browser.Send("hello");
  ASSERT_TRUE(gotText.Wait(token));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(text, "hello (text)");
  }
  ASSERT_TRUE(channel->Send(std::string_view("\x01\x02\x03", 3)));
  ASSERT_TRUE(browser.gotBinary.Wait(token));
  EXPECT_EQ(browser.Binary(), (std::vector<std::uint8_t>{1, 2, 3}));
  // A message of the size the answer states arrives whole, as one message.
  std::vector<std::uint8_t> sent(kMaxMessageSize);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(browser.SendBinary(sent));
  ASSERT_TRUE(gotLarge.Wait(token));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(large.size(), sent.size());
    EXPECT_TRUE(large == sent);
  }

  // Three pictures, all units of one picture on one time stamp; and some audio.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kSPS, start, false)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kPPS, start, false)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kIDR, start, true)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kP1, start + 200ms, true)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kP2, start + 400ms, true)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*audio)->WriteSample({kOpusSilence, 20ms, std::nullopt, false}));
  ASSERT_TRUE(browser.WaitForPictures(3, token));
  ASSERT_TRUE(browser.gotAudio.Wait(token));
  // A stream in another profile than the one negotiated still flows (the
  // payloader must not renegotiate its way into a refusal).
  const auto later = start + 600ms;
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kHighSPS, later, false)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kHighPPS, later, false)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kHighIDR, later, true)));
  ASSERT_TRUE(browser.WaitForPictures(4, token));
  // A packet lost on the way is asked for again (NACK) and comes back on the
  // rtx format.
  browser.DropNextVideoPacket();
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kP1, start + 800ms, true)));
  ASSERT_TRUE((*video)->WriteSample(unit(fixture::kP2, start + 1000ms, true)));
  ASSERT_TRUE(browser.repaired.Wait(token));
  // On the SSRC the answer groups with the stream's.
  std::smatch group;
  ASSERT_TRUE(std::regex_search(answer->SDP, group, std::regex(R"(a=ssrc-group:FID (\d+) (\d+))")));
  EXPECT_EQ(browser.RetransmissionSSRC(), static_cast<std::uint32_t>(std::stoul(group[2].str())));
  // Every packet, audio, video and its retransmissions, carries the
  // transport-wide sequence number, one sequence for all, which the viewer's
  // congestion feedback refers to.
  {
    const auto seen = browser.TransportSequenceSeen();
    EXPECT_EQ(seen.ssrcs.size(), 3u);
    EXPECT_EQ(seen.without, 0);
    EXPECT_EQ(seen.repeated, 0);
  }
  // Every video packet asks the viewer to render at once.
  {
    const auto delay = browser.PlayoutDelaySeen();
    EXPECT_GT(delay.zero, 0);
    EXPECT_EQ(delay.without, 0);
  }
  // The viewer's key-frame request (PLI) reaches the track's handler.
  ASSERT_TRUE(browser.RequestKeyFrame());
  ASSERT_TRUE(keyFrameRequested.Wait(token));

  // The viewer hangs up; the message handler closes the connection.
  browser.Send("hang-up");
  ASSERT_TRUE(closed.Wait(token));
  pc->Close();  // harmless twice
  auto late = (*video)->WriteSample(unit(fixture::kP1, std::chrono::steady_clock::now(), true));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kClosed));
  EXPECT_FALSE(channel->Send(std::string_view("late")));
  pc.reset();  // joins the event thread

  EXPECT_FALSE(logged.Contains("WebRTC pipeline error"));
  EXPECT_EQ(journal.Count("state closed"), 1u);
  EXPECT_EQ(journal.Count("channel closed"), 1u);
  EXPECT_LT(journal.IndexOf("channel closed"), journal.IndexOf("state closed"));
  const auto entries = journal.Entries();
  std::vector<std::string> states;
  for (const auto& e : entries) {
    if (e.starts_with("state ")) states.push_back(e);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "state closed");
}

// The names of this process's threads, sorted.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Applies a recorded Chrome offer and answers it; gathering starts. Closing
// from inside the gathering handler gives one Closed, after that handler.
void answerChromeAndCloseFromHandler() {
  quorinth::testing::Deadline deadline(kGuard);
  auto created = NewPeerConnection({.ICEServers = {}, .GatherLoopback = true});
  ASSERT_TRUE(created) << created.error().Message();
  std::shared_ptr<PeerConnection> pc = *created;
  ASSERT_TRUE(pc->AddTrack(kVideo));
  ASSERT_TRUE(pc->AddTrack(kAudio));
  Journal journal;
  Event closed;
  std::atomic<bool> inHandler{false};
  std::weak_ptr<PeerConnection> weakPC = pc;
  pc->OnICEGatheringStateChange([&](ICEGathererState s) {
    if (s != ICEGathererState::Gathering) return;
    inHandler = true;
    if (auto p = weakPC.lock()) {
      p->Close();
      p->Close();
    }
    journal.Add("handler returned");
    inHandler = false;
  });
  pc->OnConnectionStateChange([&](PeerConnectionState s) {
    EXPECT_FALSE(inHandler.load());
    journal.Add("state " + std::string(String(s)));
    if (s == PeerConnectionState::Closed) closed.Set();
  });
  ASSERT_TRUE(pc->SetRemoteDescription({"offer", fixture::kChrome156Offer}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  // The pinned formats: Chrome's constrained baseline entry with its profile.
  EXPECT_THAT(answer->SDP, HasSubstr("a=rtpmap:108 H264/90000"));
  EXPECT_THAT(answer->SDP, HasSubstr("profile-level-id=42e01f"));
  EXPECT_THAT(answer->SDP, HasSubstr("packetization-mode=1"));
  EXPECT_THAT(answer->SDP, Not(HasSubstr("a=rtpmap:103 H264")));
  EXPECT_THAT(answer->SDP, HasSubstr("a=sendonly"));
  EXPECT_THAT(answer->SDP, HasSubstr("a=rtpmap:111 OPUS/48000/2"));
  EXPECT_THAT(answer->SDP, HasSubstr("webrtc-datachannel"));
  ASSERT_TRUE(pc->SetLocalDescription(*answer));
  ASSERT_TRUE(closed.Wait(deadline.Token()));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"handler returned", "state closed"}));
  EXPECT_FALSE(pc->SetRemoteDescription({"offer", fixture::kChrome156Offer}));
  pc.reset();
  EXPECT_EQ(journal.Count("state closed"), 1u);
}

TEST(PeerConnection, AnswersChromeAndClosesFromAHandler) {
  answerChromeAndCloseFromHandler();
}

TEST(PeerConnection, ClosingReleasesEveryThread) {
  // GStreamer's pooled streaming threads outlive pipelines by design; what
  // must not stay are the threads of a connection: our event thread and
  // webrtcbin's own (which webrtcbin lets end just after it is finalised, so the
  // very last connection's may still be on their way out).
  auto connectionThreads = [] {
    std::vector<std::string> names;
    for (const auto& name : threadNames()) {
      if (name == "rtc-events" || name.starts_with("webrtcbin")) names.push_back(name);
    }
    return names;
  };
  for (int i = 0; i < 6; ++i) answerChromeAndCloseFromHandler();
  const auto left = connectionThreads();
  EXPECT_EQ(std::count(left.begin(), left.end(), "rtc-events"), 0) << ::testing::PrintToString(left);
  EXPECT_LE(left.size(), 2u) << ::testing::PrintToString(left);
}

TEST(PeerConnection, RefusesWhatItCannotDo) {
  log::Capture logged;
  auto created =
      NewPeerConnection({.ICEServers = {{{"stun:stun.example.org:3478", "foo:bar", "turn:t.example.org"}, "", ""}},
                         .GatherLoopback = false});
  ASSERT_TRUE(created) << created.error().Message();
  auto pc = *created;
  EXPECT_TRUE(logged.Contains("Warning: skipping ICE server URL foo:bar: "));
  EXPECT_TRUE(logged.Contains("Warning: skipping ICE server URL turn:t.example.org: "));

  EXPECT_FALSE(pc->AddTrack({"video/VP8", "video", "video-stream"}));
  ASSERT_TRUE(pc->AddTrack(kVideo));
  EXPECT_FALSE(pc->AddTrack(kVideo));
  EXPECT_FALSE(pc->CreateAnswer());
  EXPECT_FALSE(pc->SetRemoteDescription({"offer", "not sdp"}));
  EXPECT_FALSE(pc->SetLocalDescription({"offer", fixture::kChrome156Offer}));
  // End of candidates needs nothing.
  EXPECT_TRUE(pc->AddICECandidate({"", std::nullopt, std::nullopt, std::nullopt}));
  pc->Close();
  EXPECT_FALSE(pc->AddTrack(kAudio));
  EXPECT_FALSE(pc->AddICECandidate({"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0, std::nullopt}));
}

}  // namespace
}  // namespace quorinth::rtc
