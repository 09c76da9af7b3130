// The web engine on the real browser: how long a DOM change takes to reach the HTML renderer's
// bitmap, against the arrival of the browser's raw frame of the same change (medians and 95th
// percentiles in milliseconds as counters); the memory (PSS) of the browser's processes with the main
// window's nine views against the bare browser with one blank view; and how long after a frame of
// another site made 200 window.open calls the launcher's own page answers a call (the benchmark's
// time; flood_s: how long the calls took), against the same page answering with the frame quiet;
// and how long a key takes from the window's key press to its character in the launcher's password
// field, with the check of where the focus is before each key against the same keys unchecked; how
// long 250 keys that waited for a held page take to reach its field once it is back; and how long
// after the last of ten keys typed at 8 a second all ten are in the field, with ten frames of another
// site in the page that re-open their documents in every task, against the same page without them.

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "KyrUc/Gui/KyrUcHtmlEnv.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/CKyrWebChromeView.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestHostileFrame.h"

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs the engine's update as the window's message loop does: again as soon as the engine says it
// has news (its wake-up), and at least every millisecond.
struct SWakeup
{
    std::mutex m_lock;
    std::condition_variable m_woken;
    bool m_news = false;
};
SWakeup& Wakeup()
{
    static SWakeup wakeup;
    return wakeup;
}
bool Pump(KyrWeb::WebCore& core, const std::function<bool()>& condition, double seconds = 30.0)
{
    core.setWakeup([] {
        SWakeup& wakeup = Wakeup();
        {
            std::lock_guard<std::mutex> guard(wakeup.m_lock);
            wakeup.m_news = true;
        }
        wakeup.m_woken.notify_all();
    });
    const double end = Now() + seconds;
    while (Now() < end) {
        core.update();
        if (condition())
            return true;
        SWakeup& wakeup = Wakeup();
        std::unique_lock<std::mutex> lock(wakeup.m_lock);
        wakeup.m_woken.wait_for(lock, std::chrono::milliseconds(1), [&] { return wakeup.m_news; });
        wakeup.m_news = false;
    }
    return false;
}

double Percentile(std::vector<double> samples, double fraction)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * static_cast<double>(samples.size())))];
}

// Proportional set size of every live process in the process group, in MiB.
double GroupPssMiB(int group)
{
    double kib = 0.0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const int pid = atoi(entry->d_name);
        if (pid <= 0 || getpgid(pid) != group)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Pss:", 0) == 0)
                kib += atof(line.c_str() + 4);
        }
    }
    if (proc != nullptr)
        closedir(proc);
    return kib / 1024.0;
}

// Keeps what the page said through orvaneLauncher.genericCallback.
class CSaidListener : public CKyrUcHtmlListener
{
public:
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        if (args.size() == 1 && args[0].isString())
            m_said.push_back(KyrWideToUtf8(args[0].toString()));
    }
    bool Said(const std::string& text) const { return std::find(m_said.begin(), m_said.end(), text) != m_said.end(); }
    std::vector<std::string> m_said;
};

// The launcher's login page on one server with a frame of another site (the hostile frame of the
// tests) from a second server, on a browser of its own.
struct CKyrWebBrowserOwnPage
{
    CKyrWebBrowserOwnPage()
    {
        m_html.m_launcherDomain = KyrUtf8ToWide(m_own.Url(""));
        m_html.m_collectSysInfo = [] { return CKyrUcSysInfo(); };
        KyrUcSetHtmlEnv(&m_html);
        m_own.SetPage("/login.html", KyrTestHostileFrameHostPage(m_other.Url("/frame.html")));
        m_other.SetPage("/frame.html", KyrTestHostileFramePage(m_other.Url("/w?")));
    }
    ~CKyrWebBrowserOwnPage()
    {
        m_renderer = nullptr;
        m_core.update();
        KyrUcSetHtmlEnv(nullptr);
    }
    // True once the page at the path and its frame have loaded.
    bool Open(const std::string& path = "/login.html")
    {
        m_renderer = new CKyrUcHtmlRenderer(KyrUtf8ToWide(m_own.Url(path)), CKyrUcHtmlRenderer::kRendLogin, &m_listener);
        m_renderer->Init(720, 405);
        return m_renderer->GetView() != nullptr && Pump(m_core, [&] { return m_listener.Said("frame ready"); }, 60.0);
    }

