#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

// The page's side of the shell, kept apart from any web view: the script that
// gives the page `window.quorinth`, the messages it posts, and the scripts we
// evaluate to answer it. Everything we put into a script travels as a JSON
// string literal that the page parses, so no text of ours or of a bound method
// can become code.
namespace quorinth::platform::bridge {

// How the page posts a message to us.
enum class Posting {
  // A handler per name: window.webkit.messageHandlers.<name>.postMessage(text).
  kNamedHandlers,
  // One channel for everything: window.chrome.webview.postMessage(value). Each
  // message is an envelope {"handler": name, "body": text}.
  kEnvelope,
};

// What differs between the web views that show the page.
struct ViewKind {
  // Where our own pages live (no trailing slash): only these are shown and
  // reach the bound methods.
  std::string_view origin;
  Posting posting;
};

// WebKitGTK serves the page from a scheme of our own.
inline constexpr ViewKind kWebKit{"quorinth-app://app", Posting::kNamedHandlers};
// WebView2 (before its newest runtimes) has no custom scheme that behaves like
// a secure origin, so the page lives on a virtual https origin whose every
// request we answer ourselves. ".invalid" can never resolve: no request for it
// can reach the network.
inline constexpr ViewKind kWebView2{"https://app.quorinth.invalid", Posting::kEnvelope};

// The page's calls to us.
inline constexpr const char* kCallHandler = "quorinth";
// The page reports here that its own scripts have run (DOMContentLoaded comes
// after its module and deferred scripts): from then on it listens to events.
// A web view's "load finished" is no such sign: it can come while the page's
// module script is still to run.
inline constexpr const char* kReadyHandler = "quorinthReady";
// The page reports its first drawn frames here, once loaded (ShownScript).
inline constexpr const char* kShownHandler = "quorinthShown";

// "<origin>/index.html".
std::string StartPage(const ViewKind& kind);

// Defines window.quorinth.call and window.quorinth.on; injected at document
// start into the top frame of our own pages.
std::string PageScript(const ViewKind& kind);

// Asks the loaded page to report to kShownHandler once it has been drawn.
std::string ShownScript(const ViewKind& kind);

// One message of the envelope kind: the handler it is for and its text.
struct Envelope {
  std::string handler;
  std::string body;
};

// Reads an envelope (the JSON text of the posted value); an error when it is
// not one of ours.
Result<Envelope> ParseEnvelope(std::string_view json);

// One `call` of the page: the promise it waits on, the method's name and the
// JSON array of its arguments.
struct PageCall {
  std::uint64_t id = 0;
  std::string method;
  std::string arguments;
};

// Reads the message posted by `call`; an error when it is not one of ours.
Result<PageCall> ParsePageCall(std::string_view message);

// Settles the page's promise `id`: resolved with the JSON value of a result
// (empty text stands for null), rejected with an Error carrying an error's text.
std::string SettleScript(std::uint64_t id, const Result<std::string>& result);

// Calls the page's handlers of the event with the parsed argument.
std::string EmitScript(std::string_view name, std::string_view jsonArgument);

// True for our own pages; only these may be shown and reach the bound methods.
bool IsOwnPage(const ViewKind& kind, std::string_view uri);

// True for http and https addresses, which belong in the user's browser.
bool IsWebLink(std::string_view uri);

// The asset path named by one of our URIs ("<origin>/a/b.js?x#y" → "a/b.js";
// the bare origin names "index.html"); empty when the URI is not ours.
std::string AssetPath(const ViewKind& kind, std::string_view uri);

}  // namespace quorinth::platform::bridge
