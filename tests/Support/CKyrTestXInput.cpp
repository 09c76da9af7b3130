#include "tests/Support/CKyrTestXInput.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

CKyrTestXInput::~CKyrTestXInput()
{
    if (m_display != nullptr)
        XCloseDisplay(m_display);
}

bool CKyrTestXInput::Open(const std::string& display)
{
    m_display = XOpenDisplay(display.c_str());
    if (m_display == nullptr)
        return false;
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(m_display, &event, &error, &major, &minor) != 0;
}

namespace {

bool TitleIs(Display* display, Window window, const std::string& title)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr)
        return false;
    const bool same = title == name;
    XFree(name);
    return same;
}

Window Find(Display* display, Window parent, const std::string& title, int depth)
{
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        if (TitleIs(display, children[i], title))
            found = children[i];
        else if (depth > 0)
            found = Find(display, children[i], title, depth - 1);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

void FindAll(Display* display, Window parent, const std::string& title, int depth, std::vector<Window>& found)
{
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        if (TitleIs(display, children[i], title))
            found.push_back(children[i]);
        else if (depth > 0)
            FindAll(display, children[i], title, depth - 1, found);
    }
    if (children != nullptr)
        XFree(children);
}

} // namespace

bool CKyrTestXInput::FindWindow(const std::string& title, SGeometry& geometry)
{
    if (m_display == nullptr)
        return false;
    const Window root = DefaultRootWindow(m_display);
    const Window window = Find(m_display, root, title, 1);
    XWindowAttributes attributes;
    if (window == 0 || XGetWindowAttributes(m_display, window, &attributes) == 0)
        return false;
    Window child = 0;
    if (!XTranslateCoordinates(m_display, window, root, 0, 0, &geometry.x, &geometry.y, &child))
        return false;
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    return true;
}

std::vector<std::string> CKyrTestXInput::TextProperties(const std::string& title, const std::string& property)
{
    std::vector<std::string> texts;
    if (m_display == nullptr)
        return texts;
    std::vector<Window> windows;
    FindAll(m_display, DefaultRootWindow(m_display), title, 1, windows);
    for (Window window : windows) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string text;
        if (XGetWindowProperty(m_display, window, XInternAtom(m_display, property.c_str(), False), 0, 65536, False,
                               XInternAtom(m_display, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            if (format == 8)
                text.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        texts.push_back(text);
    }
    return texts;
}

void CKyrTestXInput::MoveTo(int x, int y)
{
    XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
    XFlush(m_display);
}

void CKyrTestXInput::Button(bool down)
{
    XTestFakeButtonEvent(m_display, 1, down ? True : False, CurrentTime);
    XFlush(m_display);
}

bool CKyrTestXInput::ClickAt(const std::string& title, int x, int y)
{
    SGeometry geometry;
    if (!FindWindow(title, geometry))
        return false;
    MoveTo(geometry.x + x, geometry.y + y);
    Button(true);
    Button(false);
    return true;
}

bool CKyrTestXInput::Type(const std::string& text)
{
    if (m_display == nullptr)
        return false;
    for (char c : text) {
        const char name[2] = {c, '\0'};
        KeySym symbol = XStringToKeysym(name);
        if (c == ' ')
            symbol = XK_space;
        const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(m_display, symbol) : 0;
        if (code == 0)
            return false;
        const bool shift = c >= 'A' && c <= 'Z';
        const KeyCode shiftCode = XKeysymToKeycode(m_display, XK_Shift_L);
        if (shift)
            XTestFakeKeyEvent(m_display, shiftCode, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
        XTestFakeKeyEvent(m_display, code, False, CurrentTime);
        if (shift)
            XTestFakeKeyEvent(m_display, shiftCode, False, CurrentTime);
        XFlush(m_display);
    }
    return true;
}

bool CKyrTestXInput::PressKey(const std::string& keyName)
{
    if (m_display == nullptr)
        return false;
    const KeySym symbol = XStringToKeysym(keyName.c_str());
    const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(m_display, symbol) : 0;
    if (code == 0)
        return false;
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XFlush(m_display);
    return true;
}
