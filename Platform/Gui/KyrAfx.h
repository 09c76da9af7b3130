#pragma once
// The class library of the window layer: CWnd (a C++ object attached to a window, with a message map
// and a virtual WindowProc), CDialog (dialogs from C++ templates, DoModal with nested modal loops),
// the simple controls CButton, CStatic, CProgressCtrl, and the resource module that holds bitmaps.
//
// Threads: a CWnd is used on its window's thread only. The attachment table is shared, under a lock.

#include <map>
#include <string>
#include <vector>

#include "Platform/Gui/KyrGdi.h"
#include "Platform/Gui/KyrUser.h"

struct CPoint : POINT
{
    CPoint() : POINT{0, 0} {}
    CPoint(int x0, int y0) : POINT{x0, y0} {}
    CPoint(const POINT& p) : POINT(p) {}
};

struct CRect : RECT
{
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CPoint TopLeft() const { return CPoint(left, top); }
    bool IsRectEmpty() const { return right <= left || bottom <= top; }
    void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
    bool PtInRect(POINT p) const { return ::PtInRect(this, p) != 0; }
};

class CWnd;

// A message map: entries of a class, chained to its base's map.
struct SKyrMsgMapEntry
{
    UINT message;   // 0 ends the table
    UINT code;      // WM_COMMAND: notification code
    UINT idFirst;   // WM_COMMAND: control ids
    UINT idLast;
    const UINT* registered; // ON_REGISTERED_MESSAGE: the variable holding the message number
    LRESULT (*thunk)(CWnd* target, UINT message, WPARAM wParam, LPARAM lParam);
};
struct SKyrMsgMap
{
    const SKyrMsgMap* (*base)();
    const SKyrMsgMapEntry* entries;
};

#define DECLARE_MESSAGE_MAP()                                                                                          \
protected:                                                                                                             \
    static const SKyrMsgMap* GetThisMessageMap();                                                                      \
    const SKyrMsgMap* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                                         \
    const SKyrMsgMap* theClass::GetMessageMap() const { return GetThisMessageMap(); }                                  \
    const SKyrMsgMap* theClass::GetThisMessageMap()                                                                    \
    {                                                                                                                  \
        typedef theClass ThisClass;                                                                                    \
        typedef baseClass TheBaseClass;                                                                                \
        static const SKyrMsgMapEntry s_entries[] = {

#define END_MESSAGE_MAP()                                                                                              \
    {0, 0, 0, 0, nullptr, nullptr}                                                                                     \
    }                                                                                                                  \
    ;                                                                                                                  \
    static const SKyrMsgMap s_map = {&TheBaseClass::GetThisMessageMap, s_entries};                                     \
    return &s_map;                                                                                                     \
    }

#define KYR_MSG_ENTRY(msg, body)                                                                                       \
    {(msg), 0, 0, 0, nullptr,                                                                                          \
     [](CWnd* kyrTarget_, UINT kyrMsg_, WPARAM wParam, LPARAM lParam) -> LRESULT {                                     \
         ThisClass* self = static_cast<ThisClass*>(kyrTarget_);                                                        \
         (void)kyrMsg_;                                                                                                \
         (void)wParam;                                                                                                 \
         (void)lParam;                                                                                                 \
         body                                                                                                          \
     }},

#define ON_WM_PAINT() KYR_MSG_ENTRY(WM_PAINT, self->OnPaint(); return 0;)
#define ON_WM_SHOWWINDOW() KYR_MSG_ENTRY(WM_SHOWWINDOW, self->OnShowWindow(static_cast<BOOL>(wParam), static_cast<UINT>(lParam)); return 0;)
#define ON_WM_TIMER() KYR_MSG_ENTRY(WM_TIMER, self->OnTimer(static_cast<UINT_PTR>(wParam)); return 0;)
#define ON_WM_MOVE() KYR_MSG_ENTRY(WM_MOVE, self->OnMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)); return 0;)
#define ON_WM_CANCELMODE() KYR_MSG_ENTRY(WM_CANCELMODE, self->OnCancelMode(); return 0;)
#define ON_WM_CLOSE() KYR_MSG_ENTRY(WM_CLOSE, self->OnClose(); return 0;)
#define KYR_MOUSE_ENTRY(msg, fn)                                                                                       \
    KYR_MSG_ENTRY(msg, self->fn(static_cast<UINT>(wParam), CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))); return 0;)
