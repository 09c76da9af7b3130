#include "tests/Support/CKyrTestXInput.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <vector>

CKyrTestXInput::~CKyrTestXInput()
{
    if (m_display != nullptr)
        XCloseDisplay(m_display);
}

namespace {

XErrorHandler g_previousHandler = nullptr;

// The windows searched belong to other processes and may go at any moment, between the listing of a
// parent's children and the question about one of them: such a request fails with BadWindow (or
// BadDrawable), which Xlib's default handler would answer by ending this process. The callers see
// the failure in the request's result instead.
int IgnoreGoneWindows(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable)
        return 0;
    return g_previousHandler != nullptr ? g_previousHandler(display, error) : 0;
}

} // namespace

bool CKyrTestXInput::Open(const std::string& display)
{
    if (XErrorHandler previous = XSetErrorHandler(IgnoreGoneWindows); previous != IgnoreGoneWindows)
        g_previousHandler = previous;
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

// Every mapped window below the parent (and depth levels further down) whose title, or window-layer
// class, is the text, in stacking order, bottom first; a match's own children are not searched.
void FindAll(Display* display, Window parent, bool className, const std::string& text, int depth,
             std::vector<Window>& found)
{
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &count) == 0)
        return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        if (PropertyIs(display, children[i], className, text))
            found.push_back(children[i]);
        else if (depth > 0)
            FindAll(display, children[i], className, text, depth - 1, found);
    }
    if (children != nullptr)
        XFree(children);
}

Window Find(Display* display, bool className, const std::string& text)
{
    std::vector<Window> found;
    FindAll(display, DefaultRootWindow(display), className, text, 1, found);
    return found.empty() ? 0 : found.front();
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
    return m_display != nullptr && Geometry(m_display, Find(m_display, false, title), geometry);
}

bool CKyrTestXInput::FindWindowOfClass(const std::string& className, SGeometry& geometry)
{
    return m_display != nullptr && Geometry(m_display, Find(m_display, true, className), geometry);
}

std::vector<std::string> CKyrTestXInput::TextProperties(const std::string& title, const std::string& property)
{
    std::vector<std::string> texts;
    if (m_display == nullptr)
        return texts;
    std::vector<Window> windows;
    FindAll(m_display, DefaultRootWindow(m_display), false, title, 1, windows);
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

bool CKyrTestXInput::HoldKey(const std::string& keyName, bool down) { return FakeKey(keyName, {down}); }

void CKyrTestXInput::SetAutoRepeat(bool on)
{
    if (m_display == nullptr)
        return;
    if (on)
        XAutoRepeatOn(m_display);
    else
        XAutoRepeatOff(m_display);
    XSync(m_display, False);
}

bool CKyrTestXInput::PressKey(const std::string& keyName) { return FakeKey(keyName, {true, false}); }

bool CKyrTestXInput::FakeKey(const std::string& keyName, std::initializer_list<bool> downs)
{
    if (m_display == nullptr)
        return false;
    const KeySym symbol = XStringToKeysym(keyName.c_str());
    const KeyCode code = symbol != NoSymbol ? XKeysymToKeycode(m_display, symbol) : 0;
    if (code == 0)
        return false;
    // Sent in one go; a server starved on a loaded machine may still process a release late (the
    // test servers repeat no key, CKyrTestDisplay).
    for (const bool down : downs)
        XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
    XFlush(m_display);
    return true;
}
