// Windows of the window layer: classes, creation and destruction, geometry, visibility, painting,
// layered windows, display queries.

#include <algorithm>
#include <map>

#include "Platform/Gui/KyrGdi.h"
#include "Platform/Gui/KyrUserInternal.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrUnicode.h"
#include "Platform/KyrPlatformLog.h"

// Keeps a record for each window and mirrors the top-level ones to a backend that owns the native
// windows. A child window has no native window or surface of its own; it draws into its
// top-level's surface at an offset summed along the parent chain. Calls change records under
// g_kyrGuiMutex and release it before sending messages, because window procedures call back into
// these functions and the mutex is not recursive. Records are therefore looked up again after a
// message. Painting starts with invalidation, which grows a window's update rectangle; BeginPaint
// takes that rectangle and returns a clipped DC, and EndPaint presents the result through the
// backend.
std::mutex g_kyrGuiMutex;
// Keyed by handle value. The shared pointer lets DestroyWindow keep a record alive for the last
// cleanup after it has left the map.
std::map<uintptr_t, std::shared_ptr<CKyrGuiWindow>> g_kyrGuiWindows;
// Ordered front to back: new windows go in at the front, SetForegroundWindow moves windows there,
// and FindWindowW returns the first match in this order.
std::vector<HWND> g_kyrGuiTopLevels;
// DestroyWindow resets these three handles when they name the window being removed, so they do not
// keep pointing at a handle without a record.
HWND g_kyrGuiCapture = nullptr;
HWND g_kyrGuiFocus = nullptr;
HWND g_kyrGuiActive = nullptr;

LRESULT KyrGuiButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiStaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiProgressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiDialogProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiComboBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiDropListProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiEditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT KyrGuiMenuProc(HWND, UINT, WPARAM, LPARAM);
void KyrGuiDropQueued(CKyrGuiWindow* w);
void KyrGuiKillWindowTimers(HWND window);

namespace {

// Counts up from 1 and is never wound back, so a stale handle finds no record instead of a newer
// window, and a null handle matches nothing.
uintptr_t g_nextHandle = 1;                           // guarded by g_kyrGuiMutex
// The key is the lower-cased class name, which makes lookups ignore case; the value keeps the
// spelling given at registration.
std::map<std::wstring, CKyrGuiClass> g_classes;        // guarded by g_kyrGuiMutex
// A marker handle without a record in g_kyrGuiWindows. GetDC compares against it before doing any
// lookup.
HWND const KYR_DESKTOP = reinterpret_cast<HWND>(uintptr_t(0x7fff0001));

std::wstring Lower(std::wstring s)
{
    for (auto& c : s)
        c = static_cast<wchar_t>(towlower(c));
    return s;
}

// Runs under the caller's mutex and uses a non-empty map as its "already done" mark. It has to run
// before any other class is added, or that class alone would make the map non-empty and the
// built-in ones would never be registered.
void RegisterBuiltIns()
{
    if (!g_classes.empty())
        return;
    g_classes[L"button"] = CKyrGuiClass{L"Button", CS_DBLCLKS, KyrGuiButtonProc, nullptr};
    g_classes[L"static"] = CKyrGuiClass{L"Static", 0, KyrGuiStaticProc, nullptr};
    g_classes[L"msctls_progress32"] = CKyrGuiClass{L"msctls_progress32", 0, KyrGuiProgressProc, nullptr};
    g_classes[L"#32770"] = CKyrGuiClass{L"#32770", 0, KyrGuiDialogProc, nullptr};
    g_classes[L"listbox"] = CKyrGuiClass{L"ListBox", 0, KyrGuiListBoxProc, nullptr};
    g_classes[L"combobox"] = CKyrGuiClass{L"ComboBox", 0, KyrGuiComboBoxProc, nullptr};
    // LoadCursorW runs here with g_kyrGuiMutex held, so it must not take that mutex itself.
    g_classes[L"edit"] = CKyrGuiClass{L"Edit", 0, KyrGuiEditProc, LoadCursorW(nullptr, MAKEINTRESOURCEW(IDC_IBEAM))};
    // The drop-down list of a combo box and the popup menu.
    g_classes[L"kyrdroplist"] = CKyrGuiClass{L"KyrDropList", 0, KyrGuiDropListProc, nullptr};
    g_classes[L"kyrpopupmenu"] = CKyrGuiClass{L"KyrPopupMenu", 0, KyrGuiMenuProc, nullptr};
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

// Many backend calls below are made with g_kyrGuiMutex held. An implementation must not call back
// on the same thread into functions that lock it.
std::shared_ptr<IKyrGuiBackend> Backend() { return KyrGuiBackend(); }

// The window's rectangle in its top-level's coordinates (caller holds the mutex).
RECT RectInTop(CKyrGuiWindow* w)
{
    // The origin is the sum of the offsets below the top-level: a child at (10,20) inside a panel
    // at (5,5) gets (15,25). A top-level window itself gets (0,0), not its screen position.
    POINT origin;
    CKyrGuiWindow* top = KyrGuiTopLevelOf(w, &origin);
    (void)top;
    return RECT{origin.x, origin.y, origin.x + Width(w->rect), origin.y + Height(w->rect)};
}

// Sends with the mutex released; the window may be gone afterwards.
LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
{
    // Calling this with g_kyrGuiMutex held would deadlock as soon as the window procedure used one
    // of the public functions.
    return SendMessageW(window, message, wParam, lParam);
}

// Layered windows are left out because their picture comes from w->layer through PresentLayer, not
// from the surface.
void PresentLocked(CKyrGuiWindow* top, const RECT& dirty)
{
    if (top->native != 0 && top->surface && (top->exStyle & WS_EX_LAYERED) == 0)
        Backend()->Present(top->native, *top->surface, dirty);
}

} // namespace

double KyrGuiNow() { return KyrPlatformNow(); }

// Takes no lock: the caller holds g_kyrGuiMutex, and the raw pointer may be used only while it
// stays held, since DestroyWindow can drop the record afterwards.
CKyrGuiWindow* KyrGuiFind(HWND window)
{
    auto found = g_kyrGuiWindows.find(reinterpret_cast<uintptr_t>(window));
    return found != g_kyrGuiWindows.end() ? found->second.get() : nullptr;
}

// An unknown handle gives null silently, while a window of another thread gives null and two error
// log lines. Callers treat both as failure. The mutex must be held, as for KyrGuiFind.
CKyrGuiWindow* KyrGuiFindOwned(HWND window, const char* call)
{
    CKyrGuiWindow* w = KyrGuiFind(window);
    if (w == nullptr)
        return nullptr;
    if (w->thread != std::this_thread::get_id()) {
        KYR_PLATFORM_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "KyrAssert: %s", "GUI call on the window's own thread");
        KYR_PLATFORM_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "%s refused: window %p belongs to another thread", call,
                    static_cast<void*>(window));
        return nullptr;
    }
    return w;
}

