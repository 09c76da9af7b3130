// The launcher at rest: the CPU time that `start` and its browser take over 10 s with the login page
// shown, and once the update has finished and Play shows, and their memory (PSS), against the bare
// browser showing the same page (the same login page, the same news page, from the same server)
// without screencast, and against the bare browser holding one blank page, each measured the same way
// in the same run. The benchmark's time is the CPU time (seconds of CPU over the 10 s, summed over the
// threads as the scheduler counts them in nanoseconds); the counters
// split it (`start`, the browser, and of the browser its page processes and its GPU process), give
// the memory, and count the frames the launcher received over the 10 s (from its trace of the
// protocol: the frames it acknowledged, and how many views they came from). `start` runs with its
// window on an X server of the benchmark's own (Xvfb with picom), logged in through the login page
// against the tests' login and update servers.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestLauncherRun.h"
#include "tests/Support/CKyrTestLoginServer.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/CKyrToolEnv.h"
#include "tests/Support/KyrTestLauncherWindow.h"

namespace {

constexpr double kWindowSeconds = 10.0;

struct SUsage
{
    double m_cpuSeconds = 0.0;
    double m_pssMiB = 0.0;
    // The memory no process outside the group shares (private pages): unlike PSS it does not move
    // with how many other processes on the machine map the same libraries.
    double m_ussMiB = 0.0;
    // Of the CPU time and the memory: the browser's page (renderer) processes and its GPU process.
    double m_pagesCpuSeconds = 0.0;
    double m_gpuCpuSeconds = 0.0;
    double m_pagesPssMiB = 0.0;
    double m_gpuPssMiB = 0.0;
    // The browser's page processes.
    int m_pages = 0;
    // Each live thread's CPU seconds so far and its process's kind (see BrowserProcessKind).
    std::map<int, std::pair<double, std::string>> m_threads;
};

// The CPU seconds each live thread of the process has run so far, in nanoseconds as the scheduler
// counts them (the process's own figure in /proc/<pid>/stat counts whole clock ticks of 10 ms, as coarse
// as the launcher's whole use at rest).
void AddThreadSeconds(int pid, const std::string& kind, std::map<int, std::pair<double, std::string>>& threads)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = readdir(dir)) {
        const int tid = atoi(entry->d_name);
        if (tid <= 0)
            continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long nanoseconds = 0;
        if (schedstat >> nanoseconds)
            threads[tid] = {static_cast<double>(nanoseconds) / 1e9, kind};
    }
    closedir(dir);
}

// The browser's kind of process from its command line ("renderer", "gpu-process"; empty for its main
// process and for programs that are not the browser, such as the launcher's own child). The browser's
// helpers rewrite their command line as one text, so it is searched as a whole.
std::string BrowserProcessKind(int pid)
{
    std::string line;
    for (const std::string& arg : KyrTestProcessArguments(pid))
        line += arg + " ";
    if (line.substr(0, line.find(' ')).find("chromium") == std::string::npos)
        return std::string();
    const size_t type = line.find(" --type=");
    return type == std::string::npos ? std::string() : line.substr(type + 8, line.find(' ', type + 8) - type - 8);
}

// CPU time (user and system) and PSS of the live processes of the group.
SUsage GroupUsage(int group)
{
    SUsage usage;
    for (const SKyrTestProcess& process : KyrTestGroupProcesses(group)) {
        const std::string dir = "/proc/" + std::to_string(process.m_pid);
        const std::string kind = BrowserProcessKind(process.m_pid);
        usage.m_pages += kind == "renderer" ? 1 : 0;
        AddThreadSeconds(process.m_pid, kind, usage.m_threads);
        std::ifstream smaps(dir + "/smaps_rollup");
        for (std::string line; std::getline(smaps, line);) {
            if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
                usage.m_ussMiB += atof(line.c_str() + 14) / 1024.0;
            if (line.rfind("Pss:", 0) != 0)
                continue;
            const double mib = atof(line.c_str() + 4) / 1024.0;
            usage.m_pssMiB += mib;
            if (kind == "renderer")
                usage.m_pagesPssMiB += mib;
            else if (kind == "gpu-process")
                usage.m_gpuPssMiB += mib;
        }
    }
    return usage;
}

