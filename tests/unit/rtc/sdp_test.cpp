/*
 * Tests ChooseOfferFormats, which reads an SDP offer and picks the H.264 and Opus payload types to
 * answer with, along with their m-line, mid, parameters, feedback, retransmission format and
 * header-extension ids. offerOf and h264Video build small LF-only offers, so each case changes one
 * detail and leaves the rest alone. A parameterised suite checks which payload types are chosen
 * across many offers. Separate tests cover the details of the recorded Chrome offers, rtx
 * matching, refusals and ParseFormatParameters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offers.h"
#include "rtc/offer.h"

namespace quorinth::rtc {
namespace {

using ::testing::Contains;

// A small offer: one m-line per entry, LF line endings.
std::string offerOf(const std::vector<std::string>& sections) {
  // The session lines come first, and the sections are appended as they are, so every section must
  // end in its own newline.
  std::string sdp = "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\n";
  for (const auto& s : sections) sdp += s;
  return sdp;
}

// Each entry adds its payload type to the m-line in the given order, plus an rtpmap line and,
// unless its fmtp is empty, an fmtp line. For example, h264Video("v", {{97,
// "packetization-mode=1"}}) yields "m=video 9 UDP/TLS/RTP/SAVPF 97", then a=mid:v, a=recvonly,
// a=rtpmap:97 H264/90000 and a=fmtp:97 packetization-mode=1. A port of 0 builds a rejected m-line.
std::string h264Video(const std::string& mid, const std::vector<std::pair<int, std::string>>& formats,
                      const std::string& direction = "recvonly", int port = 9) {
  std::string pts;
  std::string attrs;
  for (const auto& [pt, fmtp] : formats) {
    pts += " " + std::to_string(pt);
    attrs += "a=rtpmap:" + std::to_string(pt) + " H264/90000\n";
    if (!fmtp.empty()) attrs += "a=fmtp:" + std::to_string(pt) + " " + fmtp + "\n";
  }
  return "m=video " + std::to_string(port) + " UDP/TLS/RTP/SAVPF" + pts + "\na=mid:" + mid + "\na=" + direction + "\n" +
         attrs;
}

// Opus comes first and PCMU second, so a chosen payload type of 111 shows that Opus is picked by
// name, not by position. It sits at m-line index 1 when it follows one video section.
const std::string kOpusAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\na=mid:a\na=recvonly\na=rtpmap:111 opus/48000/2\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\na=rtpmap:0 PCMU/8000\n";

// The m-line indices and the profile are only compared when the matching payload type is
// non-negative. The profile is empty when the chosen format gives no profile-level-id.
struct ChoiceCase {
  std::string name;
  std::string sdp;
  // Expected video: payload type, profile-level-id, m-line index; -1 for none.
  int videoPT;
  std::string profile;
  std::size_t videoMLine;
  int audioPT;  // -1 for none
  std::size_t audioMLine;
};

class ChooseOfferFormatsTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseOfferFormatsTest, PicksThePayloadTypes) {
  const auto& c = GetParam();
  auto choice = ChooseOfferFormats(c.sdp);
  ASSERT_TRUE(choice) << choice.error().Message();
  if (c.videoPT < 0) {
    EXPECT_FALSE(choice->Video);
  } else {
    ASSERT_TRUE(choice->Video);
    EXPECT_EQ(choice->Video->PayloadType, c.videoPT);
    EXPECT_EQ(choice->Video->ProfileLevelID, c.profile);
    EXPECT_EQ(choice->Video->MLineIndex, c.videoMLine);
    // Every chosen video format must report the H.264 clock of 90000; stereo Opus is likewise
    // expected to report EncodingParameters "2".
    EXPECT_EQ(choice->Video->ClockRate, 90000);
  }
  if (c.audioPT < 0) {
    EXPECT_FALSE(choice->Audio);
  } else {
    ASSERT_TRUE(choice->Audio);
    EXPECT_EQ(choice->Audio->PayloadType, c.audioPT);
    EXPECT_EQ(choice->Audio->MLineIndex, c.audioMLine);
    EXPECT_EQ(choice->Audio->EncodingParameters, "2");
  }
}

// In BaselineBeforeMainAndHigh, baseline 102 wins although it is listed last and its fmtp keys are
// in reverse order. In OnlyHighProfile, 100 is passed over for packetization-mode=0, leaving 101.
// Upper-case profiles come back in lower case. RejectedVideoThenUsable skips the port-0 section
// and reports index 1. A sendonly offer gets no video. Payload types 200 and -1 are skipped for
// both media, and PCMU alone gives no audio.
INSTANTIATE_TEST_SUITE_P(
    Offers, ChooseOfferFormatsTest,
    ::testing::Values(
        ChoiceCase{"Chrome156", fixture::kChrome156Offer, 108, "42e01f", 0, 111, 1},
        ChoiceCase{"ChromeAudioFirst", fixture::kChromeAudioFirstOffer, 125, "42e01f", 2, 111, 0},
        ChoiceCase{"BaselineBeforeMainAndHigh",
                   offerOf({h264Video("v", {{100, "packetization-mode=1;profile-level-id=64001f"},
                                            {101, "packetization-mode=1;profile-level-id=4d001f"},
                                            {102, "profile-level-id=42001f;packetization-mode=1"}}),
                            kOpusAudio}),
                   102, "42001f", 0, 111, 1},
        ChoiceCase{"OnlyHighProfile",
                   offerOf({h264Video("v", {{100, "packetization-mode=0;profile-level-id=42e01f"},
                                            {101, "packetization-mode=1;profile-level-id=64001f"}})}),
                   101, "64001f", 0, -1, 0},
        ChoiceCase{"UpperCaseProfileAndSpaces",
                   offerOf({h264Video("v", {{97,
                                             "level-asymmetry-allowed=1; packetization-mode=1; "
                                             "profile-level-id=42E01F"}})}),
                   97, "42e01f", 0, -1, 0},
        ChoiceCase{"NoProfileGiven", offerOf({h264Video("v", {{97, "packetization-mode=1"}})}), 97, "", 0, -1, 0},
        ChoiceCase{"RejectedVideoThenUsable",
                   offerOf({h264Video("x", {{96, "packetization-mode=1;profile-level-id=42e01f"}}, "recvonly", 0),
                            h264Video("y", {{98, "packetization-mode=1;profile-level-id=42001f"}})}),
                   98, "42001f", 1, -1, 0},
        ChoiceCase{
            "OffererOnlySendsVideo",
            offerOf({h264Video("v", {{96, "packetization-mode=1;profile-level-id=42e01f"}}, "sendonly"), kOpusAudio}),
            -1, "", 0, 111, 1},
        ChoiceCase{"SendrecvIsFine",
                   offerOf({h264Video("v", {{96, "packetization-mode=1;profile-level-id=42e01f"}}, "sendrecv")}), 96,
                   "42e01f", 0, -1, 0},
        ChoiceCase{"PayloadTypesBeyondSevenBitsPassedOver",
                   offerOf({h264Video("v", {{200, "packetization-mode=1;profile-level-id=42e01f"},
                                            {-1, "packetization-mode=1;profile-level-id=42e01f"},
                                            {102, "packetization-mode=1;profile-level-id=64001f"}}),
                            "m=audio 9 UDP/TLS/RTP/SAVPF 222 111\na=mid:a\na=recvonly\na=rtpmap:222 opus/48000/2\n"
                            "a=rtpmap:111 opus/48000/2\n"}),
                   102, "64001f", 0, 111, 1},
        ChoiceCase{"AudioWithoutOpus",
                   offerOf({h264Video("v", {{96, "packetization-mode=1;profile-level-id=42e01f"}}),
                            "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=mid:a\na=recvonly\na=rtpmap:0 PCMU/8000\n"}),
                   96, "42e01f", 0, -1, 0}),
    [](const auto& testCase) { return testCase.param.name; });

// The Chrome offer's mids come back in m-line order, and FormatParameters is kept exactly as the
// offer writes it.
TEST(ChooseOfferFormats, ChromeOfferDetails) {
  auto choice = ChooseOfferFormats(fixture::kChrome156Offer);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->Mids, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(choice->Video->Mid, "0");
  EXPECT_EQ(choice->Video->FormatParameters, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_THAT(choice->Video->Feedback, Contains("nack pli"));
  EXPECT_THAT(choice->Video->Feedback, Contains("ccm fir"));
  EXPECT_EQ(choice->Audio->Mid, "1");
  EXPECT_EQ(choice->Audio->EncodingName, "opus");
  EXPECT_EQ(choice->Audio->FormatParameters, "minptime=10;useinbandfec=1");
  // What retransmission and congestion feedback build on.
  EXPECT_EQ(choice->Video->RTXPayloadType, 109);
  EXPECT_TRUE(choice->Video->HasFeedback("nack"));
  EXPECT_TRUE(choice->Video->HasFeedback("transport-cc"));
  EXPECT_EQ(choice->Video->ExtensionID(kTransportCCExtension), 4);
  // Audio has no rtx format, so -1 marks none, while audio and video share transport-cc id 4.
  EXPECT_EQ(choice->Audio->RTXPayloadType, -1);
  EXPECT_EQ(choice->Audio->ExtensionID(kTransportCCExtension), 4);
  EXPECT_EQ(choice->Audio->ExtensionID("urn:ietf:params:rtp-hdrext:ssrc-audio-level"), 14);

  // The older audio-first offer has rtx 107 but no transport-cc extension, so ExtensionID returns
  // nullopt.
  auto older = ChooseOfferFormats(fixture::kChromeAudioFirstOffer);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->Video->RTXPayloadType, 107);
  EXPECT_EQ(older->Video->ExtensionID(kTransportCCExtension), std::nullopt);
}

// An rtx format counts only if it is listed on the m-line, has a 90000 clock and an apt naming the
// chosen 96. "rtx" matches in any case, and apt may appear anywhere among the parameters. Any case
// that misses one of these expects -1.
TEST(ChooseOfferFormats, FindsTheRetransmissionFormatOfTheChosenOne) {
  struct Case {
    const char* name;
    std::string rtx;  // m-line formats after 96, then attributes
    int expected;
  };
  const Case cases[] = {
      {"apt names it", " 97\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n", 97},
      {"upper case, more parameters", " 97\na=rtpmap:97 RTX/90000\na=fmtp:97 rtx-time=3000; apt=96\n", 97},
      {"the one for another format", " 97 98\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=98\n", -1},
      {"another clock rate", " 97\na=rtpmap:97 rtx/48000\na=fmtp:97 apt=96\n", -1},
      {"not among the m-line's formats", "\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n", -1},
      {"no apt", " 97\na=rtpmap:97 rtx/90000\n", -1},
  };
  for (const auto& c : cases) {
    // Each case's rtx text goes between 96 and the attributes. The extmap is written as
    // "5/sendrecv" so the id has to be read before the slash.
    const std::string sdp = offerOf({"m=video 9 UDP/TLS/RTP/SAVPF 96" + c.rtx +
                                     "a=mid:v\na=recvonly\na=rtpmap:96 H264/90000\n"
                                     "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f\n"
                                     "a=extmap:5/sendrecv " +
                                     std::string(kTransportCCExtension) + "\n"});
    auto choice = ChooseOfferFormats(sdp);
    ASSERT_TRUE(choice && choice->Video) << c.name;
    EXPECT_EQ(choice->Video->RTXPayloadType, c.expected) << c.name;
    // A direction after the id leaves the id as it is.
    EXPECT_EQ(choice->Video->ExtensionID(kTransportCCExtension), 5) << c.name;
  }
}

// Both refusals must name packetization-mode=1 in the error. Format 97, which omits the mode, is
// refused just like an explicit 0.
TEST(ChooseOfferFormats, RefusesVideoItCannotSend) {
  struct Case {
    const char* name;
    std::string sdp;
  };
  const Case cases[] = {
      {"only packetization-mode=0", offerOf({h264Video("v", {{96, "packetization-mode=0;profile-level-id=42e01f"},
                                                             {97, "profile-level-id=42e01f"}})})},
      {"no H.264", offerOf({"m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:v\na=recvonly\na=rtpmap:96 VP8/90000\n"})},
  };
  for (const auto& c : cases) {
    auto choice = ChooseOfferFormats(c.sdp);
    ASSERT_FALSE(choice) << c.name;
    EXPECT_THAT(choice.error().Message(), ::testing::HasSubstr("packetization-mode=1")) << c.name;
  }
  // An offer with no m-line at all, here with CRLF endings, is also an error.
  EXPECT_FALSE(ChooseOfferFormats("v=0\r\ns=-\r\n"));
}

TEST(ParseFormatParameters, SplitsPairs) {
  // Keys are lower-cased and spaces around keys and values trimmed. An empty segment is dropped,
  // and a key with no "=" or with nothing after it maps to "".
  EXPECT_EQ(ParseFormatParameters("a=1; B = 2;flag;;c="),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"flag", ""}, {"c", ""}}));
}

}  // namespace
}  // namespace quorinth::rtc
