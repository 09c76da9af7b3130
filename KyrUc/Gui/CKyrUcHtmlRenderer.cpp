/*
 * Drives one web page for the launcher's window: it makes the view, loads an address, tracks the
 * load as a state and copies the page's pixels into a bitmap. Init or RetryView creates the view
 * and calls StartLoad; the engine's answers then carry m_state from loading to success in
 * onBeginLoading and to rendering in onFinishLoading, or to timeout or failed. The window hears of
 * this through the listener, which may drop the renderer during the call, so methods hold a strong
 * pointer to themselves around it. Mouse and key input is timed on its way to the view, and
 * OfferLink uses those times to decide which links may leave for the player's browser.
 */
#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"

#include <algorithm>
#include <cwctype>

#include "KyrUc/Gui/KyrUcGuiText.h"
#include "KyrUc/Gui/KyrUcHtmlEnv.h"
#include "Platform/Gui/KyrUser.h"
#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/KyrWebUrl.h"
#include "Platform/Web/WebCore.h"
#include "Utils/IKyrEnv.h"
#include "Utils/IKyrLog.h"

namespace {
// StateName indexes this table with the state's number, so it needs one entry per state, in
// numeric order and ending with kStateFailed. A state added elsewhere without a name here would
// shift the names or read past the end.
const char* const kStateNames[] = {"kStateInvalid", "kStateIdle", "kStateLoading", "kStateSuccess",
                                   "kStateRendering", "kStateCompleted", "kStateTimeout", "kStateFailed"};

// Works on its own copy, one character at a time. towlower follows the C locale in force, so
// letters outside ASCII may stay as they are.
std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    return text;
}

// Brings two spellings of an address to one form: backslashes become slashes, letters become lower
// case, and the text ends before the first cut character. With cut '#', "C:\Pages\Index.html#Top"
// becomes "c:/pages/index.html"; without a '#' the whole text stays.
std::wstring NormaliseUrl(const std::wstring& url, wchar_t cut)
{
    std::wstring text = url;
    std::replace(text.begin(), text.end(), L'\\', L'/');
    text = Lower(text);
    const size_t at = text.find(cut);
    if (at != std::wstring::npos)
        text.erase(at);
    return text;
}

// Written in lower case because it is compared with text that has already been lowered.
const wchar_t* const kFilePrefix = L"file:///";
} // namespace

// A renderer without an address is allowed: StartLoad then reports an empty page as loaded,
// without asking the engine.
CKyrUcHtmlRenderer::CKyrUcHtmlRenderer(int context, CKyrUcHtmlListener* listener) : CKyrUcHtmlRenderer(std::wstring(), context, listener) {}

// Neither the view nor the bitmap is made here; both come with Init. The four contexts named below
// are held to the launcher's own pages, though OwnPagesOnly lifts that when no launcher origin is
// configured.
CKyrUcHtmlRenderer::CKyrUcHtmlRenderer(const std::wstring& url, int context, CKyrUcHtmlListener* listener)
    : m_listener(listener), m_url(url), m_context(context),
      m_ownPagesOnly(context == kRendLogin || context == kRendNews || context == kRendNotes || context == kRendSysSpec)
{
}

// The listener is not told: a strong pointer made from an object already being destroyed could not
// keep it alive. SetState just logs the end, and DestroyView detaches this object from the view
// before it goes away.
CKyrUcHtmlRenderer::~CKyrUcHtmlRenderer()
{
    SetState(kStateInvalid);
    DestroyView();
    m_bitmap.Free();
}

// Accepts any number, since SetState also logs through it; outside the table the answer is "?".
const char* CKyrUcHtmlRenderer::StateName(int state)
{
    return state >= 0 && state <= kStateFailed ? kStateNames[state] : "?";
}

// Changes and logs the state but does not tell the listener; callers do that themselves once their
// other fields are set. Setting the current state again does nothing and leaves no log line.
void CKyrUcHtmlRenderer::SetState(int state)
{
    if (state == m_state)
        return;
    // The unsigned cast turns a negative state into a very large number, so one comparison rejects
    // both ends of the range. The old state then stays.
    if (static_cast<unsigned>(state) > static_cast<unsigned>(kStateFailed)) {
        KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] Attempt to set BAD STATE: %d", Id(), state);
        return;
    }
    // A first start has no earlier state worth naming, and a fall back to invalid is logged as a
    // warning because it ends a renderer that was in use.
    if (m_state == kStateInvalid)
        KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x][%i] State set to: -> %s", Id(), m_context, StateName(state));
    else if (state == kStateInvalid)
        KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x][%i] State transition: %s -> %s", Id(), m_context, StateName(m_state), StateName(state));
    else
        KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x][%i] State transition: %s -> %s", Id(), m_context, StateName(m_state), StateName(state));
    m_state = state;
}