// Adds up child offsets until it reaches a window that is not a child. The top-level's own
// rectangle is not added, because that one is in screen coordinates. Returns null if w is null or
// a parent in the chain has no record.
CKyrGuiWindow* KyrGuiTopLevelOf(CKyrGuiWindow* w, POINT* originInTop)
{
    POINT origin{0, 0};
    while (w != nullptr && w->IsChild()) {
        origin.x += w->rect.left;
        origin.y += w->rect.top;
        w = KyrGuiFind(w->parent);
    }
    if (originInTop != nullptr)
        *originInTop = origin;
    return w;
}

// Stricter than IsWindowVisible: a minimised window, or one whose owner is minimised, counts as
// not visible even though its WS_VISIBLE bit is still set. A chain that ends without a top-level
// is not visible either.
bool KyrGuiVisibleLocked(CKyrGuiWindow* w)
{
    while (w != nullptr) {
        if ((w->style & WS_VISIBLE) == 0 || w->iconic || w->ownerIconic)
            return false;
        if (!w->IsChild())
            return true;
        w = KyrGuiFind(w->parent);
    }
    return false;
}

// Returns the part of the window inside all its ancestors, in top-level coordinates. A child
// covering x 80 to 130 in a top-level 100 wide is cut to 80 to 100. Siblings and children are not
// considered here; WindowDcLocked cuts out the children.
RECT KyrGuiVisibleClient(CKyrGuiWindow* w)
{
    RECT visible{0, 0, 0, 0};
    if (!KyrGuiVisibleLocked(w))
        return visible;
    visible = RectInTop(w);
    for (CKyrGuiWindow* a = w; a != nullptr && a->IsChild();) {
        a = KyrGuiFind(a->parent);
        if (a == nullptr)
            break;
        // The top-level's rect holds a screen position, so its area is rebuilt from (0,0) to match
        // the coordinates RectInTop gives for the others.
        RECT ar = a->IsChild() ? RectInTop(a) : RECT{0, 0, Width(a->rect), Height(a->rect)};
        IntersectRect(&visible, &visible, &ar);
    }
    return visible;
}

// Hides or brings back the windows owned directly by this handle. WS_VISIBLE stays untouched, so
// on restore a window that was hidden in its own right is skipped and stays hidden.
void KyrGuiSetOwnerIconicLocked(HWND owner, bool iconic)
{
    for (auto& [handle, w] : g_kyrGuiWindows) {
        if (w->owner != owner || w->IsChild() || w->ownerIconic == iconic)
            continue;
        w->ownerIconic = iconic;
        if ((w->style & WS_VISIBLE) == 0)
            continue;
        Backend()->SetVisible(w->native, !iconic);
        // A layered window's picture is kept in its layer, so it is handed over again on restore.
        // A layer width of 0 means UpdateLayeredWindow has not supplied a picture yet.
        if (!iconic && (w->exStyle & WS_EX_LAYERED) != 0 && w->layer.width > 0)
            Backend()->PresentLayer(w->native, w->layer);
        if (!iconic)
            KyrGuiInvalidateLocked(w.get(), RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top}, true);
    }
}

// Sends the backend a text with one line for each direct child of the top-level: id, visible,
// enabled, title. A visible, enabled child with id 7 and title "OK" gives "7 1 1 OK". It can be
// called with any window of the tree.
void KyrGuiPublishControlsLocked(CKyrGuiWindow* w)
{
    CKyrGuiWindow* top = KyrGuiTopLevelOf(w, nullptr);
    if (top == nullptr || top->native == 0)
        return;
    // The map sorts lines by control id, so the order of creation does not affect the text. If two
    // children share an id, the later one replaces the earlier.
    std::map<int, std::string> lines;
    for (HWND child : top->children) {
        CKyrGuiWindow* c = KyrGuiFind(child);
        if (c == nullptr || c->destroying)
            continue;
        std::string text = KyrWideToUtf8(c->title);
        // A newline ends an entry, so one inside a title would split it into two lines.
        std::replace(text.begin(), text.end(), '\n', ' ');
        lines[c->controlId] = std::to_string(c->controlId) + ((c->style & WS_VISIBLE) != 0 ? " 1" : " 0") +
                              ((c->style & WS_DISABLED) == 0 ? " 1 " : " 0 ") + text + "\n";
    }
    std::string all;
    for (const auto& line : lines)
        all += line.second;
    // Callers publish after any change that might matter; comparing with the last text spares the
    // backend identical updates.
    if (all == top->controlsText)
        return;
    top->controlsText = all;
    Backend()->SetControlsText(top->native, all);
}

