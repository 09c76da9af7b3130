/*
 * Binds C++ objects to window handles and routes window messages to them. The window procedure
 * looks the handle up in a locked table, records the message and calls the object's virtual
 * WindowProc, which tries commands, the message map and owner draw before the replaced procedure
 * or the system default. Objects enter the table at creation or by subclassing, and leave it at
 * WM_NCDESTROY, on unsubclassing or in the destructor. Dialogs build on this: a template must be
 * registered before DoModal, which creates the windows and pumps messages until EndDialog sets a
 * flag.
 */
#include "Platform/Gui/KyrAfx.h"

#include <mutex>

#include "Platform/KyrPlatformLog.h"

namespace {

std::mutex g_attachMutex;
std::map<HWND, CWnd*> g_attached; // guarded by g_attachMutex
// The object whose CreateEx is running on this thread. Messages arrive before CreateWindowExW
// returns the handle, so KyrAfxWndProc takes the object from here.
thread_local CWnd* t_creating = nullptr;

std::mutex g_templateMutex;
std::map<UINT, const SKyrDlgTemplate*> g_templates; // guarded by g_templateMutex

// Not owned; null until AfxSetResourceHandle is called.
CKyrResourceModule* g_resources = nullptr;
std::once_flag g_classOnce;

LRESULT PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcW(w, m, wp, lp); }

} // namespace

CWnd::CWnd() = default;

// Virtual calls reach CWnd's own versions by now, so a derived class that must handle the messages
// of destruction has to destroy its window earlier.
CWnd::~CWnd()
{
    if (m_hWnd != nullptr && ::IsWindow(m_hWnd))
        ::DestroyWindow(m_hWnd);
    // WM_NCDESTROY normally clears m_hWnd through DetachOnDestroy. If it did not, the entry goes
    // here, or the table would keep a pointer to a dead object.
    if (m_hWnd != nullptr) {
        std::lock_guard<std::mutex> lock(g_attachMutex);
        g_attached.erase(m_hWnd);
    }
}

CWnd* CWnd::FromHandlePermanent(HWND window)
{
    std::lock_guard<std::mutex> lock(g_attachMutex);
    auto it = g_attached.find(window);
    return it != g_attached.end() ? it->second : nullptr;
}

void CWnd::Attach(HWND window)
{
    m_hWnd = window;
    std::lock_guard<std::mutex> lock(g_attachMutex);
    g_attached[window] = this;
}

void CWnd::DetachOnDestroy()
{
    {
        // The lock ends with this block because PostNcDestroy is virtual: an override that looked
        // up a window would lock the same non-recursive mutex again.
        std::lock_guard<std::mutex> lock(g_attachMutex);
        g_attached.erase(m_hWnd);
    }
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    PostNcDestroy();
}

LRESULT KyrAfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    CWnd* wnd = CWnd::FromHandlePermanent(window);
    // The first message of a window being created attaches it. Clearing t_creating at once keeps
    // windows created by nested calls from claiming the same object.
    if (wnd == nullptr && t_creating != nullptr) {
        wnd = t_creating;
        t_creating = nullptr;
        wnd->Attach(window);
    }
    if (wnd == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    // Handlers can send messages to their own window and re-enter this procedure. Restoring the
    // outer message afterwards lets a later Default() still act on the right one.
    MSG saved = wnd->m_current;
    wnd->m_current = MSG{window, message, wParam, lParam, 0, {0, 0}};
    LRESULT result = wnd->WindowProc(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        if (wnd->m_pfnSuper != nullptr)
            SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<intptr_t>(wnd->m_pfnSuper));
        // PostNcDestroy may delete the object, so wnd is not touched after this call, not even to
        // restore m_current.
        wnd->DetachOnDestroy();
        return result;
    }
    wnd->m_current = saved;
    return result;
}

BOOL CWnd::CreateEx(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                    int width, int height, HWND parent, uintptr_t id)
{
    t_creating = this;
    HWND window = CreateWindowExW(exStyle, className, title, style, x, y, width, height, parent, id, nullptr, nullptr);
    // Still set if creation failed before any message or the class has a foreign procedure; left
    // over, it would be attached to the next unknown window.
    t_creating = nullptr;
    if (window == nullptr)
        return FALSE;
    if (m_hWnd == nullptr) // a class whose procedure is not the class library's: subclass it now
        SubclassWindow(window);
    return TRUE;
}

