#pragma once
// CKyrUcPaintContext: one paint of a skinned window or control. Everything is drawn into a back
// buffer the size of the area to paint, which reaches the window in one BitBlt when the context
// ends, so alpha-blended layers never flicker. A local object on the GUI thread; every GDI object it
// makes is released when it ends.

#include <string>

#include "KyrUc/Gui/CKyrUcFont.h"
#include "KyrUc/Gui/CKyrUcPixmap.h"
#include "Platform/Gui/KyrAfx.h"

class CKyrUcPaintContext
{
public:
    // A paint of the window (BeginPaint; the area is its invalid rectangle).
    explicit CKyrUcPaintContext(CWnd* window);
    // An owner-drawn item: the DC and rectangle the owner was given (no BeginPaint).
    CKyrUcPaintContext(CWnd* window, HDC dc, const RECT& area);
    ~CKyrUcPaintContext();
    CKyrUcPaintContext(const CKyrUcPaintContext&) = delete;
    CKyrUcPaintContext& operator=(const CKyrUcPaintContext&) = delete;

    // Copies, to the client origin, the part of the pixmap under the client rectangle moved by offset
    // (a control passes its position in the owner, so the owner's background shows through).
    void DrawPixmap(const CKyrUcPixmap& pixmap, POINT offset);
    // Blends the source rectangle (clipped to the pixmap) at the destination, client coordinates,
    // with the pixmap's premultiplied alpha.
    void BlendPixmap(const CKyrUcPixmap& pixmap, RECT source, POINT destination);
    // Fills the rectangle (client coordinates) with the opaque colour.
    void FillSolid(RECT rect, COLORREF colour);
    // The text with the back buffer's text colour, after its shadow (when the offset is not (0, 0)).
    void DrawText(const std::wstring& text, UINT format, RECT rect, POINT shadowOffset);
    void DrawTextAt(POINT offset, const std::wstring& text, UINT format, POINT shadowOffset);
    // Takes the control's face, size and style and selects the font into the back buffer.
    void SelectControlFont(const CKyrUcFontSpec& spec);

    HDC GetBackDC() const { return m_backDc; }
    const RECT& GetPaintRect() const { return m_area; }
    const RECT& GetClientRect() const { return m_client; }

    CKyrUcFontSpec m_fontSpec;
    COLORREF m_shadowColor = RGB(15, 15, 15);

private:
    void Begin();

    HWND m_window = nullptr;
    bool m_beganPaint = false;
    RECT m_area{0, 0, 0, 0};   // client coordinates
    RECT m_client{0, 0, 0, 0};
    PAINTSTRUCT m_paint{};
    HDC m_target = nullptr;
    HDC m_backDc = nullptr;
    HBITMAP m_backBitmap = nullptr;
    HGDIOBJ m_oldBitmap = nullptr;
    HDC m_scratchDc = nullptr;
    HGDIOBJ m_oldFont = nullptr;
};