// Marks part of a window and its visible children for repainting and wakes the owning queue. The
// caller holds the mutex. The rectangle is in the window's client coordinates, and a part outside
// the client area is cut off.
void KyrGuiInvalidateLocked(CKyrGuiWindow* w, const RECT& rect, bool erase)
{
    RECT client{0, 0, Width(w->rect), Height(w->rect)};
    RECT part;
    if (!IntersectRect(&part, &rect, &client))
        return;
    // One bounding rectangle is kept, not a region: invalidating (0,0,10,10) and then
    // (90,90,100,100) leaves (0,0,100,100) to repaint.
    UnionRect(&w->update, &w->update, &part);
    // The erase request is sticky. A later call without erase does not cancel an earlier one;
    // BeginPaint and ValidateRect clear it.
    w->erase = w->erase || erase;
    for (HWND child : w->children) {
        CKyrGuiWindow* c = KyrGuiFind(child);
        if (c == nullptr || (c->style & WS_VISIBLE) == 0)
            continue;
        RECT inChild = part;
        // Child rectangles are relative to their parent, so subtracting the child's position gives
        // its own client coordinates. The recursive call then clips to the child's size.
        OffsetRect(&inChild, -c->rect.left, -c->rect.top);
        KyrGuiInvalidateLocked(c, inChild, erase);
    }
    if (w->queue)
        w->queue->wake.notify_all();
}

BOOL RegisterClassW(const WNDCLASSW* windowClass)
{
    if (windowClass == nullptr || windowClass->lpszClassName == nullptr || windowClass->lpfnWndProc == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    // Built-in classes go in first, so a registration under one of their names is refused as a
    // duplicate, whatever its letter case.
    RegisterBuiltIns();
    std::wstring key = Lower(windowClass->lpszClassName);
    if (g_classes.count(key) != 0)
        return FALSE;
    g_classes[key] = CKyrGuiClass{windowClass->lpszClassName, windowClass->style, windowClass->lpfnWndProc,
                                  windowClass->hCursor};
    return TRUE;
}

// Builds and registers the record under the mutex, then sends the creation messages without it.
// Returns null for an unknown class, for a parent or owner that is unknown or belongs to another
// thread, and when WM_CREATE returns -1.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* className, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parentOrOwner, uintptr_t controlId, HINSTANCE, void* param)
{
    auto w = std::make_shared<CKyrGuiWindow>();
    HWND handle;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        RegisterBuiltIns();
        auto cls = g_classes.find(Lower(className != nullptr ? className : L""));
        if (cls == g_classes.end()) {
            KYR_PLATFORM_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_UI, "CreateWindowEx: class \"%ls\" is not registered",
                        className != nullptr ? className : L"");
            return nullptr;
        }
        if (parentOrOwner != nullptr && KyrGuiFindOwned(parentOrOwner, "CreateWindowEx") == nullptr)
            return nullptr;
        w->handle = g_nextHandle++;
        w->queue = KyrGuiThreadQueue();
        w->thread = std::this_thread::get_id();
        w->cls = cls->second;
        w->proc = cls->second.proc;
        w->title = title != nullptr ? title : L"";
        // The window starts hidden whatever the caller asked for. The ShowWindow call at the end
        // then sees a real change from hidden to visible, and so sends WM_SHOWWINDOW and
        // invalidates the window.
        w->style = style & ~WS_VISIBLE;
        w->exStyle = exStyle;
        w->rect = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
        handle = reinterpret_cast<HWND>(w->handle);
        // Without a parent, WS_CHILD is dropped in the other branch and the window becomes a
        // top-level one with its own surface and native window.
        if ((style & WS_CHILD) != 0 && parentOrOwner != nullptr) {
            w->parent = parentOrOwner;
            w->controlId = static_cast<int>(controlId);
            KyrGuiFind(parentOrOwner)->children.push_back(handle);
        } else {
            w->style &= ~WS_CHILD;
            w->owner = parentOrOwner;
            w->surface = std::make_shared<CKyrGuiSurface>();
            // The surface is at least 1 by 1 even if the window's rect is empty, so painting has
            // pixels to refer to.
            w->surface->Resize(std::max(1, width), std::max(1, height));
            SKyrNativeSpec spec;
            spec.bounds = w->rect;
            // An empty rect in either direction becomes a single pixel for the native window: 200
            // by 0 is created as 1 by 1. The record keeps the requested size.
            if (IsRectEmpty(&spec.bounds))
                spec.bounds = RECT{x, y, x + 1, y + 1};
            spec.layered = (exStyle & WS_EX_LAYERED) != 0;
            // The owner passed in may be a child, which has no native window, so the native owner
            // is taken from its top-level. w->owner still keeps the handle as passed.
            CKyrGuiWindow* owner = KyrGuiTopLevelOf(KyrGuiFind(parentOrOwner), nullptr);
            spec.owner = owner != nullptr ? owner->native : 0;
            spec.className = w->cls.name;
            spec.title = w->title;
            w->native = Backend()->CreateNative(spec);
            // Owned windows stay above their owner.
            auto pos = g_kyrGuiTopLevels.begin();
            g_kyrGuiTopLevels.insert(pos, handle);
        }
        // The record must be in the map before WM_NCCREATE goes out, or the window procedure could
        // not use its own handle.
        g_kyrGuiWindows[w->handle] = w;
    }
    // lParam carries the caller's param itself, not a pointer to a CREATESTRUCT as on Windows.
    // Window procedures used here must read it accordingly.
    Send(handle, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(param));
    if (Send(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
        DestroyWindow(handle);
        return nullptr;
    }
    if (style & WS_VISIBLE) {
        ShowWindow(handle, SW_SHOW);
    } else if (style & WS_CHILD) {
        // ShowWindow publishes the control list for visible children; a child created hidden does
        // not go through it and is published here.
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        // The creation messages may have destroyed the window, so it is looked up again instead of
        // using w.
        if (CKyrGuiWindow* created = KyrGuiFind(handle); created != nullptr && created->IsChild())
            KyrGuiPublishControlsLocked(created);
    }
    return handle;
}

