#pragma once
// WebKeyboardEvent: one key event for a view, built from the window message the launcher received
// (key down or up, system key down or up, character). A plain value; any thread.

#include <cstdint>

namespace KyrWeb {

class WebKeyboardEvent
{
public:
    enum Type { TYPE_KEY_DOWN, TYPE_KEY_UP, TYPE_CHAR };
    enum Modifiers { MOD_SHIFT_KEY = 1, MOD_CONTROL_KEY = 2, MOD_ALT_KEY = 4, MOD_META_KEY = 8, MOD_IS_KEYPAD = 16, MOD_IS_AUTOREPEAT = 32 };

    WebKeyboardEvent() = default;
    // From the message number, wParam and lParam of a key message (WM_KEYDOWN, WM_KEYUP,
    // WM_SYSKEYDOWN, WM_SYSKEYUP, WM_CHAR, WM_SYSCHAR). Modifiers come from lParam (the Alt bit and the
    // repeat bit) and from the shift and control states the caller passes.
    WebKeyboardEvent(unsigned int message, uintptr_t wParam, intptr_t lParam, int heldModifiers = 0);

    Type type = TYPE_KEY_DOWN;
    int modifiers = 0;
    // The Win32 virtual-key code of key events; 0 for characters.
    int virtualKeyCode = 0;
    // The message's lParam (scan code and flags).
    int nativeKeyCode = 0;
    // The character of TYPE_CHAR events (UTF-16 code units, NUL-terminated).
    char16_t text[4] = {};
    char16_t unmodifiedText[4] = {};
    bool isSystemKey = false;
};

} // namespace KyrWeb