    CKyrTestWebServer m_own;
    CKyrTestWebServer m_other;
    SKyrUcHtmlEnv m_html;
    KyrWeb::CKyrWebChromeCore m_core{KyrWeb::WebCoreConfig()};
    CSaidListener m_listener;
    CKyrSmartPtr<CKyrUcHtmlRenderer> m_renderer;
};

const char* const kBoxPage = "<html><body style='margin:0;background:#fff'>"
                             "<div id='box' style='position:absolute;left:100px;top:50px;width:40px;height:30px;background:#000'></div>"
                             "</body></html>";

void BM_WebDomChangeToBitmap(benchmark::State& state)
{
    KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
    CKyrTestWebServer server;
    server.SetPage("/box.html", kBoxPage);
    CKyrSmartPtr<CKyrUcHtmlRenderer> renderer = new CKyrUcHtmlRenderer(KyrUtf8ToWide(server.Url("/box.html")), CKyrUcHtmlRenderer::kRendNews, nullptr);
    renderer->Init(720, 405);
    if (!Pump(core, [&] { return renderer->IsLoadOver(); })) {
        state.SkipWithError("no browser or page");
        return;
    }
    auto* view = dynamic_cast<KyrWeb::CKyrWebChromeView*>(renderer->m_view);
    std::vector<double> bitmap, frame;
    int round = 0;
    for (auto _ : state) {
        const int level = 16 + (round++ % 200);
        const uint32_t expected = 0xFF000000u | static_cast<uint32_t>(level) << 16 | 0x80u << 8 | 0x40u;
        const double start = Now();
        renderer->m_view->executeJavascript(L"document.getElementById('box').style.background = 'rgb(" + std::to_wstring(level) + L",128,64)'");
        double arrival = 0.0;
        const bool seen = Pump(core, [&] {
            if (!renderer->CopyRenderBuffer() || renderer->m_bitmap.Pixels()[65 * 720 + 120] != expected)
                return false;
            std::lock_guard<std::mutex> guard(view->Shared()->m_lock);
            arrival = view->Shared()->m_frameArrival;
            return true;
        });
        const double end = Now();
        if (!seen) {
            state.SkipWithError("the change never reached the bitmap");
            return;
        }
        bitmap.push_back(end - start);
        frame.push_back(arrival - start);
        state.SetIterationTime(end - start);
    }
    state.counters["bitmap_median_ms"] = 1000.0 * Percentile(bitmap, 0.5);
    state.counters["bitmap_p95_ms"] = 1000.0 * Percentile(bitmap, 0.95);
    state.counters["frame_median_ms"] = 1000.0 * Percentile(frame, 0.5);
    state.counters["frame_p95_ms"] = 1000.0 * Percentile(frame, 0.95);
}
BENCHMARK(BM_WebDomChangeToBitmap)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// views: 1 blank view (the bare browser), or the main window's nine views each with a page.
void BM_WebBrowserPss(benchmark::State& state)
{
    const int views = static_cast<int>(state.range(0));
    KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
    CKyrTestWebServer server;
    std::vector<CKyrSmartPtr<CKyrUcHtmlRenderer>> renderers;
    for (int i = 0; i < views; ++i) {
        const std::string path = "/page" + std::to_string(i) + ".html";
        server.SetPage(path, "<html><head><title>Page</title></head><body style='font:14px sans-serif'><h1>News " + std::to_string(i) +
                                 "</h1><p>" + std::string(2000, 'x') + "</p><input value='edit'></body></html>");
        const std::wstring url = views == 1 ? std::wstring() : KyrUtf8ToWide(server.Url(path));
        renderers.push_back(new CKyrUcHtmlRenderer(url, i, nullptr));
        renderers.back()->Init(720, 405);
        if (url.empty())
            renderers.back()->StartLoad();
    }
    if (!Pump(core, [&] { return std::all_of(renderers.begin(), renderers.end(), [](const auto& r) { return r->IsLoadOver(); }); })) {
        state.SkipWithError("no browser or page");
        return;
    }
    Pump(core, [] { return false; }, 1.0);
    double pss = 0.0;
    for (auto _ : state)
        pss = GroupPssMiB(core.BrowserPid());
    state.counters["pss_MiB"] = pss;
}
BENCHMARK(BM_WebBrowserPss)->Arg(1)->Arg(2)->Arg(9)->Iterations(1);

