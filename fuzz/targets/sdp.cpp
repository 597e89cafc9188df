// The viewer's offer as the host reads it before webrtcbin sees it: the
// choice of the H.264 and Opus formats each track is pinned to, and ICE
// candidate lines.
//
// Properties: a chosen format is one the track can be pinned to (the codec
// asked for, packetization-mode=1 for H.264, a payload type that fits RTP's
// seven bits, an m-line that exists); a parsed candidate written back parses
// to the same candidate.

#include <cstdint>
#include <string>

#include "common.h"
#include "rtc/candidate.h"
#include "rtc/offer.h"

namespace quorinth::fuzz {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void CheckFormat(const rtc::OfferChoice& choice, const rtc::OfferedFormat& format, std::string_view codec) {
  FUZZ_CHECK(EqualFold(format.EncodingName, codec), "chose {:?} for {}", format.EncodingName, codec);
  FUZZ_CHECK(format.PayloadType >= 0 && format.PayloadType <= 127, "{} pinned to payload type {}", codec,
             format.PayloadType);
  FUZZ_CHECK(format.MLineIndex < choice.Mids.size() && choice.Mids[format.MLineIndex] == format.Mid,
             "{} on m-line {} of {}", codec, format.MLineIndex, choice.Mids.size());
}

void CheckOffer(std::string_view sdp) {
  auto choice = rtc::ChooseOfferFormats(sdp);
  if (!choice) return;
  if (choice->Video) {
    CheckFormat(*choice, *choice->Video, "H264");
    const auto params = rtc::ParseFormatParameters(choice->Video->FormatParameters);
    const auto mode = params.find("packetization-mode");
    FUZZ_CHECK(mode != params.end() && mode->second == "1", "H.264 format without packetization-mode=1: {:?}",
               choice->Video->FormatParameters);
  }
  if (choice->Audio) {
    CheckFormat(*choice, *choice->Audio, "opus");
    FUZZ_CHECK(choice->Audio->ClockRate == 48000, "Opus at {} Hz", choice->Audio->ClockRate);
  }
}

void CheckCandidate(std::string_view line) {
  auto candidate = rtc::ParseCandidate(line);
  if (!candidate) return;
  const std::string written = rtc::FormatCandidate(*candidate);
  auto again = rtc::ParseCandidate(written);
  FUZZ_CHECK(again.has_value(), "{:?} from {:?} does not parse", written, line);
  const rtc::ICECandidate& a = *candidate;
  const rtc::ICECandidate& b = *again;
  // A related port without a related address is not written.
  const bool relatedSame =
      a.RelatedAddress == b.RelatedAddress && (a.RelatedAddress.empty() || a.RelatedPort == b.RelatedPort);
  FUZZ_CHECK(a.Foundation == b.Foundation && a.Component == b.Component && a.Protocol == b.Protocol &&
                 a.Priority == b.Priority && a.Address == b.Address && a.Port == b.Port && a.Typ == b.Typ &&
                 relatedSame && a.TCPType == b.TCPType,
             "{:?} from {:?} parses to another candidate", written, line);
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  const std::string_view sdp = fuzz::AsText(data, size);
  fuzz::CheckOffer(sdp);
  // Candidates come inside the offer or one by one, with or without "a=".
  for (const std::string_view line : fuzz::Lines(sdp)) {
    if (line.find("candidate:") != std::string_view::npos) fuzz::CheckCandidate(line);
  }
  return 0;
}
