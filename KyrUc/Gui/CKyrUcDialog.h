#pragma once
// CKyrUcDialog: the launcher's main window: a modal, skinned dialog with the active HTML page in its
// page area, the skin's controls (Play, Exit, minimise, options, release notes, four link buttons,
// language list, progress bar, busy indicator), and the page sequence the player sees: the local
// default page, the login page, the first-start pages, release notes and the external login.
//
// The application builds it and runs it modally; the master process lives inside its modal loop,
// driven by the window's timers. The window owns the update engine, the pool of page renderers,
// the options dialog and the game-master receiver. It registers itself as the environment's main
// dialog for the life of the object, so that other threads can post events to it (PostNetEvent);
// each posted event belongs to the window from then on.
//
// GUI thread only, except PostNetEvent (any thread).

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "KyrUc/Client/CKyrUcNetEvent.h"
#include "KyrUc/Client/IKyrUpdClientEngineParts.h"
#include "KyrUc/Client/SKyrUpdClientEngineParams.h"
#include "KyrUc/Client/Storage/CKyrBuildInfo.h"
#include "KyrUc/Gui/CKyrUcBusyIndicator.h"
#include "KyrUc/Gui/CKyrUcButton.h"
#include "KyrUc/Gui/CKyrUcHtmlListener.h"
#include "KyrUc/Gui/CKyrUcHtmlPool.h"
#include "KyrUc/Gui/CKyrUcLangCombo.h"
#include "KyrUc/Gui/CKyrUcMoveDialog.h"
#include "KyrUc/Gui/CKyrUcOptionsDialog.h"
#include "KyrUc/Gui/CKyrUcProgress.h"
#include "KyrUc/Env/SKyrUcSessionInfo.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Utils/CKyrRateMeterWithEstimation.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrUcEnv;
class CKyrUpdClientEngine;
class CKyrRpcGmUcImpl;
class CKyrMtProcess;

class CKyrUcDialog : public CKyrUcMoveDialog, public CKyrUcHtmlListener, public IKyrUcDialog
{
public:
    enum : UINT { IDD = 102, BMP_BACKGROUND = 193, BMP_OVERLAY = 246, BMP_LOGO = 250 };
    enum : int {
        IDC_PROGRESS = 1000,
        IDC_PLAY = 1002,
        IDC_EXIT = 1003,
        IDC_MINIMIZE = 1032,
        IDC_OPTIONS = 1033,
        IDC_NOTES = 1034,
        IDC_LINK1 = 1035,
        IDC_LINK2 = 1036,
        IDC_LINK3 = 1037,
        IDC_LINK4 = 1038,
        IDC_BUSY = 1071,
        IDC_LANGUAGE = 1072,
    };
    enum EState : int {
        STATE_WAIT_HTML = 0,
        GET_CREDENTIALS = 1,
        LOGGING_IN = 2,
        LOW_LEVEL_UPDATE = 3,
        UPDATING = 4,
        CANCEL = 5,
        UPDATED = 6,
        GETTING_SERVERS = 7,
        EXITTING = 8,
        STATE_NONE = 9,
    };
    // TIMER_SERVERS: the end of the wait for the game servers after Play.
    enum : UINT_PTR { TIMER_WEB = 11, TIMER_VIDEO_TIMEOUT = 12, TIMER_VIDEO_POLL = 13, TIMER_SERVERS = 14 };
    static constexpr UINT WM_NET_EVENT = WM_USER + 1;
    static constexpr UINT WM_DRAIN_EVENTS = WM_USER + 2;
    // The web engine has news for the pages (posted from its threads, see InitHtml).
    static constexpr UINT WM_WEB_WAKE = WM_USER + 3;
    // The web timer's period: load time-outs and the busy indicator; the pages' news wake the window
    // at once.
    static constexpr UINT WEB_TICK_MS = 250;
    // The page area in client coordinates; views are made its size.
    static constexpr RECT PAGE_AREA{11, 81, 731, 486};
    static constexpr int PAGE_WIDTH = 720;
    static constexpr int PAGE_HEIGHT = 405;
    // The bar at the foot of the page area that tells the player the page shown gets no keys.
    static constexpr RECT KEYS_NOTICE_AREA{PAGE_AREA.left, PAGE_AREA.bottom - 28, PAGE_AREA.right, PAGE_AREA.bottom};

    // env: the launcher environment the window reads its pages, limits and texts from (null: the
    // process's). engineParts: the update engine's parts (null: the production parts).
    explicit CKyrUcDialog(const SKyrUcSessionInfo& session, CKyrUcEnv* env = nullptr,
                          std::unique_ptr<IKyrUpdClientEngineParts> engineParts = nullptr);
    ~CKyrUcDialog() override;