// Refuses a null window, an object that already has a window, and a window that already has an
// object, so the pairing stays one to one.
BOOL CWnd::SubclassWindow(HWND window)
{
    if (window == nullptr || m_hWnd != nullptr || FromHandlePermanent(window) != nullptr)
        return FALSE;
    // Attached before the procedure is swapped, so that KyrAfxWndProc finds the object from its
    // first message.
    Attach(window);
    WNDPROC old = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<intptr_t>(&KyrAfxWndProc)));
    // Keeping KyrAfxWndProc as its own predecessor would make DefWindowProc call back into it
    // without end; null selects DefWindowProcW instead.
    m_pfnSuper = old != &KyrAfxWndProc ? old : nullptr;
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent)
{
    return parent != nullptr ? SubclassWindow(::GetDlgItem(parent->m_hWnd, static_cast<int>(id))) : FALSE;
}

// Releases the window without destroying it. With m_hWnd null, the destructor leaves the window
// alone, and the caller holds the returned handle.
HWND CWnd::UnsubclassWindow()
{
    HWND window = m_hWnd;
    if (window == nullptr)
        return nullptr;
    if (m_pfnSuper != nullptr)
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<intptr_t>(m_pfnSuper));
    {
        std::lock_guard<std::mutex> lock(g_attachMutex);
        g_attached.erase(window);
    }
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    return window;
}

BOOL CWnd::DestroyWindow() { return m_hWnd != nullptr ? ::DestroyWindow(m_hWnd) : FALSE; }

// Root of the map chain: no base and just the end marker, so a search that gets here finds
// nothing.
const SKyrMsgMap* CWnd::GetThisMessageMap()
{
    static const SKyrMsgMapEntry entries[] = {{0, 0, 0, 0, nullptr, nullptr}};
    static const SKyrMsgMap map = {nullptr, entries};
    return &map;
}

// Searches the most derived map first and then its bases; the first match wins, so a derived entry
// hides a base entry for the same message. A null thunk ends each table.
bool CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result)
{
    for (const SKyrMsgMap* map = GetMessageMap(); map != nullptr; map = map->base != nullptr ? map->base() : nullptr) {
        for (const SKyrMsgMapEntry* e = map->entries; e->thunk != nullptr; ++e) {
            if (e->registered != nullptr) {
                // The number is read through the pointer at dispatch because it is assigned at run
                // time; 0 means not registered yet and must not match.
                if (*e->registered == 0 || *e->registered != message)
                    continue;
            } else if (e->message != message) {
                continue;
            }
            // The notification code must be equal and the id inside the inclusive range: an entry
            // for ids 100 to 103 takes 102 and passes over 104.
            if (message == WM_COMMAND && (HIWORD(wParam) != e->code || LOWORD(wParam) < e->idFirst ||
                                          LOWORD(wParam) > e->idLast))
                continue;
            result = e->thunk(this, message, wParam, lParam);
            return true;
        }
        if (map->base == nullptr)
            break;
    }
    return false;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Commands go through the virtual OnCommand, which does its own map search; the check below
    // skips WM_COMMAND so that the map is not searched twice.
    if (message == WM_COMMAND && OnCommand(wParam, lParam))
        return 0;
    LRESULT result = 0;
    if (message != WM_COMMAND && OnWndMsg(message, wParam, lParam, result))
        return result;
    // Owner draw goes back to the control's object, found by its handle or its id.
    if ((message == WM_DRAWITEM || message == WM_MEASUREITEM) && lParam != 0) {
        // MEASUREITEMSTRUCT carries no window handle, just the control id, so the control is
        // looked up among this window's children.
        HWND control = message == WM_DRAWITEM ? reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->hwndItem
                                              : ::GetDlgItem(m_hWnd, static_cast<int>(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->CtlID));
        CWnd* child = FromHandlePermanent(control);
        if (child != nullptr && child->OnChildNotify(message, wParam, lParam, &result))
            return TRUE;
    }
    return DefWindowProc(message, wParam, lParam);
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

namespace {

// Runs DrawItem or MeasureItem of an owner-drawn list or combo box.
template <class T>
BOOL OwnerDraw(T* control, UINT message, LPARAM lParam, LRESULT* result)
{
    if (message == WM_DRAWITEM)
        control->DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
    else if (message == WM_MEASUREITEM)
        control->MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
    else
        return FALSE;
    if (result != nullptr)
        *result = TRUE;
    return TRUE;
}

// Asks for the length first; a negative answer is the control's error code and is returned with
// text empty.
template <UINT LENGTH, UINT TEXT>
int ItemText(HWND window, int index, std::wstring& text)
{
    text.clear();
    auto length = ::SendMessageW(window, LENGTH, static_cast<WPARAM>(index), 0);
    if (length < 0)
        return static_cast<int>(length);
    // One extra place holds the terminator the control writes: for "abc" the string grows to 4 and
    // is then cut to 3.
    text.resize(static_cast<size_t>(length) + 1);
    ::SendMessageW(window, TEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text[0]));
    text.resize(static_cast<size_t>(length));
    return static_cast<int>(length);
}

} // namespace

