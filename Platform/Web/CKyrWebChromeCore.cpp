#include "Platform/Web/CKyrWebChromeCore.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Registry/KyrUserHome.h"
#include "Platform/Web/CKyrWebChromeView.h"
#include "Platform/Web/KyrWebJson.h"
#include "Platform/Web/KyrWebPng.h"
#include "Platform/Web/KyrWebUrl.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrPlatformLog.h"

namespace KyrWeb {

namespace {
// Bounds of the browser's answers: a new view, and (unless the owner sets another) the browser's
// first answer after its start.
constexpr double kCreateSeconds = 10.0;
// Restarts of a browser that went away, within a minute.
constexpr size_t kRestartsPerMinute = 3;
const char* const kPackageBrowser = "/usr/lib/chromium/chromium-headless-shell";

// The box around the pixels that differ between two frames of the same size; empty when none do.
Rect ChangedBox(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after, int width, int height)
{
    int left = width, top = height, right = -1, bottom = -1;
    const uint32_t* a = reinterpret_cast<const uint32_t*>(before.data());
    const uint32_t* b = reinterpret_cast<const uint32_t*>(after.data());
    for (int y = 0; y < height; ++y) {
        const uint32_t* rowA = a + static_cast<size_t>(y) * static_cast<size_t>(width);
        const uint32_t* rowB = b + static_cast<size_t>(y) * static_cast<size_t>(width);
        if (memcmp(rowA, rowB, static_cast<size_t>(width) * 4) == 0)
            continue;
        top = std::min(top, y);
        bottom = y;
        int x0 = 0;
        while (rowA[x0] == rowB[x0])
            ++x0;
        int x1 = width - 1;
        while (rowA[x1] == rowB[x1])
            --x1;
        left = std::min(left, x0);
        right = std::max(right, x1);
    }
    if (right < 0)
        return Rect();
    return Rect{left, top, right - left + 1, bottom - top + 1};
}

Rect Union(const Rect& a, const Rect& b)
{
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.width, b.x + b.width);
    const int bottom = std::max(a.y + a.height, b.y + b.height);
    return Rect{left, top, right - left, bottom - top};
}

// Takes a frame the browser sent for the view; true when the view's picture changed. A frame that
// repeats the latest one's text is the same picture: it is not decoded, and nothing is dirty. The
// previous picture is read outside the lock, which only this thread (the pipe's reader) replaces.
bool StoreFrame(SKyrWebViewShared& shared, std::string base64, CKyrLogFloodGuard& undecodable)
{
    const double arrival = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::shared_ptr<const std::vector<uint8_t>> previous;
    int width = 0;
    int height = 0;
    int maxWidth, maxHeight;
    {
        std::lock_guard<std::mutex> guard(shared.m_lock);
        ++shared.m_frames;
        if (base64 == shared.m_frameData)
            return false;
        previous = shared.m_frame;
        width = shared.m_frameWidth;
        height = shared.m_frameHeight;
        maxWidth = shared.m_width;
        maxHeight = shared.m_height;
    }
    std::vector<uint8_t> png;
    auto pixels = std::make_shared<std::vector<uint8_t>>();
    int frameWidth = 0;
    int frameHeight = 0;
    // The browser was asked for frames of at most the view's size.
    if (!KyrWebDecodeBase64(base64, png) || !KyrWebDecodePng(png.data(), png.size(), *pixels, frameWidth, frameHeight, maxWidth, maxHeight)) {
        if (undecodable.Admit("frame"))
            KYR_PLATFORM_LOG(KYR_LOG_WARNING, "Web view frame could not be decoded (%zu bytes)", base64.size());
        return false;
    }
    Rect changed;
    if (!previous || frameWidth != width || frameHeight != height)
        changed = Rect{0, 0, frameWidth, frameHeight};
    else
        changed = ChangedBox(*previous, *pixels, frameWidth, frameHeight);
    std::lock_guard<std::mutex> guard(shared.m_lock);
    ++shared.m_decodedFrames;
    shared.m_frameData = std::move(base64);
    if (changed.isEmpty())
        return false;
    shared.m_frame = std::move(pixels);
    shared.m_frameWidth = frameWidth;
    shared.m_frameHeight = frameHeight;
    shared.m_frameArrival = arrival;
    shared.m_dirtyBounds = shared.m_dirty ? Union(shared.m_dirtyBounds, changed) : changed;
    shared.m_dirty = true;
    return true;
}
} // namespace