// Over the window: the CPU seconds the groups took (threads alive at its end: a thread that ended
// within it is left out), and their PSS at its end. tick runs every 10 ms meanwhile.
std::vector<SUsage> Measure(const std::vector<int>& groups, const std::function<void()>& tick)
{
    std::vector<SUsage> before, after;
    for (int group : groups)
        before.push_back(GroupUsage(group));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWindowSeconds);
    while (std::chrono::steady_clock::now() < end) {
        tick();
        usleep(10000);
    }
    for (size_t i = 0; i < groups.size(); ++i) {
        after.push_back(GroupUsage(groups[i]));
        SUsage& usage = after[i];
        for (const auto& [tid, thread] : usage.m_threads) {
            const auto earlier = before[i].m_threads.find(tid);
            const double seconds = thread.first - (earlier != before[i].m_threads.end() ? earlier->second.first : 0.0);
            usage.m_cpuSeconds += seconds;
            if (thread.second == "renderer")
                usage.m_pagesCpuSeconds += seconds;
            else if (thread.second == "gpu-process")
                usage.m_gpuCpuSeconds += seconds;
        }
    }
    return after;
}

// The frames a launcher acknowledged in its protocol trace from the byte offset on: how many, and from
// how many views (the sessions named by the acknowledgements). The trace keeps a message's first 300
// characters, which for an acknowledgement hold its method and session.
struct SFrames
{
    int m_frames = 0;
    int m_views = 0;
};

SFrames TracedFrames(const std::string& trace, std::streamoff from)
{
    std::ifstream in(trace, std::ios::binary);
    in.seekg(from);
    SFrames frames;
    std::set<std::string> sessions;
    const std::string session = "\"sessionId\":\"";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("web> ", 0) != 0 || line.find("\"Page.screencastFrameAck\"") == std::string::npos)
            continue;
        ++frames.m_frames;
        const size_t at = line.rfind(session);
        if (at != std::string::npos)
            sessions.insert(line.substr(at + session.size(), line.find('"', at + session.size()) - at - session.size()));
    }
    frames.m_views = static_cast<int>(sessions.size());
    return frames;
}

std::streamoff FileSize(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::streamoff>(size);
}

void ReportBrowser(benchmark::State& state, const SUsage& browser)
{
    state.counters["browser_cpu_s"] = browser.m_cpuSeconds;
    state.counters["pages_cpu_s"] = browser.m_pagesCpuSeconds;
    state.counters["gpu_cpu_s"] = browser.m_gpuCpuSeconds;
    state.counters["pages_pss_MiB"] = browser.m_pagesPssMiB;
    state.counters["pages_count"] = browser.m_pages;
    state.counters["gpu_pss_MiB"] = browser.m_gpuPssMiB;
}

std::string TempFolder()
{
    char path[] = "/tmp/kyrbench.XXXXXX";
    return mkdtemp(path) != nullptr ? std::string(path) : std::string();
}

// Waits until a screenshot shows the page of the colour in the window's page area.
bool PageShows(CKyrTestDisplay& display, CKyrTestXInput& input, uint32_t colour, const std::string& shot)
{
    CKyrTestXInput::SGeometry window;
    return KyrTestWaitUntil([&] {
        return input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window) && display.Screenshot(shot) && display.LoadPng(shot) &&
               display.Pixel(window.x + KYR_TEST_LOGIN_BACKGROUND.x, window.y + KYR_TEST_LOGIN_BACKGROUND.y) == colour;
    }, 60.0);
}