// Starts from the invalid state each time, so a failure at any step leaves the renderer there and
// the pool's InitRenderer or RetryView can call this again. The order matters: the bitmap must
// exist before a page can be copied into it, and the state must be idle before StartLoad sets it
// to loading.
void CKyrUcHtmlRenderer::Init(int width, int height)
{
    SetState(kStateInvalid);
    // Four bytes a pixel with no padding between rows: 800 by 600 gives a stride of 3200 and a
    // buffer of 1920000 bytes. CopyRenderBuffer passes both numbers to the engine.
    m_stride = width * 4;
    m_bufferSize = m_stride * height;
    if (width <= 0 || height <= 0)
        return;
    if (!m_bitmap.Create(width, height))
        return;
    // Also false while the engine is still starting. m_waitsForView is then set, and the pool
    // brings the renderer back through RetryView.
    if (!CreateView(width, height)) {
        SetState(kStateInvalid);
        return;
    }
    SetState(kStateIdle);
    if (m_view != nullptr && !m_url.empty())
        StartLoad();
}

// Serves two kinds of waiting renderer. One that never got started is still invalid and needs the
// whole of Init, with the bitmap; one that lost its view in a crash kept its state and bitmap, so
// it needs just a new view of the old size and a fresh load.
void CKyrUcHtmlRenderer::RetryView(int width, int height)
{
    if (!m_waitsForView || m_view != nullptr)
        return;
    if (m_state == kStateInvalid) {
        Init(width, height);
        return;
    }
    if (CreateView(m_viewWidth, m_viewHeight) && !m_url.empty())
        StartLoad();
}

// Makes the view when there is none and prepares it for use; with a view already there, only the
// headers, the listener and the callbacks are set again. False means there is no view to load
// into, and m_waitsForView then says whether the pool should ask again.
bool CKyrUcHtmlRenderer::CreateView(int width, int height)
{
    KyrWeb::WebCore* core = KyrWeb::WebCore::GetPointer();
    if (core == nullptr)
        return false;
    // Stored before the engine is asked, so that RetryView and onWebViewCrashed know the size even
    // when no view came of this attempt.
    m_viewWidth = width;
    m_viewHeight = height;
    const SKyrUcHtmlEnv env = KyrUcHtmlEnv();
    if (m_view == nullptr) {
        // An engine that is starting (a browser slow to come up, or started again after it went
        // away) is not waited for by the window: the renderer waits for its view, and the pool asks
        // again.
        std::string why;
        // Without m_viewLater, prepareViews is not called at all and the view is requested
        // directly, whatever stage the engine is at. The pool sets that flag on the renderers it
        // takes in.
        m_waitsForView = m_viewLater && core->prepareViews(why) != KyrWeb::WebCore::VIEWS_READY;
        if (m_waitsForView)
            return false;
        m_view = core->createWebView(width, height, false);
        // An engine that said it was ready may still give no view. A renderer of the pool goes on
        // waiting in that case; one without m_viewLater gives up.
        m_waitsForView = m_viewLater && m_view == nullptr;
        if (m_view == nullptr)
            return false;
        // A new view counts as shown from the start. ShowView skips calls that change nothing, so
        // this must agree with the view's real condition or the first hide would be lost.
        m_viewShown = true;
        m_view->setTransparent(false);
        m_view->setNavigationControl(OwnPagesOnly());
        m_view->createObject(SCRIPT_OBJECT);
        m_view->setObjectCallback(SCRIPT_OBJECT, GENERIC_CALLBACK);
        m_view->createObject(SYSINFO_OBJECT);
        const CKyrUcSysInfo info = KyrUcHtmlSysInfo(env);
        // The numbers are turned into decimal text as well, so scripts on the page get a string
        // for each property, including the counts and sizes.
        const std::pair<const wchar_t*, std::wstring> properties[] = {
            {L"os", info.m_os},
            {L"processor", info.m_processor},
            {L"video", info.m_video},
            {L"videoChipset", info.m_videoChipset},
            {L"avDetected", info.m_avDetected},
            {L"lastResolution", info.m_lastResolution},
            {L"disconnectReason", info.m_disconnectReason},
            {L"processorCores", std::to_wstring(info.m_processorCores)},
            {L"processorLogicalProcs", std::to_wstring(info.m_processorLogicalProcs)},
            {L"processorClockSpeed", std::to_wstring(info.m_processorClockSpeed)},
            {L"videoMemory", std::to_wstring(info.m_videoMemory)},
            {L"freeMemory", std::to_wstring(info.m_freeMemory)},
            {L"totalMemory", std::to_wstring(info.m_totalMemory)},
            {L"qualitySpec", std::to_wstring(info.m_qualitySpec)},
            {L"ProblemType", std::to_wstring(info.m_ProblemType)},
            {L"transportDisconnectId", std::to_wstring(info.m_transportDisconnectId)},
            {L"logicDisconnectId", std::to_wstring(info.m_logicDisconnectId)},
            {L"ghGameId", std::to_wstring(info.m_ghGameId)},
            {L"objectGUID", std::to_wstring(info.m_objectGUID)},
        };
        for (const auto& [name, value] : properties)
            m_view->setObjectProperty(SYSINFO_OBJECT, name, KyrWeb::JSValue(value));
        core->update();
        // The update may have delivered events that dropped the view (a crash during creation).
        if (m_view == nullptr)
            return false;
    }
    // Built anew on each call, so a view that is kept gets the current ids. An id that is empty is
    // left out here, and AddHeaderRules lets a subclass add headers or blank out those already
    // set.
    KyrWeb::HeaderDefinition definition;
    if (!env.m_machineId.empty())
        definition["Http-Qel-System-Id"] = env.m_machineId;
    if (!env.m_clientId.empty())
        definition["Http-Qel-Client-Id"] = env.m_clientId;
    AddHeaderRules(definition);
    // A header a subclass left without a value is not sent at all.
    for (auto it = definition.begin(); it != definition.end();)
        it = it->second.empty() ? definition.erase(it) : std::next(it);
    m_view->setHeaderDefinition(HEADER_RULE, definition);
    // The pattern ties the headers to the launcher's own pages. When it is empty no rewrite rule
    // is added, so the ids are defined in the view but attached to no address by this code.
    const std::wstring ownPages = KyrUcOwnPagesPattern(env);
    if (!ownPages.empty())
        m_view->addHeaderRewriteRule(ownPages, HEADER_RULE);
    // For a new view this comes after its script objects and headers are in place, so events that
    // reach this renderer find the view fully set up.
    m_view->setListener(this);
    RegisterCallbacks(m_view);
    return true;
}

