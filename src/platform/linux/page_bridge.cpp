/*
 * Holds the page's half of the bridge as script text, plus the host helpers that read what it
 * posts and build the scripts that answer it. A `quorinth.call` stores its promise under a fresh
 * id and posts {id, method, args} as JSON. ParsePageCall checks that shape. SettleScript later
 * names the same id so `settle` can resolve or reject that promise. An unknown or already settled
 * id is ignored. EmitScript runs every handler registered with `on` for an event; a handler that
 * throws is rethrown from a timer, so the rest still run. IsOwnPage and AssetPath decide which
 * URIs belong to the embedded origin.
 */
#include "platform/linux/page_bridge.h"

#include <fmt/format.h>

#include "core/json.h"

namespace quorinth::platform::bridge {

// Two animation frames after the call the page has been drawn at least once.
const char* const kShownScript =
    "requestAnimationFrame(() => requestAnimationFrame(() => "
    "window.webkit.messageHandlers.quorinthShown.postMessage('shown')));";

// The page's half of the bridge. The object it defines is frozen and its
// properties fixed, so page code cannot swap the functions we call back into.
const char* const kScript = R"js((() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "quorinth")) return;
  const channel = window.webkit.messageHandlers.quorinth;
  const ready = window.webkit.messageHandlers.quorinthReady;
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
          channel.postMessage(JSON.stringify({ id, method: String(method), args }));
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
  document.addEventListener("DOMContentLoaded", () => ready.postMessage("ready"), { once: true });
})();
)js";

namespace {

// A JSON string literal is also a JavaScript one; Dump escapes the characters
// that could end a script or a line.
std::string Literal(std::string_view text) {
  return json::Dump(json::Value(std::string(text)));
}

}  // namespace

Result<PageCall> ParsePageCall(std::string_view message) {
  auto parsed = json::Parse(message);
  // A malformed message keeps the parser's error, prefixed with "page call".
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "page call"));
  const json::Value& value = *parsed;
  if (!value.is_object()) return Fail("page call: not an object");
  const auto id = value.find("id");
  const auto method = value.find("method");
  const auto args = value.find("args");
  // Negative or fractional ids are refused; the page's ids count up from 1.
  if (id == value.end() || !id->is_number_unsigned()) return Fail("page call: no id");
  if (method == value.end() || !method->is_string()) return Fail("page call: no method name");
  if (args == value.end() || !args->is_array()) return Fail("page call: arguments are not an array");
  // The arguments are dumped again, so `arguments` holds this serializer's text of the array
  // rather than the page's own bytes.
  return PageCall{id->get<std::uint64_t>(), method->get<std::string>(), json::Dump(*args)};
}

std::string SettleScript(std::uint64_t id, const Result<std::string>& result) {
  // The result is JSON text sent as a string, which the page then parses. So "[1]" for id 7
  // becomes settle(7, true, "[1]") and resolves to [1].
  if (result) return fmt::format("window.__quorinthHost.settle({}, true, {});", id, Literal(*result));
  return fmt::format("window.__quorinthHost.settle({}, false, {});", id, Literal(result.error().Message()));
}

std::string EmitScript(std::string_view name, std::string_view jsonArgument) {
  // The page runs JSON.parse on the argument before calling any handler. Text that is not JSON
  // throws there and reaches no handler, but only when the event has handlers.
  return fmt::format("window.__quorinthHost.emit({}, {});", Literal(name), Literal(jsonArgument));
}

bool IsOwnPage(std::string_view uri) {
  return uri.starts_with(kOrigin) && (uri.size() == kOrigin.size() || uri[kOrigin.size()] == '/');
}

bool IsWebLink(std::string_view uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

std::string AssetPath(std::string_view uri) {
  if (!IsOwnPage(uri)) return {};
  std::string_view path = uri.substr(kOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  // A bare origin, a lone slash, or "/?x" leaves nothing, which names the start page.
  if (path.empty()) return "index.html";
  return std::string(path);
}

}  // namespace quorinth::platform::bridge