// Destroys a window with its children and owned windows. The window gets WM_DESTROY before its
// children go and WM_NCDESTROY after them, and its record stays in the map until both have been
// handled, so the procedure can still use the handle.
BOOL DestroyWindow(HWND window)
{
    std::vector<HWND> children;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "DestroyWindow");
        if (w == nullptr || w->destroying)
            return FALSE;
        // It also makes a nested DestroyWindow from one of the handlers return FALSE instead of
        // starting over.
        w->destroying = true; // from here PostMessage refuses it
        // A copy is needed, because each destroyed child removes itself from w->children while the
        // loop below is running.
        children = w->children;
        // Owned top-level windows go first, as their owner's destruction takes them along.
        for (auto& [handle, other] : g_kyrGuiWindows)
            if (other->owner == window && !other->destroying)
                children.push_back(reinterpret_cast<HWND>(handle));
    }
    // GetParent returns the owner for a top-level window, so owned windows are hidden first as
    // well as children. For a child this also makes the parent repaint the area it covered.
    if (IsWindowVisible(window) && GetParent(window) != nullptr)
        ShowWindow(window, SW_HIDE);
    Send(window, WM_DESTROY);
    for (HWND child : children)
        DestroyWindow(child);
    Send(window, WM_NCDESTROY);
    KyrGuiKillWindowTimers(window);
    std::shared_ptr<CKyrGuiWindow> record;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        auto found = g_kyrGuiWindows.find(reinterpret_cast<uintptr_t>(window));
        if (found == g_kyrGuiWindows.end())
            return FALSE;
        // Holds the record past its removal from the map, since the parent, the native window and
        // the queued messages are still to be dealt with.
        record = found->second;
        g_kyrGuiWindows.erase(found);
        if (CKyrGuiWindow* parent = KyrGuiFind(record->parent)) {
            auto& c = parent->children;
            c.erase(std::remove(c.begin(), c.end(), window), c.end());
        }
        g_kyrGuiTopLevels.erase(std::remove(g_kyrGuiTopLevels.begin(), g_kyrGuiTopLevels.end(), window),
                                g_kyrGuiTopLevels.end());
        if (g_kyrGuiCapture == window)
            g_kyrGuiCapture = nullptr;
        if (g_kyrGuiFocus == window)
            g_kyrGuiFocus = nullptr;
        if (g_kyrGuiActive == window)
            g_kyrGuiActive = nullptr;
        if (record->native != 0)
            Backend()->DestroyNative(record->native);
    }
    KyrGuiDropQueued(record.get());
    return TRUE;
}

// Turns false as soon as destruction begins, although KyrGuiFind still finds the record until
// WM_NCDESTROY has been handled.
BOOL IsWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    return w != nullptr && !w->destroying;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return proc != nullptr ? proc(window, message, wParam, lParam) : 0;
}

// Returns the previous value. A return of 0 can mean failure or a previous value of 0.
intptr_t SetWindowLongPtrW(HWND window, int index, intptr_t value)
{
    intptr_t old = 0;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "SetWindowLongPtr");
        if (w == nullptr)
            return 0;
        switch (index) {
        case GWLP_WNDPROC:
            old = reinterpret_cast<intptr_t>(w->proc);
            w->proc = reinterpret_cast<WNDPROC>(value);
            return old;
        case GWLP_USERDATA:
            old = w->userData;
            w->userData = value;
            return old;
        case GWL_STYLE:
            old = w->style;
            // The visible bit is carried over from the current style, so a style write can neither
            // show nor hide the window. ShowWindow does that, because the backend has to be told
            // too.
            w->style = (static_cast<DWORD>(value) & ~WS_VISIBLE) | (w->style & WS_VISIBLE);
            return old;
        case GWL_EXSTYLE:
            old = w->exStyle;
            w->exStyle = static_cast<DWORD>(value);
            break;
        default:
            return 0;
        }
    }
    return old;
}

// Reads work from any thread, as the lookup does not check the window's thread.
intptr_t GetWindowLongPtrW(HWND window, int index)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    if (w == nullptr)
        return 0;
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<intptr_t>(w->proc);
    case GWLP_USERDATA:
        return w->userData;
    case GWL_STYLE:
        return w->style;
    case GWL_EXSTYLE:
        return w->exStyle;
    default:
        return 0;
    }
}

