// The launcher idle: the CPU time that `start` and its browser take over 10 s with the login page
// shown, and once the update has finished and Play shows, and their memory (PSS), against the bare
// browser holding one blank page, measured the same way in the same run. The benchmark's time is the CPU time (seconds
// of CPU over the 10 s); the counters split it and give the memory. `start` runs with its window on
// an X server of the benchmark's own (Xvfb with picom), logged in through the login page against the
// tests' login and update servers.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestLauncherRun.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/CKyrToolEnv.h"
#include "tests/Support/KyrTestLauncherWindow.h"

namespace {

constexpr double kWindowSeconds = 10.0;

struct SUsage
{
    double m_cpuSeconds = 0.0;
    double m_pssMiB = 0.0;
};

// CPU time (user and system) and PSS of the live processes of the group.
SUsage GroupUsage(int group)
{
    SUsage usage;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const SKyrTestProcess& process : KyrTestGroupProcesses(group)) {
        const std::string dir = "/proc/" + std::to_string(process.m_pid);
        std::ifstream statFile(dir + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        unsigned long user = 0, system = 0;
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2)
            usage.m_cpuSeconds += static_cast<double>(user + system) / tick;
        std::ifstream smaps(dir + "/smaps_rollup");
        for (std::string line; std::getline(smaps, line);) {
            if (line.rfind("Pss:", 0) == 0)
                usage.m_pssMiB += atof(line.c_str() + 4) / 1024.0;
        }
    }
    return usage;
}

// Over the window: the CPU seconds the groups took (processes alive at its end), and their PSS at
// its end. tick runs every 10 ms meanwhile.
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
        after[i].m_cpuSeconds -= before[i].m_cpuSeconds;
    }
    return after;
}

std::string TempFolder()
{
    char path[] = "/tmp/kyrbench.XXXXXX";
    return mkdtemp(path) != nullptr ? std::string(path) : std::string();
}

// Waits for the login page in the window; the step that failed, or null.
const char* ComeToLogin(CKyrTestLauncherRun& run, CKyrTestDisplay& display, CKyrTestXInput& input, const std::string& shot)
{
    if (!run.WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS"))
        return "no login page";
    if (!KyrTestWaitUntil([&] { return run.LoginServer().PageLoads() >= 1; }, 60.0))
        return "the login page did not load";
    CKyrTestXInput::SGeometry window;
    if (!KyrTestWaitUntil([&] {
            return input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window) && display.Screenshot(shot) && display.LoadPng(shot) &&
                   display.Pixel(window.x + KYR_TEST_LOGIN_BACKGROUND.x, window.y + KYR_TEST_LOGIN_BACKGROUND.y) ==
                       KYR_TEST_LOGIN_COLOUR;
        }, 60.0))
        return "the login page does not show";
    return nullptr;
}

// Logs in on the window and waits for Play; the step that failed, or null.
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
            for (auto _ : state) {
                const std::vector<SUsage> usage = Measure(groups, [] {});
                state.SetIterationTime(usage[0].m_cpuSeconds + usage[1].m_cpuSeconds);
                state.counters["start_cpu_s"] = usage[0].m_cpuSeconds;
                state.counters["browser_cpu_s"] = usage[1].m_cpuSeconds;
                state.counters["start_pss_MiB"] = usage[0].m_pssMiB;
                state.counters["browser_pss_MiB"] = usage[1].m_pssMiB;
                state.counters["pss_MiB"] = usage[0].m_pssMiB + usage[1].m_pssMiB;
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
            for (auto _ : state) {
                const std::vector<SUsage> usage = Measure({core.BrowserPid()}, [&] { core.update(); });
                state.SetIterationTime(usage[0].m_cpuSeconds);
                state.counters["browser_cpu_s"] = usage[0].m_cpuSeconds;
                state.counters["pss_MiB"] = usage[0].m_pssMiB;
            }
        }
    }
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_Baseline_BareBrowserBlankPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
