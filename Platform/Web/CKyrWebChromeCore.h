#pragma once
// CKyrWebChromeCore: the web engine backed by a headless browser driven over its debugging pipe.
// Each view is a page target of its own (in a window of its own) attached through a session. The
// browser's messages arrive on the pipe's reader thread, which answers what must not wait for the
// GUI thread (paused requests, script dialogs, screencast frames), pairs the windows a page asks for
// with the frames that reported them, and queues the rest; update() delivers the queue to the
// views' listeners on the GUI thread. Frames do not pass through the queue: the reader thread
// decodes a view's frame into the view's shared part, where the GUI thread finds it through isDirty
// and render.
//
// What a page causes (bridge messages, console text, windows asked for, script dialogs) waits in the
// queue only up to a bound per view and origin; beyond it such events are dropped and counted. The
// layer's own events (loads, frames, contexts, held navigations, crashes) are never dropped.
//
// The browser starts with the first view asked for and answers when it is up: prepareViews says how
// its start stands without waiting (the owner's wake-up comes when that changes), createWebView
// waits for it. A browser that does not answer within the start time-out, or ends before it
// answers, is given up; one that exits ends every view (each reports a crash). Either is started
// again by the next prepareViews or createWebView, at most 3 times a minute; beyond that the engine
// says why it has no views. Created, used and deleted on the GUI thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Platform/Web/CKyrWebBrowser.h"
#include "Platform/Web/WebCore.h"

namespace KyrWeb {

class CKyrWebChromeView;
struct SKyrWebViewShared;

class CKyrWebChromeCore : public WebCore
{
public:
    explicit CKyrWebChromeCore(const WebCoreConfig& config);
    ~CKyrWebChromeCore() override;

    // Waits for a browser that is starting (at most its start time-out, once); a start that fails
    // gives no view, and the next call starts one again as prepareViews would.
    WebView* createWebView(int width, int height, bool isTransparent = false) override;
    void update() override;
    void setWakeup(std::function<void()> wakeup) override;
    // Never waits: starts the browser when none runs (the first, or one that went away or did not
    // come up, as the restarts of the minute allow) and says how its start stands.
    ViewsState prepareViews(std::string& why) override;
    void setStartTimeout(double seconds) override;

    // The browser's process id (its process group), -1 when none runs. Tests and benchmarks.
    int BrowserPid() const;
    // Page-caused events dropped since the engine was made, their lines logged or not (a page's
    // lines are rate-limited per origin). Tests and benchmarks.
    uint64_t DroppedPageEvents() const;
    // Sends a browser-level command and waits up to the seconds for its result. Tests and tools.
    bool CallBrowser(const std::string& method, const nlohmann::json& params, nlohmann::json& result, double seconds = 10.0);

    // Used by the views (GUI thread).
    CKyrWebBrowser* Browser() const { return m_browser.get(); }
    void RetireView(CKyrWebChromeView* view);
    // The lines pages cause, each counted per origin once a page floods (any thread); all of them
    // together within the pages' byte budget (KyrPageLogBudget).
    CKyrLogFloodGuard& RefusedMessageLines() { return m_refusedMessageLines; }
    CKyrLogFloodGuard& ConsoleLines() { return m_consoleLines; }
    CKyrLogFloodGuard& KeyLines() { return m_keyLines; }
    // The lines of main documents that came without the focus policy (loaded again, refused keys):
    // one each an arrival at most, apart from the lines of every key.
    CKyrLogFloodGuard& PolicylessLines() { return m_policylessLines; }
    // The lines of navigations of a main frame whose answer brought no document (204, a download).
    CKyrLogFloodGuard& NoDocumentLines() { return m_noDocumentLines; }

    // Bounds of the page-caused events that wait for one update, per view and origin.
    static constexpr size_t MAX_QUEUED_PAGE_EVENTS = 256;
    static constexpr size_t MAX_QUEUED_PAGE_BYTES = 4u << 20;
    // Origins told apart per view in that count, besides the main document's own, which always is;
    // the rest share one entry.
    static constexpr size_t MAX_QUEUED_ORIGINS = 8;