CKyrWebChromeCore::CKyrWebChromeCore(const WebCoreConfig& config) : WebCore(config), m_startSeconds(kCreateSeconds)
{
    if (const char* wall = getenv("KYR_WEB_WALL_OFF");
        wall != nullptr && (std::string(wall) == "policy" || std::string(wall) == "guard" || std::string(wall) == "response"))
        SetWallOff(wall);
    // The profile kept between runs lives below the user's own cache folder; a user without a
    // home gets a private one for the run, never a shared folder another user could have made.
    std::string base;
    if (config.saveCacheAndCookies() && config.userDataPath().empty()) {
        const char* cache = getenv("XDG_CACHE_HOME");
        const std::string home = KyrUserHome();
        base = cache != nullptr && *cache == '/' ? std::string(cache) : home.empty() ? std::string() : home + "/.cache";
    }
    if (config.saveCacheAndCookies() && !config.userDataPath().empty()) {
        m_dataFolder = KyrWideToUtf8(config.userDataPath());
    } else if (!base.empty()) {
        m_dataFolder = base + "/KyrLauncher/WebData";
    } else {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kyr-web-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_dataFolder = pattern;
            m_privateDataFolder = true;
        }
    }
}

CKyrWebChromeCore::~CKyrWebChromeCore()
{
    for (auto& [session, view] : std::map<std::string, CKyrWebChromeView*>(m_views))
        view->destroy();
    DeleteRetired();
    if (m_browser)
        m_browser->Stop();
    m_browser.reset();
    // What the guards and then the pages' budget held back is written now, while the log is there.
    for (CKyrLogFloodGuard* guard : {&m_refusedMessageLines, &m_consoleLines, &m_droppedEventLines, &m_keyLines, &m_policyLines, &m_policylessLines, &m_noDocumentLines, &m_undecodableFrames})
        guard->Flush(true);
    KyrPageLogBudget().Flush(true);
    if (m_privateDataFolder) {
        std::error_code error;
        std::filesystem::remove_all(m_dataFolder, error);
    }
}

std::string CKyrWebChromeCore::BrowserPath()
{
    const char* path = getenv("KYR_WEB_BROWSER");
    return path != nullptr && *path != '\0' ? std::string(path) : std::string(kPackageBrowser);
}

std::vector<std::string> CKyrWebChromeCore::BrowserArguments() const
{
    const WebCoreConfig& config = getConfig();
    std::vector<std::string> args = {BrowserPath(),
                                     "--headless",
                                     "--remote-debugging-pipe",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--mute-audio",
                                     "--hide-scrollbars",
                                     // One renderer for a page and its frames: the header rules then see
                                     // every frame's requests.
                                     "--disable-site-isolation-trials",
                                     "--disable-features=site-per-process,IsolateOrigins,Translate,MediaRouter",
                                     // No load ahead for the pages' speculation rules: every prefetch
                                     // (a prerender's own too; the views prerender nothing) waits for a
                                     // place among the loads running, of which there are none. A document
                                     // loaded ahead reaches the page past the response stage, without the
                                     // focus policy, and could only be loaded again, its address requested
                                     // twice (a sign-in link that works once then answers "used already").
                                     // The browser's preloading holdbacks do not serve: it ignores them
                                     // while a debugging client is attached.
                                     "--enable-features=PrefetchScheduler,PrefetchSchedulerTesting:kPrefetchSchedulerTestingActiveSetSizeLimitForBase/0/"
                                     "kPrefetchSchedulerTestingActiveSetSizeLimitForBurst/0",
                                     // A page opens no window: the layer reports what it asked to open
                                     // as a link. Each window the browser made and the layer closed
                                     // cost the page's renderer much (closed in numbers, its main
                                     // thread was busy with them for minutes).
                                     "--block-new-web-contents",
                                     // The permissions policy focus-without-user-activation is checked
                                     // (the views impose it on every main document): a frame of
                                     // another origin takes the focus only with the player's
                                     // activation, not by a script of its own.
                                     "--enable-blink-features=BlockingFocusWithoutUserActivation",
                                     "--user-data-dir=" + m_dataFolder,
                                     "about:blank"};
    if (!config.enablePlugins())
        args.insert(args.end() - 1, "--disable-plugins");
    // "auto": the system's proxy settings (the browser's default); "none": direct connections.
    if (config.proxyServer() == "none")
        args.insert(args.end() - 1, "--no-proxy-server");
    else if (!config.proxyServer().empty() && config.proxyServer() != "auto")
        args.insert(args.end() - 1, "--proxy-server=" + config.proxyServer());
    if (!config.userAgentOverride().empty())
        args.insert(args.end() - 1, "--user-agent=" + config.userAgentOverride());
    if (config.maxCacheSize() > 0)
        args.insert(args.end() - 1, "--disk-cache-size=" + std::to_string(config.maxCacheSize()));
    const char* noSandbox = getenv("KYR_WEB_NO_SANDBOX");
    // As root the browser refuses to start sandboxed.
    if (geteuid() == 0 || (noSandbox != nullptr && std::string(noSandbox) == "1"))
        args.insert(args.end() - 1, "--no-sandbox");
    return args;
}

