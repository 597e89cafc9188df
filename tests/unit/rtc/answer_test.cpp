// The answer to a browser's offer: what it promises about retransmission,
// feedback, header extensions and message size, for variations of the offer
// Chrome sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "offers.h"
#include "rtc/data_channel.h"
#include "rtc/offer.h"
#include "rtc/rtc.h"

namespace quorinth::rtc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// One m-section of an SDP text: its kind, formats and attributes ("key:value").
struct Section {
  // The first word of the m= line, such as "video", "audio" or "application"; tests look sections
  // up by it.
  std::string kind;
  // The words after the port and the protocol, which are the payload types: "m=video 9
  // UDP/TLS/RTP/SAVPF 108 109" gives {"108", "109"}.
  std::vector<std::string> formats;
  // Each stored without its "a=", so "a=rtcp-fb:108 nack" is kept as "rtcp-fb:108 nack".
  std::vector<std::string> attributes;

  // The values of the attributes whose text starts with `prefix`, the prefix cut off.
  [[nodiscard]] std::vector<std::string> Values(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& a : attributes) {
      // Callers put the trailing space into the prefix. Then "rtcp-fb:108 " on "rtcp-fb:108 nack
      // pli" yields "nack pli", and the attribute "rtcp-fb:1080 nack" does not match.
      if (a.starts_with(prefix)) out.push_back(a.substr(prefix.size()));
    }
    return out;
  }
  // The SSRCs the a=ssrc lines name, each once.
  [[nodiscard]] std::set<std::string> SSRCs() const {
    std::set<std::string> out;
    // A stream usually has several a=ssrc lines (cname, msid), so the set keeps one entry per
    // SSRC. "ssrc:1234 cname:x" contributes "1234".
    for (const auto& v : Values("ssrc:")) out.insert(v.substr(0, v.find(' ')));
    return out;
  }
};

// Splits the text on '\n', dropping a trailing '\r', and opens a Section at each m= line.
// Session-level a= lines, which come before any m= line, are skipped because no section exists
// yet.
std::vector<Section> sections(const std::string& sdp) {
  std::vector<Section> out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=")) {
      Section s;
      std::vector<std::string> words;
      // The `<=` and the clamp to line.size() let the last word, which has no space after it, be
      // taken too.
      for (std::size_t i = 2; i <= line.size();) {
        const auto space = std::min(line.find(' ', i), line.size());
        words.push_back(line.substr(i, space - i));
        i = space + 1;
      }
      s.kind = words.at(0);
      s.formats.assign(words.begin() + 3, words.end());
      out.push_back(std::move(s));
    } else if (line.starts_with("a=") && !out.empty()) {
      out.back().attributes.push_back(line.substr(2));
    }
  }
  return out;
}

const Section& section(const std::vector<Section>& all, std::string_view kind) {
  // Returns the first section of that kind; a missing one throws, which fails the test.
  const auto it = std::find_if(all.begin(), all.end(), [&](const Section& s) { return s.kind == kind; });
  if (it == all.end()) throw std::runtime_error("no " + std::string(kind) + " section");
  return *it;
}

// The offer with every occurrence of each text replaced.
std::string edited(std::string sdp, std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  for (const auto& [from, to] : edits) {
    // The search resumes after the inserted text. When `to` itself contains `from`, as in the
    // playout-delay edits, the inserted copy is not matched again, which would otherwise loop
    // forever.
    for (auto at = sdp.find(from); at != std::string::npos; at = sdp.find(from, at + to.size())) {
      sdp.replace(at, from.size(), to);
    }
  }
  return sdp;
}

const std::string kTransportCC(kTransportCCExtension);
// Removing this whole line strips the extension from every section that offers it, because edited
// replaces every occurrence.
const std::string kTransportCCLine = "a=extmap:4 " + kTransportCC + "\r\n";
const std::string kPlayoutDelay(kPlayoutDelayExtension);
// Chrome offers the extension only when the page asks for it; the anchors are
// lines of the video and the audio section.
const std::string kWithPlayoutDelay =
    edited(fixture::kChrome156Offer, {{"a=extmap:3 urn:3gpp:video-orientation\r\n",
                                       "a=extmap:3 urn:3gpp:video-orientation\r\na=extmap:6 " + kPlayoutDelay + "\r\n"},
                                      {"a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n",
                                       "a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=extmap:6 " +
                                           kPlayoutDelay + "\r\n"}});