// Does nothing without a view, so it can be called repeatedly. m_view is cleared before the
// teardown begins, so code that runs during it finds no view, and the listener is detached before
// destroy so the dying view has nobody to report to.
void CKyrUcHtmlRenderer::DestroyView()
{
    if (m_view == nullptr)
        return;
    KyrWeb::WebView* view = m_view;
    m_view = nullptr;
    m_keysRefused = false;
    view->destroyObject(SCRIPT_OBJECT);
    view->destroyObject(SYSINFO_OBJECT);
    view->setListener(nullptr);
    view->destroy();
}

// Loads m_url from the beginning, also when a load is already running. The fields of the previous
// page are reset before the listener hears of the new load, so it does not read an old status or
// title.
void CKyrUcHtmlRenderer::StartLoad()
{
    m_loadedUrl = m_url;
    m_statusCode = 0;
    m_title.clear();
    // m_state still describes the previous load here. It must be tested before SetState below, or
    // each load would look like a pending one.
    if (m_state == kStateLoading && m_view != nullptr) {
        KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] Cancelling pending request", Id());
        m_view->stop();
    }
    // A negative time means that no load is being timed, and CheckLoadTimeout then leaves the
    // renderer alone. The clock starts just before loadURL, so an empty or cancelled address never
    // times out.
    m_loadStartTime = -1.0;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    SetState(kStateLoading);
    if (m_listener != nullptr)
        m_listener->OnHtmlStateChanged(self);
    // With no address there is nothing to ask the engine for, so the states of a good load are run
    // through at once with status 200. The page counts as over, and the pool can move its queue
    // on.
    if (m_url.empty()) {
        m_loadedUrl.clear();
        m_statusCode = 200;
        SetState(kStateSuccess);
        SetState(kStateRendering);
        OnPageLoaded();
        return;
    }
    // m_url is tested on each load, since it may have been changed after the renderer was made.
    // The listener has already been told of the start and now hears of the failure, so it gets two
    // calls for such a load.
    if (m_webOnly && !KyrWeb::KyrWebIsHttpUrl(KyrWideToUtf8(m_url))) {
        // Cancelled before the engine sees it: such a view never shows a local file or runs an address.
        KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] Navigation to `%ls` cancelled: not an http or https address",
                     Id(), KyrLogText(m_url, KYR_LOG_ADDRESS_BYTES).c_str());
        SetState(kStateFailed);
        if (m_listener != nullptr)
            m_listener->OnHtmlStateChanged(self);
        return;
    }
    KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] StartLoad called for url `%ls`", Id(), KyrLogText(m_url, KYR_LOG_ADDRESS_BYTES).c_str());
    // Asked again because the listener was called in between and may have dropped the view.
    if (m_view != nullptr) {
        m_loadStartTime = KyrNow();
        m_view->loadURL(m_url);
    }
}

// Relies on the numeric order of the states: rendering, completed, timeout and failed are over,
// while invalid, idle, loading and success are not. A failed or timed-out page counts too, so that
// it does not hold up the pool's queue.
bool CKyrUcHtmlRenderer::IsLoadOver() { return m_state >= kStateRendering; }

// Covers the wait for an answer (loading) and the wait for the rest of the page (success). A
// configured limit of zero or less means 15 seconds: a load started at 100.0 then times out at the
// first check from 115.0 on.
void CKyrUcHtmlRenderer::CheckLoadTimeout(double now)
{
    if (m_loadStartTime < 0.0 || IsLoadOver() || (m_state != kStateLoading && m_state != kStateSuccess))
        return;
    const int timeout = KyrUcHtmlEnv().m_pageLoadTimeout;
    if (now - m_loadStartTime < (timeout > 0 ? timeout : 15))
        return;
    // The view is not stopped. An answer that arrives late with status 200 can still take the
    // state from timeout to success in onBeginLoading.
    m_loadStartTime = -1.0;
    KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] Page load timed out <%ls> after %d s", Id(), KyrLogText(m_loadedUrl, KYR_LOG_ADDRESS_BYTES).c_str(),
                 timeout > 0 ? timeout : 15);
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    SetState(kStateTimeout);
    if (m_listener != nullptr)
        m_listener->OnHtmlStateChanged(self);
}

