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

// The window's title, or its window-layer class, is the text.
bool PropertyIs(Display* display, Window window, bool className, const std::string& text)
{
    if (!className) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) == 0 || name == nullptr)
            return false;
        const bool same = text == name;
        XFree(name);
        return same;
    }
    const Atom property = XInternAtom(display, "_KYR_WINDOW_CLASS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, 256, False, AnyPropertyType, &type, &format, &count, &after, &data) !=
            Success ||
        data == nullptr)
        return false;
    const bool same = format == 8 && text == std::string(reinterpret_cast<char*>(data), count);
    XFree(data);
    return same;
}

Window Find(Display* display, Window parent, bool className, const std::string& text, int depth)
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
        if (PropertyIs(display, children[i], className, text))
            found = children[i];
        else if (depth > 0)
            found = Find(display, children[i], className, text, depth - 1);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

bool Geometry(Display* display, Window window, CKyrTestXInput::SGeometry& geometry)
{
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    if (window == 0 || XGetWindowAttributes(display, window, &attributes) == 0)
        return false;
    Window child = 0;
    if (!XTranslateCoordinates(display, window, root, 0, 0, &geometry.x, &geometry.y, &child))
        return false;
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    return true;
}

} // namespace

bool CKyrTestXInput::FindWindow(const std::string& title, SGeometry& geometry)
{
    return m_display != nullptr && Geometry(m_display, Find(m_display, DefaultRootWindow(m_display), false, title, 1), geometry);
}

bool CKyrTestXInput::FindWindowOfClass(const std::string& className, SGeometry& geometry)
{
    return m_display != nullptr &&
           Geometry(m_display, Find(m_display, DefaultRootWindow(m_display), true, className, 1), geometry);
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
