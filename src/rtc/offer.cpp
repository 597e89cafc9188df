#include "rtc/offer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace quorinth::rtc {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool parseInt(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct Section {
  std::string kind;  // "video", "audio", "application"
  int port = 0;
  bool bundleOnly = false;
  std::string direction;  // as the offerer states it; "" = session default
  std::string mid;
  std::vector<int> formats;  // payload types in m-line order
  std::map<int, OfferedFormat> byType;
  std::vector<std::pair<std::string, std::string>> feedback;  // type ("*" or number), value
  std::vector<HeaderExtension> extensions;
};

// "PT rest" -> PT, rest
bool splitTypeAndValue(std::string_view text, int& type, std::string_view& rest) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return false;
  if (!parseInt(text.substr(0, space), type)) return false;
  rest = trim(text.substr(space + 1));
  return true;
}

std::vector<Section> parseSections(std::string_view sdp, std::string& sessionDirection) {
  std::vector<Section> sections;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    auto end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      Section s;
      std::string_view rest = line.substr(2);
      std::vector<std::string_view> parts;
      std::size_t i = 0;
      while (i < rest.size()) {
        const auto sp = rest.find(' ', i);
        const auto stop = sp == std::string_view::npos ? rest.size() : sp;
        if (stop > i) parts.push_back(rest.substr(i, stop - i));
        i = stop + 1;
      }
      if (!parts.empty()) s.kind = lower(parts[0]);
      if (parts.size() > 1) {
        std::string_view port = parts[1];
        if (const auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
        parseInt(port, s.port);
      }
      for (std::size_t k = 3; k < parts.size(); ++k) {
        int pt = 0;
        // RTP has seven bits for the payload type; the track's payloader takes
        // nothing else, so a format offered under another number is unusable.
        if (parseInt(parts[k], pt) && pt >= 0 && pt <= 127) s.formats.push_back(pt);
      }
      sections.push_back(std::move(s));
      continue;
    }
    if (!line.starts_with("a=")) continue;
    const std::string_view attr = line.substr(2);
    const bool isDirection = attr == "sendrecv" || attr == "recvonly" || attr == "sendonly" || attr == "inactive";
    if (sections.empty()) {
      if (isDirection) sessionDirection = std::string(attr);
      continue;
    }
    Section& s = sections.back();
    if (isDirection) {
      s.direction = std::string(attr);
    } else if (attr == "bundle-only") {
      s.bundleOnly = true;
    } else if (attr.starts_with("mid:")) {
      s.mid = std::string(trim(attr.substr(4)));
    } else if (attr.starts_with("rtpmap:")) {
      int pt = 0;
      std::string_view value;
      if (!splitTypeAndValue(attr.substr(7), pt, value)) continue;
      OfferedFormat& f = s.byType[pt];
      f.PayloadType = pt;
      const auto slash1 = value.find('/');
      f.EncodingName = std::string(value.substr(0, slash1));
      if (slash1 != std::string_view::npos) {
        std::string_view after = value.substr(slash1 + 1);
        const auto slash2 = after.find('/');
        parseInt(after.substr(0, slash2), f.ClockRate);
        if (slash2 != std::string_view::npos) f.EncodingParameters = std::string(after.substr(slash2 + 1));
      }
    } else if (attr.starts_with("fmtp:")) {
      int pt = 0;
      std::string_view value;
      if (!splitTypeAndValue(attr.substr(5), pt, value)) continue;
      s.byType[pt].FormatParameters = std::string(value);
    } else if (attr.starts_with("extmap:")) {
      // "ID[/direction] URI [attributes]"
      std::string_view rest = attr.substr(7);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      std::string_view id = rest.substr(0, space);
      if (const auto slash = id.find('/'); slash != std::string_view::npos) id = id.substr(0, slash);
      std::string_view uri = trim(rest.substr(space + 1));
      uri = uri.substr(0, uri.find(' '));
      HeaderExtension extension;
      if (!parseInt(id, extension.ID) || uri.empty()) continue;
      extension.URI = std::string(uri);
      s.extensions.push_back(std::move(extension));
    } else if (attr.starts_with("rtcp-fb:")) {
      std::string_view rest = attr.substr(8);
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      s.feedback.emplace_back(std::string(rest.substr(0, space)), std::string(trim(rest.substr(space + 1))));
    }
  }
  return sections;
}

// Whether we may send on this m-line: not rejected, and the offerer receives.
bool usable(const Section& s, const std::string& sessionDirection) {
  if (s.port == 0 && !s.bundleOnly) return false;
  const std::string& direction = s.direction.empty() ? sessionDirection : s.direction;
  return direction.empty() || direction == "sendrecv" || direction == "recvonly";
}