// The caller must hold a strong pointer of its own: the one made for the listener ends with that
// statement, and AfterPageLoaded still needs this object. StartLoad and onFinishLoading both hold
// one.
void CKyrUcHtmlRenderer::OnPageLoaded()
{
    if (m_listener != nullptr)
        m_listener->OnHtmlStateChanged(CKyrSmartPtr<CKyrUcHtmlRenderer>(this));
    AfterPageLoaded();
}

// A hop of the load: the window hears of the address (the external login watches for its end
// there), but the hop's status neither fails the load nor becomes the page's status.
void CKyrUcHtmlRenderer::onRedirect(KyrWeb::WebView* caller, const std::string& url, int statusCode, const std::string& location)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] Page `%s` redirected, code %d, to `%s`", Id(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(), statusCode,
                 KyrLogText(location, KYR_LOG_ADDRESS_BYTES).c_str());
    if (m_listener != nullptr)
        m_listener->OnPageResponse(self, KyrUtf8ToWide(url), statusCode);
}

// Runs when the answer to a main request has come but its content has not. With status 404 the
// state becomes failed, the listener gets the address and the code, and onFinishLoading later
// reports the page without lifting it out of failed.
void CKyrUcHtmlRenderer::onBeginLoading(KyrWeb::WebView* caller, const std::string& url, const std::wstring&, int statusCode, const std::wstring&)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    m_receivedTime = KyrNow();
    KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] Page received `%s`, code %d, loading content",
                 Id(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(), statusCode);
    m_statusCode = statusCode;
    // Status 0 is not an error by itself, since a local file has no HTTP status; 100 is an interim
    // answer and leaves the state as it is.
    if (statusCode != 0 && statusCode != 100 && statusCode != 200)
        SetState(kStateFailed);
    m_loadedUrl = KyrUtf8ToWide(url);
    if (m_listener != nullptr)
        m_listener->OnPageResponse(self, m_loadedUrl, statusCode);
    // A good answer also revives a load that had timed out or failed. A page that is already
    // rendering and moves on by itself keeps its state on a 200. Status 0 counts as success for a
    // file address but not for a remote one.
    if (m_state == kStateLoading || m_state == kStateTimeout || m_state == kStateFailed) {
        if (statusCode == 200 || (statusCode == 0 && !IsRemoteUrl(m_loadedUrl)))
            SetState(kStateSuccess);
    }
}

// Reports the page in whatever state it is in, so a failed page also reaches the listener and
// AfterPageLoaded. The start time may stay set, because CheckLoadTimeout ignores a load that is
// over.
void CKyrUcHtmlRenderer::onFinishLoading(KyrWeb::WebView* caller)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    KYR_PAGE_LOG(KYR_LOG_LINE, "onFinishLoading - %i", m_state);
    if (m_state == kStateSuccess)
        SetState(kStateRendering);
    OnPageLoaded();
}

// Acts in the loading state alone: once an answer has come or the load has timed out, the outcome
// is already decided and a later failure does not replace it.
void CKyrUcHtmlRenderer::onFailLoading(KyrWeb::WebView* caller, const std::string& url, const std::wstring& errorText)
{
    // A main document without any answer would otherwise keep the page loading (not over) forever,
    // and every page queued behind it waiting.
    if (!IsOwnView(caller) || m_state != kStateLoading)
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] Page `%s` got no answer: %ls", Id(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(),
                 KyrLogText(errorText, KYR_LOG_MESSAGE_BYTES).c_str());
    m_statusCode = 0;
    m_loadStartTime = -1.0;
    SetState(kStateFailed);
    if (m_listener != nullptr)
        m_listener->OnHtmlStateChanged(self);
}

// Calls from another view, on another object or from a document that Hears refuses are dropped
// here, so the handlers below need not check where a call came from.
void CKyrUcHtmlRenderer::onCallback(KyrWeb::WebView* caller, const KyrWeb::FrameInfo& frame, const std::wstring& objectName,
                                    const std::wstring& callbackName, const KyrWeb::JSArguments& args)
{
    if (!IsOwnView(caller) || objectName != SCRIPT_OBJECT || !Hears(callbackName, frame))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    // The generic callback goes to the subclass hook first and then to the window. Any other name
    // goes to OnJsCallback, and the window is not told of it from here.
    if (callbackName == GENERIC_CALLBACK) {
        OnGenericCallback(args);
        if (m_listener != nullptr)
            m_listener->OnPageCallback(self, args);
        return;
    }
    OnJsCallback(callbackName, args, frame);
}