// flood: the frame of another site in the launcher's page makes its 200 window.open calls first.
void RunAnswerAfterWindows(benchmark::State& state, bool flood)
{
    for (auto _ : state) {
        CKyrWebBrowserOwnPage page;
        if (!page.Open()) {
            state.SkipWithError("no browser, or the page did not load");
            return;
        }
        double floodSeconds = 0.0;
        if (flood) {
            const double start = Now();
            page.m_renderer->GetView()->executeJavascript(L"frames[0].postMessage('open', '*')");
            if (!Pump(page.m_core, [&] { return page.m_listener.Said("frame opened"); }, 600.0)) {
                state.SkipWithError("the frame did not finish its calls");
                return;
            }
            floodSeconds = Now() - start;
        }
        const double start = Now();
        page.m_renderer->GetView()->executeJavascript(L"orvaneLauncher.genericCallback('answering')");
        if (!Pump(page.m_core, [&] { return page.m_listener.Said("answering"); }, 600.0)) {
            state.SkipWithError("the page did not answer");
            return;
        }
        state.SetIterationTime(Now() - start);
        state.counters["flood_s"] = floodSeconds;
    }
}
void BM_WebOwnPageAnswerAfterWindows(benchmark::State& state) { RunAnswerAfterWindows(state, true); }
BENCHMARK(BM_WebOwnPageAnswerAfterWindows)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_Baseline_WebOwnPageAnswerQuietFrame(benchmark::State& state) { RunAnswerAfterWindows(state, false); }
BENCHMARK(BM_Baseline_WebOwnPageAnswerQuietFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The page of a password field (which tells its length as "value <n>") beside a frame of another
// site, with more script of its own, opened and its field clicked; null (the state says why) when
// the browser or the page could not be had.
CKyrUcHtmlRenderer* OpenFieldPage(benchmark::State& state, CKyrWebBrowserOwnPage& page, const std::string& path, const std::string& script)
{
    page.m_own.SetPage(path, "<html><body style='margin:0'>"
                             "<input id='pw' type='password' style='position:absolute;left:10px;top:10px;width:200px;height:30px'>"
                             "<iframe src='" + page.m_other.Url("/frame.html") + "' style='position:absolute;left:300px;top:0;width:300px;height:100px;border:0'></iframe>"
                             "<script>addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
                             "const pw = document.getElementById('pw');"
                             "pw.addEventListener('input', () => orvaneLauncher.genericCallback('value ' + pw.value.length));" +
                             script + "</script></body></html>");
    if (!page.Open(path)) {
        state.SkipWithError("no browser, or the page did not load");
        return nullptr;
    }
    CKyrUcHtmlRenderer& renderer = *page.m_renderer;
    const intptr_t field = (25 << 16) | 50;
    renderer.InjectMouseMessage(WM_MOUSEMOVE, 0, field);
    renderer.InjectMouseMessage(WM_LBUTTONDOWN, 0, field);
    renderer.InjectMouseMessage(WM_LBUTTONUP, 0, field);
    return &renderer;
}

// check: the view asks where the focus is before each key (as the launcher does), or not. The
// player's key press as the window hands it on: key down and its character; the time ends when the
// page says its field holds the character (key up follows, untimed).
void RunKeyToField(benchmark::State& state, bool check)
{
    CKyrWebBrowserOwnPage page;
    CKyrUcHtmlRenderer* opened = OpenFieldPage(state, page, "/keys.html", "");
    if (opened == nullptr)
        return;
    CKyrUcHtmlRenderer& renderer = *opened;
    dynamic_cast<KyrWeb::CKyrWebChromeView&>(*renderer.GetView()).SetKeyCheck(check);
    int typed = 0;
    std::vector<double> samples;
    const auto type = [&] {
        const double start = Now();
        renderer.InjectKeyboardMessage(WM_KEYDOWN, 'A', 1);
        renderer.InjectKeyboardMessage(WM_CHAR, 'a', 1);
        const std::string said = "value " + std::to_string(++typed);
        const bool seen = Pump(page.m_core, [&] { return page.m_listener.Said(said); });
        const double end = Now();
        renderer.InjectKeyboardMessage(WM_KEYUP, 'A', static_cast<intptr_t>(0xC0000001u));
        return seen ? end - start : -1.0;
    };
    // The first key also waits for the field's focus.
    if (type() < 0.0) {
        state.SkipWithError("the key never reached the field");
        return;
    }
    for (auto _ : state) {
        const double seconds = type();
        if (seconds < 0.0) {
            state.SkipWithError("the key never reached the field");
            return;
        }
        samples.push_back(seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["key_median_ms"] = 1000.0 * Percentile(samples, 0.5);
    state.counters["key_p95_ms"] = 1000.0 * Percentile(samples, 0.95);
}
void BM_WebKeyToField(benchmark::State& state) { RunKeyToField(state, true); }
BENCHMARK(BM_WebKeyToField)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
void BM_Baseline_WebKeyToFieldUnchecked(benchmark::State& state) { RunKeyToField(state, false); }
BENCHMARK(BM_Baseline_WebKeyToFieldUnchecked)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);


// 250 keys (nearly as many as the view keeps waiting) typed while the page's thread is held (1.5 s), so
// that they wait in the view: the time from the page being back to the last of them in its field, as
// the page's own clock tells it (the launcher hears that the page is back only after keys already in
// the browser may have reached the field).
// mode: as the launcher goes (keys that waited go in runs on one answer of the page), one question of
// the page per key, or keys unchecked.
enum EDrain
{
    kRuns,
    kQuestionEach,
    kUnchecked
};
void RunWaitingKeys(benchmark::State& state, EDrain mode)
{
    constexpr int kKeys = 250;
    CKyrWebBrowserOwnPage page;
    CKyrUcHtmlRenderer* opened = OpenFieldPage(state, page, "/drain.html",
                                               "let backAt = 0;"
                                               "function hold(n) { setTimeout(() => { const end = Date.now() + 1500; while (Date.now() < end);"
                                               "  backAt = performance.now(); orvaneLauncher.genericCallback('back ' + n); }, 0); }"
                                               "pw.addEventListener('focus', () => orvaneLauncher.genericCallback('focused'));"
                                               "pw.addEventListener('input', () => { if (pw.value.length % " + std::to_string(kKeys) + " === 0)"
                                               "  orvaneLauncher.genericCallback('drained ' + (performance.now() - backAt)); });");
    if (opened == nullptr)
        return;
    CKyrUcHtmlRenderer& renderer = *opened;
    // The click has landed before the keys come, so that all of them fit in the view's queue.
    if (!Pump(page.m_core, [&] { return page.m_listener.Said("focused"); }, 60.0)) {
        state.SkipWithError("the field did not get the focus");
        return;
    }
    auto& view = dynamic_cast<KyrWeb::CKyrWebChromeView&>(*renderer.GetView());
    view.SetKeyCheck(mode != kUnchecked);
    view.SetKeyRuns(mode == kRuns);
    int round = 0;
    for (auto _ : state) {
        ++round;
        renderer.GetView()->executeJavascript(L"hold(" + std::to_wstring(round) + L")");
        for (int key = 0; key < kKeys; ++key)
            renderer.InjectKeyboardMessage(WM_CHAR, 'a', 1);
        if (!Pump(page.m_core, [&] { return page.m_listener.Said("back " + std::to_string(round)); }, 60.0)) {
            state.SkipWithError("the page did not come back");
            return;
        }
        if (!Pump(page.m_core, [&] { return page.m_listener.Said("value " + std::to_string(round * kKeys)); }, 120.0)) {
            state.SkipWithError("the keys never reached the field");
            return;
        }
        // The page says "drained <ms>" at the last key of the round, after its "value".
        std::string drained;
        if (!Pump(page.m_core, [&] {
                for (const std::string& said : page.m_listener.m_said)
                    if (said.rfind("drained ", 0) == 0)
                        drained = said;
                return !drained.empty();
            }, 60.0)) {
            state.SkipWithError("the page did not say when the keys were in");
            return;
        }
        page.m_listener.m_said.erase(std::remove_if(page.m_listener.m_said.begin(), page.m_listener.m_said.end(),
                                                    [](const std::string& said) { return said.rfind("drained ", 0) == 0; }),
                                     page.m_listener.m_said.end());
        state.SetIterationTime(std::max(0.0, atof(drained.c_str() + 8)) / 1000.0);
    }
}
void BM_WebWaitingKeysDrain(benchmark::State& state) { RunWaitingKeys(state, kRuns); }
BENCHMARK(BM_WebWaitingKeysDrain)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
void BM_WebWaitingKeysDrainQuestionEach(benchmark::State& state) { RunWaitingKeys(state, kQuestionEach); }
BENCHMARK(BM_WebWaitingKeysDrainQuestionEach)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
void BM_Baseline_WebWaitingKeysDrainUnchecked(benchmark::State& state) { RunWaitingKeys(state, kUnchecked); }
BENCHMARK(BM_Baseline_WebWaitingKeysDrainUnchecked)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A frame of another site that re-opens its document in every task and takes the focus into its
// field each time (the policy keeps it from the focus; each re-opening drops the input guard's
// listeners there, which the view runs again). It tells its parent "reopening" once it began.
const char* const kReopeningFrame = "<html><body><input id='f'><script>"
                                    "let f = document.getElementById('f');"
                                    "onload = () => {"
                                    "  parent.postMessage('reopening', '*');"
                                    "  const c = new MessageChannel();"
                                    "  c.port1.onmessage = () => { document.open(); document.write(\"<body><input id='f'>\"); document.close();"
                                    "    f = document.getElementById('f'); f.focus(); c.port2.postMessage(0); };"
                                    "  c.port2.postMessage(0); };"
                                    "</script></body></html>";

// frames: how many re-opening frames the field's page holds besides its quiet frame. Each
// iteration types ten keys (down, character, up) at 8 a second into the emptied field, the engine
// updated as the window does meanwhile; its time runs from the last key to the page's word that
// the field holds all ten.
void RunKeysBesideFrames(benchmark::State& state, int frames)
{
    CKyrWebBrowserOwnPage page;
    page.m_other.SetPage("/reopening.html", kReopeningFrame);
    std::string script = "for (let i = 0; i < " + std::to_string(frames) + "; ++i) {"
                         "  const e = document.createElement('iframe');"
                         "  e.src = '" + page.m_other.Url("/reopening.html") + "';"
                         "  e.style = 'position:absolute;border:0;top:300px;width:50px;height:50px;left:' + (10 + 60 * i) + 'px';"
                         "  document.body.appendChild(e); }";
    CKyrUcHtmlRenderer* opened = OpenFieldPage(state, page, "/reopening-keys.html", script);
    if (opened == nullptr)
        return;
    CKyrUcHtmlRenderer& renderer = *opened;
    const auto said = [&](const std::string& text) {
        return static_cast<int>(std::count(page.m_listener.m_said.begin(), page.m_listener.m_said.end(), text));
    };
    if (!Pump(page.m_core, [&] { return said("reopening") >= frames; }, 60.0)) {
        state.SkipWithError("the frames did not begin");
        return;
    }
    std::vector<double> samples;
    int round = 0;
    for (auto _ : state) {
        const std::string emptied = "emptied " + std::to_string(++round);
        renderer.GetView()->executeJavascript(KyrUtf8ToWide("pw.value = ''; orvaneLauncher.genericCallback('" + emptied + "')"));
        if (!Pump(page.m_core, [&] { return said(emptied) > 0; }, 60.0)) {
            state.SkipWithError("the page did not empty its field");
            return;
        }
        page.m_listener.m_said.clear();
        double last = 0.0;
        for (int key = 0; key < 10; ++key) {
            renderer.InjectKeyboardMessage(WM_KEYDOWN, 'A', 1);
            renderer.InjectKeyboardMessage(WM_CHAR, 'a', 1);
            renderer.InjectKeyboardMessage(WM_KEYUP, 'A', static_cast<intptr_t>(0xC0000001u));
            last = Now();
            if (key < 9)
                Pump(page.m_core, [] { return false; }, 0.125);
        }
        if (!Pump(page.m_core, [&] { return said("value 10") > 0; }, 120.0)) {
            state.SkipWithError("the keys never reached the field");
            return;
        }
        samples.push_back(Now() - last);
        state.SetIterationTime(samples.back());
    }
    state.counters["after_last_key_median_ms"] = 1000.0 * Percentile(samples, 0.5);
}
void BM_WebKeysBesideReopeningFrames(benchmark::State& state) { RunKeysBesideFrames(state, 10); }
BENCHMARK(BM_WebKeysBesideReopeningFrames)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
void BM_Baseline_WebKeysBesideQuietPage(benchmark::State& state) { RunKeysBesideFrames(state, 0); }
BENCHMARK(BM_Baseline_WebKeysBesideQuietPage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