bool CKyrWebChromeCore::StartBrowser()
{
    // A browser started again after one went away, or did not come up, counts against the restarts
    // of the minute; beyond them the engine says why it has no views, until the minute allows one.
    const double now = KyrPlatformNow();
    if (m_started) {
        m_restarts.erase(std::remove_if(m_restarts.begin(), m_restarts.end(), [&](double t) { return now - t >= 60.0; }), m_restarts.end());
        if (m_restarts.size() >= kRestartsPerMinute) {
            if (m_state != kFailed)
                KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Web browser went away or did not come up %zu times within a minute; no new view", m_restarts.size() + 1);
            if (m_state != kFailed && !m_failure.empty())
                m_failure += ", " + std::to_string(m_restarts.size() + 1) + " times within a minute";
            m_state = kFailed;
            return false;
        }
        m_restarts.push_back(now);
    }
    m_started = true;
    const auto fail = [this](std::string cause) {
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "%s", cause.c_str());
        m_failure = std::move(cause);
        m_state = kFailed;
        return false;
    };
    if (access(BrowserPath().c_str(), X_OK) != 0)
        return fail("Web browser " + BrowserPath() + " cannot be run, error " + std::to_string(errno));
    if (!m_privateDataFolder) {
        std::error_code error;
        std::filesystem::create_directories(m_dataFolder, error);
    }
    std::vector<std::string> args = BrowserArguments();
    // Without single-process mode the engine's child (the launcher's own program) runs the browser.
    const WebCoreConfig& config = getConfig();
    if (!config.forceSingleProcess() && !config.childProcessPath().empty()) {
        std::string child = KyrWideToUtf8(config.childProcessPath());
        if (child == "self") {
            char path[4096];
            const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
            child = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
        }
        args.insert(args.begin(), {child, "--type=renderer", "--kyr-web-browser"});
    }
    // Only the running browser's exit counts: one given up on may end after its successor began.
    const uint64_t generation = ++m_generation;
    auto browser = std::make_unique<CKyrWebBrowser>([this](CKyrWebBrowser& from, nlohmann::json& message) { OnMessage(from, message); },
                                                    [this, generation] { OnBrowserExit(generation); });
    if (!browser->Start(args))
        return fail("Web browser " + args[0] + " could not be started");
    m_browser = std::move(browser);
    // Its first answer says that it is up; it is awaited on the GUI thread's own time (PollBrowser).
    auto first = std::make_shared<SFirstAnswer>();
    m_firstAnswer = first;
    CKyrWebChromeCore* core = this;
    m_browser->Send("Browser.getVersion", nlohmann::json::object(), std::string(), [first, core](const nlohmann::json& answer) {
        {
            std::lock_guard<std::mutex> guard(core->m_startLock);
            first->m_product = KyrJsonText(answer.value("result", nlohmann::json::object()), "product");
            first->m_answered = true;
        }
        core->m_startChanged.notify_all();
        core->Wake();
    });
    m_startDeadline = KyrMonotonicSeconds() + m_startSeconds;
    m_state = kStarting;
    return true;
}

void CKyrWebChromeCore::EndStart(const std::string& cause, int pid)
{
    KYR_PLATFORM_LOG(KYR_LOG_ERROR, "%s (pid %d)", cause.c_str(), pid);
    m_failure = cause;
    // A browser that did not answer is ended at once; one that went away is reaped.
    m_browser->Stop(true);
    m_browser.reset();
    m_state = kNone;
}

WebCore::ViewsState CKyrWebChromeCore::PollBrowser(std::string& why)
{
    if (m_state == kStarting) {
        bool answered;
        std::string product;
        {
            std::lock_guard<std::mutex> guard(m_startLock);
            answered = m_firstAnswer->m_answered;
            product = m_firstAnswer->m_product;
        }
        if (answered) {
            m_state = kRunning;
            m_failure.clear();
            KYR_PLATFORM_LOG(KYR_LOG_LINE, "Web browser %s started, pid %d", KyrLogText(product.empty() ? "?" : product, KYR_LOG_NAME_BYTES).c_str(),
                             m_browser->Pid());
            // Should a window of a page be made nevertheless, the target list shows it, and it is closed.
            m_browser->Send("Target.setDiscoverTargets", {{"discover", true}});
        } else if (!m_browser->IsRunning()) {
            const int pid = m_browser->Pid();
            m_browser->Stop(true);
            EndStart("The web browser ended at its start (" + (m_browser->Ending().empty() ? std::string("its pipe closed") : m_browser->Ending()) +
                         "); without root it needs user namespaces for its sandbox (KYR_WEB_NO_SANDBOX=1 runs it without one)",
                     pid);
        } else if (KyrMonotonicSeconds() >= m_startDeadline) {
            char seconds[32];
            snprintf(seconds, sizeof(seconds), "%.0f", m_startSeconds);
            EndStart(std::string("The web browser did not answer within ") + seconds + " s of its start", m_browser->Pid());
        } else {
            return VIEWS_STARTING;
        }
    }
    if (m_state == kRunning) {
        if (m_browser->IsRunning())
            return VIEWS_READY;
        // The pipe closed first; how the process ended tells a crash from a kill or an exit.
        m_browser->Stop();
        if (!m_browser->Ending().empty())
            KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Web browser had ended by %s", m_browser->Ending().c_str());
        m_failure = "the web browser went away" + (m_browser->Ending().empty() ? std::string() : " (" + m_browser->Ending() + ")");
        m_browser.reset();
        m_state = kNone;
    }
    // None runs: one starts, as after a crash, while the restarts allow.
    if (StartBrowser())
        return VIEWS_STARTING;
    why = m_failure;
    return VIEWS_FAILED;
}