#define ON_WM_LBUTTONDOWN() KYR_MOUSE_ENTRY(WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() KYR_MOUSE_ENTRY(WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() KYR_MOUSE_ENTRY(WM_LBUTTONDBLCLK, OnLButtonDblClk)
#define ON_WM_MOUSEMOVE() KYR_MOUSE_ENTRY(WM_MOUSEMOVE, OnMouseMove)
#define ON_WM_SETCURSOR()                                                                                              \
    KYR_MSG_ENTRY(WM_SETCURSOR, return self->OnSetCursor(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)),             \
                                                         LOWORD(lParam), HIWORD(lParam));)
#define ON_MESSAGE(msg, fn) KYR_MSG_ENTRY(msg, return self->fn(wParam, lParam);)
#define ON_REGISTERED_MESSAGE(variable, fn)                                                                            \
    {0xFFFFFFFFu, 0, 0, 0, &(variable),                                                                                \
     [](CWnd* kyrTarget_, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {                                             \
         return static_cast<ThisClass*>(kyrTarget_)->fn(wParam, lParam);                                               \
     }},
#define ON_CONTROL_RANGE(notification, first, last, fn)                                                                \
    {WM_COMMAND, (notification), (first), (last), nullptr,                                                             \
     [](CWnd* kyrTarget_, UINT, WPARAM wParam, LPARAM) -> LRESULT {                                                    \
         static_cast<ThisClass*>(kyrTarget_)->fn(LOWORD(wParam));                                                      \
         return 0;                                                                                                     \
     }},
#define ON_CONTROL(notification, id, fn)                                                                               \
    {WM_COMMAND, (notification), (id), (id), nullptr,                                                                  \
     [](CWnd* kyrTarget_, UINT, WPARAM, LPARAM) -> LRESULT {                                                           \
         static_cast<ThisClass*>(kyrTarget_)->fn();                                                                    \
         return 0;                                                                                                     \
     }},
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_COMMAND(id, fn) ON_CONTROL(BN_CLICKED, id, fn)

class CWnd
{
public:
    CWnd();
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    // The window; callers check their pointer first (a member function has no object to test).
    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // The object attached to a window, null when none is.
    static CWnd* FromHandlePermanent(HWND window);
    // As FromHandlePermanent (windows without an object have no CWnd here).
    static CWnd* FromHandle(HWND window) { return FromHandlePermanent(window); }

    BOOL CreateEx(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y, int width,
                  int height, HWND parent, uintptr_t id);
    BOOL SubclassWindow(HWND window);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();
    virtual BOOL DestroyWindow();

    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL PreTranslateMessage(MSG* msg);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual void PostNcDestroy() {}
    // WM_DRAWITEM and WM_MEASUREITEM that the parent passes back to the control they are about;
    // true when the control handled it.
    virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

    // Window helpers on m_hWnd.
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags)
    {
        return ::SetWindowPos(m_hWnd, after != nullptr ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
    }
    void MoveWindow(int x, int y, int cx, int cy, BOOL repaint = TRUE) { ::MoveWindow(m_hWnd, x, y, cx, cy, repaint); }
    void GetWindowRect(RECT* r) const { ::GetWindowRect(m_hWnd, r); }
    void GetClientRect(RECT* r) const { ::GetClientRect(m_hWnd, r); }
    void ScreenToClient(POINT* p) const { ::ScreenToClient(m_hWnd, p); }
    void ScreenToClient(RECT* r) const;
    void ClientToScreen(POINT* p) const { ::ClientToScreen(m_hWnd, p); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(const RECT* r, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, r, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    void SetWindowText(const wchar_t* text) { ::SetWindowTextW(m_hWnd, text); }
    void GetWindowText(std::wstring& text) const { text = KyrGetWindowText(m_hWnd); }
    CWnd* GetParent() const { return FromHandlePermanent(::GetParent(m_hWnd)); }
    CWnd* GetDlgItem(int id) const { return FromHandlePermanent(::GetDlgItem(m_hWnd, id)); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    DWORD GetStyle() const { return static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_STYLE)); }
    DWORD GetExStyle() const { return static_cast<DWORD>(GetWindowLongPtrW(m_hWnd, GWL_EXSTYLE)); }
    BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT flags = 0);
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapse, proc); }
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    CWnd* SetCapture() { return FromHandlePermanent(::SetCapture(m_hWnd)); }
    LRESULT SendMessage(UINT m, WPARAM w = 0, LPARAM l = 0) { return ::SendMessageW(m_hWnd, m, w, l); }
    BOOL PostMessage(UINT m, WPARAM w = 0, LPARAM l = 0) { return ::PostMessageW(m_hWnd, m, w, l); }
    // RDW_INVALIDATE and RDW_UPDATENOW.
    BOOL RedrawWindow(UINT flags);

    static const SKyrMsgMap* GetThisMessageMap();