void CKyrUcHtmlRenderer::onReceiveTitle(KyrWeb::WebView*, const std::wstring& title, const std::wstring&) { m_title = title; }

// Cursor types without a case of their own show the arrow. The choice is also stored in m_cursor
// before the listener is called.
void CKyrUcHtmlRenderer::onChangeCursor(KyrWeb::WebView* caller, KyrWeb::CursorType cursor)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    switch (cursor) {
    case KyrWeb::CURSOR_CROSS:
        m_cursor = KYR_IDC_CROSS;
        break;
    case KyrWeb::CURSOR_HAND:
        m_cursor = KYR_IDC_HAND;
        break;
    case KyrWeb::CURSOR_IBEAM:
        m_cursor = KYR_IDC_IBEAM;
        break;
    case KyrWeb::CURSOR_WAIT:
        m_cursor = KYR_IDC_WAIT;
        break;
    default:
        m_cursor = KYR_IDC_ARROW;
        break;
    }
    if (m_listener != nullptr)
        m_listener->OnChangeCursor(self, m_cursor);
}

// There are two ways to be own: the address is one of the launcher's pages, or both it and this
// renderer's m_url are file addresses. A renderer whose own page is remote, or which has no
// address, does not accept a local file as own.
bool CKyrUcHtmlRenderer::IsOwnDocument(const std::string& url) const
{
    if (KyrUcIsOwnPage(url))
        return true;
    // The local pages (default and trouble) are files of the install folder, as are their parts.
    return !m_url.empty() && !IsRemoteUrl(m_url) && !IsRemoteUrl(KyrUtf8ToWide(url));
}

bool CKyrUcHtmlRenderer::OwnPagesOnly() const
{
    // Without a launcher domain there are no own pages to stay on (and none is given anything).
    return m_ownPagesOnly && !KyrUcOwnOrigin(KyrUcHtmlEnv()).empty();
}

bool CKyrUcHtmlRenderer::Hears(const std::wstring& callback, const KyrWeb::FrameInfo& frame)
{
    // A frame of another site inside a page has no say; nor has a foreign document in a view that
    // shows the launcher's pages only (it is on its way out).
    if (IsOwnDocument(frame.url) || (frame.isMain && !OwnPagesOnly()))
        return true;
    const std::string origin = KyrWeb::KyrWebUrlOrigin(frame.url);
    if (m_refusedCallLines.Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] Call of %ls refused: it came from %s%s", Id(), KyrLogText(callback, KYR_LOG_NAME_BYTES).c_str(),
                     frame.isMain ? "a page of " : "a frame of ", KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str());
    return false;
}

// Decides whether a link may go to the player's browser, and passes it to the listener if so. Take
// a LINK_SECONDS of 2 and an own page that opens links with no click: one at 10.0 passes, one at
// 11.0 is refused and one at 12.0 passes, because the refused one did not move m_lastLinkTime.
bool CKyrUcHtmlRenderer::OfferLink(const std::string& url, const char* what, const std::string& starter, bool ownStarted)
{
    const double now = KyrNow();
    // A negative time means no press yet, or one that a link has already used up.
    const auto fresh = [&](double time) { return time >= 0.0 && now - time < GESTURE_SECONDS; };
    // What an own document started: any click or key press of the player pays for one link. What a
    // page of another site started: only a click inside its frame (keys, clicks on the own page and
    // keys the frame got pay nothing), since the frame that the player clicked once may navigate
    // the top for the rest of the page's life; what the browser names no starter of gets none. The
    // time allowance serves own documents only. The click's frames are the view's of its latest
    // press, asked now: the view learns them once the page has answered, after the press was handed
    // on.
    const auto clickedInto = [&] {
        const std::vector<std::string> clicked = m_view != nullptr ? m_view->getPressedOrigins() : std::vector<std::string>();
        return !starter.empty() && std::find(clicked.begin(), clicked.end(), starter) != clicked.end();
    };
    // The view is asked for the pressed frames only when a recent click exists.
    const bool gesture = ownStarted ? fresh(m_keyTime) || fresh(m_clickTime) : fresh(m_clickTime) && clickedInto();
    const bool allowance = ownStarted && (m_lastLinkTime < 0.0 || now - m_lastLinkTime >= LINK_SECONDS);
    const char* refusal = nullptr;
    if (!KyrWeb::KyrWebIsHttpUrl(url))
        refusal = "not an http or https address";
    else if (!gesture && !allowance)
        refusal = ownStarted ? "one link per click or key press, else one per 2 s"
                             : "not started by one of the launcher's own pages: one link per click inside its frame";
    // Log lines are rationed per origin, but m_droppedLinks counts each refusal, logged or not.
    const std::string origin = KyrWeb::KyrWebUrlOrigin(starter);
    if (refusal != nullptr) {
        ++m_droppedLinks;
        if (m_linkLines.Admit(origin))
            KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] %s `%s` not offered to the player's browser: %s",
                         Id(), what, KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(), refusal);
        return false;
    }
    // One link uses up both times. A click and a key press close together therefore pay for one
    // link, not two.
    if (gesture) {
        m_keyTime = -1.0;
        m_clickTime = -1.0;
    }
    // A link paid for by a click restarts the wait of the time allowance too, so an own page
    // cannot add a free link right after it. Links started by other sites leave this time alone.
    if (ownStarted)
        m_lastLinkTime = now;
    KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] %s `%s` offered to the player's browser", Id(), what, KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str());
    if (m_listener != nullptr)
        m_listener->OnOpenLink(CKyrSmartPtr<CKyrUcHtmlRenderer>(this), KyrUtf8ToWide(url));
    return true;
}

