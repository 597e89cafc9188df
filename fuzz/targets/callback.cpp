// The query of the callback URL a later start hands over, from which the
// sign-in takes "code" and "state" (ParseQuery, QueryValue), and the form
// encoding of what the client sends: the login URL's query and token requests
// (QueryEscape of the URL module, and EncodeForm of the client, which uses it).
//
// Input: the query, as it follows "?" in the URL.
//
// Properties: a query that parses, written back with QueryEscape, parses to the
// same pairs; the escape writes only unreserved characters, "+"
// and "%XX", and any text they escape parses back to itself as a value and as a
// name, also inside a form written by EncodeForm.

#include <cstdint>
#include <string>

#include "authenticator/encoding.h"
#include "common.h"
#include "core/url.h"

namespace quorinth::fuzz {
namespace {

bool Escaped(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~' || c == '+';
    if (plain) continue;
    const auto hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
    if (c != '%' || i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

void EscapeRoundTrip(std::string_view text) {
  const std::string escaped = QueryEscape(text);
  FUZZ_CHECK(Escaped(escaped), "{:?} escaped as {:?}", text, escaped);
  auto asValue = ParseQuery("state=x&code=" + escaped);
  FUZZ_CHECK(asValue && QueryValue(*asValue, "code") == text, "value {:?} escaped as {:?} does not come back", text,
             escaped);
  auto asName = ParseQuery(escaped + "=1");
  FUZZ_CHECK(asName && asName->size() == 1 && asName->front().first == text, "name {:?} does not come back", text);
  auto form = ParseQuery(authenticator::detail::EncodeForm({{"state", std::string(text)}, {"code", "c d"}}));
  FUZZ_CHECK(form && QueryValue(*form, "state") == text && QueryValue(*form, "code") == "c d",
             "form with {:?} does not come back", text);
}

}  // namespace
}  // namespace quorinth::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorinth;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto pairs = ParseQuery(text)) {
    std::string written;
    for (const auto& [name, value] : *pairs) {
      if (!written.empty()) written += '&';
      written += QueryEscape(name) + "=" + QueryEscape(value);
    }
    auto again = ParseQuery(written);
    FUZZ_CHECK(again && *again == *pairs, "{:?} written back as {:?} parses differently", text, written);
  }
  fuzz::EscapeRoundTrip(text);
  return 0;
}