    // Any thread: queues the event for the window (WM_USER+1); the window owns it from here on.
    void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) override;
    // Frees what the window layer drops from a destroyed window's queue (the posted events). Installed
    // as the window layer's drop hook by the window; callable by any other hook that chains to it.
    static void FreeDroppedMessage(const MSG& msg);

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnOK() override;
    void OnCancel() override;
    void DrawLayer(CKyrUcPaintContext& context) override;
    // A notice of the window's own over the page area (the area filled, the text centred in
    // textArea, bold, light on dark red).
    static void DrawNotice(CKyrUcPaintContext& context, RECT area, RECT textArea, const std::wstring& text, UINT format);

    // Dialog state: logs, stores, runs the entry action, then refreshes the controls.
    void SetState(int state);
    int GetState() const { return m_state; }
    static const char* GetStateName(int state);
    void ApplyTexts();
    void UpdateControls();
    void UpdateProgressText(bool force);
    void OnBtnPlay();

    // Pages.
    void InitHtml();
    void SetPageUrls();
    void StopHtml();
    void WebTick();
    // Posts WM_WEB_WAKE to the window unless one waits already (pending); any thread.
    static void PostWebWake(HWND window, std::atomic<bool>& pending);
    // Has the web tick run soon (after a change of the pages from the window's side).
    void WakeWeb();
    void ShowPage(const TRenderer& renderer);
    void SwitchContext(const TRenderer& renderer);
    void ShowTroublePage(int content);
    virtual void StepHtml();
    virtual void CheckReleaseNotes(int version);
    // The login page's reply: logged by its length and status only, then posted to the window as a
    // login result. A reply that does not decode, or with a negative status, is a refused login.
    virtual void HandleLoginReply(int loginType, const std::string& data);
    // Back to the login page with the message in a box; "%s" and "%d" in it name the update
    // server (the launcher container's, else the session's). Other conversions show as written.
    // cause (may be empty) follows the formatted message on a line of its own, as it stands.
    void BackToLogin(const std::wstring& message, const std::string& cause = std::string());
    // The start parameters of the low-level or the full update for the current session: the
    // launcher's (KyrUcMakeStartParams) with the window's handlers.
    SKyrUpdClientEngineParams MakeStartParams(bool lowLevel) const;
    // Logs the engine's error with its cause (the window shows only the error's text).
    void LogUpdateError(int errorCode);
    // A page address template with its "%s" filled by the current language code.
    std::wstring MakeLanguageUrl(const std::wstring& urlTemplate) const;
    TRenderer GetRenderer(int context) const { return m_pool.GetRenderer(context); }
    TRenderer GetActivePage() const { return m_pool.GetCurrent(); }

    // Listener.
    void OnHtmlStateChanged(TRenderer renderer) override;
    void OnChangeCursor(TRenderer renderer, int cursor) override;
    void OnOpenLink(TRenderer renderer, std::wstring url) override;
    void OnPageResponse(TRenderer renderer, std::wstring url, int status) override;
    void OnPageCallback(TRenderer renderer, KyrWeb::JSArguments args) override;
    void OnExtLogoffCompleted(TRenderer renderer) override;
    void OnHtmlStep(TRenderer renderer) override;
    void OnLoginReply(TRenderer renderer, int loginType, std::string data) override;
    void OnExtLoginRequest(TRenderer renderer, SKyrUcExtLoginRequest request) override;
    void OnExtLogoutRequest(TRenderer renderer, SKyrUcExtLogoutRequest request) override;

    // Opens an address in the system browser; only http and https addresses are opened, the rest
    // is logged and dropped. Tests replace m_openUrl to see what would be opened.
    void OpenUrl(const std::wstring& url);
    std::function<void(const std::string& url)> m_openUrl;

    // In order of construction.
    CKyrUcEnv* const m_env; // borrowed; outlives the window
    int m_msgBoxCounter = 0;
    std::deque<CKyrUcNetEvent*> m_heldEvents; // owned
    int m_htmlStep = 0;
    int m_pageCursor = IDC_ARROW;
    UINT_PTR m_webTimer = 0;
    // Set while a WM_WEB_WAKE waits in the queue; shared with the engine's wake-up, which may outlive
    // the window.
    std::shared_ptr<std::atomic<bool>> m_webWakePending = std::make_shared<std::atomic<bool>>(false);
    UINT_PTR m_videoTimeoutTimer = 0;
    UINT_PTR m_videoPollTimer = 0;
    // Runs while GETTING_SERVERS waits for the game-master server's answer.
    UINT_PTR m_serversTimer = 0;
    // Answers with the game servers that came when none was awaited (after the wait was given up).
    CKyrLogFloodGuard m_unawaitedServersLog{"answers with the game servers that were not awaited", 1};
    bool m_outsidePress = false;
    bool m_viewCapture = false;
    CKyrUcHtmlPool m_pool;
    TRenderer m_pendingPage;
    TRenderer m_shownPage;
    TRenderer m_previousPage;
    int m_state = STATE_NONE;
    bool m_updateStarted = false;
    SKyrUcSessionInfo m_session;
    // The run's build, kept past the engine's shutdown for the game's start.
    CKyrSmartPtr<CKyrBuildInfo> m_gameBuild;
    SKyrUcExtLoginRequest m_extLogin;
    CKyrSmartPtr<CKyrUpdClientEngine> m_engine;
    CKyrSmartPtr<CKyrRpcGmUcImpl> m_gmImpl;
    bool m_notesShown = false;
    bool m_newNotes = false;
    int m_notesVersion = 0;
    CKyrRateMeterWithEstimation m_rateMeter;
    int m_lastProgressKind = 9;
    int64_t m_lastProgressTextTick = 0;
    CKyrUcPixmap m_overlay;
    // Whether the page area shows the notice that the page gets no keys, as last painted or asked to.
    bool m_keysNotice = false;
    // Why the web engine makes no pages (its browser could not be started), which the page area says
    // in place of a page and of the spinner; empty while it can, or is starting.
    std::wstring m_webTrouble;
    CKyrUcPixmap m_logo;
    CKyrUcOptionsDialog m_optionsDialog;
    CKyrUcProgress m_progress;
    CKyrUcLangCombo m_language;
    CKyrUcButton m_btnExit;
    CKyrUcButton m_btnMinimize;
    CKyrUcButton m_btnOptions;
    CKyrUcButton m_btnLink1;
    CKyrUcButton m_btnLink2;
    CKyrUcButton m_btnLink3;
    CKyrUcButton m_btnLink4;
    CKyrUcButton m_btnNotes;
    CKyrUcButton m_btnPlay;
    CKyrUcBusyIndicator m_busy;
    bool m_notesBack = false;
    // The window that PostNetEvent posts to; set once the window exists, cleared when it goes.
    std::atomic<HWND> m_postTarget{nullptr};