// Stricter than onRefuseNavigation: a new window opened by a document that is not own is refused
// even after a click inside its frame. What passes is therefore offered as started by an own
// document.
void CKyrUcHtmlRenderer::onOpenExternalLink(KyrWeb::WebView* caller, const std::string& url, const std::wstring& source)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    const std::string opener = KyrWideToUtf8(source);
    const std::string origin = KyrWeb::KyrWebUrlOrigin(opener);
    if (!IsOwnDocument(opener)) {
        ++m_droppedLinks;
        if (m_linkLines.Admit(origin))
            KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] External link `%s` refused: opened by %s, not by one of the launcher's own pages", Id(),
                         KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(), KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str());
        return;
    }
    if (m_linkLines.Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] External link `%s` is attempted to be opened", Id(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str());
    (void)OfferLink(url, "External link", origin, true);
}

bool CKyrUcHtmlRenderer::isOwnDocument(KyrWeb::WebView* caller, const std::string& url) { return IsOwnView(caller) && IsOwnDocument(url); }

// The outcome depends on the moment. During the renderer's own load it is a failure, after a
// foreign document was shown the own page is loaded again, and otherwise the page stays and the
// address is offered as a link.
void CKyrUcHtmlRenderer::onRefuseNavigation(KyrWeb::WebView* caller, const std::string& url, bool wasShown, const std::string& initiator)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    // Counted under the page that started it (the address is its choice), "(unknown)" when the
    // browser names none (then no click pays for it).
    const std::string origin = KyrWeb::KyrWebUrlOrigin(initiator);
    if (m_linkLines.Admit(origin))
        KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] Navigation to `%s` %s: not one of the launcher's own pages (started by %s)",
                     Id(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(), wasShown ? "left" : "cancelled",
                     KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str());
    // Checked before wasShown, so a load that was redirected away is not started again, which
    // could repeat the same redirect without end.
    if (m_state == kStateLoading) {
        // The renderer's own load went elsewhere (a redirect): it failed, and nothing is offered.
        m_loadStartTime = -1.0;
        SetState(kStateFailed);
        if (m_listener != nullptr)
            m_listener->OnHtmlStateChanged(self);
        return;
    }
    if (wasShown) {
        // The view left the document for a blank page: the renderer's own page comes back.
        if (IsOwnDocument(KyrWideToUtf8(m_url)))
            StartLoad();
        return;
    }
    (void)OfferLink(url, "Navigation", initiator, IsOwnDocument(initiator));
}

void CKyrUcHtmlRenderer::onRefuseKeys(KyrWeb::WebView* caller, bool refused, const std::string& url)
{
    if (!IsOwnView(caller))
        return;
    m_keysRefused = refused;
    KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] The page `%s` %s the player's keys", Id(), KyrLogText(url, KYR_LOG_ADDRESS_BYTES).c_str(),
                 refused ? "is refused" : "gets");
}

void CKyrUcHtmlRenderer::onWebViewCrashed(KyrWeb::WebView* caller)
{
    if (!IsOwnView(caller))
        return;
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    KYR_PAGE_LOG(KYR_LOG_WARNING, "ERROR:  Awesomium::WebView crashed <%ls>", KyrLogText(m_url, KYR_LOG_ADDRESS_BYTES).c_str());
    // The dead view is closed before its successor exists, so the engine keeps one page per renderer.
    // A browser that went away is started again: the renderer waits for its view meanwhile.
    DestroyView();
    // When no view comes, the state and the last picture stay as they are. If CreateView left
    // m_waitsForView set, RetryView makes the view later and loads the page then.
    if (!CreateView(m_viewWidth, m_viewHeight))
        return;
    if (!m_url.empty())
        StartLoad();
}

void CKyrUcHtmlRenderer::onPluginCrashed(KyrWeb::WebView*, const std::wstring& pluginName)
{
    KYR_PAGE_LOG(KYR_LOG_ERROR, "[%8.8x] Awesomium::WebView plugin %ls has crashed", Id(), KyrLogText(pluginName, KYR_LOG_NAME_BYTES).c_str());
}

void CKyrUcHtmlRenderer::onDOMReady(KyrWeb::WebView* caller)
{
    if (!IsOwnView(caller))
        return;
    // The time logged counts from the answer in onBeginLoading, not from the start of the load.
    KYR_PAGE_LOG(KYR_LOG_LINE, "[%8.8x] Loading page fihisned <%ls> at time '%f'", Id(), KyrLogText(m_loadedUrl, KYR_LOG_ADDRESS_BYTES).c_str(),
                 KyrNow() - m_receivedTime);
}