// The rtx format of the m-line that repairs `type`: same clock rate, apt=type.
int rtxFor(const Section& s, const OfferedFormat& format) {
  for (const int pt : s.formats) {
    const auto it = s.byType.find(pt);
    if (it == s.byType.end() || lower(it->second.EncodingName) != "rtx") continue;
    if (it->second.ClockRate != format.ClockRate) continue;
    const auto params = ParseFormatParameters(it->second.FormatParameters);
    const auto apt = params.find("apt");
    int target = -1;
    if (apt != params.end() && parseInt(apt->second, target) && target == format.PayloadType) return pt;
  }
  return -1;
}

OfferedFormat finish(const Section& s, std::size_t index, const OfferedFormat& format) {
  OfferedFormat out = format;
  out.MLineIndex = index;
  out.Mid = s.mid;
  for (const auto& [type, value] : s.feedback) {
    if (type == "*" || type == std::to_string(format.PayloadType)) out.Feedback.push_back(value);
  }
  out.RTXPayloadType = rtxFor(s, format);
  out.Extensions = s.extensions;
  return out;
}

// 0 constrained baseline, 1 baseline, 2 anything else.
int h264Rank(const std::string& profileLevelID) {
  if (profileLevelID.size() != 6 || !profileLevelID.starts_with("42")) return 2;
  unsigned iop = 0;
  const auto [end, ec] = std::from_chars(profileLevelID.data() + 2, profileLevelID.data() + 4, iop, 16);
  if (ec != std::errc() || end != profileLevelID.data() + 4) return 2;
  return (iop & 0x40) ? 0 : 1;
}

}  // namespace

bool OfferedFormat::HasFeedback(std::string_view value) const {
  return std::find(Feedback.begin(), Feedback.end(), value) != Feedback.end();
}

std::optional<int> OfferedFormat::ExtensionID(std::string_view uri) const {
  for (const auto& extension : Extensions) {
    if (extension.URI == uri) return extension.ID;
  }
  return std::nullopt;
}

std::map<std::string, std::string> ParseFormatParameters(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i <= fmtp.size()) {
    auto semi = fmtp.find(';', i);
    if (semi == std::string_view::npos) semi = fmtp.size();
    const std::string_view item = trim(fmtp.substr(i, semi - i));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        out[lower(item)] = "";
      } else {
        out[lower(trim(item.substr(0, eq)))] = std::string(trim(item.substr(eq + 1)));
      }
    }
    i = semi + 1;
  }
  return out;
}

Result<OfferChoice> ChooseOfferFormats(std::string_view sdp) {
  std::string sessionDirection;
  const auto sections = parseSections(sdp, sessionDirection);
  if (sections.empty()) return Fail("the offer has no media sections");
  OfferChoice choice;
  for (const auto& s : sections) choice.Mids.push_back(s.mid);

  for (std::size_t index = 0; index < sections.size(); ++index) {
    const Section& s = sections[index];
    if (!usable(s, sessionDirection)) continue;
    if (s.kind == "video" && !choice.Video) {
      const OfferedFormat* best = nullptr;
      int bestRank = 3;
      std::string bestProfile;
      for (const int pt : s.formats) {
        const auto it = s.byType.find(pt);
        if (it == s.byType.end() || lower(it->second.EncodingName) != "h264") continue;
        const auto params = ParseFormatParameters(it->second.FormatParameters);
        const auto mode = params.find("packetization-mode");
        if (mode == params.end() || mode->second != "1") continue;
        const auto profile = params.find("profile-level-id");
        const std::string profileLevelID = profile == params.end() ? "" : lower(profile->second);
        const int rank = h264Rank(profileLevelID);
        if (rank < bestRank) {
          best = &it->second;
          bestRank = rank;
          bestProfile = profileLevelID;
        }
      }
      if (!best) {
        return Fail(Errorf("the offer's video (m-line {}) has no H.264 format with packetization-mode=1", index));
      }
      choice.Video = finish(s, index, *best);
      choice.Video->ProfileLevelID = bestProfile;
    } else if (s.kind == "audio" && !choice.Audio) {
      for (const int pt : s.formats) {
        const auto it = s.byType.find(pt);
        if (it == s.byType.end() || lower(it->second.EncodingName) != "opus" || it->second.ClockRate != 48000) {
          continue;
        }
        choice.Audio = finish(s, index, it->second);
        break;
      }
    }
  }
  return choice;
}

}  // namespace quorinth::rtc