    // The program started: KYR_WEB_BROWSER, else the package's browser binary.
    static std::string BrowserPath();
    // A test seam, from KYR_WEB_WALL_OFF when the engine was made, or set for the views made
    // afterwards (GUI thread): "policy" (the views impose no focus policy on their documents),
    // "guard" (their input guards take no focus back and keys go unchecked) or "response" (their
    // documents come without the policy while the views rely on it, as the browser's loads ahead
    // do: loaded again once, then refused keys beside a frame of another origin); empty for none.
    const std::string& WallOff() const { return m_wallOff; }
    // Says so in the log whenever it is set to a wall.
    void SetWallOff(const std::string& wall);
    // Tells the owner that update() has something to deliver, or an input of a view can go on
    // (any thread; never with m_lock held).
    void Wake();
    // How many events the reader thread has queued in all (any thread; takes m_lock), and how many
    // of them update() has taken to deliver (GUI thread): an answer of the browser is used only once
    // the events that came before it have been delivered, so that the views know of every frame
    // and document the page had when it answered.
    uint64_t QueuedEvents() const;
    uint64_t TakenEvents() const { return m_takenEvents; }
    // The number of the event update() delivers now (in that count; GUI thread): an answer whose
    // count of events queued before it is at least this came after the event.
    uint64_t DeliveringEvent() const { return m_delivering; }

private:
    // The browser's start (GUI thread): none runs, one is starting (its first answer awaited until
    // m_startDeadline), it runs, or none could be started (m_failure says why; the next poll tries
    // again once the restarts of the minute allow).
    enum EState
    {
        kNone,
        kStarting,
        kRunning,
        kFailed
    };
    // The browser's first answer, filled on the reader thread under m_startLock.
    struct SFirstAnswer
    {
        bool m_answered = false;
        std::string m_product;
    };
    // Starts a browser and asks its first question; false (m_failure, kFailed) when none can be
    // started now.
    bool StartBrowser();
    // Gives up the browser (ended at once), for the cause, which it logs with the browser's pid.
    void EndStart(const std::string& cause, int pid);
    // One look at the start (GUI thread, never waits), starting a browser where none runs.
    ViewsState PollBrowser(std::string& why);
    // prepareViews, then for a browser that is starting a wait for its first answer, its end or
    // its deadline; true when it runs.
    bool EnsureBrowser();
    std::vector<std::string> BrowserArguments() const;
    // Reader thread; takes what it queues of the message.
    void OnMessage(CKyrWebBrowser& from, nlohmann::json& message);
    void OnBrowserExit(uint64_t generation);        // reader thread
    // Reader thread, with m_lock held: queues the message for update() and counts it.
    void QueueEvent(nlohmann::json& message);
    void DeleteRetired();
    // Reader thread: the frame's document was re-opened by its own scripts; runs the input guard in
    // the guard's world of that frame again, unless a run is on its way already (its end runs it
    // once more for the re-openings after it began). Counted in the view's shared part.
    void RearmGuard(CKyrWebBrowser& browser, const std::shared_ptr<SKyrWebViewShared>& shared, const std::string& sessionId, const std::string& frameId);
    // Reader thread (or the thread that sends): runs the guard in the frame's document, in its known
    // context of the guard's world or in the world made first; its end counts the re-openings up to
    // opened as armed again.
    void RunGuard(CKyrWebBrowser& browser, const std::shared_ptr<SKyrWebViewShared>& shared, const std::string& sessionId, const std::string& frameId,
                  uint64_t opened);
    // Reader thread: whether a page-caused event of the view still fits the queue (counted if so;
    // the drop is logged, per origin, if not). Called with m_lock held.
    [[nodiscard]] bool AdmitPageEvent(const std::string& sessionId, const std::string& origin, bool mainOrigin, size_t bytes,
                                      const std::string& method);

    // Set at construction.
    std::string m_dataFolder;
    bool m_privateDataFolder = false;

    // GUI thread only.
    std::string m_wallOff;
    std::unique_ptr<CKyrWebBrowser> m_browser;
    std::vector<double> m_restarts;
    bool m_started = false;
    EState m_state = kNone;
    std::string m_failure;
    double m_startSeconds;
    double m_startDeadline = 0.0;
    std::shared_ptr<SFirstAnswer> m_firstAnswer;
    // The browsers started (any thread reads it): only the running one's exit counts.
    std::atomic<uint64_t> m_generation{0};
    // Guards the first answers; m_startChanged tells a waiting start of its answer or its end.
    std::mutex m_startLock;
    std::condition_variable m_startChanged;
    std::map<std::string, CKyrWebChromeView*> m_views; // by session id
    std::vector<CKyrWebChromeView*> m_retired;
    bool m_inUpdate = false;
    uint64_t m_takenEvents = 0;
    uint64_t m_delivering = 0;

    // Guarded by m_lock (reader thread and GUI thread).
    mutable std::mutex m_lock;
    std::map<std::string, std::shared_ptr<SKyrWebViewShared>> m_sessions;
    std::set<std::string> m_targets;
    std::deque<nlohmann::json> m_events;
    uint64_t m_queuedEvents = 0;
    int m_exits = 0;
    std::function<void()> m_wakeup;
    // Page-caused events in m_events, by view and origin: how many and their estimated size.
    struct SQueued
    {
        size_t m_events = 0;
        size_t m_bytes = 0;
    };
    std::map<std::string, std::map<std::string, SQueued>> m_queuedPageEvents;
    uint64_t m_droppedPageEvents = 0;

    // Any thread (the guards lock themselves). The page lines draw from the pages' byte budget too.
    CKyrLogFloodGuard m_refusedMessageLines{"Refused page messages", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_consoleLines{"Page console messages", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_droppedEventLines{"Dropped page events", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_keyLines{"Keys kept from frames", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_policyLines{"Site policies replaced", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_policylessLines{"Pages without the focus policy", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_noDocumentLines{"Answers without a document", 20, 60, 64, &KyrPageLogBudget()};
    CKyrLogFloodGuard m_undecodableFrames{"undecodable web view frames"};
};

// The command line of a renderer child started by the engine.
bool isChildProcess(const std::wstring& commandLine);
// The renderer child's main: runs the browser command the engine handed over on the pipe it handed
// over and returns the browser's exit code (1 when there is nothing to run).
int ChildProcessMain();
// The browser-backed engine for the configuration; null (and a log line) when the browser program
// cannot be run.
WebCore* KyrWebCreateCore(const WebCoreConfig& config);

} // namespace KyrWeb
