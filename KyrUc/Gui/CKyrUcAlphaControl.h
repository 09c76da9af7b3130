#pragma once
// CKyrUcAlphaControl<T>: the skin of a control of class T (CButton, CStatic, CProgressCtrl, ...).
// It paints only on WM_PAINT, through one paint context: first the owner dialog's bitmap that lies
// under the control, then the image of its draw state (normal, hover, pressed), then its text with a
// shadow. Constructed with the dialog it lies on, which outlives it; GUI thread only.

#include <string>

#include "KyrUc/Gui/CKyrUcAlphaDialog.h"
#include "KyrUc/Gui/CKyrUcFont.h"
#include "KyrUc/Gui/CKyrUcPaintContext.h"
#include "KyrUc/Gui/CKyrUcPixmap.h"
#include "Utils/IKyrLog.h"

enum : int { KYR_UC_DRAW_NORMAL = 0, KYR_UC_DRAW_HOVER = 1, KYR_UC_DRAW_PRESSED = 2 };

template <class T>
class CKyrUcAlphaControl : public T
{
public:
    explicit CKyrUcAlphaControl(CKyrUcAlphaDialog* owner) : m_owner(owner) {}

    // The background is the owner's pixmap; then the three images and the size of the normal one.
    virtual void Setup(UINT a, UINT b, UINT c)
    {
        m_pixmapBg = &m_owner->m_pixmap;
        LoadImages(a, b, c);
        FitToImage();
    }
    // A visible control is hidden while its text changes, so the owner repaints what lies under it.
    virtual void SetTextRedraw(const std::wstring& text)
    {
        if (this->IsWindowVisible()) {
            this->ShowWindow(SW_HIDE);
            this->SetWindowText(text.c_str());
            this->ShowWindow(SW_SHOW);
        } else {
            this->SetWindowText(text.c_str());
        }
    }
    virtual void SetBackground(CKyrUcPixmap* pixmap) { m_pixmapBg = pixmap; }
    virtual void LoadImages(UINT normal, UINT hover, UINT pressed)
    {
        LoadOne(m_pixmapNormal, normal);
        LoadOne(m_pixmapHover, hover);
        LoadOne(m_pixmapPressed, pressed);
    }
    virtual void FitToImage()
    {
        this->SetWindowPos(nullptr, 0, 0, m_pixmapNormal.m_width, m_pixmapNormal.m_height,
                           SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED | SWP_SHOWWINDOW);
    }
    virtual void Draw(CKyrUcPaintContext& context)
    {
        DrawBackground(context);
        DrawState(context);
        DrawContent(context);
    }
    virtual void DrawBackground(CKyrUcPaintContext& context)
    {
        if (m_pixmapBg == nullptr) {
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "DrawBackground - m_pixmapBg = 0");
            return;
        }
        RECT r;
        this->GetWindowRect(&r);
        HWND parent = ::GetParent(this->m_hWnd);
        POINT topLeft{r.left, r.top};
        ::ScreenToClient(parent, &topLeft);
        context.DrawPixmap(*m_pixmapBg, topLeft);
    }
    virtual void DrawState(CKyrUcPaintContext& context)
    {
        int state = GetDrawState();
        const CKyrUcPixmap* image = state == KYR_UC_DRAW_PRESSED ? &m_pixmapPressed
                                    : state == KYR_UC_DRAW_HOVER ? &m_pixmapHover
                                                                 : &m_pixmapNormal;
        if (image->IsEmpty())
            image = &m_pixmapNormal;
        if (image->IsEmpty()) {
            KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "Invalid draw ctrl state!");
            return;
        }
        context.BlendPixmap(*image, RECT{0, 0, image->m_width, image->m_height}, POINT{0, 0});
    }
    virtual void DrawContent(CKyrUcPaintContext& context)
    {
        std::wstring text;
        this->GetWindowText(text);
        FilterText(text);
        if (text.empty())
            return;
        POINT offset = m_textOffset;
        if (GetDrawState() == KYR_UC_DRAW_PRESSED) {
            offset.x += m_pressedOffset.x;
            offset.y += m_pressedOffset.y;
        }
        context.DrawTextAt(offset, text, m_textFormat, m_shadowOffset);
    }
    virtual void FilterText(std::wstring&) {}

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message != WM_PAINT)
            return T::WindowProc(message, wParam, lParam);
        CKyrUcPaintContext context(this);
        PrepareContext(context);
        Draw(context);
        return 1;
    }
    // The control's font, text colour and shadow colour for a paint (or an owner-drawn item).
    void PrepareContext(CKyrUcPaintContext& context)
    {
        context.SelectControlFont(m_fontSpec);
        SetTextColor(context.GetBackDC(), m_textColor);
        context.m_shadowColor = m_shadowColor;
    }

    // Normal when disabled or the cursor is outside; else pressed while the left button is down,
    // hover otherwise.
    int GetDrawState() const
    {
        if (!this->IsWindowEnabled())
            return KYR_UC_DRAW_NORMAL;
        POINT cursor;
        RECT r;
        GetCursorPos(&cursor);
        this->GetWindowRect(&r);
        if (!PtInRect(&r, cursor))
            return KYR_UC_DRAW_NORMAL;
        return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0 ? KYR_UC_DRAW_PRESSED : KYR_UC_DRAW_HOVER;
    }

    CKyrUcAlphaDialog* m_owner;            // borrowed, outlives the control
    CKyrUcPixmap* m_pixmapBg = nullptr;    // borrowed, as a rule the owner's m_pixmap
    CKyrUcPixmap m_pixmapNormal;
    CKyrUcPixmap m_pixmapHover;
    CKyrUcPixmap m_pixmapPressed;
    CKyrUcFontSpec m_fontSpec;
    UINT m_textFormat = DT_VCENTER | DT_SINGLELINE;
    COLORREF m_textColor = RGB(180, 179, 175);
    COLORREF m_shadowColor = RGB(15, 15, 15);
    POINT m_textOffset{0, 0};
    POINT m_shadowOffset{1, 1};
    POINT m_pressedOffset{0, 0};

private:
    static void LoadOne(CKyrUcPixmap& pixmap, UINT id)
    {
        if (id != 0 && pixmap.LoadFromResource(id))
            pixmap.PremultiplyAlpha();
    }
};
