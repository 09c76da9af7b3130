#pragma once
// CKyrGuiX11Backend: the window layer's display over X11. Opaque windows use the screen's default
// visual; layered windows are 32-bit ARGB windows whose premultiplied pixels a compositing manager
// blends. When no client owns _NET_WM_CM_S<screen> the transparent pixels would come out black, so
// a layered window then gets a Shape mask of its pixels with alpha >= 128 instead. Fully transparent
// pixels never take input (input shape), as the layer's hit test expects.
//
// Windows carry their class in the property "_KYR_WINDOW_CLASS" and their title in _NET_WM_NAME, so
// other processes find them. Display modes come from XRandR.
// One connection, used under a mutex; Wake may be called from any thread.

#include <memory>
#include <mutex>

#include "Platform/Gui/KyrGuiBackend.h"

class CKyrGuiX11Backend : public IKyrGuiBackend
{
public:
    // Null when the display (null: DISPLAY) cannot be opened.
    static std::shared_ptr<CKyrGuiX11Backend> Open(const char* display);
    ~CKyrGuiX11Backend() override;

    // Whether a compositing manager runs on the screen.
    bool CompositorRunning();

    uintptr_t CreateNative(const SKyrNativeSpec& spec) override;
    void DestroyNative(uintptr_t native) override;
    void SetVisible(uintptr_t native, bool visible) override;
    void SetIconic(uintptr_t native, bool iconic) override;
    void SetBounds(uintptr_t native, const RECT& bounds) override;
    void SetTitle(uintptr_t native, const std::wstring& title) override;
    // As the window's property "_KYR_CONTROLS" (UTF8_STRING).
    void SetControlsText(uintptr_t native, const std::string& text) override;
    void Present(uintptr_t native, const CKyrGuiSurface& surface, const RECT& dirty) override;
    void PresentLayer(uintptr_t native, const CKyrGuiSurface& surface) override;
    void Raise(uintptr_t native) override;
    void SetCursorShape(uintptr_t native, uintptr_t cursorId) override;
    void Wake() override;
    void Pump(double timeoutSeconds, std::vector<SKyrGuiInput>& out) override;
    bool AsyncKeyDown(int vk) override;
    POINT CursorPos() override;
    uintptr_t FindNative(const std::wstring* className, const std::wstring* title) override;
    bool RestoreForeign(uintptr_t native) override;
    bool IsForeignIconic(uintptr_t native) override;
    std::vector<DEVMODEW> DisplayModes() override;
    DEVMODEW CurrentMode() override;

    struct SState;

private:
    CKyrGuiX11Backend() = default;
    std::unique_ptr<SState> m_state;
    std::recursive_mutex m_mutex;
};