WebCore::ViewsState CKyrWebChromeCore::prepareViews(std::string& why) { return PollBrowser(why); }

void CKyrWebChromeCore::setStartTimeout(double seconds)
{
    if (seconds > 0.0)
        m_startSeconds = seconds;
}

bool CKyrWebChromeCore::EnsureBrowser()
{
    std::string why;
    if (PollBrowser(why) != VIEWS_STARTING)
        return m_state == kRunning;
    // A caller that makes a view waits for the start under way, for as long as it may take.
    {
        std::unique_lock<std::mutex> lock(m_startLock);
        const std::shared_ptr<SFirstAnswer> first = m_firstAnswer;
        CKyrWebBrowser* browser = m_browser.get();
        const auto left = std::chrono::duration<double>(std::max(0.0, m_startDeadline - KyrMonotonicSeconds()) + 0.05);
        m_startChanged.wait_for(lock, left, [&] { return first->m_answered || !browser->IsRunning(); });
    }
    return PollBrowser(why) == VIEWS_READY;
}

WebView* CKyrWebChromeCore::createWebView(int width, int height, bool isTransparent)
{
    if (width <= 0 || height <= 0 || !EnsureBrowser())
        return nullptr;
    // The browser answers in real time: its bound is the monotonic clock's, not the environment's
    // (which a test run may make faster).
    const double deadline = KyrMonotonicSeconds() + kCreateSeconds;
    auto remaining = [&] { return std::max(0.1, deadline - KyrMonotonicSeconds()); };
    // A browser that answers no command to make a view is given up, as one that did not come up:
    // the next view starts another (a caller that asks again would otherwise wait for it each time).
    bool noAnswer = false;
    const auto givenUp = [&] {
        if (noAnswer)
            EndStart("The web browser did not answer a command for a new view within " + std::to_string(static_cast<int>(kCreateSeconds)) + " s",
                     m_browser->Pid());
        return nullptr;
    };
    nlohmann::json created;
    if (!m_browser->Call("Target.createTarget", {{"url", "about:blank"}, {"width", width}, {"height", height}, {"newWindow", true}, {"background", true}},
                         created, remaining(), std::string(), &noAnswer))
        return givenUp();
    const std::string targetId = created.value("targetId", std::string());
    nlohmann::json attached;
    if (!m_browser->Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, attached, remaining(), std::string(), &noAnswer)) {
        m_browser->Send("Target.closeTarget", {{"targetId", targetId}});
        return givenUp();
    }
    auto shared = std::make_shared<SKyrWebViewShared>();
    shared->m_sessionId = attached.value("sessionId", std::string());
    shared->m_targetId = targetId;
    shared->m_width = width;
    shared->m_height = height;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sessions[shared->m_sessionId] = shared;
        m_targets.insert(targetId);
    }
    auto* view = new CKyrWebChromeView(*this, shared, isTransparent);
    m_views[shared->m_sessionId] = view;
    if (!view->Open(remaining())) {
        view->destroy();
        DeleteRetired();
        return nullptr;
    }
    return view;
}

void CKyrWebChromeCore::RetireView(CKyrWebChromeView* view)
{
    m_views.erase(view->SessionId());
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sessions.erase(view->SessionId());
        m_targets.erase(view->Shared()->m_targetId);
    }
    if (m_browser && m_browser->IsRunning())
        m_browser->Send("Target.closeTarget", {{"targetId", view->Shared()->m_targetId}});
    m_retired.push_back(view);
    if (!m_inUpdate)
        DeleteRetired();
}

void CKyrWebChromeCore::DeleteRetired()
{
    std::vector<CKyrWebChromeView*> retired;
    retired.swap(m_retired);
    for (CKyrWebChromeView* view : retired)
        delete view;
}

