// A frame of another site in the launcher's login page: how many of its 200 window.open calls reach
// the player's browser (links_count), and what 10 s of it flooding the launcher (bridge messages of each
// kind the launcher refuses, console text) costs: the launcher's CPU seconds over the 10 s (the
// benchmark's time), what its log grew (log_KiB) and how far its resident size rose (rss_MiB),
// against the same 10 s with the frame quiet. The launcher's side runs in this process: the web
// engine on the real browser, the login renderer, an update every 10 ms as the window's timer gives.
//
// Ten frames of ten other sites in the login page, pulsing: each writes 20 console lines with a
// source address of 1 MiB (eval with a sourceURL), then is quiet for 62 s of the launcher's clock
// (which the benchmark moves on), three times. The benchmark's time is the log's growth in KiB per
// minute of that clock (log_per_min_KiB), so the ratio is that of the two rates: against the same
// frames writing one short console line each per pulse.
//
// Three frames of three other sites in the login page, pulsing once a minute of the launcher's clock
// with 20 console lines of 4 KiB each; after each pulse the login page itself writes 20 console
// lines, three times. The benchmark's time is the number of the page's own lines that the log holds
// (own_logged_count, of own_written_count), against the same frames writing one short line each.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KyrUc/Gui/CKyrUcLoginRenderer.h"
#include "KyrUc/Gui/KyrUcHtmlEnv.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestHostileFrame.h"
#include "tests/Support/KyrTestPeakMemory.h"

namespace {

constexpr double kWindowSeconds = 10.0;

// Counts the bytes of the log's lines as a log file would hold them, and the console lines of the
// launcher's own page ("own line ...").
class CCountingOutput : public IKyrLogOutput
{
public:
    void Write(const CLogMessage& message) override
    {
        m_bytes += static_cast<int64_t>(KyrWideToUtf8(message.FormatLine()).size());
        if (message.m_text.find(L"Message: `own line ") != std::wstring::npos)
            ++m_ownLines;
    }
    std::atomic<int64_t> m_bytes{0};
    std::atomic<int64_t> m_ownLines{0};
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
    bool Said(const std::string& text) const { return Count(text) > 0; }
    int Count(const std::string& text) const { return static_cast<int>(std::count(m_said.begin(), m_said.end(), text)); }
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

// The benchmark's environment with a clock that the benchmark moves on (the monotonic clock plus an
// offset), its log counted. Each is a launcher's run of its own: the pages' byte budget, which the
// process keeps, starts empty (the clock of the run before went further than this one's).
class CLauncherEnv : public CKyrBenchTempEnv
{
public:
    CLauncherEnv() : CKyrBenchTempEnv("kyrpageflood")
    {
        KyrPageLogBudget().Reset();
        setenv("KYR_REGISTRY_DIR", (m_path + "/registry").c_str(), 1);
        m_log = new CKyrLog();
        m_log->AddOutput(m_output.Get());
    }
    ~CLauncherEnv() override { m_log = nullptr; }
    double GetAppTime() override { return KyrMonotonicSeconds() + m_offset.load(); }
    double GetTime() override { return KyrMonotonicSeconds() + m_offset.load(); }
    void MoveClock(double seconds) { m_offset.store(m_offset.load() + seconds); }