void CKyrUcHtmlRenderer::onJavascriptConsoleMessage(KyrWeb::WebView*, const std::wstring& message, int lineNumber, const std::wstring& source)
{
    // Counted per origin by the web layer before it comes here; the page chose both texts.
    KYR_PAGE_LOG(KYR_LOG_WARNING, "[%8.8x] Caught JS message in %ls at %d. Message: `%ls`", Id(), KyrLogText(source, KYR_LOG_ADDRESS_BYTES).c_str(),
                 lineNumber, KyrLogText(message, KYR_LOG_MESSAGE_BYTES).c_str());
}

// Outside an editable field a right click brings up no menu.
void CKyrUcHtmlRenderer::onShowContextMenu(KyrWeb::WebView*, int, int, KyrWeb::MediaType, int, const std::string&, const std::string&,
                                           const std::string&, const std::string&, const std::wstring&, bool isEditable, int editFlags)
{
    if (isEditable)
        ShowContextMenu(editFlags);
}

// The last member of each entry is true when the item is greyed out, hence the tests for a missing
// edit flag. Command 0 marks the separator, and TrackContextMenu looks for it.
std::vector<CKyrUcHtmlRenderer::SMenuItem> CKyrUcHtmlRenderer::BuildContextMenu(int editFlags)
{
    return {
        {KYR_MENU_CUT, KyrUcGuiText("STRING_CUT"), (editFlags & KyrWeb::EDIT_CAN_CUT) == 0},
        {KYR_MENU_COPY, KyrUcGuiText("STRING_COPY"), (editFlags & KyrWeb::EDIT_CAN_COPY) == 0},
        {KYR_MENU_PASTE, KyrUcGuiText("STRING_PASTE"), (editFlags & KyrWeb::EDIT_CAN_PASTE) == 0},
        {0, std::wstring(), false},
        {KYR_MENU_SELECT_ALL, KyrUcGuiText("STRING_SELECT_ALL"), (editFlags & KyrWeb::EDIT_CAN_SELECT_ALL) == 0},
    };
}

void CKyrUcHtmlRenderer::ShowContextMenu(int editFlags)
{
    const int allowed = KyrWeb::EDIT_CAN_CUT | KyrWeb::EDIT_CAN_COPY | KyrWeb::EDIT_CAN_PASTE | KyrWeb::EDIT_CAN_SELECT_ALL;
    if (m_view == nullptr || (editFlags & allowed) == 0)
        return;
    // The menu runs a message loop of its own, in which the window may let go of this renderer;
    // the pointer keeps it alive until the chosen command has been carried out.
    CKyrSmartPtr<CKyrUcHtmlRenderer> self(this);
    const int command = TrackContextMenu(BuildContextMenu(editFlags));
    // The menu's loop may have run events that dropped the view.
    if (m_view == nullptr)
        return;
    switch (command) {
    case KYR_MENU_CUT:
        m_view->cut();
        break;
    case KYR_MENU_COPY:
        m_view->copy();
        break;
    case KYR_MENU_PASTE:
        m_view->paste();
        break;
    case KYR_MENU_SELECT_ALL:
        m_view->selectAll();
        break;
    default:
        break;
    }
}

// Returns the chosen command, or 0 when the menu could not be made or was closed without a choice.
// ShowContextMenu does nothing on 0.
int CKyrUcHtmlRenderer::TrackContextMenu(const std::vector<SMenuItem>& items)
{
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr)
        return 0;
    for (const SMenuItem& item : items) {
        if (item.m_command == 0)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
            AppendMenuW(menu, MF_STRING | (item.m_grayed ? static_cast<UINT>(MF_GRAYED) : 0u), static_cast<UINT_PTR>(item.m_command), item.m_text.c_str());
    }
    POINT cursor = {0, 0};
    GetCursorPos(&cursor);
    // The window holding the keyboard focus is the launcher's window showing this page. Flags: return
    // the command, right button, no notification.
    const int command = TrackPopupMenu(menu, 0x182, cursor.x, cursor.y, 0, GetFocus(), nullptr);
    DestroyMenu(menu);
    return command;
}

// The pool calls this at each step for the views it shows or hides, so only a real change is
// passed on to the engine.
void CKyrUcHtmlRenderer::ShowView(bool shown)
{
    if (m_view == nullptr || shown == m_viewShown)
        return;
    m_viewShown = shown;
    if (shown)
        m_view->focus();
    else
        m_view->unfocus();
}

