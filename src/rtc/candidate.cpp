/*
 * Converts between the text form of an ICE candidate attribute and ICECandidate. ParseCandidate
 * trims trailing CR, LF and spaces, strips an optional "a=" and the "candidate:" prefix, and
 * rejects control characters. It then splits the rest on spaces and tabs, checks the eight fixed
 * fields in order, and reads the optional name/value pairs. FormatCandidate writes the fixed
 * fields and the known extensions back in that same order.
 */
#include "rtc/candidate.h"

#include <cctype>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/log_text.h"

namespace quorinth::rtc {
namespace {

// Runs of spaces and tabs count as one separator, and leading or trailing ones give no empty
// field: "a  b\t" yields two fields.
std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole text is one number that fits T: "80" parses, while "80x", an empty
// field or a value beyond T's range fail.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Goes through unsigned char because std::tolower is undefined for negative char values other than
// EOF.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<ICECandidate> ParseCandidate(std::string_view line) {
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  if (!text.starts_with(kPrefix)) return Fail(Errorf("not a candidate attribute: \"{}\"", log::Escape(line)));
  text.remove_prefix(kPrefix.size());

  auto bad = [&](std::string_view what) { return Fail(Errorf("bad candidate ({}): \"{}\"", what, log::Escape(line))); };
  // A control character inside the line (a CR before its end, a NUL) is no
  // part of any field: kept, it would end up in a field that does not read
  // back the same once the line is written out again.
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Tab is let through because it is a field separator.
    if ((byte < 0x20 && ch != '\t') || byte == 0x7f) return bad("control character");
  }
  const auto fields = splitFields(text);
  // The eight are foundation, component, transport, priority, address, port, "typ" and the type;
  // fewer cannot hold a candidate.
  if (fields.size() < 8) return bad("too few fields");
  ICECandidate c;
  c.Foundation = std::string(fields[0]);
  if (!parseNumber(fields[1], c.Component)) return bad("component");
  // Transport and type are matched case-insensitively and stored lower-cased; foundation, address
  // and extension values are kept as written.
  c.Protocol = lower(fields[2]);
  if (c.Protocol != "udp" && c.Protocol != "tcp") return bad("transport");
  if (!parseNumber(fields[3], c.Priority)) return bad("priority");
  c.Address = std::string(fields[4]);
  if (!parseNumber(fields[5], c.Port)) return bad("port");
  if (fields[6] != "typ") return bad("typ");
  c.Typ = lower(fields[7]);
  if (c.Typ != "host" && c.Typ != "srflx" && c.Typ != "prflx" && c.Typ != "relay") return bad("type");
  // The rest are name/value pairs; ones we do not know (generation, ufrag,
  // network-id, ...) are passed over.
  for (std::size_t i = 8; i + 1 < fields.size(); i += 2) {
    const auto name = fields[i];
    const auto value = fields[i + 1];
    // A name given twice keeps its last value.
    if (name == "raddr") {
      c.RelatedAddress = std::string(value);
    } else if (name == "rport") {
      if (!parseNumber(value, c.RelatedPort)) return bad("rport");
    } else if (name == "tcptype") {
      c.TCPType = std::string(value);
    }
  }
  // Checked after the loop, which stops before a lone last field: with 11 fields the pair at 8 and
  // 9 is read, field 10 is left over, and the line fails.
  if ((fields.size() - 8) % 2 != 0) return bad("dangling field");
  return c;
}

std::string FormatCandidate(const ICECandidate& c) {
  std::string out = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.Foundation, c.Component, c.Protocol, c.Priority,
                                c.Address, c.Port, c.Typ);
  // rport is written only beside raddr, so a RelatedPort without a RelatedAddress does not appear
  // in the text.
  if (!c.RelatedAddress.empty()) out += fmt::format(" raddr {} rport {}", c.RelatedAddress, c.RelatedPort);
  if (!c.TCPType.empty()) out += fmt::format(" tcptype {}", c.TCPType);
  return out;
}

}  // namespace quorinth::rtc
