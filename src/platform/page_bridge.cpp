/*
 * Builds the text that crosses between the native shell and the page: the document-start script
 * that defines window.quorinth, the scripts that settle its promises and emit its events, and the
 * parsers for what the page posts back. PageScript joins a posting prelude, chosen by
 * ViewKind::posting, with the shared body. SettleScript and EmitScript pass every string through
 * Literal, so the page receives plain JSON string literals and parses them itself. The URI helpers
 * decide which addresses are the shell's own and map them to asset paths.
 */
#include "platform/page_bridge.h"

#include <fmt/format.h>

#include "core/json.h"

namespace quorinth::platform::bridge {

namespace {

// The page's half of the bridge, after the lines that find the way to post to
// us (`post(handler, text)`). The object it defines is frozen and its
// properties fixed, so page code cannot swap the functions we call back into.
constexpr std::string_view kScriptBody = R"js(  if (Object.prototype.hasOwnProperty.call(window, "quorinth")) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;

  const host = Object.freeze({
    settle(id, ok, text) {
      const promise = pending.get(id);
      if (promise === undefined) return;
      pending.delete(id);
      if (!ok) {
        promise.reject(new Error(text));
        return;
      }
      let value;
      try {
        value = text === "" ? null : JSON.parse(text);
      } catch (error) {
        promise.reject(error);
        return;
      }
      promise.resolve(value);
    },
    emit(name, text) {
      const list = handlers.get(name);
      if (list === undefined) return;
      const value = JSON.parse(text);
      for (const handler of [...list]) {
        try {
          handler(value);
        } catch (error) {
          // One failing handler must not keep the event from the others.
          setTimeout(() => { throw error; });
        }
      }
    },
  });

  const api = Object.freeze({
    call(method, args = []) {
      return new Promise((resolve, reject) => {
        if (!Array.isArray(args)) {
          reject(new TypeError("quorinth.call: args must be an array"));
          return;
        }
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post("quorinth", JSON.stringify({ id, method: String(method), args }));
        } catch (error) {
          pending.delete(id);
          reject(error);
        }
      });
    },
    on(event, handler) {
      if (typeof handler !== "function") throw new TypeError("quorinth.on: handler must be a function");
      const name = String(event);
      if (!handlers.has(name)) handlers.set(name, []);
      handlers.get(name).push(handler);
    },
  });

  Object.defineProperty(window, "quorinth", { value: api, enumerable: true });
  Object.defineProperty(window, "__quorinthHost", { value: host });
  // The page subscribes while its scripts run; events held for it go once
  // they have all run.
  document.addEventListener("DOMContentLoaded", () => post("quorinthReady", "ready"), { once: true });
)js";

// Each way of posting is taken once, before any page script runs, so the page
// cannot swap it for its own either.
constexpr std::string_view kPostNamedHandlers = R"js(
  const post = ((handlers) => {
    const channels = { quorinth: handlers.quorinth, quorinthReady: handlers.quorinthReady };
    return (name, text) => channels[name].postMessage(text);
  })(window.webkit.messageHandlers);
)js";

constexpr std::string_view kPostEnvelope = R"js(
  const post = ((webview) => {
    const postMessage = webview.postMessage.bind(webview);
    return (name, text) => postMessage({ handler: name, body: text });
  })(window.chrome.webview);
)js";

// A JSON string literal is also a JavaScript one; Dump escapes the characters
// that could end a script or a line.
std::string Literal(std::string_view text) {
  // For example, the text a"b becomes the literal "a\"b", which the page's JavaScript reads back
  // as the same three characters.
  return json::Dump(json::Value(std::string(text)));
}

}  // namespace

std::string StartPage(const ViewKind& kind) {
  return std::string(kind.origin) + "/index.html";
}

std::string PageScript(const ViewKind& kind) {
  // The script runs inside a strict-mode function, so its consts stay private and the body's early
  // return leaves only this function.
  std::string script = "(() => {\n  \"use strict\";\n";
  // The origin test comes before the prelude, so in a frame or a foreign page the function returns
  // before it touches window.chrome.webview; the origin goes in as a JSON literal.
  if (kind.posting == Posting::kEnvelope) {
    // This web view injects the script into every document, frames and
    // foreign pages included: only our own top page gets the bridge.
    script += fmt::format("  if (window.top !== window || location.origin !== {}) return;\n", Literal(kind.origin));
    script += kPostEnvelope;
  } else {
    script += kPostNamedHandlers;
  }
  // The body goes after the prelude because it calls `post`, a const the prelude declares in the
  // same function scope.
  script += kScriptBody;
  script += "})();\n";
  return script;
}

