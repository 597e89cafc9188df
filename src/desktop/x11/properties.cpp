/*
 * Reads X window properties and answers the backend's window questions from them. One reader
 * fetches a property whole, takes ownership of the Xlib buffer at once and checks its type. A
 * second reader returns format-32 values as a vector, and the title, owner PID, window list,
 * manager check and iconified test are built on the two. Absent properties or vanished windows
 * give nullopt, an empty title or false rather than an error. Only the window list can fail, when
 * its XQueryTree fallback does.
 */
#include "desktop/x11/properties.h"

#include <algorithm>
#include <memory>

#include "desktop/x11/xlib.h"

namespace quorinth::desktop::x11 {
namespace {

// Releases Xlib buffers through XFree; the null check lets an empty holder be destroyed without a
// call.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

struct RawProperty {
  Atom type = None;
  int format = 0;
  // Number of items in the property's format, not bytes: three 32-bit values give 3.
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;
};

// Reads a whole property of any type; nullopt when it is absent or the window is gone.
std::optional<RawProperty> ReadProperty(Connection& c, Window window, Atom property, Atom type) {
  RawProperty result;
  unsigned long bytesAfter = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units: 16 M of them is more than any property we read.
  const int status = XGetWindowProperty(c.Get(), window, property, 0, 1L << 24, False, type, &result.type,
                                        &result.format, &result.count, &bytesAfter, &data);
  // Ownership is taken before any check so every return path frees the buffer.
  result.data.reset(data);
  // A type of None means the property does not exist on the window.
  if (status != Success || result.type == None || result.data == nullptr) return std::nullopt;
  // When a different type was requested, Xlib still reports the property's real type, so the
  // mismatch is caught here.
  if (type != AnyPropertyType && result.type != type) return std::nullopt;
  return result;
}

std::string UpToNul(const char* text, std::size_t size) {
  return std::string(text, std::find(text, text + size, '\0'));
}

// Latin-1 bytes equal their code points, so each byte from 0x80 up becomes two UTF-8 bytes: 0xE9
// becomes 0xC3 0xA9.
std::string Latin1ToUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<unsigned long>> Property32(Connection& c, Window window, const char* name, Atom type) {
  std::optional<RawProperty> property = ReadProperty(c, window, c.Intern(name), type);
  // Formats 8 and 16 are refused; for format 32, count items of unsigned long are copied.
  if (!property || property->format != 32) return std::nullopt;
  const auto* values = reinterpret_cast<const unsigned long*>(property->data.get());
  return std::vector<unsigned long>(values, values + property->count);
}

std::string WindowTitle(Connection& c, Window window) {
  const Atom utf8 = c.Intern("UTF8_STRING");
  if (std::optional<RawProperty> name = ReadProperty(c, window, c.Intern("_NET_WM_NAME"), utf8);
      name && name->format == 8) {
    std::string title = UpToNul(reinterpret_cast<const char*>(name->data.get()), name->count);
    // An empty _NET_WM_NAME falls through to WM_NAME.
    if (!title.empty()) return title;
  }
  std::optional<RawProperty> name = ReadProperty(c, window, XA_WM_NAME, AnyPropertyType);
  if (!name || name->format != 8) return {};
  const auto* text = reinterpret_cast<const char*>(name->data.get());
  // STRING is Latin-1, so it is converted; UTF8_STRING is already the form callers get.
  if (name->type == XA_STRING) return Latin1ToUTF8(UpToNul(text, name->count));
  if (name->type == utf8) return UpToNul(text, name->count);
  // COMPOUND_TEXT and friends: let Xlib convert what the locale allows.
  XTextProperty textProperty{name->data.get(), name->type, name->format, name->count};
  char** list = nullptr;
  int count = 0;
  std::string title;
  // A positive return counts characters the locale could not convert, so a partial conversion is
  // still used; the pieces are joined without a separator.
  if (Xutf8TextPropertyToTextList(c.Get(), &textProperty, &list, &count) >= Success && list != nullptr) {
    for (int i = 0; i < count; ++i) title += list[i];
    XFreeStringList(list);
  }
  return UpToNul(title.data(), title.size());
}

std::optional<std::uint32_t> WindowPID(Connection& c, Window window) {
  // A _NET_WM_PID of 0 counts as missing.
  if (auto pid = Property32(c, window, "_NET_WM_PID", XA_CARDINAL); pid && !pid->empty() && (*pid)[0] != 0) {
    return static_cast<std::uint32_t>((*pid)[0]);
  }
  int eventBase = 0;
  int errorBase = 0;
  if (!XResQueryExtension(c.Get(), &eventBase, &errorBase)) return std::nullopt;
  // The query asks only for the PID of the client behind this window.
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  if (XResQueryClientIds(c.Get(), 1, &spec, &count, &ids) != Success) return std::nullopt;
  std::optional<std::uint32_t> result;
  // The first positive PID wins, and the id list is freed after the loop whether or not one was
  // found.
  for (long i = 0; i < count; ++i) {
    const pid_t pid = XResGetClientPid(&ids[i]);
    if (pid > 0) {
      result = static_cast<std::uint32_t>(pid);
      break;
    }
  }
  XResClientIdsDestroy(count, ids);
  return result;
}

bool WindowManagerRunning(Connection& c) {
  auto check = Property32(c, c.Root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (!check || check->empty()) return false;
  // A manager that has gone leaves the root's property behind, but not its own window.
  auto self = Property32(c, (*check)[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  // The check window must name itself: the root pointing at 0x400001 and 0x400001 pointing at
  // 0x400001 counts as running.
  return self && !self->empty() && (*self)[0] == (*check)[0];
}

Result<std::vector<Window>> TopLevelWindows(Connection& c) {
  if (WindowManagerRunning(c)) {
    if (auto stacking = Property32(c, c.Root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
      // EWMH lists the stacking order bottom to top, so it is reversed to put the top window
      // first.
      return std::vector<Window>(stacking->rbegin(), stacking->rend());
    }
    if (auto clients = Property32(c, c.Root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
      // This list carries no stacking order and is taken in the order given.
      return std::vector<Window>(clients->begin(), clients->end());
    }
  }
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  // With no manager, or neither list set, the root's direct children are used instead.
  if (XQueryTree(c.Get(), c.Root(), &root, &parent, &children, &count) == 0) {
    return Fail(Error("could not list the windows of the X screen"));
  }
  std::vector<Window> windows(children, children + count);
  if (children != nullptr) XFree(children);
  std::reverse(windows.begin(), windows.end());  // XQueryTree lists bottom to top
  return windows;
}

bool Iconified(Connection& c, Window window) {
  // ICCCM's IconicState; the first WM_STATE item holds the state.
  constexpr unsigned long kIconicState = 3;
  const Atom wmState = c.Intern("WM_STATE");
  if (auto state = Property32(c, window, "WM_STATE", wmState); state && !state->empty()) {
    if ((*state)[0] == kIconicState) return true;
  }
  // Reached when WM_STATE is absent or not iconic; any atom in the list equal to
  // _NET_WM_STATE_HIDDEN counts.
  if (auto states = Property32(c, window, "_NET_WM_STATE", XA_ATOM)) {
    const Atom hidden = c.Intern("_NET_WM_STATE_HIDDEN");
    return std::find(states->begin(), states->end(), hidden) != states->end();
  }
  return false;
}

}  // namespace quorinth::desktop::x11