void CKyrWebChromeCore::update()
{
    std::deque<nlohmann::json> events;
    int exits;
    uint64_t number;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        events.swap(m_events);
        // The events taken are those queued since the last update: numbered on from there.
        number = m_takenEvents;
        m_takenEvents = m_queuedEvents;
        m_queuedPageEvents.clear();
        exits = m_exits;
        m_exits = 0;
    }
    const bool outer = !m_inUpdate;
    m_inUpdate = true;
    for (auto& [session, view] : std::map<std::string, CKyrWebChromeView*>(m_views)) {
        if (m_views.count(session) != 0)
            view->FlushScript();
    }
    for (const nlohmann::json& event : events) {
        m_delivering = ++number;
        auto view = m_views.find(KyrJsonText(event, "sessionId"));
        // Every queued event has its parameters (the reader made sure of it).
        const auto params = event.find("params");
        if (view != m_views.end() && params != event.end())
            view->second->Dispatch(KyrJsonText(event, "method"), *params);
    }
    // The player's input goes on where the page has answered meanwhile; what became of it that the
    // player must be told of is told.
    for (auto& [session, view] : std::map<std::string, CKyrWebChromeView*>(m_views)) {
        if (m_views.count(session) != 0)
            view->PumpInput();
        if (m_views.count(session) != 0)
            view->ReportKeyRefusal();
    }
    if (exits > 0 && !m_views.empty()) {
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Web browser went away; its %zu views are lost", m_views.size());
        for (auto& [session, view] : std::map<std::string, CKyrWebChromeView*>(m_views)) {
            if (m_views.count(session) != 0)
                view->MarkCrashed();
        }
    }
    if (outer) {
        m_inUpdate = false;
        DeleteRetired();
        // What the pages' lines held back is reported within a period, also once they went quiet.
        KyrPageLogBudget().Flush();
    }
}

uint64_t CKyrWebChromeCore::DroppedPageEvents() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_droppedPageEvents;
}

int CKyrWebChromeCore::BrowserPid() const { return m_browser && m_browser->IsRunning() ? m_browser->Pid() : -1; }

bool CKyrWebChromeCore::CallBrowser(const std::string& method, const nlohmann::json& params, nlohmann::json& result, double seconds)
{
    return m_browser && m_browser->Call(method, params, result, seconds);
}

void CKyrWebChromeCore::OnBrowserExit(uint64_t generation)
{
    if (generation == m_generation.load()) {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_exits;
    }
    {
        // A start that waits hears that its browser ended.
        std::lock_guard<std::mutex> guard(m_startLock);
    }
    m_startChanged.notify_all();
    Wake();
}

namespace {
// Script contexts whose origin the reader thread keeps, per view (a page making more frames than
// this gets "(unknown)" for the rest).
constexpr size_t kMaxContextOrigins = 4096;


// The length of a member's text, 0 when it is missing or not text.
size_t MemberBytes(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

// The addresses of a stack trace's frames (a page names its scripts' addresses as it likes).
size_t StackTraceBytes(const nlohmann::json& holder)
{
    size_t bytes = 0;
    const auto trace = holder.find("stackTrace");
    if (trace == holder.end() || !trace->is_object())
        return 0;
    const auto frames = trace->find("callFrames");
    if (frames == trace->end() || !frames->is_array())
        return 0;
    for (const nlohmann::json& frame : *frames) {
        if (frame.is_object())
            bytes += 64 + MemberBytes(frame, "url") + MemberBytes(frame, "functionName");
    }
    return bytes;
}

// What a page-caused event costs while it waits: the texts the page chose, and a little for the rest.
size_t PageEventBytes(const nlohmann::json& params)
{
    size_t bytes = 256 + StackTraceBytes(params);
    for (const char* key : {"payload", "url", "message"})
        bytes += MemberBytes(params, key);
    const auto args = params.find("args");
    if (args != params.end() && args->is_array()) {
        for (const nlohmann::json& arg : *args) {
            if (!arg.is_object())
                continue;
            const auto value = arg.find("value");
            bytes += 64 + MemberBytes(arg, "description") + (value != arg.end() ? (value->is_string() ? value->get_ref<const std::string&>().size() : 16) : 0);
        }
    }
    const auto details = params.find("exceptionDetails");
    if (details != params.end() && details->is_object()) {
        bytes += MemberBytes(*details, "text") + MemberBytes(*details, "url") + StackTraceBytes(*details);
        const auto exception = details->find("exception");
        if (exception != details->end() && exception->is_object())
            bytes += MemberBytes(*exception, "description");
    }
    return bytes;
}

// The script context a page-caused event names, if any.
int EventContext(const nlohmann::json& params)
{
    for (const nlohmann::json* holder : {&params, params.contains("exceptionDetails") ? &params["exceptionDetails"] : nullptr}) {
        if (holder == nullptr || !holder->is_object())
            continue;
        const auto id = holder->find("executionContextId");
        if (id != holder->end() && id->is_number_integer())
            return id->get<int>();
    }
    return 0;
}
} // namespace

bool CKyrWebChromeCore::AdmitPageEvent(const std::string& sessionId, const std::string& origin, bool mainOrigin, size_t bytes,
                                       const std::string& method)
{
    auto& origins = m_queuedPageEvents[sessionId];
    auto entry = origins.find(origin);
    // The main document's origin never shares the others' entry: frames of many origins that
    // flood between two updates leave the launcher's own page its share.
    if (entry == origins.end())
        entry = origins.size() < MAX_QUEUED_ORIGINS || mainOrigin ? origins.emplace(origin, SQueued()).first
                                                                  : origins.emplace("(other)", SQueued()).first;
    SQueued& queued = entry->second;
    if (queued.m_events < MAX_QUEUED_PAGE_EVENTS && queued.m_bytes + bytes <= MAX_QUEUED_PAGE_BYTES) {
        ++queued.m_events;
        queued.m_bytes += bytes;
        return true;
    }
    ++m_droppedPageEvents;
    // Written on the reader thread, where no document vouches for the origin: other sites' lines.
    CKyrPageLogCause cause(false);
    if (m_droppedEventLines.Admit(entry->first))
        KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view dropped a page event (%s) from %s: %zu of its events (%zu bytes) wait already", method.c_str(),
                     KyrLogText(entry->first, KYR_LOG_ADDRESS_BYTES).c_str(), queued.m_events, queued.m_bytes);
    return false;
}

