#pragma once

// Every X header the backend uses, in one place. Xlib defines `Status` as a
// macro, which would rewrite our own Status type in any code that follows, so
// this header replaces it with a name of its own. Include it after our headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#undef Status
using XStatus = int;