protected:
    virtual const SKyrMsgMap* GetMessageMap() const { return GetThisMessageMap(); }
    // Runs the map's handler for the message; false when the map has none.
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

    // Default handlers the message-map entries call.
    void OnPaint() { Default(); }
    void OnShowWindow(BOOL, UINT) { Default(); }
    void OnTimer(UINT_PTR) { Default(); }
    void OnMove(int, int) { Default(); }
    void OnCancelMode() { Default(); }
    void OnClose() { Default(); }
    void OnLButtonDown(UINT, CPoint) { Default(); }
    void OnLButtonUp(UINT, CPoint) { Default(); }
    void OnLButtonDblClk(UINT, CPoint) { Default(); }
    void OnMouseMove(UINT, CPoint) { Default(); }
    BOOL OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }
    // The default processing of the message being handled.
    LRESULT Default();

    friend LRESULT KyrAfxWndProc(HWND, UINT, WPARAM, LPARAM);
    void Attach(HWND window);
    void DetachOnDestroy();

    WNDPROC m_pfnSuper = nullptr;
    MSG m_current{}; // the message being handled (Default)
};

constexpr UINT RDW_INVALIDATE = 0x1;
constexpr UINT RDW_ERASE = 0x4;
constexpr UINT RDW_UPDATENOW = 0x100;

LRESULT KyrAfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// A class name registered by the class library for windows without style, cursor, brush or icon.
const wchar_t* AfxRegisterWndClass(UINT style, HCURSOR cursor = nullptr, HBRUSH brush = nullptr, HICON icon = nullptr);
// Lets the attached objects of the message's window and its ancestors look at a message first.
BOOL AfxPreTranslateMessage(MSG* msg);

// Dialog templates: C++ tables of a dialog and its controls (pixels).
struct SKyrDlgItemTemplate
{
    int id;
    const wchar_t* className; // "Button", "Static", "msctls_progress32", ...
    DWORD style;              // WS_CHILD is implied
    RECT rect;
    const wchar_t* text;
};
struct SKyrDlgTemplate
{
    UINT id;
    DWORD style;              // WS_POPUP, WS_VISIBLE, DS_CENTER, ...
    const wchar_t* className; // null: the dialog class "#32770"
    const wchar_t* title;
    int width;
    int height;
    std::vector<SKyrDlgItemTemplate> items;
};
// Registers a template (the table must live as long as the process); a second one with the same id
// replaces the first.
void KyrRegisterDialogTemplate(const SKyrDlgTemplate* dialogTemplate);
const SKyrDlgTemplate* KyrFindDialogTemplate(UINT id);