BOOL CListBox::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* result)
{
    return OwnerDraw(this, message, lParam, result);
}

int CListBox::GetText(int index, std::wstring& text) const { return ItemText<LB_GETTEXTLEN, LB_GETTEXT>(m_hWnd, index, text); }

BOOL CComboBox::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* result)
{
    return OwnerDraw(this, message, lParam, result);
}

int CComboBox::GetLBText(int index, std::wstring& text) const
{
    return ItemText<CB_GETLBTEXTLEN, CB_GETLBTEXT>(m_hWnd, index, text);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam)
{
    LRESULT result;
    return OnWndMsg(WM_COMMAND, wParam, lParam, result) ? TRUE : FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (m_pfnSuper != nullptr)
        return CallWindowProcW(m_pfnSuper, m_hWnd, message, wParam, lParam);
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

// Uses the recorded parameters, so changes a handler makes to its own arguments do not reach the
// default processing.
LRESULT CWnd::Default() { return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam); }

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

void CWnd::ScreenToClient(RECT* r) const
{
    POINT a{r->left, r->top}, b{r->right, r->bottom};
    ::ScreenToClient(m_hWnd, &a);
    ::ScreenToClient(m_hWnd, &b);
    *r = RECT{a.x, a.y, b.x, b.y};
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags)
{
    DWORD old = GetExStyle();
    // Bits are removed before others are added, so a bit in both masks ends up set: 0x9 with
    // remove 0x1 and add 0x20 gives 0x28.
    DWORD next = (old & ~remove) | add;
    if (next == old)
        return FALSE;
    SetWindowLongPtrW(m_hWnd, GWL_EXSTYLE, next);
    if (flags != 0)
        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

BOOL CWnd::RedrawWindow(UINT flags)
{
    if (flags & RDW_INVALIDATE)
        ::InvalidateRect(m_hWnd, nullptr, (flags & RDW_ERASE) != 0);
    if (flags & RDW_UPDATENOW)
        ::UpdateWindow(m_hWnd);
    return TRUE;
}

// The arguments are ignored and one shared class is returned. Its procedure is PlainProc, so
// CreateEx attaches such windows by subclassing, after their creation messages have passed.
const wchar_t* AfxRegisterWndClass(UINT, HCURSOR, HBRUSH, HICON)
{
    static const wchar_t* const kName = L"KyrAfxPlain";
    std::call_once(g_classOnce, [] {
        WNDCLASSW cls{0, &PlainProc, nullptr, kName};
        RegisterClassW(&cls);
    });
    return kName;
}

BOOL AfxPreTranslateMessage(MSG* msg)
{
    for (HWND w = msg->hwnd; w != nullptr;) {
        if (CWnd* wnd = CWnd::FromHandlePermanent(w))
            if (wnd->PreTranslateMessage(msg))
                return TRUE;
        // Stops at the first window that is not a child, so a dialog's owner is not offered the
        // dialog's keys.
        if ((GetWindowLongPtrW(w, GWL_STYLE) & WS_CHILD) == 0)
            break;
        w = GetParent(w);
    }
    return FALSE;
}

void KyrRegisterDialogTemplate(const SKyrDlgTemplate* dialogTemplate)
{
    std::lock_guard<std::mutex> lock(g_templateMutex);
    g_templates[dialogTemplate->id] = dialogTemplate;
}

const SKyrDlgTemplate* KyrFindDialogTemplate(UINT id)
{
    std::lock_guard<std::mutex> lock(g_templateMutex);
    auto it = g_templates.find(id);
    return it != g_templates.end() ? it->second : nullptr;
}

CKyrResourceModule* AfxGetResourceHandle() { return g_resources; }
void AfxSetResourceHandle(CKyrResourceModule* module) { g_resources = module; }

CDialog::CDialog(UINT templateId, CWnd* parent) : m_templateId(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

// Records the result and leaves destruction to DoModal. Called from OnInitDialog, it keeps the
// dialog from being shown and the loop from starting.
void CDialog::EndDialog(int result)
{
    m_modalResult = result;
    m_modalEnded = true;
    if (m_hWnd != nullptr)
        ::PostMessageW(m_hWnd, WM_NULL, 0, 0); // wakes the loop
}

BOOL CDialog::PreTranslateMessage(MSG* msg)
{
    // The dialog keys: Enter is OK, Escape is Cancel.
    if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) {
        ::SendMessageW(m_hWnd, WM_COMMAND, MAKEWPARAM(msg->wParam == VK_RETURN ? IDOK : IDCANCEL, BN_CLICKED), 0);
        // Reported as handled even if no command handler ran, so the focused control never
        // receives these two keys.
        return TRUE;
    }
    return FALSE;
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // Map handlers come first, so an ON_BN_CLICKED entry for IDOK replaces the OnOK call.
    if (CWnd::OnCommand(wParam, lParam))
        return TRUE;
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
    }
    if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Goes straight to the virtual OnInitDialog; a message-map entry for WM_INITDIALOG would not
    // be reached.
    if (message == WM_INITDIALOG)
        return OnInitDialog();
    return CWnd::WindowProc(message, wParam, lParam);
}