// Works in two locked steps with WM_SHOWWINDOW sent between them. The handler runs before the
// style changes, so IsWindowVisible still gives it the old state. Returns whether the window was
// visible before.
BOOL ShowWindow(HWND window, int command)
{
    uintptr_t foreign = reinterpret_cast<uintptr_t>(window);
    // FindWindowW sets this bit on handles of native windows that have no record here. Removing it
    // gives back the backend's own id.
    if ((foreign & KYR_GUI_FOREIGN) != 0) {
        if (command == SW_RESTORE || command == SW_SHOW || command == SW_SHOWNORMAL)
            return Backend()->RestoreForeign(foreign & ~KYR_GUI_FOREIGN);
        return FALSE;
    }
    bool wasVisible, show, changed, iconicChange = false, iconic = false;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "ShowWindow");
        if (w == nullptr)
            return FALSE;
        wasVisible = (w->style & WS_VISIBLE) != 0;
        show = command != SW_HIDE;
        if (!w->IsChild()) {
            // Minimising leaves show true, so the window keeps or gains WS_VISIBLE and only its
            // iconic flag tells the difference.
            if (command == SW_MINIMIZE || command == SW_SHOWMINIMIZED) {
                iconicChange = !w->iconic;
                iconic = true;
            } else if (command == SW_RESTORE && w->iconic) {
                iconicChange = true;
                iconic = false;
            }
        }
    }
    changed = wasVisible != show;
    if (changed)
        Send(window, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    // The WM_SHOWWINDOW handler may have destroyed the window.
    if (w == nullptr)
        return wasVisible;
    if (show)
        w->style |= WS_VISIBLE;
    else
        w->style &= ~WS_VISIBLE;
    if (iconicChange) {
        w->iconic = iconic;
        Backend()->SetIconic(w->native, iconic);
        KyrGuiSetOwnerIconicLocked(window, iconic);
        if (!iconic)
            KyrGuiInvalidateLocked(w, RECT{0, 0, Width(w->rect), Height(w->rect)}, true);
    }
    if (w->IsChild())
        KyrGuiPublishControlsLocked(w);
    if (changed) {
        if (w->IsChild()) {
            CKyrGuiWindow* parent = KyrGuiFind(w->parent);
            // The area the child covered belongs to the parent again. The child's WS_VISIBLE bit
            // is already cleared, so the parent's DC no longer cuts that area out.
            if (!show && parent != nullptr)
                KyrGuiInvalidateLocked(parent, w->rect, true);
            if (show)
                KyrGuiInvalidateLocked(w, RECT{0, 0, Width(w->rect), Height(w->rect)}, true);
        } else if (!w->ownerIconic) {
            // While the owner is minimised this is skipped and just the style bit changes;
            // KyrGuiSetOwnerIconicLocked reads that bit when the owner comes back.
            Backend()->SetVisible(w->native, show);
            if (show) {
                KyrGuiInvalidateLocked(w, RECT{0, 0, Width(w->rect), Height(w->rect)}, true);
                if ((w->exStyle & WS_EX_LAYERED) != 0 && w->layer.width > 0)
                    Backend()->PresentLayer(w->native, w->layer);
                if (command != SW_SHOWNA && command != SW_SHOWNOACTIVATE)
                    g_kyrGuiActive = window;
            }
        }
    }
    return wasVisible ? TRUE : FALSE;
}

// Child positions are relative to the parent, top-level positions to the screen. The insert-after
// handle is ignored, so the stacking order does not change here.
BOOL SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags)
{
    bool moved = false, sized = false;
    RECT now;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "SetWindowPos");
        if (w == nullptr)
            return FALSE;
        RECT old = w->rect;
        RECT next = old;
        // Shifts the rect without changing its size: (10,10,110,60) moved to x 30, y 10 becomes
        // (30,10,130,60).
        if ((flags & SWP_NOMOVE) == 0)
            OffsetRect(&next, x - old.left, y - old.top);
        if ((flags & SWP_NOSIZE) == 0) {
            // Based on the left and top after the move, so moving and resizing in one call combine
            // correctly. Negative sizes become 0.
            next.right = next.left + std::max(0, width);
            next.bottom = next.top + std::max(0, height);
        }
        moved = next.left != old.left || next.top != old.top;
        sized = Width(next) != Width(old) || Height(next) != Height(old);
        w->rect = next;
        now = next;
        if (w->IsChild()) {
            if ((moved || sized) && (w->style & WS_VISIBLE)) {
                // The old area is in the parent's coordinates and has to be repainted by whatever
                // lies beneath.
                if (CKyrGuiWindow* parent = KyrGuiFind(w->parent))
                    KyrGuiInvalidateLocked(parent, old, true);
                KyrGuiInvalidateLocked(w, RECT{0, 0, Width(next), Height(next)}, true);
            }
        } else {
            if (sized) {
                // The new surface does not carry over the old picture, so the whole client area is
                // invalidated.
                w->surface = std::make_shared<CKyrGuiSurface>();
                w->surface->Resize(std::max(1, Width(next)), std::max(1, Height(next)));
                KyrGuiInvalidateLocked(w, RECT{0, 0, Width(next), Height(next)}, true);
            }
            if (moved || sized)
                Backend()->SetBounds(w->native, next);
        }
        if ((flags & SWP_FRAMECHANGED) != 0)
            KyrGuiInvalidateLocked(w, RECT{0, 0, Width(next), Height(next)}, true);
    }
    // Sent after the lock is released, from the copy in now, because the record may change or
    // vanish during WM_SIZE.
    if (sized)
        Send(window, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(now), Height(now)));
    if (moved)
        Send(window, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(window, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    if (flags & SWP_HIDEWINDOW)
        ShowWindow(window, SW_HIDE);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL)
{
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND window, RECT* rect)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    if (w == nullptr || rect == nullptr)
        return FALSE;
    POINT origin;
    // Adds the top-level's screen position to the offset inside it: a top-level at (100,50) and a
    // 30 by 10 child at offset (15,25) give (115,75,145,85).
    CKyrGuiWindow* top = KyrGuiTopLevelOf(w, &origin);
    *rect = RECT{top->rect.left + origin.x, top->rect.top + origin.y, top->rect.left + origin.x + Width(w->rect),
                 top->rect.top + origin.y + Height(w->rect)};
    return TRUE;
}

// Windows have no separate frame area here, so the client size is the full window size.
BOOL GetClientRect(HWND window, RECT* rect)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    if (w == nullptr || rect == nullptr)
        return FALSE;
    *rect = RECT{0, 0, Width(w->rect), Height(w->rect)};
    return TRUE;
}

