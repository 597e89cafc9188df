#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

// The page's side of the shell, kept apart from GTK: the script that gives the
// page `window.quorinth`, the messages it posts, and the scripts we evaluate to
// answer it. Everything we put into a script travels as a JSON string literal
// that the page parses, so no text of ours or of a bound method can become code.
namespace quorinth::platform::bridge {

// The embedded page lives at "quorinth-app://app/<path>".
inline constexpr const char* kScheme = "quorinth-app";
inline constexpr std::string_view kOrigin = "quorinth-app://app";
inline constexpr const char* kStartPage = "quorinth-app://app/index.html";
// window.webkit.messageHandlers.<name> carries the page's calls to us.
inline constexpr const char* kMessageHandler = "quorinth";

// The page reports here that its own scripts have run (DOMContentLoaded comes
// after its module and deferred scripts): from then on it listens to events.
// WebKit's "load finished" is no such sign: it can come while the page's
// module script is still to run.
inline constexpr const char* kReadyHandler = "quorinthReady";

// The page reports its first drawn frames here, once loaded (kShownScript).
inline constexpr const char* kShownHandler = "quorinthShown";
extern const char* const kShownScript;

// Defines window.quorinth.call and window.quorinth.on; injected at document
// start into the top frame of our own pages.
extern const char* const kScript;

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
bool IsOwnPage(std::string_view uri);

// True for http and https addresses, which belong in the user's browser.
bool IsWebLink(std::string_view uri);

// The asset path named by one of our URIs ("quorinth-app://app/a/b.js?x#y" →
// "a/b.js"; the bare origin names "index.html"); empty when the URI is not ours.
std::string AssetPath(std::string_view uri);

}  // namespace quorinth::platform::bridge
