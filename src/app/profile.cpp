// The user's claims as a Profile. Apart from the App so that what decodes the
// provider's claims can be tried on its own (fuzz/targets/oidc.cpp) without
// building the rest of the program.

#include <utility>

#include "app/app.h"

namespace quorinth::app {

Result<Profile> DecodeProfile(std::string_view claims) {
  auto parsed = json::Parse(claims);
  if (!parsed) return Fail(std::move(parsed.error()));
  if (parsed->is_object()) {
    if (auto it = parsed->find("updated_at"); it != parsed->end() && it->is_number()) *it = it->dump();
  }
  Profile profile;
  if (auto st = json::FromValue(*parsed, profile); !st) return Fail(std::move(st.error()));
  return profile;
}

}  // namespace quorinth::app
