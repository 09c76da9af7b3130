#pragma once
// CKyrUcHtmlRenderer: one page of the launcher's window: an off-screen web view of the window's page
// size, the bitmap that receives its pixels, the load state, the script objects "orvaneLauncher" and
// "orvaneLauncherSysInfo", the request headers of the launcher's own site, and the translation of the
// view's events into CKyrUcHtmlListener calls. Subclasses add page-specific behaviour through the
// virtual hooks.
//
// Which documents are the renderer's own (IsOwnDocument) decides what a page may do: the launcher
// calls page functions only there, a view that shows the launcher domain's pages stays on them
// (navigation control; a refused navigation is offered to the player's browser instead), only own
// documents open links, and pages are heard from own documents (or from the main document of a
// view that shows other sites by design). Links reach the window at most one per click or key
// press of the player, or, when an own document started them, per LINK_SECONDS without one; what
// a page of another site started only against a click inside its frame; the rest are dropped and
// counted. Lines that pages cause are counted per origin once a page floods
// them. Every line of a renderer is one that pages cause: it goes through KYR_PAGE_LOG (within the
// pages' byte budget, KyrPageLogBudget), each text a page or its server chose cut by KyrLogText.
//
// Shared through CKyrSmartPtr (the pool, the window and every listener call hold it). GUI thread
// only; the view's events arrive from inside WebCore::update.

#include <string>
#include <vector>

#include "KyrUc/Gui/CKyrUcHtmlListener.h"
#include "KyrUc/Gui/CKyrUcPixmap.h"
#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Platform/Web/WebView.h"
#include "Platform/Web/WebViewListener.h"
#include "Utils/CKyrRefTarget.h"

class CKyrUcHtmlRenderer : public CKyrRefTarget, public KyrWeb::WebViewListener
{
public:
    enum EState : int {
        kStateInvalid = 0,
        kStateIdle = 1,
        kStateLoading = 2,
        kStateSuccess = 3,
        kStateRendering = 4,
        kStateCompleted = 5,
        kStateTimeout = 6,
        kStateFailed = 7,
    };
    enum EContext : int {
        kRendDefault = 0,
        kRendTrouble = 1,
        kRendNews = 2,
        kRendNotes = 3,
        kRendLogin = 4,
        kRendExtLogin = 5,
        kRendExtLogoff = 6,
        kRendSysSpec = 7,
        kRendVideo = 8,
    };
    // Win32 cursor ids the window shows over the page.
    enum ECursor : int { KYR_IDC_ARROW = 32512, KYR_IDC_IBEAM = 32513, KYR_IDC_WAIT = 32514, KYR_IDC_CROSS = 32515, KYR_IDC_HAND = 32649 };
    // Commands of the edit menu.
    enum EMenuCommand : int { KYR_MENU_CUT = 1, KYR_MENU_COPY = 2, KYR_MENU_PASTE = 3, KYR_MENU_SELECT_ALL = 4 };

    struct SMenuItem
    {
        int m_command = 0; // 0: a separator
        std::wstring m_text;
        bool m_grayed = false;
    };

    static constexpr const wchar_t* SCRIPT_OBJECT = L"orvaneLauncher";
    static constexpr const wchar_t* SYSINFO_OBJECT = L"orvaneLauncherSysInfo";
    static constexpr const wchar_t* GENERIC_CALLBACK = L"genericCallback";
    static constexpr const char* HEADER_RULE = "extraHeadersRule";
    // Without a click or key press of the player, the launcher's own documents open at most one link
    // in this many seconds (other pages none).
    static constexpr double LINK_SECONDS = 2.0;
    // A click or key press lets a page open one link for this many seconds.
    static constexpr double GESTURE_SECONDS = 5.0;

    CKyrUcHtmlRenderer(int context, CKyrUcHtmlListener* listener);
    CKyrUcHtmlRenderer(const std::wstring& url, int context, CKyrUcHtmlListener* listener);
    ~CKyrUcHtmlRenderer() override;
    CKyrUcHtmlRenderer(const CKyrUcHtmlRenderer&) = delete;
    CKyrUcHtmlRenderer& operator=(const CKyrUcHtmlRenderer&) = delete;

