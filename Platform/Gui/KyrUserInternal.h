#pragma once
// Internals of the window layer shared by its window, paint and message code.
//
// Every window record lives in one table, guarded by g_kyrGuiMutex together with the records' tree,
// geometry and flags, so that PostMessageW and input routing (any thread) see a consistent picture.
// Window procedures are never called with the mutex held.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gui/KyrGdiInternal.h"
#include "Platform/Gui/KyrGuiBackend.h"
#include "Platform/Gui/KyrUser.h"

struct CKyrGuiTimer
{
    HWND window;
    UINT_PTR id;
    double period; // seconds, at least 0.01
    double due;
};

// One GUI thread's queue. Posted messages are guarded by m_mutex; timers and the rest are touched by
// the owning thread only.
struct CKyrGuiQueue
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<MSG> posted;           // guarded by mutex
    std::deque<std::string> keyTexts; // guarded by mutex: text of each queued key-down, in order
    bool quit = false;                // guarded by mutex
    int quitCode = 0;                 // guarded by mutex

    std::vector<CKyrGuiTimer> timers;
    std::string lastKeyText; // the text of the key-down GetMessage returned last
    std::thread::id thread;
};

struct CKyrGuiClass
{
    std::wstring name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HCURSOR cursor = nullptr;
};

struct CKyrGuiWindow
{
    uintptr_t handle = 0;
    std::shared_ptr<CKyrGuiQueue> queue;
    std::thread::id thread;
    CKyrGuiClass cls;
    WNDPROC proc = nullptr;
    intptr_t userData = 0;
    std::wstring title;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr; // child windows
    HWND owner = nullptr;  // top-level windows
    int controlId = 0;
    RECT rect{0, 0, 0, 0}; // screen coordinates (top-level) or the parent's client coordinates (child)
    bool iconic = false;
    bool ownerIconic = false; // an owned window hidden while its owner is iconified
    bool destroying = false;
    std::vector<HWND> children; // z-order, top first
    RECT update{0, 0, 0, 0};    // client coordinates; empty = nothing to paint
    bool erase = false;

    // Top-level only.
    uintptr_t native = 0;
    std::shared_ptr<CKyrGuiSurface> surface; // opaque windows: what the display shows
    CKyrGuiSurface layer;                    // layered windows: premultiplied pixels
    std::atomic<int> paintBlits{0};
    std::string controlsText; // what SetControlsText published last

    bool IsChild() const { return (style & WS_CHILD) != 0 && parent != nullptr; }
};

extern std::mutex g_kyrGuiMutex;
// Guarded by g_kyrGuiMutex.
extern std::map<uintptr_t, std::shared_ptr<CKyrGuiWindow>> g_kyrGuiWindows;
extern std::vector<HWND> g_kyrGuiTopLevels; // z-order, top first
extern HWND g_kyrGuiCapture;
extern HWND g_kyrGuiFocus;
extern HWND g_kyrGuiActive;

// A window of this process, or null (caller holds g_kyrGuiMutex).
CKyrGuiWindow* KyrGuiFind(HWND window);
// As KyrGuiFind, and asserts that the calling thread owns it (caller holds g_kyrGuiMutex).
CKyrGuiWindow* KyrGuiFindOwned(HWND window, const char* call);
// The top-level window of a window and the window's client origin within it (caller holds the mutex).
CKyrGuiWindow* KyrGuiTopLevelOf(CKyrGuiWindow* w, POINT* originInTop);
// The visible part of a window's client area in its top-level's coordinates; empty when hidden.
RECT KyrGuiVisibleClient(CKyrGuiWindow* w);
bool KyrGuiVisibleLocked(CKyrGuiWindow* w);
// The calling thread's queue (created on first use).
std::shared_ptr<CKyrGuiQueue> KyrGuiThreadQueue();
// Invalidation under the mutex: adds a client rectangle to a window and to its visible children.
void KyrGuiInvalidateLocked(CKyrGuiWindow* w, const RECT& rect, bool erase);
// Publishes the state of the controls of w's top-level window through the backend when it changed.
void KyrGuiPublishControlsLocked(CKyrGuiWindow* w);
// An owner's iconified state carries over to the windows it owns: they leave the screen with it and
// come back with it (caller holds the mutex).
void KyrGuiSetOwnerIconicLocked(HWND owner, bool iconic);
// The environment's clock in seconds.
double KyrGuiNow();
// Windows foreign to this process are handles with this bit set over the backend's native id.
constexpr uintptr_t KYR_GUI_FOREIGN = uintptr_t(1) << 62;
