#pragma once

#include <webkit2/webkit2.h>

#include <vector>

#include "platform/shell.h"

namespace quorinth::platform {

// The embedded page lives at "quorinth-app://app/<path>" (bridge::kWebKit).
inline constexpr const char* kAssetScheme = "quorinth-app";

// Serves `assets` (copied) at "quorinth-app://app/<path>" in views of
// `context`; a path that is not among them gets a 404 response. The scheme is
// registered as secure and CORS-enabled, so module scripts and fetches of our
// own files load. UI thread.
void ServeAssets(WebKitWebContext* context, const std::vector<Asset>& assets);

}  // namespace quorinth::platform
