// A frame of another site in the launcher's login page: how many of its 200 window.open calls reach
// the player's browser (links_count), and what 10 s of it flooding the launcher (bridge messages of each
// kind the launcher refuses, console text) costs: the launcher's CPU seconds over the 10 s (the
// benchmark's time), what its log grew (log_KiB) and how far its resident size rose (rss_MiB),
// against the same 10 s with the frame quiet. The launcher's side runs in this process: the web
// engine on the real browser, the login renderer, an update every 10 ms as the window's timer gives.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "KyrUc/Gui/CKyrUcLoginRenderer.h"
#include "KyrUc/Gui/KyrUcHtmlEnv.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestHostileFrame.h"
#include "tests/Support/KyrTestPeakMemory.h"

namespace {

constexpr double kWindowSeconds = 10.0;

// Counts the bytes of the log's lines as a log file would hold them.
class CCountingOutput : public IKyrLogOutput
{
public:
    void Write(const CLogMessage& message) override { m_bytes += static_cast<int64_t>(KyrWideToUtf8(message.FormatLine()).size()); }
    std::atomic<int64_t> m_bytes{0};
};

// Counts the links offered to the player's browser and keeps what the page said.
class CListener : public CKyrUcHtmlListener
{
public:
    void OnOpenLink(TRenderer, std::wstring) override { ++m_links; }
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        if (args.size() == 1 && args[0].isString())
            m_said.push_back(KyrWideToUtf8(args[0].toString()));
    }
    bool Said(const std::string& text) const { return std::find(m_said.begin(), m_said.end(), text) != m_said.end(); }
    int m_links = 0;
    std::vector<std::string> m_said;
};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Updates the engine every 10 ms until the condition holds (true) or the seconds passed (false).
bool Pump(KyrWeb::WebCore& core, const std::function<bool()>& condition, double seconds)
{
    const double end = Now() + seconds;
    while (Now() < end) {
        core.update();
        if (condition())
            return true;
        usleep(10000);
    }
    return false;
}

void RunFrame(benchmark::State& state, bool flood)
{
    for (auto _ : state) {
        CKyrBenchTempEnv env("kyrpageflood");
        setenv("KYR_REGISTRY_DIR", (env.m_path + "/registry").c_str(), 1);
        CKyrSmartPtr<CCountingOutput> output = new CCountingOutput();
        env.m_log = new CKyrLog();
        env.m_log->AddOutput(output.Get());
        CKyrTestWebServer own, other;
        SKyrUcHtmlEnv html;
        html.m_launcherDomain = KyrUtf8ToWide(own.Url(""));
        html.m_collectSysInfo = [] { return CKyrUcSysInfo(); };
        KyrUcSetHtmlEnv(&html);
        own.SetPage("/login.html", "<html><body><script>"
                                   "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
                                   "</script><iframe src='" + other.Url("/frame.html") + "'></iframe></body></html>");
        other.SetPage("/frame.html", KyrTestHostileFramePage(other.Url("/w?")));
        {
            KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
            CListener listener;
            CKyrSmartPtr<CKyrUcLoginRenderer> login = new CKyrUcLoginRenderer(&listener);
            login->m_url = KyrUtf8ToWide(own.Url("/login.html"));
            login->Init(720, 405);
            if (login->GetView() == nullptr || !Pump(core, [&] { return listener.Said("frame ready"); }, 60.0)) {
                state.SkipWithError("no browser, or the page did not load");
                KyrUcSetHtmlEnv(nullptr);
                return;
            }
            login->GetView()->executeJavascript(L"frames[0].postMessage('open', '*')");
            // The browser makes (and the layer closes) a window for each call; the page answers again
            // once that is through, and the windows' events have come by then.
            const bool opened = Pump(core, [&] { return listener.Said("frame opened"); }, 300.0);
            login->GetView()->executeJavascript(L"orvaneLauncher.genericCallback('answering')");
            if (!opened || !Pump(core, [&] { return listener.Said("answering"); }, 300.0)) {
                state.SkipWithError("the page did not answer after its windows");
                KyrUcSetHtmlEnv(nullptr);
                return;
            }
            Pump(core, [] { return false; }, 1.0);
            state.counters["links_count"] = listener.m_links;

            CKyrTestPeakMemory peak;
            const bool peakKnown = peak.Start();
            const int64_t logBefore = output->m_bytes;
            const double cpuBefore = CpuSeconds();
            if (flood)
                login->GetView()->executeJavascript(L"frames[0].postMessage(" + std::to_wstring(static_cast<int>(kWindowSeconds)) + L", '*')");
            Pump(core, [] { return false; }, kWindowSeconds);
            state.SetIterationTime(CpuSeconds() - cpuBefore);
            state.counters["log_KiB"] = static_cast<double>(output->m_bytes - logBefore) / 1024.0;
            state.counters["rss_MiB"] = peakKnown ? static_cast<double>(peak.Growth()) / (1024.0 * 1024.0) : -1.0;
            login = nullptr;
            core.update();
        }
        KyrUcSetHtmlEnv(nullptr);
        env.m_log = nullptr;
    }
}

void BM_FloodingFrame(benchmark::State& state) { RunFrame(state, true); }
BENCHMARK(BM_FloodingFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Baseline_QuietFrame(benchmark::State& state) { RunFrame(state, false); }
BENCHMARK(BM_Baseline_QuietFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
