#include "Platform/Web/WebKeyboardEvent.h"

namespace KyrWeb {

namespace {
// Win32 key message numbers.
constexpr unsigned int kKeyDown = 0x0100;
constexpr unsigned int kKeyUp = 0x0101;
constexpr unsigned int kChar = 0x0102;
constexpr unsigned int kSysKeyDown = 0x0104;
constexpr unsigned int kSysKeyUp = 0x0105;
constexpr unsigned int kSysChar = 0x0106;
} // namespace

WebKeyboardEvent::WebKeyboardEvent(unsigned int message, uintptr_t wParam, intptr_t lParam, int heldModifiers)
{
    isSystemKey = message == kSysKeyDown || message == kSysKeyUp || message == kSysChar;
    switch (message) {
    case kKeyUp:
    case kSysKeyUp:
        type = TYPE_KEY_UP;
        break;
    case kChar:
    case kSysChar:
        type = TYPE_CHAR;
        break;
    case kKeyDown:
    case kSysKeyDown:
    default:
        type = TYPE_KEY_DOWN;
        break;
    }
    nativeKeyCode = static_cast<int>(lParam);
    modifiers = heldModifiers & (MOD_SHIFT_KEY | MOD_CONTROL_KEY | MOD_META_KEY);
    if (lParam & (1 << 29))
        modifiers |= MOD_ALT_KEY;
    if (type == TYPE_KEY_DOWN && (lParam & (1 << 30)))
        modifiers |= MOD_IS_AUTOREPEAT;
    if (type == TYPE_CHAR) {
        text[0] = static_cast<char16_t>(wParam & 0xFFFF);
        unmodifiedText[0] = text[0];
    } else {
        virtualKeyCode = static_cast<int>(wParam & 0xFF);
    }
}

} // namespace KyrWeb
