#pragma once

// The Windows shell with its web view and runtime set-up handed in: RunShell
// uses the system's (WebView2, message boxes, Microsoft's installer); tests
// use their own.

#include <functional>
#include <memory>

#include "core/error.h"
#include "platform/shell.h"
#include "platform/windows/web_view.h"
#include "platform/windows/webview_runtime.h"

namespace quorinth::platform {

struct ShellParts {
  // Called once the single-instance lock is ours.
  std::function<Result<std::unique_ptr<WebViewFactory>>()> webViews;
  RuntimeSetup runtimeSetup;
};

Status RunShellWith(ShellOptions options, int argc, char** argv, ShellParts parts);

}  // namespace quorinth::platform