class CDialog : public CWnd
{
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the dialog from its template, disables the owner, runs a modal loop (which serves
    // every window of the thread) until EndDialog, enables the owner and destroys the window.
    // -1 when the template is missing or the window cannot be created.
    virtual intptr_t DoModal();
    void EndDialog(int result);

    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    BOOL PreTranslateMessage(MSG* msg) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    UINT m_templateId;
    CWnd* m_pParentWnd;
    bool m_modalEnded = false;
    intptr_t m_modalResult = -1;
};

class CButton : public CWnd
{
public:
    int GetCheck() const { return static_cast<int>(::SendMessageW(m_hWnd, BM_GETCHECK, 0, 0)); }
    void SetCheck(int check) { ::SendMessageW(m_hWnd, BM_SETCHECK, static_cast<WPARAM>(check), 0); }
};

class CStatic : public CWnd
{
};

// An owner-drawn list box draws and measures its items in DrawItem and MeasureItem.
class CListBox : public CWnd
{
public:
    int AddString(const wchar_t* text) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int GetCount() const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETCOUNT, 0, 0)); }
    int GetCurSel() const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETCURSEL, 0, 0)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index))); }
    int GetItemRect(int index, RECT* rect) const
    {
        return static_cast<int>(::SendMessageW(m_hWnd, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(rect)));
    }
    int SetItemHeight(int index, UINT height)
    {
        return static_cast<int>(SendMessage(LB_SETITEMHEIGHT, static_cast<WPARAM>(index), static_cast<LPARAM>(height)));
    }
    int GetItemHeight(int index) const { return static_cast<int>(::SendMessageW(m_hWnd, LB_GETITEMHEIGHT, static_cast<WPARAM>(index), 0)); }
    // The item's text; LB_ERR (text emptied) for no such item.
    int GetText(int index, std::wstring& text) const;
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    virtual void MeasureItem(MEASUREITEMSTRUCT*) {}
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

// A drop-down list combo box; owner-drawn ones draw and measure their items in DrawItem and MeasureItem.
class CComboBox : public CWnd
{
public:
    int AddString(const wchar_t* text) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text))); }
    int GetCount() const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0)); }
    int GetCurSel() const { return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0)); }
    int SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
    void ResetContent() { SendMessage(CB_RESETCONTENT); }
    uintptr_t GetItemData(int index) const
    {
        return static_cast<uintptr_t>(::SendMessageW(m_hWnd, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    }
    int SetItemData(int index, uintptr_t data)
    {
        return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
    }
    // The item's text; CB_ERR (text emptied) for no such item.
    int GetLBText(int index, std::wstring& text) const;
    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    virtual void MeasureItem(MEASUREITEMSTRUCT*) {}
    BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class CEdit : public CWnd
{
};

class CProgressCtrl : public CWnd
{
public:
    void SetRange32(int low, int high) { ::SendMessageW(m_hWnd, PBM_SETRANGE32, static_cast<WPARAM>(low), high); }
    int SetPos(int pos) { return static_cast<int>(::SendMessageW(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(pos), 0)); }
    int GetPos() const { return static_cast<int>(::SendMessageW(m_hWnd, PBM_GETPOS, 0, 0)); }
};

// The resource module: typed resources by id (bitmaps are a BITMAPINFOHEADER followed by the pixels).
class CKyrResourceModule
{
public:
    struct SResource
    {
        const uint8_t* data = nullptr;
        size_t size = 0;
    };
    // The data must outlive the module.
    void Add(DWORD type, UINT id, const uint8_t* data, size_t size) { m_resources[{type, id}] = SResource{data, size}; }
    const SResource* Find(DWORD type, UINT id) const
    {
        auto it = m_resources.find({type, id});
        return it != m_resources.end() ? &it->second : nullptr;
    }

private:
    std::map<std::pair<DWORD, UINT>, SResource> m_resources;
};

// The class library's current resource module (the program's, unless a test sets its own).
CKyrResourceModule* AfxGetResourceHandle();
void AfxSetResourceHandle(CKyrResourceModule* module);