    CKyrSmartPtr<CCountingOutput> m_output = new CCountingOutput();
    std::atomic<double> m_offset{0.0};
};

// The launcher's side of a run: the renderers' environment naming own's origin as the launcher
// domain, the web engine, and the login renderer on own's "/login.html" once ready() holds; then
// body. The benchmark is skipped when there is no browser or the page does not load.
void WithLoginPage(benchmark::State& state, CKyrTestWebServer& own, const std::function<bool(const CListener&)>& ready,
                   const std::function<void(KyrWeb::CKyrWebChromeCore&, CListener&, CKyrUcLoginRenderer&)>& body)
{
    SKyrUcHtmlEnv html;
    html.m_launcherDomain = KyrUtf8ToWide(own.Url(""));
    html.m_collectSysInfo = [] { return CKyrUcSysInfo(); };
    KyrUcSetHtmlEnv(&html);
    {
        KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
        CListener listener;
        CKyrSmartPtr<CKyrUcLoginRenderer> login = new CKyrUcLoginRenderer(&listener);
        login->m_url = KyrUtf8ToWide(own.Url("/login.html"));
        login->Init(720, 405);
        if (login->GetView() == nullptr || !Pump(core, [&] { return ready(listener); }, 120.0))
            state.SkipWithError("no browser, or the page did not load");
        else
            body(core, listener, *login);
        login = nullptr;
        core.update();
    }
    KyrUcSetHtmlEnv(nullptr);
}

void RunFrame(benchmark::State& state, bool flood)
{
    for (auto _ : state) {
        CLauncherEnv env;
        CKyrTestWebServer own, other;
        own.SetPage("/login.html", "<html><body><script>"
                                   "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
                                   "</script><iframe src='" + other.Url("/frame.html") + "'></iframe></body></html>");
        other.SetPage("/frame.html", KyrTestHostileFramePage(other.Url("/w?")));
        WithLoginPage(state, own, [](const CListener& listener) { return listener.Said("frame ready"); },
                      [&](KyrWeb::CKyrWebChromeCore& core, CListener& listener, CKyrUcLoginRenderer& login) {
                          login.GetView()->executeJavascript(L"frames[0].postMessage('open', '*')");
                          // The browser makes (and the layer closes) a window for each call; the page answers
                          // again once that is through, and the windows' events have come by then.
                          const bool opened = Pump(core, [&] { return listener.Said("frame opened"); }, 300.0);
                          login.GetView()->executeJavascript(L"orvaneLauncher.genericCallback('answering')");
                          if (!opened || !Pump(core, [&] { return listener.Said("answering"); }, 300.0)) {
                              state.SkipWithError("the page did not answer after its windows");
                              return;
                          }
                          Pump(core, [] { return false; }, 1.0);
                          state.counters["links_count"] = listener.m_links;

                          CKyrTestPeakMemory peak;
                          const bool peakKnown = peak.Start();
                          const int64_t logBefore = env.m_output->m_bytes;
                          const double cpuBefore = CpuSeconds();
                          if (flood)
                              login.GetView()->executeJavascript(L"frames[0].postMessage(" + std::to_wstring(static_cast<int>(kWindowSeconds)) +
                                                                 L", '*')");
                          Pump(core, [] { return false; }, kWindowSeconds);
                          state.SetIterationTime(CpuSeconds() - cpuBefore);
                          state.counters["log_KiB"] = static_cast<double>(env.m_output->m_bytes - logBefore) / 1024.0;
                          state.counters["rss_MiB"] = peakKnown ? static_cast<double>(peak.Growth()) / (1024.0 * 1024.0) : -1.0;
                      });
    }
}

void BM_FloodingFrame(benchmark::State& state) { RunFrame(state, true); }
BENCHMARK(BM_FloodingFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Baseline_QuietFrame(benchmark::State& state) { RunFrame(state, false); }
BENCHMARK(BM_Baseline_QuietFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Starts a web server for each of the origins, serving the frame that writes console lines in pulses;
// the frames' addresses.
std::vector<std::string> ServeFloodFrames(int origins, std::vector<std::unique_ptr<CKyrTestWebServer>>& servers)
{
    std::vector<std::string> frames;
    for (int i = 0; i < origins; ++i) {
        servers.push_back(std::make_unique<CKyrTestWebServer>());
        servers.back()->SetPage("/frame.html", KyrTestConsoleFloodFrame());
        frames.push_back(servers.back()->Url("/frame.html"));
    }
    return frames;
}

void RunPulses(benchmark::State& state, bool flood)
{
    constexpr int kOrigins = 10;
    constexpr int kPulses = 3;
    constexpr double kQuietSeconds = 62.0;
    for (auto _ : state) {
        CLauncherEnv env;
        CKyrTestWebServer own;
        std::vector<std::unique_ptr<CKyrTestWebServer>> others;
        const std::vector<std::string> frames = ServeFloodFrames(kOrigins, others);
        own.SetPage("/login.html", KyrTestConsoleFloodPage(frames));
        WithLoginPage(state, own, [](const CListener& listener) { return listener.Count("frame ready") == kOrigins; },
                      [&](KyrWeb::CKyrWebChromeCore& core, CListener& listener, CKyrUcLoginRenderer& login) {
                          // The page's own lines are a minute behind when the pulses start.
                          env.MoveClock(60.0);
                          const int64_t logBefore = env.m_output->m_bytes;
                          const double clockBefore = env.GetTime();
                          for (int pulse = 1; pulse <= kPulses; ++pulse) {
                              login.GetView()->executeJavascript(flood ? KyrTestConsolePulse(20, 1u << 20, 0) : KyrTestConsolePulse(1, 0, 16));
                              if (!Pump(core, [&] { return listener.Count("pulsed") == kOrigins * pulse; }, 600.0)) {
                                  state.SkipWithError("a pulse did not end");
                                  return;
                              }
                              env.MoveClock(kQuietSeconds);
                          }
                          core.update();
                          const double minutes = (env.GetTime() - clockBefore) / 60.0;
                          const double perMinuteKiB = static_cast<double>(env.m_output->m_bytes - logBefore) / 1024.0 / minutes;
                          state.SetIterationTime(perMinuteKiB);
                          state.counters["log_per_min_KiB"] = perMinuteKiB;
                      });
    }
}

void BM_PulsingOrigins(benchmark::State& state) { RunPulses(state, true); }
BENCHMARK(BM_PulsingOrigins)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Baseline_QuietOrigins(benchmark::State& state) { RunPulses(state, false); }
BENCHMARK(BM_Baseline_QuietOrigins)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void RunOwnLines(benchmark::State& state, bool flood)
{
    constexpr int kOrigins = 3;
    constexpr int kPulses = 3;
    constexpr int kOwnLines = 20;
    for (auto _ : state) {
        CLauncherEnv env;
        CKyrTestWebServer own;
        std::vector<std::unique_ptr<CKyrTestWebServer>> others;
        const std::vector<std::string> frames = ServeFloodFrames(kOrigins, others);
        own.SetPage("/login.html", KyrTestPulsedPage(frames, "for (let i = 0; i < " + std::to_string(kOwnLines) +
                                                                 "; ++i) console.log('own line ' + pulse + '.' + i);"
                                                                 "orvaneLauncher.genericCallback('own spoke');"));
        WithLoginPage(state, own, [](const CListener& listener) { return listener.Said("frames ready"); },
                      [&](KyrWeb::CKyrWebChromeCore& core, CListener& listener, CKyrUcLoginRenderer& login) {
                          // The page's own lines are a minute behind when the pulses start.
                          env.MoveClock(60.0);
                          const int64_t before = env.m_output->m_ownLines;
                          for (int pulse = 1; pulse <= kPulses; ++pulse) {
                              login.GetView()->executeJavascript(flood ? KyrTestConsolePulse(20, 0, 4096) : KyrTestConsolePulse(1, 0, 16));
                              if (!Pump(core, [&] { return listener.Count("own spoke") == pulse; }, 600.0)) {
                                  state.SkipWithError("a pulse did not end");
                                  return;
                              }
                              env.MoveClock(62.0);
                          }
                          core.update();
                          const int64_t logged = env.m_output->m_ownLines - before;
                          state.SetIterationTime(static_cast<double>(logged));
                          state.counters["own_logged_count"] = static_cast<double>(logged);
                          state.counters["own_written_count"] = kPulses * kOwnLines;
                      });
    }
}

void BM_OwnLinesUnderFloodingOrigins(benchmark::State& state) { RunOwnLines(state, true); }
BENCHMARK(BM_OwnLinesUnderFloodingOrigins)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_Baseline_OwnLinesUnderQuietOrigins(benchmark::State& state) { RunOwnLines(state, false); }
BENCHMARK(BM_Baseline_OwnLinesUnderQuietOrigins)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