// One offer variant and what the answer must then contain.
struct AnswerCase {
  std::string name;
  std::string offer;
  bool retransmit;   // nack, the rtx format and its SSRC group
  bool transportCC;  // the extension and its feedback
  bool playoutDelay = false;  // the extension on video (audio is not played out late for it)
};

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, PromisesWhatTheSenderDoes) {
  const auto& c = GetParam();
  // Only the SDP of the answer is examined; no candidates are exchanged.
  auto created = NewPeerConnection({.ICEServers = {}, .GatherLoopback = false});
  ASSERT_TRUE(created) << created.error().Message();
  auto pc = *created;
  // Tracks are added before the offer is applied, so the answer's video and audio sections each
  // describe a sending stream; the SSRC checks below count on that.
  ASSERT_TRUE(pc->AddTrack({"video/H264", "video", "video-stream"}));
  ASSERT_TRUE(pc->AddTrack({"audio/opus", "audio", "audio-stream"}));
  ASSERT_TRUE(pc->SetRemoteDescription({"offer", c.offer}));
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE(pc->SetLocalDescription(*answer));
  const auto all = sections(answer->SDP);
  // extmap values read as "<id> <uri>", for example "4 " followed by the transport-cc URI.
  const auto expectedExtensions =
      c.transportCC ? std::vector<std::string>{"4 " + kTransportCC} : std::vector<std::string>{};
  auto expectedVideoExtensions = expectedExtensions;
  if (c.playoutDelay) expectedVideoExtensions.push_back("6 " + kPlayoutDelay);

  const Section& video = section(all, "video");
  // PLI and FIR feedback are expected in every case. Plain "nack" is expected only when
  // retransmission is agreed, and "transport-cc" only with the extension.
  std::vector<std::string> feedback = {"nack pli", "ccm fir"};
  if (c.retransmit) feedback.push_back("nack");
  if (c.transportCC) feedback.push_back("transport-cc");
  EXPECT_THAT(video.Values("rtcp-fb:108 "), UnorderedElementsAreArray(feedback));
  EXPECT_THAT(video.Values("extmap:"), UnorderedElementsAreArray(expectedVideoExtensions));
  if (c.retransmit) {
    // 108 is the H.264 format chosen, and 109 is its rtx companion.
    EXPECT_THAT(video.formats, ElementsAre("108", "109"));
    EXPECT_THAT(video.Values("rtpmap:109 "), ElementsAre("rtx/90000"));
    EXPECT_THAT(video.Values("fmtp:109 "), ElementsAre("apt=108"));
    // The stream's SSRC first, then its retransmissions'; both described.
    const auto groups = video.Values("ssrc-group:FID ");
    ASSERT_EQ(groups.size(), 1u);
    // The FID group's value is "<media> <rtx>". "111 222" gives media "111" and rtx "222".
    const std::string media = groups[0].substr(0, groups[0].find(' '));
    const std::string rtx = groups[0].substr(groups[0].find(' ') + 1);
    EXPECT_NE(media, rtx);
    EXPECT_EQ(video.SSRCs(), (std::set<std::string>{media, rtx}));
  } else {
    // Without retransmission the rtx format, its group and its second SSRC all disappear.
    EXPECT_THAT(video.formats, ElementsAre("108"));
    EXPECT_THAT(video.Values("ssrc-group:"), IsEmpty());
    EXPECT_EQ(video.SSRCs().size(), 1u);
  }

  const Section& audio = section(all, "audio");
  EXPECT_THAT(audio.formats, ElementsAre("111"));
  // ContainerEq also checks order and count. Audio never gets NACK and never gets the
  // playout-delay extension.
  EXPECT_THAT(
      audio.Values("rtcp-fb:111 "),
      ::testing::ContainerEq(c.transportCC ? std::vector<std::string>{"transport-cc"} : std::vector<std::string>{}));
  EXPECT_THAT(audio.Values("extmap:"), ::testing::ContainerEq(expectedExtensions));
  EXPECT_EQ(audio.SSRCs().size(), 1u);

  const Section& data = section(all, "application");
  // The same size is stated in every case.
  EXPECT_THAT(data.Values("max-message-size:"), ElementsAre(std::to_string(kMaxMessageSize)));
  pc->Close();
}

// Each case's name becomes the test's name. NoNack keeps rtx 109 in the offer but still expects
// none in the answer. TransportCCOnATwoByteID moves the extension to id 15, which lies outside the
// one-byte range of 1 to 14, and expects it dropped.
INSTANTIATE_TEST_SUITE_P(
    ChromeOffers, AnswerTest,
    ::testing::Values(
        AnswerCase{"AsChromeSendsIt", fixture::kChrome156Offer, true, true},
        AnswerCase{"NoRtxForTheChosenFormat",
                   edited(fixture::kChrome156Offer,
                          {{"a=rtpmap:109 rtx/90000\r\n", ""}, {"a=fmtp:109 apt=108\r\n", ""}, {" 108 109 ", " 108 "}}),
                   false, true},
        AnswerCase{"NoNack", edited(fixture::kChrome156Offer, {{"a=rtcp-fb:108 nack\r\n", ""}}), false, true},
        AnswerCase{"NoTransportCCExtension", edited(fixture::kChrome156Offer, {{kTransportCCLine, ""}}), true, false},
        // The bundle's funnel writes one-byte header extensions only.
        AnswerCase{"TransportCCOnATwoByteID",
                   edited(fixture::kChrome156Offer, {{"a=extmap:4 http://www.ietf", "a=extmap:15 http://www.ietf"}}),
                   true, false},
        AnswerCase{"PlayoutDelayOffered", kWithPlayoutDelay, true, true, true}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace quorinth::rtc