namespace {

// Moves a point by the window's client origin (sign 1) or back (sign -1).
BOOL ShiftByClientOrigin(HWND window, POINT* point, int sign)
{
    RECT r;
    // The window's top-left corner serves as the client origin, as there is no frame between them.
    // With a window at (100,50), screen point (120,80) is client point (20,30). Must be called
    // without the mutex, which GetWindowRect takes.
    if (point == nullptr || !GetWindowRect(window, &r))
        return FALSE;
    point->x += sign * r.left;
    point->y += sign * r.top;
    return TRUE;
}

} // namespace

BOOL ScreenToClient(HWND window, POINT* point) { return ShiftByClientOrigin(window, point, -1); }
BOOL ClientToScreen(HWND window, POINT* point) { return ShiftByClientOrigin(window, point, 1); }

// Checks WS_VISIBLE up the parent chain and nothing else, so a minimised window still counts as
// visible here.
BOOL IsWindowVisible(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    while (w != nullptr) {
        if ((w->style & WS_VISIBLE) == 0)
            return FALSE;
        if (!w->IsChild())
            return TRUE;
        w = KyrGuiFind(w->parent);
    }
    return FALSE;
}

BOOL IsIconic(HWND window)
{
    uintptr_t foreign = reinterpret_cast<uintptr_t>(window);
    if ((foreign & KYR_GUI_FOREIGN) != 0)
        return Backend()->IsForeignIconic(foreign & ~KYR_GUI_FOREIGN);
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    return w != nullptr && w->iconic;
}

// Returns whether the window was disabled before, not whether the call succeeded.
BOOL EnableWindow(HWND window, BOOL enable)
{
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "EnableWindow");
        if (w == nullptr)
            return FALSE;
        wasDisabled = (w->style & WS_DISABLED) != 0;
        if (enable)
            w->style &= ~WS_DISABLED;
        else
            w->style |= WS_DISABLED;
        if (w->IsChild())
            KyrGuiPublishControlsLocked(w);
    }
    // A window being disabled first gets WM_CANCELMODE, so that a drag or other mouse mode it is in
    // ends (a modal dialog disables its owner this way).
    if (!enable && !wasDisabled)
        Send(window, WM_CANCELMODE);
    // True exactly when the state changed: disabled before and now enabled, or enabled before and
    // now disabled. Repeating the current state sends no WM_ENABLE.
    if (wasDisabled == static_cast<bool>(enable)) {
        Send(window, WM_ENABLE, enable, 0);
        InvalidateRect(window, nullptr, TRUE);
    }
    return wasDisabled ? TRUE : FALSE;
}

// Looks at the window's own flag; a disabled parent does not make its children report disabled.
BOOL IsWindowEnabled(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    return w != nullptr && (w->style & WS_DISABLED) == 0;
}

// For a top-level window the result is its owner, which may be null.
HWND GetParent(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    if (w == nullptr)
        return nullptr;
    return w->IsChild() ? w->parent : w->owner;
}

// Searches direct children in creation order. If ids repeat, the first one wins.
HWND GetDlgItem(HWND dialog, int id)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(dialog);
    if (w == nullptr)
        return nullptr;
    for (HWND child : w->children) {
        CKyrGuiWindow* c = KyrGuiFind(child);
        if (c != nullptr && c->controlId == id)
            return child;
    }
    return nullptr;
}

int GetDlgCtrlID(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    return w != nullptr ? w->controlId : 0;
}

// Goes through WM_SETTEXT so that the window procedure handles the change. A null text is sent as
// an empty string.
BOOL SetWindowTextW(HWND window, const wchar_t* text)
{
    return Send(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : L"")) != 0;
}

// Copies the title under the mutex without sending a message, so it also works from other threads.
std::wstring KyrGetWindowText(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    return w != nullptr ? w->title : std::wstring();
}

HWND GetDesktopWindow() { return KYR_DESKTOP; }

// Brings a top-level window and the windows it owns to the front, both in g_kyrGuiTopLevels and in
// the backend. With order A, D, B, W, C, where W owns D and B, raising W gives D, B, W, A, C.
BOOL SetForegroundWindow(HWND window)
{
    uintptr_t foreign = reinterpret_cast<uintptr_t>(window);
    if ((foreign & KYR_GUI_FOREIGN) != 0)
        return Backend()->RestoreForeign(foreign & ~KYR_GUI_FOREIGN);
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFindOwned(window, "SetForegroundWindow");
    if (w == nullptr || w->IsChild())
        return FALSE;
    // The windows it owns (directly or through others) stay above it, in their order.
    auto& z = g_kyrGuiTopLevels;
    auto ownedBy = [&](HWND h) {
        // Follows owner links upwards from h, so windows owned through several steps are found
        // too.
        for (CKyrGuiWindow* o = KyrGuiFind(h); o != nullptr && o->owner != nullptr; o = KyrGuiFind(o->owner))
            if (o->owner == window)
                return true;
        return false;
    };
    std::vector<HWND> raised;
    for (HWND h : z)
        if (ownedBy(h))
            raised.push_back(h);
    // Added last, so that it lies behind the windows it owns once the group is at the front.
    raised.push_back(window);
    auto isRaised = [&](HWND h) { return std::find(raised.begin(), raised.end(), h) != raised.end(); };
    z.erase(std::remove_if(z.begin(), z.end(), isRaised), z.end());
    z.insert(z.begin(), raised.begin(), raised.end());
    g_kyrGuiActive = window;
    // Each Raise is expected to put its window on top, so the group is raised from back to front:
    // W, then B, then D in the example above.
    for (auto it = raised.rbegin(); it != raised.rend(); ++it)
        Backend()->Raise(KyrGuiFind(*it)->native);
    return TRUE;
}

