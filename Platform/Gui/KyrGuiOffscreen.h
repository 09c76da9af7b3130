#pragma once
// CKyrGuiOffscreenBackend: a display in memory for tests. Top-level surfaces are composited in
// z-order (owned and newer windows above) over a background colour into a screen image that tests
// read pixel by pixel; input is synthetic; display modes are whatever the test sets; each paint's
// number of copies into the window is recorded.
//
// With a clock advancer (the test clock), an idle Pump moves that clock to the next timer instead of
// waiting, so timers fire without real time passing; without one it waits for real.
// All members may be called from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "Platform/Gui/KyrGuiBackend.h"

class CKyrGuiOffscreenBackend : public IKyrGuiBackend
{
public:
    explicit CKyrGuiOffscreenBackend(int width = 1024, int height = 768,
                                     std::function<void(double)> advanceClock = nullptr);

    // Test side.
    CKyrGuiSurface Screen(uint32_t background = 0xff000000u);
    uint32_t ScreenPixel(int x, int y, uint32_t background = 0xff000000u);
    void MouseMove(int x, int y);
    void MouseButton(int button, bool down, int x, int y);
    void Wheel(int delta, int x, int y);
    void Key(int vk, bool down, const std::string& text = "", bool alt = false);
    void SetShift(bool down);
    void SetDisplayModes(std::vector<DEVMODEW> modes, DEVMODEW current);
    std::vector<int> PaintBlits();
    uintptr_t LastCursor();
    // What SetControlsText published last for the top-level window with the title ("" when none).
    std::string ControlsText(const std::wstring& title);

    uintptr_t CreateNative(const SKyrNativeSpec& spec) override;
    void DestroyNative(uintptr_t native) override;
    void SetVisible(uintptr_t native, bool visible) override;
    void SetIconic(uintptr_t native, bool iconic) override;
    void SetBounds(uintptr_t native, const RECT& bounds) override;
    void SetTitle(uintptr_t native, const std::wstring& title) override;
    void SetControlsText(uintptr_t native, const std::string& text) override;
    void Present(uintptr_t native, const CKyrGuiSurface& surface, const RECT& dirty) override;
    void PresentLayer(uintptr_t native, const CKyrGuiSurface& surface) override;
    void Raise(uintptr_t native) override;
    void SetCursorShape(uintptr_t native, uintptr_t cursorId) override;
    void PaintEnded(uintptr_t native, int blits) override;
    void Wake() override;
    void Pump(double timeoutSeconds, std::vector<SKyrGuiInput>& out) override;
    bool AsyncKeyDown(int vk) override;
    POINT CursorPos() override;
    uintptr_t FindNative(const std::wstring* className, const std::wstring* title) override;
    bool RestoreForeign(uintptr_t native) override;
    bool IsForeignIconic(uintptr_t native) override;
    std::vector<DEVMODEW> DisplayModes() override;
    DEVMODEW CurrentMode() override;

private:
    struct SWindow
    {
        RECT bounds;
        bool layered = false;
        bool visible = false;
        bool iconic = false;
        std::wstring className;
        std::wstring title;
        std::string controls;
        CKyrGuiSurface pixels;
    };
    void Push(const SKyrGuiInput& input);

    std::function<void(double)> m_advanceClock; // set at construction

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex.
    std::map<uintptr_t, SWindow> m_windows;
    std::vector<uintptr_t> m_zOrder; // top first
    uintptr_t m_next = 1;
    std::deque<SKyrGuiInput> m_input;
    bool m_woken = false;
    std::map<int, bool> m_keys;
    POINT m_cursor{0, 0};
    uintptr_t m_cursorShape = 0;
    std::vector<int> m_paintBlits;
    std::vector<DEVMODEW> m_modes;
    DEVMODEW m_current{};
};