    // Creates the bitmap and the view of the size and starts the page when one is set; the renderer
    // stays in kStateInvalid when anything fails (and, with m_viewLater, waits for its view while the
    // web engine is starting or cannot make one).
    void Init(int width, int height);
    // Makes the view the renderer waits for: as Init does for one that never had a view, as after a
    // crash for one whose view went (the page loads again). Called by the pool once the engine can
    // make views; nothing when it still cannot.
    void RetryView(int width, int height);
    // (Re)loads m_url; an empty page is complete at once without the web engine.
    void StartLoad();
    // True once the load ended: rendered, timed out or failed.
    virtual bool IsLoadOver();
    // Moves a load that is still not over after the page load time-out to kStateTimeout and tells the
    // listener. now: the environment's clock in seconds. Called by the pool's update step.
    void CheckLoadTimeout(double now);
    std::wstring GetLoadedUrl() const { return m_loadedUrl; }
    std::wstring GetTitle() const { return m_title; }
    // Copies the view's pixels into m_bitmap when the view repainted; true when it copied.
    bool CopyRenderBuffer();
    // Shows the view (it makes frames) or hides it (no frames, its page hidden from the browser); the
    // view is asked only when that changes. A new view is shown from its opening.
    void ShowView(bool shown);
    // Win32 mouse and key messages for the page (coordinates relative to the view).
    void InjectMouseMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);
    void InjectKeyboardMessage(unsigned int message, uintptr_t wParam, intptr_t lParam);
    // The edit menu for an editable element (flags: the engine's edit flags).
    void ShowContextMenu(int editFlags);
    // The edit menu's items for the flags: cut, copy, paste, a separator, select all; the ones the
    // flags do not allow are greyed.
    static std::vector<SMenuItem> BuildContextMenu(int editFlags);
    void SetState(int state);
    KyrWeb::WebView* GetView() const { return m_view; }
    // The renderer's identity in log lines.
    unsigned Id() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

    // Whether the URLs name the same page once '\' became '/', case was dropped, everything from the
    // cut character on was cut off and "file:///" put in front of a URL that lacks it.
    static bool UrlsMatch(const std::wstring& first, const std::wstring& second, wchar_t cut);
    // Everything but a "file:///" URL (any case).
    static bool IsRemoteUrl(const std::wstring& url);
    static const char* StateName(int state);

    // Whether the document at the address (as the engine reports it) is one of this renderer's own:
    // a page of the launcher domain's origin, or a local file when the renderer's page is one.
    bool IsOwnDocument(const std::string& url) const;
    // Whether a page call from the frame is heard: from an own document, or from the main document
    // of a view that shows other sites by design. Logs the refusal, naming the caller's origin.
    [[nodiscard]] bool Hears(const std::wstring& callback, const KyrWeb::FrameInfo& frame);
    // Offers the address to the player's browser (the listener's OnOpenLink) when it is a web
    // address and a fresh gesture of the player pays for it (it is used up: one link per click or key
    // press): when an own document started it (ownStarted), any click or key press on the page, or
    // LINK_SECONDS since the last link an own document started; else only a click whose point lay
    // inside a frame of the starter's origin (starter: the origin of the page that started it as the
    // browser names it; empty when it names none: then a click inside any frame not of the
    // renderer's own documents). what: the cause, for the log lines. True when offered.
    [[nodiscard]] bool OfferLink(const std::string& url, const char* what, const std::string& starter, bool ownStarted);

    // Whether the pool may let go of the renderer (it is kept only for work that has ended). now: the
    // environment's clock in seconds.
    virtual bool IsFinished(double now) const { return false; }

    // Hooks for the page-specific renderers. frame: the document that called, as the engine knows it.
    virtual void AddHeaderRules(KyrWeb::HeaderDefinition& definition) {}
    virtual void RegisterCallbacks(KyrWeb::WebView* view) {}
    virtual void OnJsCallback(const std::wstring& callback, const KyrWeb::JSArguments& args, const KyrWeb::FrameInfo& frame) {}
    virtual void OnPageLoaded();
    virtual void AfterPageLoaded() {}
    virtual void OnGenericCallback(const KyrWeb::JSArguments& args) {}

    // The view's events.
    void onRedirect(KyrWeb::WebView* caller, const std::string& url, int statusCode, const std::string& location) override;
    void onBeginLoading(KyrWeb::WebView* caller, const std::string& url, const std::wstring& frameName, int statusCode, const std::wstring& mimeType) override;
    void onFinishLoading(KyrWeb::WebView* caller) override;
    void onFailLoading(KyrWeb::WebView* caller, const std::string& url, const std::wstring& errorText) override;
    void onCallback(KyrWeb::WebView* caller, const KyrWeb::FrameInfo& frame, const std::wstring& objectName, const std::wstring& callbackName,
                    const KyrWeb::JSArguments& args) override;
    void onReceiveTitle(KyrWeb::WebView* caller, const std::wstring& title, const std::wstring& frameName) override;
    void onChangeCursor(KyrWeb::WebView* caller, KyrWeb::CursorType cursor) override;
    void onOpenExternalLink(KyrWeb::WebView* caller, const std::string& url, const std::wstring& source) override;
    bool isOwnDocument(KyrWeb::WebView* caller, const std::string& url) override;
    void onRefuseNavigation(KyrWeb::WebView* caller, const std::string& url, bool wasShown, const std::string& initiator) override;
    void onRefuseKeys(KyrWeb::WebView* caller, bool refused, const std::string& url) override;
    void onWebViewCrashed(KyrWeb::WebView* caller) override;
    void onPluginCrashed(KyrWeb::WebView* caller, const std::wstring& pluginName) override;
    void onDOMReady(KyrWeb::WebView* caller) override;
    void onJavascriptConsoleMessage(KyrWeb::WebView* caller, const std::wstring& message, int lineNumber, const std::wstring& source) override;
    void onShowContextMenu(KyrWeb::WebView* caller, int mouseX, int mouseY, KyrWeb::MediaType type, int mediaState, const std::string& linkURL,
                           const std::string& srcURL, const std::string& pageURL, const std::string& frameURL,
                           const std::wstring& selectionText, bool isEditable, int editFlags) override;

    // Set at construction (the listener may be changed by the window).
    CKyrUcHtmlListener* m_listener;
    std::wstring m_url;
    int m_state = kStateInvalid;
    int m_statusCode = 0;
    const int m_context;
    std::wstring m_loadedUrl;
    std::wstring m_title;
    int m_bufferSize = 0;
    int m_stride = 0;
    int m_viewWidth = 0;
    int m_viewHeight = 0;
    CKyrUcPixmap m_bitmap;
    bool m_dirty = false;
    int m_cursor = KYR_IDC_ARROW;
    // left, top, right, bottom of what repainted since the window last used it.
    RECT m_dirtyRect = {0, 0, 0, 0};
    double m_receivedTime = 0.0;
    KyrWeb::WebView* m_view = nullptr;
    // Whether m_view is shown, as last asked (ShowView).
    bool m_viewShown = true;
    // Set by the pool for the window's renderers: a view is asked of the web engine only once it can
    // make one, so that the GUI thread never waits for the engine's start; meanwhile the renderer
    // waits for its view (it was starting, could not make one, or its view went with the browser),
    // and the pool asks again (RetryView). Without it, making a view waits for the engine's start.
    bool m_viewLater = false;
    bool m_waitsForView = false;
    // Environment clock at the start of the load the view is running; negative when none runs.
    double m_loadStartTime = -1.0;
    // Set at construction by renderers that show other sites' pages: they load only http and https
    // addresses.
    bool m_webOnly = false;
    // Set at construction for the views of the launcher domain's pages (login, news, release notes,
    // system specification): their main frame shows own documents only.
    bool m_ownPagesOnly = false;
    // The player's latest key press and click on the page (environment clock; negative: none since
    // the last link a gesture paid for), and the latest link an own document started that was
    // offered. Where the click landed the view tells (getPressedOrigins).
    double m_keyTime = -1.0;
    double m_clickTime = -1.0;
    double m_lastLinkTime = -1.0;
    // Links dropped in all.
    uint64_t m_droppedLinks = 0;
    // Whether the view refuses the player's keys to the page shown (the window says so over it).
    bool m_keysRefused = false;

protected:
    // Shows the menu at the cursor over the application's window and returns the command picked (0:
    // none). Blocks in the menu's loop.
    virtual int TrackContextMenu(const std::vector<SMenuItem>& items);

    // Page-caused lines, per origin, within the pages' byte budget.
    CKyrLogFloodGuard m_refusedCallLines{"Refused page calls", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_linkLines{"Links and navigations of pages", 20, 60, 64, &KyrPageLogBudget()};

private:
    // m_ownPagesOnly, where the launcher has a domain whose pages the view could stay on.
    bool OwnPagesOnly() const;
    bool CreateView(int width, int height);
    void DestroyView();
    bool IsOwnView(KyrWeb::WebView* caller) const { return caller != nullptr && caller == m_view; }
};
