// The web view of a build made without the WebView2 SDK: the rest of the
// Windows shell builds and is tested, and the program says plainly why it
// cannot show its window.

#include "platform/windows/web_view.h"

namespace quorinth::platform {

Result<std::unique_ptr<WebViewFactory>> SystemWebViewFactory() {
  return Fail("built without the WebView2 SDK: the window cannot show its page");
}

}  // namespace quorinth::platform