protected:
    void OnTimer(UINT_PTR id);
    void OnLButtonDown(UINT flags, CPoint point);
    void OnLButtonUp(UINT flags, CPoint point);
    void OnCancelMode();
    BOOL OnSetCursor(CWnd* window, UINT hitTest, UINT message);
    void OnBtnExit();
    void OnBtnMinimize();
    void OnBtnOptions();
    void OnBtnNotes();
    void OnBtnLink(UINT id);
    void OnLangChanged();
    void OnGuiEvent(CKyrUcNetEvent* event);
    void DrainHeldEvents();
    // The dialog logic's handling of a posted event; the window frees the event afterwards.
    virtual void OnNetEvent(CKyrUcNetEvent* event);
    // A message box over the window; tests replace it to read the message.
    virtual int ShowMessage(const std::wstring& text);
    // Entry actions and the handling of events by state.
    void EnterUpdate(bool lowLevel);
    void EnterCancel();
    // Asks for the game servers and waits for them (KyrUcAskForServers, KyrUcServersWait), at most
    // as long as the terminal does; a request that cannot be made goes back to Play at once.
    void EnterGettingServers();
    // The wait for the game servers is over without them: logged, back to UPDATED with Play enabled
    // and the cause in a message box.
    void OnServersTimeout();
    void StopServersWait();
    void BackToPlay(const std::string& message);
    void OnLoginResult(const CKyrUcNetEvent& event);
    void OnLowLevelUpdateEvent(const CKyrUcNetEvent& event);
    void OnUpdateEvent(const CKyrUcNetEvent& event);
    void ShowProgress(const CKyrUcNetEvent& event);
    // Starts this program again with its command line and this process as the old one
    // (KyrUpdStartProgram, checked against the run's build as root); null with failure saying why.
    CKyrSmartPtr<CKyrMtProcess> StartNewCopy(std::string& failure);
    void RestartForUpdate();
    void OnUpdatedEvent(const CKyrUcNetEvent& event);
    void OnServersEvent(const CKyrUcNetEvent& event);
    void StartGame(const CKyrUcNetEvent& servers);
    DECLARE_MESSAGE_MAP()

private:
    void SetNotesButton(bool back);
    void StopVideoWait();
    void OnVideoTimeout();
    static bool InPageArea(POINT point);
    void SetRendererUrl(int context, const std::wstring& url);
    void ApplyPendingPage();
    void ActivatePage(int context);
};