// Records the focus handle and sends no focus messages. The previous handle is returned even if
// the new window was refused; null clears the focus.
HWND SetFocus(HWND window)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    HWND old = g_kyrGuiFocus;
    if (window == nullptr || KyrGuiFindOwned(window, "SetFocus") != nullptr)
        g_kyrGuiFocus = window;
    return old;
}

HWND GetFocus()
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    return g_kyrGuiFocus;
}

// Searches this process's own top-level windows first and asks the backend only if none fits. A
// null class or title matches anything; class names ignore case, titles must match exactly.
HWND FindWindowW(const wchar_t* className, const wchar_t* title)
{
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        for (HWND top : g_kyrGuiTopLevels) {
            CKyrGuiWindow* w = KyrGuiFind(top);
            if (w == nullptr || w->destroying)
                continue;
            if (className != nullptr && Lower(className) != Lower(w->cls.name))
                continue;
            if (title != nullptr && w->title != title)
                continue;
            return top;
        }
    }
    std::wstring c = className != nullptr ? className : L"";
    std::wstring t = title != nullptr ? title : L"";
    uintptr_t native = Backend()->FindNative(className != nullptr ? &c : nullptr, title != nullptr ? &t : nullptr);
    // The tag bit lets ShowWindow, IsIconic and SetForegroundWindow recognise the handle and pass
    // it to the backend instead of looking for a record.
    return native != 0 ? reinterpret_cast<HWND>(native | KYR_GUI_FOREIGN) : nullptr;
}

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFindOwned(window, "InvalidateRect");
    if (w == nullptr)
        return FALSE;
    RECT all{0, 0, Width(w->rect), Height(w->rect)};
    KyrGuiInvalidateLocked(w, rect != nullptr ? *rect : all, erase != FALSE);
    return TRUE;
}

// The rectangle is ignored: the whole pending update and any erase request are dropped.
BOOL ValidateRect(HWND window, const RECT*)
{
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFindOwned(window, "ValidateRect");
    if (w == nullptr)
        return FALSE;
    w->update = RECT{0, 0, 0, 0};
    w->erase = false;
    return TRUE;
}

// Sends WM_PAINT directly instead of waiting for the message loop, but not when nothing is pending
// or the window cannot be seen. An unpainted update stays pending.
BOOL UpdateWindow(HWND window)
{
    bool pending;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "UpdateWindow");
        if (w == nullptr)
            return FALSE;
        pending = !IsRectEmpty(&w->update) && KyrGuiVisibleLocked(w);
    }
    if (pending)
        Send(window, WM_PAINT);
    return TRUE;
}

namespace {

// The DC of a window's client area within the given client rectangle, clipped to the window's
// visible part and without its visible children (caller holds the mutex).
HDC WindowDcLocked(CKyrGuiWindow* w, const RECT& clientPart)
{
    POINT origin;
    CKyrGuiWindow* top = KyrGuiTopLevelOf(w, &origin);
    RECT area = clientPart;
    OffsetRect(&area, origin.x, origin.y);
    RECT visible = KyrGuiVisibleClient(w);
    std::vector<RECT> clip;
    RECT base;
    // If the window is hidden or the part lies outside the visible area, the clip list stays
    // empty.
    if (IntersectRect(&base, &area, &visible))
        clip.push_back(base);
    // Each visible child is subtracted from every rectangle left so far, so the parent cannot draw
    // over it. A 100 by 100 area with a child at (0,0,100,40) leaves (0,40,100,100).
    for (HWND child : w->children) {
        CKyrGuiWindow* c = KyrGuiFind(child);
        if (c == nullptr || (c->style & WS_VISIBLE) == 0)
            continue;
        RECT cr = c->rect;
        OffsetRect(&cr, origin.x, origin.y);
        std::vector<RECT> next;
        for (const RECT& r : clip)
            KyrRectSubtract(r, cr, next);
        clip.swap(next);
    }
    // The counter lives in the top-level and is restarted for each DC made for any window under
    // it; EndPaint reports its value to the backend.
    top->paintBlits.store(0);
    return KyrGdiCreateWindowDc(top->surface, origin, std::move(clip), &top->paintBlits);
}

} // namespace

HDC BeginPaint(HWND window, PAINTSTRUCT* paint)
{
    if (paint == nullptr)
        return nullptr;
    HDC dc;
    bool erase;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "BeginPaint");
        if (w == nullptr)
            return nullptr;
        paint->rcPaint = w->update;
        erase = w->erase;
        // Cleared before any drawing, so an invalidation made during the erase or the painting
        // counts as a new one and leads to another paint.
        w->update = RECT{0, 0, 0, 0};
        w->erase = false;
        dc = WindowDcLocked(w, paint->rcPaint);
    }
    paint->hdc = dc;
    paint->fErase = erase ? TRUE : FALSE;
    // WM_ERASEBKGND is sent with the mutex released. If the handler returns 0 the background was
    // not erased, and fErase stays TRUE to leave that to the painting code.
    if (erase && !IsRectEmpty(&paint->rcPaint))
        paint->fErase = Send(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0 ? TRUE : FALSE;
    return dc;
}

// Reports the finished paint, presents the painted part and then deletes the DC. The DC is deleted
// even if the window has gone in the meantime.
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint)
{
    if (paint == nullptr || paint->hdc == nullptr)
        return FALSE;
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFind(window);
    if (w != nullptr) {
        POINT origin;
        CKyrGuiWindow* top = KyrGuiTopLevelOf(w, &origin);
        RECT dirty = paint->rcPaint;
        // rcPaint is in client coordinates, while the surface being presented belongs to the
        // top-level.
        OffsetRect(&dirty, origin.x, origin.y);
        Backend()->PaintEnded(top->native, top->paintBlits.load());
        if (!IsRectEmpty(&dirty))
            PresentLocked(top, dirty);
    }
    DeleteDC(paint->hdc);
    return TRUE;
}