std::string ShownScript(const ViewKind& kind) {
  // Two animation frames after the call the page has been drawn at least once.
  const std::string post = kind.posting == Posting::kEnvelope
                               ? R"(window.chrome.webview.postMessage({ handler: "quorinthShown", body: "shown" }))"
                               : "window.webkit.messageHandlers.quorinthShown.postMessage('shown')";
  // The captured `post` is private to PageScript's function and cannot be reached from here, so
  // each posting kind's call is spelled out in full.
  return "requestAnimationFrame(() => requestAnimationFrame(() => " + post + "));";
}

// The envelope's parse errors are prefixed with "page message";
// {"handler":"quorinth","body":"{…}"} yields Envelope{"quorinth", "{…}"}.
Result<Envelope> ParseEnvelope(std::string_view json) {
  auto parsed = json::Parse(json);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "page message"));
  const json::Value& value = *parsed;
  if (!value.is_object()) return Fail("page message: not an object");
  const auto handler = value.find("handler");
  const auto body = value.find("body");
  if (handler == value.end() || !handler->is_string()) return Fail("page message: no handler");
  // A body that is not a string, such as an object, is rejected: call bodies are always
  // JSON.stringify text.
  if (body == value.end() || !body->is_string()) return Fail("page message: no text");
  return Envelope{handler->get<std::string>(), body->get<std::string>()};
}

// The body posted by `call` is JSON.stringify({id, method, args}); for
// {"id":3,"method":"save","args":[1]} this yields id 3, method "save", and the args array written
// back out as JSON text by Dump.
Result<PageCall> ParsePageCall(std::string_view message) {
  auto parsed = json::Parse(message);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "page call"));
  const json::Value& value = *parsed;
  if (!value.is_object()) return Fail("page call: not an object");
  const auto id = value.find("id");
  const auto method = value.find("method");
  const auto args = value.find("args");
  // The page's ids come from a counter that starts at 1, so a valid id is always an unsigned
  // number.
  if (id == value.end() || !id->is_number_unsigned()) return Fail("page call: no id");
  if (method == value.end() || !method->is_string()) return Fail("page call: no method name");
  if (args == value.end() || !args->is_array()) return Fail("page call: arguments are not an array");
  return PageCall{id->get<std::uint64_t>(), method->get<std::string>(), json::Dump(*args)};
}

std::string SettleScript(std::uint64_t id, const Result<std::string>& result) {
  // The page's settle passes a success text to JSON.parse, treating "" as null; text that is not
  // JSON rejects the promise on the page's side. An error's Message() becomes the text of the
  // page's Error.
  if (result) return fmt::format("window.__quorinthHost.settle({}, true, {});", id, Literal(*result));
  return fmt::format("window.__quorinthHost.settle({}, false, {});", id, Literal(result.error().Message()));
}

std::string EmitScript(std::string_view name, std::string_view jsonArgument) {
  // The page's emit runs JSON.parse on the argument, which is why PageShell::EmitEvent checks the
  // argument first.
  return fmt::format("window.__quorinthHost.emit({}, {});", Literal(name), Literal(jsonArgument));
}

bool IsOwnPage(const ViewKind& kind, std::string_view uri) {
  const std::string_view origin = kind.origin;
  return uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/');
}

bool IsWebLink(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

std::string AssetPath(const ViewKind& kind, std::string_view uri) {
  if (!IsOwnPage(kind, uri)) return {};
  std::string_view path = uri.substr(kind.origin.size());
  // find_first_of returns npos when there is neither '?' nor '#', and substr(0, npos) then keeps
  // the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  // Both the bare origin and "<origin>/" reach this point with an empty path.
  if (path.empty()) return "index.html";
  return std::string(path);
}

}  // namespace quorinth::platform::bridge