// Waits for the login page in the window; the step that failed, or null.
const char* ComeToLogin(CKyrTestLauncherRun& run, CKyrTestDisplay& display, CKyrTestXInput& input, const std::string& shot)
{
    if (!run.WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS"))
        return "no login page";
    if (!KyrTestWaitUntil([&] { return run.LoginServer().PageLoads() >= 1; }, 60.0))
        return "the login page did not load";
    if (!PageShows(display, input, KYR_TEST_LOGIN_COLOUR, shot))
        return "the login page does not show";
    return nullptr;
}

// Logs in on the window and waits for Play with the news page; the step that failed, or null.
const char* ComeToPlay(CKyrTestLauncherRun& run, CKyrTestDisplay& display, CKyrTestXInput& input,
                       const SKyrTestLauncherSetup& setup, const std::string& shot)
{
    if (const char* step = ComeToLogin(run, display, input, shot))
        return step;
    if (!KyrTestLogInOnWindow(input, setup.m_user, setup.m_password))
        return "no window to type into";
    if (!run.WaitForLog("SetState: UPDATING --> UPDATED"))
        return "no UPDATED";
    if (!KyrTestWaitUntil([&] { return KyrTestReadControls(input)[KYR_TEST_ID_PLAY].m_shown; }, 60.0))
        return "Play not shown";
    if (!PageShows(display, input, KYR_TEST_NEWS_COLOUR, shot))
        return "the news page does not show";
    return run.BrowserPids().empty() ? "no browser" : nullptr;
}

// The launcher with its window at the given point (false: the login page, true: Play), measured.
void LauncherIdle(benchmark::State& state, bool atPlay)
{
    const std::string root = TempFolder();
    {
        CKyrToolEnv env(root, root + "/servers.log");
        CKyrTestDisplay display;
        CKyrTestXInput input;
        CKyrTestLauncherRun run;
        SKyrTestLauncherSetup setup;
        setup.m_buildBytes = 2 << 20;
        setup.m_gameClient = KYR_FAKE_GAME_CLIENT;
        setup.m_report = root + "/report.txt";
        setup.m_webTrace = root + "/web-trace.txt";
        // Play comes with the news page (the pages of the first runs would come first).
        setup.m_firstRunPages = false;
        std::string reason;
        if (root.empty() || !display.Start(1024, 768, reason) || !display.StartCompositor(reason) ||
            !input.Open(display.Name())) {
            state.SkipWithError(("no X server: " + reason).c_str());
        } else if (!run.Prepare(root, setup) || !run.Spawn(display.Name())) {
            state.SkipWithError(run.Failure().c_str());
        } else if (const char* step = atPlay ? ComeToPlay(run, display, input, setup, root + "/login.png")
                                             : ComeToLogin(run, display, input, root + "/login.png")) {
            state.SkipWithError((std::string("the launcher did not come to its page: ") + step).c_str());
        } else if (run.BrowserPids().empty()) {
            state.SkipWithError("no browser");
        } else {
            const std::vector<int> groups{run.Group(), run.BrowserPids().back()};
            // At rest: what the page's arrival set going has settled.
            sleep(2);
            for (auto _ : state) {
                const std::streamoff traced = FileSize(setup.m_webTrace);
                const std::vector<SUsage> usage = Measure(groups, [] {});
                const SFrames frames = TracedFrames(setup.m_webTrace, traced);
                state.SetIterationTime(usage[0].m_cpuSeconds + usage[1].m_cpuSeconds);
                state.counters["start_cpu_s"] = usage[0].m_cpuSeconds;
                ReportBrowser(state, usage[1]);
                state.counters["frames_per_s"] = frames.m_frames / kWindowSeconds;
                state.counters["framing_views_count"] = frames.m_views;
                state.counters["start_pss_MiB"] = usage[0].m_pssMiB;
                state.counters["browser_pss_MiB"] = usage[1].m_pssMiB;
                state.counters["pss_MiB"] = usage[0].m_pssMiB + usage[1].m_pssMiB;
                state.counters["start_uss_MiB"] = usage[0].m_ussMiB;
                state.counters["uss_MiB"] = usage[0].m_ussMiB + usage[1].m_ussMiB;
            }
            // Exit ends the launcher and its browser.
            input.ClickAt(KYR_TEST_LAUNCHER_TITLE, 717 + 8, 10 + 8);
            run.WaitGroupGone(60.0);
        }
    }
    std::error_code error;
    if (!root.empty() && getenv("KYR_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(root, error);
}
void BM_LauncherWaitingForPlay(benchmark::State& state) { LauncherIdle(state, true); }
BENCHMARK(BM_LauncherWaitingForPlay)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The same with the login page shown, before anyone typed.
void BM_LauncherOnTheLoginPage(benchmark::State& state) { LauncherIdle(state, false); }
BENCHMARK(BM_LauncherOnTheLoginPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare browser of the core measured, the core driven every 10 ms.
void MeasureBareBrowser(benchmark::State& state, KyrWeb::CKyrWebChromeCore& core)
{
    for (auto _ : state) {
        const std::vector<SUsage> usage = Measure({core.BrowserPid()}, [&] { core.update(); });
        state.SetIterationTime(usage[0].m_cpuSeconds);
        ReportBrowser(state, usage[0]);
        state.counters["pss_MiB"] = usage[0].m_pssMiB;
        state.counters["uss_MiB"] = usage[0].m_ussMiB;
    }
}

// The browser as the launcher starts it, with one blank page, driven every 10 ms.
void BM_Baseline_BareBrowserBlankPage(benchmark::State& state)
{
    CKyrBenchEnv env(L"/tmp");
    KyrSetEnv(&env);
    {
        KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
        CKyrSmartPtr<CKyrUcHtmlRenderer> renderer = new CKyrUcHtmlRenderer(std::wstring(), 0, nullptr);
        renderer->Init(720, 405);
        renderer->StartLoad();
        const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const bool loaded = KyrTestWaitUntil([&] {
            core.update();
            return renderer->IsLoadOver() && std::chrono::steady_clock::now() > settle;
        }, 60.0);
        if (!loaded || core.BrowserPid() <= 0) {
            state.SkipWithError("no browser");
        } else {
            MeasureBareBrowser(state, core);
        }
    }
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_Baseline_BareBrowserBlankPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The browser as the launcher starts it (the same program and arguments), showing one page of the
// launcher's size from the same login server as the launcher's figures, without screencast and
// without anything of the web layer on it: the page's own cost at rest. path: the page's address on
// the server ("/en/": the login page, "/en/home/news": the news page).
void BareBrowserShowing(benchmark::State& state, const char* path)
{
    const std::string root = TempFolder();
    {
        CKyrToolEnv env(root, root + "/servers.log");
        CKyrTestLoginServer login;
        KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
        // A view starts the browser; the page measured is a target of its own, made once the view
        // went again. Without the launcher's script objects the login page's own script stops at its
        // first use of them, which leaves the page as it shows: a form nobody typed into.
        KyrWeb::WebView* starter = root.empty() || !login.Start() ? nullptr : core.createWebView(64, 64);
        nlohmann::json created;
        bool shown = false;
        if (starter != nullptr) {
            starter->destroy();
            shown = core.CallBrowser("Target.createTarget",
                                     {{"url", login.Url(path)}, {"width", 720}, {"height", 405}, {"newWindow", true}, {"background", true}},
                                     created);
        }
        CKyrTestWebServer::SRequest request;
        const bool loaded = shown && login.Web().WaitForRequest(path, request, 60.0);
        if (!loaded || core.BrowserPid() <= 0) {
            state.SkipWithError("no browser or page");
        } else {
            // The view's page process goes some time after the view: then two are left, the one of
            // the browser's own first page and the one of the page measured.
            KyrTestWaitUntil([&] {
                core.update();
                return GroupUsage(core.BrowserPid()).m_pages <= 2;
            }, 20.0);
            KyrTestWaitUntil([&] {
                core.update();
                return false;
            }, 2.0);
            MeasureBareBrowser(state, core);
        }
    }
    std::error_code error;
    if (!root.empty() && getenv("KYR_BENCH_KEEP") == nullptr)
        std::filesystem::remove_all(root, error);
}
void BM_Baseline_BareBrowserLoginPage(benchmark::State& state) { BareBrowserShowing(state, "/en/"); }
BENCHMARK(BM_Baseline_BareBrowserLoginPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_Baseline_BareBrowserNewsPage(benchmark::State& state) { BareBrowserShowing(state, "/en/home/news"); }
BENCHMARK(BM_Baseline_BareBrowserNewsPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