void CKyrWebChromeCore::OnMessage(CKyrWebBrowser& from, nlohmann::json& message)
{
    const std::string method = KyrJsonText(message, "method");
    if (method.empty())
        return;
    const std::string sessionId = KyrJsonText(message, "sessionId");
    // Read in place and queued whole, never copied: a page that floods makes the reader go through
    // every message the browser sent before the launcher's page is heard again.
    nlohmann::json& params = message["params"];
    if (!params.is_object())
        params = nlohmann::json::object();
    std::shared_ptr<SKyrWebViewShared> shared;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (method == "Target.targetCreated") {
            // A window of a view's page, which the browser should not have made: nothing shows it.
            const nlohmann::json info = params.value("targetInfo", nlohmann::json::object());
            if (m_targets.count(KyrJsonText(info, "openerId")) != 0)
                from.Send("Target.closeTarget", {{"targetId", KyrJsonText(info, "targetId")}});
            return;
        }
        auto it = m_sessions.find(sessionId);
        if (it != m_sessions.end())
            shared = it->second;
    }
    CKyrWebBrowser* browser = &from;
    if (method == "Fetch.requestPaused") {
        const std::string requestId = params.value("requestId", std::string());
        if (!shared) {
            browser->Send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}}, sessionId);
            return;
        }
        // A document's response: the main frame's gets its permissions policy, any other goes on.
        if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
            std::string dropped;
            browser->Send("Fetch.continueResponse", shared->ResponseParams(params, dropped), sessionId);
            if (!dropped.empty()) {
                const nlohmann::json request = params.value("request", nlohmann::json::object());
                const std::string origin = KyrWebUrlOrigin(KyrJsonText(request, "url"));
                // Written on the reader thread, where no document vouches for the origin.
                CKyrPageLogCause cause(false);
                if (m_policyLines.Admit(origin))
                    KYR_PAGE_LOG(KYR_LOG_WARNING, "Web view replaced the permissions policy of a page of %s by its own: the page's %s",
                                 KyrLogText(origin, KYR_LOG_ADDRESS_BYTES).c_str(), dropped.c_str());
            }
            return;
        }
        bool held;
        {
            std::lock_guard<std::mutex> guard(shared->m_lock);
            held = shared->m_navigationControl && KyrJsonText(params, "resourceType") == "Document" && KyrJsonText(params, "frameId") == shared->m_targetId;
        }
        if (held) {
            // The main frame's next document: the view decides on the GUI thread whether it loads.
            {
                std::lock_guard<std::mutex> guard(m_lock);
                QueueEvent(message);
            }
            Wake();
            return;
        }
        // Every other paused request goes on at once, with the headers of the rules it matches.
        browser->Send("Fetch.continueRequest", shared->ContinueParams(params), sessionId);
        return;
    }
    if (method == "Page.javascriptDialogOpening") {
        const std::string type = params.value("type", std::string());
        browser->Send("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}}, sessionId);
    } else if (method == "Page.screencastFrame") {
        // Frames never enter the event queue: the view's latest picture is all that counts.
        browser->Send("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}}, sessionId);
        nlohmann::json& data = params["data"];
        if (shared && StoreFrame(*shared, data.is_string() ? std::move(data.get_ref<std::string&>()) : std::string(), m_undecodableFrames))
            Wake();
        return;
    }
    if (!shared)
        return;
    // Of a page's lifecycle only the main document's first paint and load reach the view (which
    // then asks for its picture anew); the other frames' and steps' end here.
    if (method == "Page.lifecycleEvent") {
        const std::string name = KyrJsonText(params, "name");
        if (KyrJsonText(params, "frameId") != shared->m_targetId || (name != "firstPaint" && name != "load"))
            return;
    }
    // A document re-opened by its own scripts has lost its guard's listeners: the guard's world in
    // that frame runs the guard again, which arms it anew; the view's keys wait until it has.
    if (method == "Page.documentOpened") {
        RearmGuard(*browser, shared, sessionId, KyrJsonText(params.value("frame", nlohmann::json::object()), "id"));
        return;
    }
    // A frame that went takes the guard's runs in it along: no key waits for them (the view hears of
    // the frame's going as an event below).
    if (method == "Page.frameDetached") {
        std::lock_guard<std::mutex> viewGuard(shared->m_lock);
        shared->m_rearms.erase(KyrJsonText(params, "frameId"));
    }
    // The debugger's news stays on this thread: which context each script belongs to, and a pause,
    // which should never come (pauses are skipped), goes on at once.
    if (method.rfind("Debugger.", 0) == 0) {
        if (method == "Debugger.scriptParsed")
            shared->NoteScript(params);
        else if (method == "Debugger.paused")
            browser->Send("Debugger.resume", nlohmann::json::object(), sessionId);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (method == "Runtime.executionContextCreated" || method == "Runtime.executionContextDestroyed" || method == "Runtime.executionContextsCleared") {
            // The contexts' origins key the page's events below; the view learns of the contexts in order
            // with the calls made from them.
            std::lock_guard<std::mutex> viewGuard(shared->m_lock);
            auto& origins = shared->m_contextOrigins;
            // The main frame's context of the input guard's world is the one the view asks before keys.
            if (method == "Runtime.executionContextsCleared") {
                // The main frame has a new document: the old one's frames went with it (the browser
                // reports no detachment for them), and so did the guards they waited for.
                origins.clear();
                shared->ForgetScripts(0);
                shared->ForgetGuardContext(0);
                shared->m_rearms.clear();
                shared->m_guardContext = 0;
            } else if (method == "Runtime.executionContextDestroyed") {
                const auto id = params.find("executionContextId");
                if (id != params.end() && id->is_number_integer()) {
                    origins.erase(id->get<int>());
                    shared->ForgetScripts(id->get<int>());
                    shared->ForgetGuardContext(id->get<int>());
                    if (id->get<int>() == shared->m_guardContext)
                        shared->m_guardContext = 0;
                }
            } else {
                const nlohmann::json context = params.value("context", nlohmann::json::object());
                const auto id = context.find("id");
                if (id != context.end() && id->is_number_integer() && origins.size() < kMaxContextOrigins)
                    origins[id->get<int>()] = KyrJsonText(context, "origin");
                const nlohmann::json aux = context.value("auxData", nlohmann::json::object());
                const auto isDefault = aux.find("isDefault");
                const bool main = KyrJsonText(aux, "frameId") == shared->m_targetId;
                if (main && isDefault != aux.end() && isDefault->is_boolean() && isDefault->get<bool>())
                    shared->m_mainOrigin = KyrJsonText(context, "origin");
                const bool guardWorld = KyrJsonText(context, "name") == SKyrWebViewShared::GUARD_WORLD && id != context.end() && id->is_number_integer();
                if (guardWorld)
                    shared->NoteGuardContext(KyrJsonText(aux, "frameId"), id->get<int>());
                if (main && guardWorld)
                    shared->m_guardContext = id->get<int>();
            }
        } else if (method == "Page.windowOpen") {
            // Paired with the frame's report of it, and counted under that frame's origin, so that a
            // frame that asks for windows without a report takes nothing of the others' share.
            const int context = shared->TakeOpenReport(KyrJsonText(params, "url"));
            std::string origin = "(unreported windows)";
            bool mainOrigin = false;
            if (context != 0) {
                std::lock_guard<std::mutex> viewGuard(shared->m_lock);
                auto known = shared->m_contextOrigins.find(context);
                origin = known != shared->m_contextOrigins.end() ? known->second : std::string("(unknown)");
                mainOrigin = known != shared->m_contextOrigins.end() && origin == shared->m_mainOrigin;
            }
            if (!AdmitPageEvent(sessionId, origin, mainOrigin, PageEventBytes(params), method))
                return;
            if (context != 0)
                params["executionContextId"] = context;
            QueueEvent(message);
        } else if (method == "Runtime.bindingCalled" && KyrJsonText(params, "name") == SKyrWebViewShared::GUARD_BINDING) {
            // The guard's word on a document, which only the guard's world can send: the layer's own,
            // at most twice a document.
        } else if (method == "Runtime.bindingCalled" || method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown" ||
                   method == "Page.javascriptDialogOpening") {
            if (method == "Runtime.bindingCalled" && shared->KeepOpenReport(params))
                return;
            std::string origin;
            bool mainOrigin = false;
            if (method == "Page.javascriptDialogOpening") {
                origin = KyrWebUrlOrigin(KyrJsonText(params, "url"));
            } else {
                std::lock_guard<std::mutex> viewGuard(shared->m_lock);
                auto context = shared->m_contextOrigins.find(EventContext(params));
                origin = context != shared->m_contextOrigins.end() ? context->second : std::string("(unknown)");
                mainOrigin = context != shared->m_contextOrigins.end() && origin == shared->m_mainOrigin;
            }
            if (!AdmitPageEvent(sessionId, origin, mainOrigin, PageEventBytes(params), method))
                return;
        }
        if (method != "Page.windowOpen")
            QueueEvent(message);
    }
    Wake();
}

void CKyrWebChromeCore::QueueEvent(nlohmann::json& message)
{
    m_events.push_back(std::move(message));
    ++m_queuedEvents;
}

uint64_t CKyrWebChromeCore::QueuedEvents() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queuedEvents;
}