intptr_t CDialog::DoModal()
{
    const SKyrDlgTemplate* t = KyrFindDialogTemplate(m_templateId);
    if (t == nullptr) {
        KYR_PLATFORM_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "DoModal: dialog template %u is missing", m_templateId);
        return -1;
    }
    // The owner is the parent's top-level window.
    HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    while (owner != nullptr && (GetWindowLongPtrW(owner, GWL_STYLE) & WS_CHILD) != 0)
        owner = ::GetParent(owner);
    int x = 0, y = 0;
    if (t->style & DS_CENTER) {
        RECT around{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        if (owner != nullptr)
            ::GetWindowRect(owner, &around);
        // Centred over the owner, or the screen without one: an owner from 100 to 900 and a width
        // of 300 give 100 + (800 - 300) / 2 = 350.
        x = around.left + (around.right - around.left - t->width) / 2;
        y = around.top + (around.bottom - around.top - t->height) / 2;
    }
    // Reset on each run so the object can be shown again; -1 remains the result if the loop ends
    // without EndDialog.
    m_modalEnded = false;
    m_modalResult = -1;
    const wchar_t* cls = t->className != nullptr ? t->className : L"#32770";
    if (t->className != nullptr) {
        // With this procedure the dialog attaches during creation, whereas "#32770" is subclassed
        // afterwards by CreateEx.
        WNDCLASSW wc{CS_DBLCLKS, &KyrAfxWndProc, nullptr, t->className};
        RegisterClassW(&wc); // fails harmlessly when registered already
    }
    // WS_VISIBLE is held back until the controls exist and OnInitDialog has run.
    if (!CreateEx(0, cls, t->title != nullptr ? t->title : L"", (t->style & ~WS_VISIBLE) | WS_POPUP, x, y, t->width,
                  t->height, owner, 0))
        return -1;
    // Controls start without a CWnd; OnInitDialog can attach objects with SubclassDlgItem. One
    // that fails is logged and the dialog goes on without it.
    for (const SKyrDlgItemTemplate& item : t->items) {
        HWND control = CreateWindowExW(0, item.className, item.text != nullptr ? item.text : L"",
                                       item.style | WS_CHILD, item.rect.left, item.rect.top,
                                       item.rect.right - item.rect.left, item.rect.bottom - item.rect.top, m_hWnd,
                                       static_cast<uintptr_t>(item.id), nullptr, nullptr);
        if (control == nullptr)
            KYR_PLATFORM_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "DoModal: control %d of dialog %u was not created", item.id,
                        m_templateId);
    }
    // Kept separately because m_hWnd becomes null when a handler destroys the window, and the loop
    // must notice that.
    HWND self = m_hWnd;
    // An owner that was already disabled, for instance by an outer dialog, must stay disabled when
    // this one closes.
    bool ownerWasEnabled = owner != nullptr && ::IsWindowEnabled(owner);
    if (ownerWasEnabled)
        ::EnableWindow(owner, FALSE);
    ::SendMessageW(self, WM_INITDIALOG, 0, 0);
    if ((t->style & WS_VISIBLE) != 0 && !m_modalEnded && ::IsWindow(self))
        ::ShowWindow(self, SW_SHOW);
    while (!m_modalEnded && ::IsWindow(self)) {
        MSG msg;
        if (!GetMessageW(&msg, nullptr, 0, 0)) {
            // GetMessageW has consumed WM_QUIT; posting it again lets the outer loops end too.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!AfxPreTranslateMessage(&msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // The owner is enabled before the dialog goes, so that it gets the activation back.
    if (ownerWasEnabled)
        ::EnableWindow(owner, TRUE);
    if (::IsWindow(self)) {
        ::ShowWindow(self, SW_HIDE);
        ::DestroyWindow(self);
    }
    if (owner != nullptr)
        ::SetForegroundWindow(owner);
    return m_modalResult;
}
