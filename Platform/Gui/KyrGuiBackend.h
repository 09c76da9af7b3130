#pragma once
// IKyrGuiBackend: what the window layer needs of a display. The window layer keeps windows, messages,
// timers, painting and input routing itself; a backend only shows top-level surfaces and reports
// input. Two implementations: X11 (KyrGuiX11.h) and off-screen (KyrGuiOffscreen.h).
//
// Installed once per process (KyrGuiSetBackend) before the first window. Wake and the query calls
// may come from any thread; Pump from the one thread that waits for input at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gui/KyrGdiInternal.h"
#include "Platform/Gui/KyrGuiTypes.h"

// One input event in screen coordinates.
struct SKyrGuiInput
{
    enum EKind { MouseMove, ButtonDown, ButtonUp, Wheel, KeyDown, KeyUp, Exposed, Close, Restored, Iconified };
    EKind kind = MouseMove;
    uintptr_t native = 0; // the top-level it arrived at (0: the layer hit-tests the point)
    int x = 0;
    int y = 0;
    int button = 0;       // 1 left, 2 middle, 3 right
    int wheelDelta = 0;   // multiples of WHEEL_DELTA, positive away from the user
    int vk = 0;           // key events: virtual-key code
    int scanCode = 0;
    bool alt = false;
    bool repeat = false;  // KeyDown: the key was down already (the keyboard repeats it)
    unsigned keys = 0;    // mouse events: the MK_ buttons and keys held once the event happened
    std::string text;     // KeyDown: the characters the key produces, UTF-8
};

// What a top-level window needs from the display.
struct SKyrNativeSpec
{
    RECT bounds{0, 0, 1, 1};  // screen coordinates
    bool layered = false;     // 32-bit ARGB with per-pixel alpha
    uintptr_t owner = 0;      // native of the owner window
    std::wstring className;
    std::wstring title;
};

class IKyrGuiBackend
{
public:
    virtual ~IKyrGuiBackend() = default;

    virtual uintptr_t CreateNative(const SKyrNativeSpec& spec) = 0;
    virtual void DestroyNative(uintptr_t native) = 0;
    virtual void SetVisible(uintptr_t native, bool visible) = 0;
    virtual void SetIconic(uintptr_t native, bool iconic) = 0;
    virtual void SetBounds(uintptr_t native, const RECT& bounds) = 0;
    virtual void SetTitle(uintptr_t native, const std::wstring& title) = 0;
    // An opaque window's pixels changed in the rectangle (surface coordinates).
    virtual void Present(uintptr_t native, const CKyrGuiSurface& surface, const RECT& dirty) = 0;
    // A layered window's premultiplied pixels (the whole window).
    virtual void PresentLayer(uintptr_t native, const CKyrGuiSurface& surface) = 0;
    virtual void Raise(uintptr_t native) = 0;
    virtual void SetCursorShape(uintptr_t native, uintptr_t cursorId) = 0;
    // A paint of a window ended with that many copies into the window.
    virtual void PaintEnded(uintptr_t native, int blits) {}
    // The state of the window's child controls, published for programs that look at other
    // processes' windows (tests, tools): one line per control, "<id> <shown 0|1> <enabled 0|1>
    // <text in UTF-8>", by id. Called when a control is created, shown, hidden, enabled, disabled
    // or given a text, and the lines changed.
    virtual void SetControlsText(uintptr_t native, const std::string& text) {}

    // Any thread: makes a running or the next Pump return.
    virtual void Wake() = 0;
    // Waits up to timeout seconds (negative: no limit) for input or a Wake; appends what arrived.
    virtual void Pump(double timeoutSeconds, std::vector<SKyrGuiInput>& out) = 0;

    virtual bool AsyncKeyDown(int vk) = 0;
    virtual POINT CursorPos() = 0;

    // Top-level windows of any process, by class and/or title (null = any); 0 when none.
    virtual uintptr_t FindNative(const std::wstring* className, const std::wstring* title) = 0;
    // Another process's window: de-iconify, raise and activate.
    virtual bool RestoreForeign(uintptr_t native) = 0;
    virtual bool IsForeignIconic(uintptr_t native) = 0;

    virtual std::vector<DEVMODEW> DisplayModes() = 0;
    virtual DEVMODEW CurrentMode() = 0;
};

// The process's backend. KyrGuiBackend() creates the default one on first use: X11 when DISPLAY is set
// and opens, else an off-screen one.
void KyrGuiSetBackend(std::shared_ptr<IKyrGuiBackend> backend);
std::shared_ptr<IKyrGuiBackend> KyrGuiBackend();
// The layer routes the backend's input events (called by the pumping thread).
void KyrGuiRouteInput(const SKyrGuiInput& input);