HDC GetDC(HWND window)
{
    // These handles have no surface to draw into, so the caller gets a memory DC.
    if (window == nullptr || window == KYR_DESKTOP)
        return CreateCompatibleDC(nullptr);
    std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
    CKyrGuiWindow* w = KyrGuiFindOwned(window, "GetDC");
    if (w == nullptr)
        return nullptr;
    // Covers the full client area and leaves the pending update alone, unlike BeginPaint.
    return WindowDcLocked(w, RECT{0, 0, Width(w->rect), Height(w->rect)});
}

int ReleaseDC(HWND window, HDC dc)
{
    if (dc == nullptr)
        return 0;
    if (dc->windowDc) {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        if (CKyrGuiWindow* w = KyrGuiFind(window)) {
            CKyrGuiWindow* top = KyrGuiTopLevelOf(w, nullptr);
            // No record is kept of what was drawn through the DC, so the whole surface of the
            // top-level is presented.
            PresentLocked(top, RECT{0, 0, top->surface->width, top->surface->height});
        }
    }
    DeleteDC(dc);
    return 1;
}

// Moves, resizes and repaints a layered top-level window in one call; a null position, size or
// source leaves that part as it is. The picture goes into w->layer, not the surface, and no
// WM_PAINT is involved.
BOOL UpdateLayeredWindow(HWND window, HDC, const POINT* position, const SIZE* size, HDC source,
                         const POINT* sourcePoint, COLORREF, const BLENDFUNCTION* blend, DWORD flags)
{
    bool moved = false;
    RECT now;
    {
        std::lock_guard<std::mutex> lock(g_kyrGuiMutex);
        CKyrGuiWindow* w = KyrGuiFindOwned(window, "UpdateLayeredWindow");
        if (w == nullptr || w->IsChild() || (w->exStyle & WS_EX_LAYERED) == 0)
            return FALSE;
        // Works on a copy, so a refused size or source returns FALSE with the record unchanged.
        RECT next = w->rect;
        if (position != nullptr)
            OffsetRect(&next, position->x - next.left, position->y - next.top);
        if (size != nullptr) {
            if (size->cx < 1 || size->cy < 1)
                return FALSE;
            next.right = next.left + size->cx;
            next.bottom = next.top + size->cy;
        }
        if (source != nullptr) {
            POINT srcOrigin;
            std::vector<RECT> srcClip;
            CKyrGuiSurface* from = KyrGdiTarget(source, srcOrigin, srcClip);
            if (from == nullptr || blend == nullptr || (flags & ULW_ALPHA) == 0)
                return FALSE;
            int sx = sourcePoint != nullptr ? sourcePoint->x : 0;
            int sy = sourcePoint != nullptr ? sourcePoint->y : 0;
            CKyrGuiSurface layer;
            layer.Resize(Width(next), Height(next));
            for (int y = 0; y < layer.height; ++y)
                for (int x = 0; x < layer.width; ++x) {
                    int fx = sx + x, fy = sy + y;
                    // Where the requested area reaches beyond the source, the layer pixel is not
                    // written.
                    if (fx < 0 || fy < 0 || fx >= from->width || fy >= from->height)
                        continue;
                    uint32_t p = from->pixels[static_cast<size_t>(fy) * from->width + fx];
                    // Scales all four bytes of the pixel, the highest one included, by the
                    // constant alpha. With 128, a byte of 200 becomes 200 * 128 / 255 = 100. At
                    // 255 the result would equal the input, so the loop is skipped.
                    if (blend->SourceConstantAlpha != 255) {
                        uint32_t out = 0;
                        for (int shift = 0; shift < 32; shift += 8)
                            out |= (((p >> shift) & 0xff) * blend->SourceConstantAlpha / 255) << shift;
                        p = out;
                    }
                    layer.pixels[static_cast<size_t>(y) * layer.width + x] = p;
                }
            w->layer = std::move(layer);
        }
        moved = next.left != w->rect.left || next.top != w->rect.top;
        if (next.left != w->rect.left || next.top != w->rect.top || Width(next) != Width(w->rect) ||
            Height(next) != Height(w->rect))
            Backend()->SetBounds(w->native, next);
        w->rect = next;
        now = next;
        // For a hidden window the layer is just stored; ShowWindow presents it when the window
        // appears.
        if (source != nullptr && (w->style & WS_VISIBLE) != 0)
            Backend()->PresentLayer(w->native, w->layer);
    }
    if (moved)
        Send(window, WM_MOVE, 0, MAKELPARAM(now.left, now.top));
    return TRUE;
}

BOOL EnumDisplaySettingsW(const wchar_t*, DWORD mode, DEVMODEW* out)
{
    if (out == nullptr)
        return FALSE;
    // Any other value is an index into the backend's mode list, so a caller can count up from 0
    // until FALSE. A current mode with width 0 counts as failure.
    if (mode == static_cast<DWORD>(ENUM_CURRENT_SETTINGS)) {
        *out = Backend()->CurrentMode();
        return out->dmPelsWidth != 0;
    }
    std::vector<DEVMODEW> modes = Backend()->DisplayModes();
    if (mode >= modes.size())
        return FALSE;
    *out = modes[mode];
    return TRUE;
}

// Answers the screen width and height from the current display mode; every other index gives 0.
int GetSystemMetrics(int index)
{
    DEVMODEW mode = Backend()->CurrentMode();
    if (index == SM_CXSCREEN)
        return static_cast<int>(mode.dmPelsWidth);
    if (index == SM_CYSCREEN)
        return static_cast<int>(mode.dmPelsHeight);
    return 0;
}
