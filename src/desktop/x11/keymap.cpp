/*
 * Turns a Windows virtual-key code into an X keysym in two steps. Codes in the letter, digit,
 * keypad-digit and function-key blocks are computed as an offset from the first keysym of their
 * block, since X numbers those keysyms contiguously. Every other code is found by a linear scan of
 * a fixed table, and a code in neither gives 0.
 */
#include "desktop/x11/keymap.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <utility>

namespace quorinth::desktop::x11 {
namespace {

// Codes that are not a run of letters, digits, function or keypad keys.
constexpr std::pair<std::uint16_t, unsigned long> kKeys[] = {
    // editing and control
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x0C, XK_Clear},
    {0x0D, XK_Return},
    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},
    {0x20, XK_space},
    // navigation
    {0x21, XK_Prior},
    {0x22, XK_Next},
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left},
    {0x26, XK_Up},
    {0x27, XK_Right},
    {0x28, XK_Down},
    {0x29, XK_Select},
    {0x2A, XK_Print},
    {0x2B, XK_Execute},
    {0x2C, XK_Print},
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},
    {0x2F, XK_Help},
    // modifiers: the generic codes name the left key
    {0x10, XK_Shift_L},
    {0x11, XK_Control_L},
    {0x12, XK_Alt_L},
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},
    {0x5D, XK_Menu},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},
    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},
    // keypad operators
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    // US punctuation
    {0xBA, XK_semicolon},
    {0xBB, XK_equal},
    {0xBC, XK_comma},
    {0xBD, XK_minus},
    {0xBE, XK_period},
    {0xBF, XK_slash},
    {0xC0, XK_grave},
    {0xDB, XK_bracketleft},
    {0xDC, XK_backslash},
    {0xDD, XK_bracketright},
    {0xDE, XK_apostrophe},
    {0xE2, XK_less},
    // media and volume
    {0x5F, XF86XK_Sleep},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
};

}  // namespace

unsigned long KeysymForVirtualKey(std::uint16_t keyCode) {
  // Letters yield lowercase keysyms: 0x43 gives XK_a + 2, which is XK_c.
  if (keyCode >= 0x41 && keyCode <= 0x5A) return XK_a + (keyCode - 0x41);
  if (keyCode >= 0x30 && keyCode <= 0x39) return XK_0 + (keyCode - 0x30);
  if (keyCode >= 0x60 && keyCode <= 0x69) return XK_KP_0 + (keyCode - 0x60);
  // These are 24 codes, F1 to F24: 0x7B gives XK_F1 + 11, which is XK_F12.
  if (keyCode >= 0x70 && keyCode <= 0x87) return XK_F1 + (keyCode - 0x70);
  // The ranges are tested first, so a table entry inside them would never be reached; within the
  // table the first matching code wins.
  for (const auto& [code, keysym] : kKeys) {
    if (code == keyCode) return keysym;
  }
  // Codes absent from both the ranges and the table, such as 0x07, end here.
  return 0;
}

}  // namespace quorinth::desktop::x11