void CKyrWebChromeCore::setWakeup(std::function<void()> wakeup)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_wakeup = std::move(wakeup);
}

void CKyrWebChromeCore::Wake()
{
    std::function<void()> wakeup;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        wakeup = m_wakeup;
    }
    if (wakeup)
        wakeup();
}

void CKyrWebChromeCore::RearmGuard(CKyrWebBrowser& browser, const std::shared_ptr<SKyrWebViewShared>& shared, const std::string& sessionId,
                                   const std::string& frameId)
{
    if (frameId.empty())
        return;
    uint64_t opened;
    {
        std::lock_guard<std::mutex> guard(shared->m_lock);
        SKyrWebViewShared::SRearm& rearm = shared->m_rearms[frameId];
        ++rearm.m_opened;
        // The run on its way covers this re-opening only if it began after it: its end looks.
        if (rearm.m_running)
            return;
        rearm.m_running = true;
        opened = rearm.m_opened;
    }
    RunGuard(browser, shared, sessionId, frameId, opened);
}

void CKyrWebChromeCore::RunGuard(CKyrWebBrowser& browser, const std::shared_ptr<SKyrWebViewShared>& shared, const std::string& sessionId,
                                 const std::string& frameId, uint64_t opened)
{
    std::string script;
    int context = 0;
    {
        std::lock_guard<std::mutex> guard(shared->m_lock);
        script = shared->m_guardScript;
        const auto known = shared->m_guardContexts.find(frameId);
        context = known != shared->m_guardContexts.end() ? known->second : 0;
    }
    std::weak_ptr<SKyrWebViewShared> weak = shared;
    CKyrWebBrowser* to = &browser;
    // The core outlives the browser's reader thread, on which the answers arrive. Whatever the
    // answer (the document may have gone), the re-openings before the run began are behind it.
    const auto armed = [this, weak, to, sessionId, frameId, opened](const nlohmann::json&) {
        std::shared_ptr<SKyrWebViewShared> view = weak.lock();
        uint64_t again = 0;
        if (view) {
            std::lock_guard<std::mutex> guard(view->m_lock);
            const auto rearm = view->m_rearms.find(frameId);
            if (rearm != view->m_rearms.end()) {
                rearm->second.m_armed = std::max(rearm->second.m_armed, opened);
                rearm->second.m_running = rearm->second.m_opened > rearm->second.m_armed;
                again = rearm->second.m_running ? rearm->second.m_opened : 0;
            }
        }
        // Re-opened since this run began: one more run covers every re-opening until it begins.
        if (again != 0)
            RunGuard(*to, view, sessionId, frameId, again);
        Wake();
    };
    if (context != 0) {
        if (browser.Send("Runtime.evaluate", {{"expression", script}, {"contextId", context}}, sessionId, armed) == 0)
            armed(nlohmann::json::object());
        return;
    }
    const auto inWorld = [to, sessionId, script, armed](const nlohmann::json& answer) {
        const nlohmann::json result = answer.value("result", nlohmann::json::object());
        const auto made = result.find("executionContextId");
        if (made == result.end() || !made->is_number_integer() ||
            to->Send("Runtime.evaluate", {{"expression", script}, {"contextId", made->get<int>()}}, sessionId, armed) == 0)
            armed(answer);
    };
    if (browser.Send("Page.createIsolatedWorld", {{"frameId", frameId}, {"worldName", SKyrWebViewShared::GUARD_WORLD}}, sessionId, inWorld) == 0)
        armed(nlohmann::json::object());
}

void CKyrWebChromeCore::SetWallOff(const std::string& wall)
{
    m_wallOff = wall;
    if (!wall.empty())
        KYR_PLATFORM_LOG(KYR_LOG_WARNING, "Web engine runs with a wall for the player's keys switched off, as tests do: %s",
                         wall == "policy"     ? "the views impose no focus policy on their documents"
                         : wall == "response" ? "the views' documents come without the focus policy, as the browser's loads ahead do"
                                              : "the input guards take no focus back and keys go unchecked");
}

WebCore* KyrWebCreateCore(const WebCoreConfig& config)
{
    // The browser starts with the first view, but one that cannot be run at all is known now: the
    // engine is then refused at once, and the launcher reports it at start.
    const std::string browser = CKyrWebChromeCore::BrowserPath();
    if (access(browser.c_str(), X_OK) != 0) {
        KYR_PLATFORM_LOG(KYR_LOG_ERROR, "Web browser %s cannot be run, error %d", browser.c_str(), errno);
        return nullptr;
    }
    return new CKyrWebChromeCore(config);
}

} // namespace KyrWeb