// Takes over the new pixels and adds their area to m_dirtyRect, which is not reset here, so
// several frames can gather before a repaint. Joining {10,10,50,50} with bounds at 40,0 of 20 by
// 30 gives {10,0,60,50}. True means the view had changed, even if there was no bitmap to copy
// into.
bool CKyrUcHtmlRenderer::CopyRenderBuffer()
{
    if (m_view == nullptr || !m_view->isDirty())
        return false;
    m_dirty = true;
    const KyrWeb::Rect bounds = m_view->getDirtyBounds();
    if (m_dirtyRect.right > m_dirtyRect.left && m_dirtyRect.bottom > m_dirtyRect.top) {
        m_dirtyRect.left = std::min<LONG>(m_dirtyRect.left, bounds.x);
        m_dirtyRect.top = std::min<LONG>(m_dirtyRect.top, bounds.y);
        m_dirtyRect.right = std::max<LONG>(m_dirtyRect.right, bounds.x + bounds.width);
        m_dirtyRect.bottom = std::max<LONG>(m_dirtyRect.bottom, bounds.y + bounds.height);
    } else {
        // An empty rectangle is replaced rather than joined, since joining would stretch the area
        // to the empty one's corner.
        m_dirtyRect = {bounds.x, bounds.y, bounds.x + bounds.width, bounds.y + bounds.height};
    }
    const KyrWeb::RenderBuffer* buffer = m_view->render();
    if (buffer != nullptr && m_bitmap.m_bits != nullptr && m_bufferSize > 0)
        buffer->copyTo(m_bitmap.m_bits, static_cast<size_t>(m_bufferSize), m_stride, 4, false, false);
    return true;
}

void CKyrUcHtmlRenderer::InjectMouseMessage(unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    if (m_view == nullptr)
        return;
    switch (message) {
    case WM_MOUSEMOVE:
        // The position is two signed 16-bit halves. The casts keep the sign when the mouse is left
        // of or above the window: a low half of 0xFFFB is -5, not 65531.
        m_view->injectMouseMove(static_cast<int16_t>(lParam & 0xFFFF), static_cast<int16_t>((lParam >> 16) & 0xFFFF));
        break;
    case WM_LBUTTONDOWN:
        m_view->injectMouseDown(KyrWeb::LEFT_MOUSE_BTN);
        break;
    case WM_LBUTTONUP:
        m_view->injectMouseUp(KyrWeb::LEFT_MOUSE_BTN);
        break;
    case WM_LBUTTONDBLCLK:
        m_view->injectMouseDown(KyrWeb::LEFT_MOUSE_BTN);
        m_view->injectMouseUp(KyrWeb::LEFT_MOUSE_BTN);
        m_view->injectMouseDown(KyrWeb::LEFT_MOUSE_BTN);
        m_view->injectMouseUp(KyrWeb::LEFT_MOUSE_BTN);
        break;
    case WM_RBUTTONDOWN:
        m_view->injectMouseDown(KyrWeb::RIGHT_MOUSE_BTN);
        break;
    case WM_RBUTTONUP:
        m_view->injectMouseUp(KyrWeb::RIGHT_MOUSE_BTN);
        break;
    case WM_MBUTTONDOWN:
        m_view->injectMouseDown(KyrWeb::MIDDLE_MOUSE_BTN);
        break;
    case WM_MBUTTONUP:
        m_view->injectMouseUp(KyrWeb::MIDDLE_MOUSE_BTN);
        break;
    case WM_MOUSEWHEEL:
        // The wheel's turn is the signed upper half of wParam's low 32 bits: 0xFF88 there means
        // -120, one notch towards the user.
        m_view->injectMouseWheel(static_cast<int16_t>((wParam >> 16) & 0xFFFF), 0);
        break;
    default:
        break;
    }
    // A press is a click on the documents the view finds under it.
    if (m_view != nullptr && (message == WM_LBUTTONDOWN || message == WM_LBUTTONDBLCLK || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN))
        m_clickTime = KyrNow();
}

void CKyrUcHtmlRenderer::InjectKeyboardMessage(unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    int held = 0;
    // GetAsyncKeyState sets the top bit of its 16-bit result while the key is down, which makes
    // the value negative.
    if (GetAsyncKeyState(VK_SHIFT) < 0)
        held |= KyrWeb::WebKeyboardEvent::MOD_SHIFT_KEY;
    if (GetAsyncKeyState(VK_CONTROL) < 0)
        held |= KyrWeb::WebKeyboardEvent::MOD_CONTROL_KEY;
    const KyrWeb::WebKeyboardEvent event(message, wParam, lParam, held);
    if (m_view == nullptr)
        return;
    // Set before the key is handed on, so a link that the page opens in answer finds a fresh
    // press. Releases and character messages do not count.
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)
        m_keyTime = KyrNow();
    m_view->injectKeyboardEvent(event);
}

bool CKyrUcHtmlRenderer::IsRemoteUrl(const std::wstring& url) { return Lower(url).rfind(kFilePrefix, 0) != 0; }

bool CKyrUcHtmlRenderer::UrlsMatch(const std::wstring& first, const std::wstring& second, wchar_t cut)
{
    std::wstring a = NormaliseUrl(first, cut);
    std::wstring b = NormaliseUrl(second, cut);
    if (a.rfind(kFilePrefix, 0) != 0)
        a = kFilePrefix + a;
    if (b.rfind(kFilePrefix, 0) != 0)
        b = kFilePrefix + b;
    return NormaliseUrl(a, cut) == NormaliseUrl(b, cut);
}
