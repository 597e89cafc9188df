#include "desktop/lifetime.h"

namespace quorinth::desktop {

WindowWatch TieContextToWindowLifetime(ContextPtr session, WindowHandle hwnd) {
  if (!session) return {};
  std::stop_token token = session->Token();
  return TieContextToWindowLifetime(
      std::move(token), [session = std::move(session)] { session->Cancel(); }, hwnd);
}

}  // namespace quorinth::desktop
