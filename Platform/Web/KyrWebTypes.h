#pragma once
// Small value types of the web engine layer: rectangles, mouse buttons, cursors, edit flags, the
// header definitions that views add to requests and the frame a page's call came from. Plain
// values; any thread.

#include <map>
#include <string>

namespace KyrWeb {

// A rectangle in view pixels; empty when width or height is not positive.
struct Rect
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool isEmpty() const { return width <= 0 || height <= 0; }
    bool operator==(const Rect&) const = default;
};

enum MouseButton { LEFT_MOUSE_BTN = 0, MIDDLE_MOUSE_BTN = 1, RIGHT_MOUSE_BTN = 2 };

// The cursor a page asks for where the pointer is.
enum CursorType { CURSOR_POINTER = 0, CURSOR_CROSS = 1, CURSOR_HAND = 2, CURSOR_IBEAM = 3, CURSOR_WAIT = 4, CURSOR_HELP = 5, CURSOR_MOVE = 6, CURSOR_NOT_ALLOWED = 7 };

// What the element under a context menu allows (a bit set).
enum EditFlags {
    EDIT_CAN_UNDO = 0x1,
    EDIT_CAN_REDO = 0x2,
    EDIT_CAN_CUT = 0x4,
    EDIT_CAN_COPY = 0x8,
    EDIT_CAN_PASTE = 0x10,
    EDIT_CAN_DELETE = 0x20,
    EDIT_CAN_SELECT_ALL = 0x40,
};

enum MediaType { MEDIA_TYPE_NONE = 0, MEDIA_TYPE_IMAGE = 1, MEDIA_TYPE_VIDEO = 2, MEDIA_TYPE_AUDIO = 3 };

// Kinds of JavaScript dialog (onShowJavascriptDialog); the layer answers them itself.
enum JavascriptDialogFlags { JSDIALOG_ALERT = 0x1, JSDIALOG_CONFIRM = 0x2, JSDIALOG_PROMPT = 0x4 };

enum IMEState { IME_DISABLE = 0, IME_MOVE_WINDOW = 1, IME_COMPLETE_COMPOSITION = 2 };

enum LogLevel { LOG_NONE = 0, LOG_NORMAL = 1, LOG_VERBOSE = 2 };

// Header name -> value, added to the requests that a rewrite rule selects.
typedef std::map<std::string, std::string> HeaderDefinition;

// The document a page's call came from, as the engine knows it (never as the page says): the id of
// its frame, the frame's address when the call arrived (empty when the engine cannot vouch for it)
// and whether that frame is the view's main frame.
struct FrameInfo
{
    std::string id;
    std::string url;
    bool isMain = false;
};

} // namespace KyrWeb
