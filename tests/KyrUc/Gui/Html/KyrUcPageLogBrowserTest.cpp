// What pages may add to the launcher's log, on the real browser against web servers of other origins
// framed in the launcher's login page: a source address of 1 MiB, ten origins pulsing with long
// source addresses past their line budgets over more than two minutes of the test's clock, and fifty
// origins writing 4 KiB lines.
// Whatever they do, the log (a real log file, its limits scaled down) grows by at most the pages'
// budget a minute, no line passes its bound, and the run's first lines stay; and the launcher's own
// page is heard after a flood of many origins. Skipped without the browser.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KyrUc/Gui/CKyrUcLoginRenderer.h"
#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrUnicode.h"
#include "Utils/CKyrFileLogOutput.h"
#include "Utils/IKyrLogOutput.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/KyrUc/Gui/Html/KyrUcBrowserSuite.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestHostileFrame.h"

namespace {

// The words the page passes on.
class CWordsListener : public CKyrTestHtmlListener
{
public:
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        if (args.size() == 1 && args[0].isString())
            m_words.push_back(KyrWideToUtf8(args[0].toString()));
    }
    size_t Count(const std::string& word) const { return static_cast<size_t>(std::count(m_words.begin(), m_words.end(), word)); }
    std::vector<std::string> m_words;
};

// Counts the bytes of every line the log writes, as its file holds them: the log's growth, which the
// file's size stops showing once its limit drops pieces.
class CCountingOutput : public IKyrLogOutput
{
public:
    void Write(const CLogMessage& message) override { m_bytes += KyrWideToUtf8(message.FormatLine()).size(); }
    std::atomic<size_t> m_bytes{0};
};

// A flood as a page of another site makes it: per pulse, each frame writes its lines; pulses are a
// given time of the test's clock apart.
struct SPageFlood
{
    int origins;
    int linesPerPulse;
    size_t sourceBytes;
    size_t textBytes;
    int pulses;
    double secondsBetweenPulses;
};

// The longest line a page can cause: the console line's two texts at their bounds and its fixed
// parts (the message's own words, the time, the file and line).
constexpr size_t kLongestPageLine = KYR_LOG_ADDRESS_BYTES + KYR_LOG_MESSAGE_BYTES + 256;

class CKyrUcPageLogBrowserTest : public CKyrUcBrowserSuite
{
protected:
    void SetUp() override
    {
        CKyrUcBrowserSuite::SetUp();
        if (IsSkipped())
            return;
        // The suite's engine outlives each test's environment, whose clock starts anew: each test's
        // clock goes on an hour after the last one's end, so that the engine's counts of a minute (the
        // lines of each origin) see one clock that never goes back, as the launcher's does.
        KyrTestEnv().SetTime(s_clock);
        m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_own.Url(""));
        m_env.Install();
        // The log as the launcher writes it, its limits scaled down (pieces of 256 KiB, 1 MiB in all):
        // a flood that passed the pages' budget would make it drop the run's first pieces.
        m_logFolder = KyrTestEnv().RootFolderPath() + "/log";
        std::filesystem::create_directories(m_logFolder);
        m_file = new CKyrFileLogOutput(KyrUtf8ToWide(m_logFolder), L"start.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", false);
        m_file->SetRotationSize(256 << 10);
        m_file->SetTotalLimit(1 << 20);
        KyrTestEnv().Log()->AddOutput(m_file.Get());
        KyrTestEnv().Log()->AddOutput(m_written.Get());
        KYR_LOG(KYR_LOG_LINE, "The run starts: the launcher's first line");
        KYR_LOG(KYR_LOG_LINE, "The update is over: the build is current");
    }

    void TearDown() override
    {
        // A failed test shows what the launcher logged.
        if (HasFailure()) {
            for (const auto& line : KyrTestEnv().Capture().Lines())
                fprintf(stderr, "%s", line.line.c_str());
        }
        s_clock = KyrTestEnv().GetTime() + 3600;
    }

    // Every line of the log's files (its pieces and the current file).
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(m_logFolder + "/LogBackups")) {
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);)
                lines.push_back(line);
        }
        return lines;
    }

    // The login renderer on the launcher's page that page makes of one flooding frame for each of the
    // given number of origins (web servers the fixture keeps).
    CKyrSmartPtr<CKyrUcLoginRenderer> OpenFrames(int origins, const std::function<std::string(const std::vector<std::string>&)>& page)
    {
        std::vector<std::string> frames;
        for (int i = 0; i < origins; ++i) {
            m_frameServers.push_back(std::make_unique<CKyrTestWebServer>());
            m_frameServers.back()->SetPage("/frame.html", KyrTestConsoleFloodFrame());
            frames.push_back(m_frameServers.back()->Url("/frame.html"));
        }
        m_own.SetPage("/frames.html", page(frames));
        CKyrSmartPtr<CKyrUcLoginRenderer> login = new CKyrUcLoginRenderer(&m_listener);
        login->m_url = KyrUtf8ToWide(m_own.Url("/frames.html"));
        login->Init(720, 405);
        return login;
    }

    // Runs the flood against the login renderer's page of frames of the given number of origins;
    // the log's growth in each pulse's minute.
    std::vector<size_t> Flood(const SPageFlood& flood)
    {
        CKyrSmartPtr<CKyrUcLoginRenderer> login = OpenFrames(flood.origins, KyrTestConsoleFloodPage);
        std::vector<size_t> growth;
        if (login->GetView() == nullptr || !PumpUntil([&] { return m_listener.Count("frame ready") == static_cast<size_t>(flood.origins); }, 120.0)) {
            ADD_FAILURE() << "the page and its frames did not load";
            return growth;
        }
        // The pulses start a minute after the page's load, so that its lines have a window of their own.
        KyrTestEnv().AdvanceTime(60);
        for (int pulse = 1; pulse <= flood.pulses; ++pulse) {
            const size_t before = m_written->m_bytes;
            login->GetView()->executeJavascript(KyrTestConsolePulse(flood.linesPerPulse, flood.sourceBytes, flood.textBytes));
            // Each frame tells once its lines were written; the browser sends their events before.
            if (!PumpUntil([&] { return m_listener.Count("pulsed") == static_cast<size_t>(flood.origins * pulse); }, 240.0)) {
                ADD_FAILURE() << "pulse " << pulse << " did not end";
                break;
            }
            growth.push_back(m_written->m_bytes - before);
            KyrTestEnv().AdvanceTime(flood.secondsBetweenPulses);
        }
        login = nullptr;
        s_core->update();
        return growth;
    }

    // The log's lines: none longer than a page can cause, the run's first ones still there; and when
    // the pages passed their budget, a line that counts what it held back.
    void CheckLines(bool budgetPassed)
    {
        const std::vector<std::string> lines = LogLines();
        size_t longest = 0;
        for (const std::string& line : lines)
            longest = std::max(longest, line.size());
        EXPECT_LE(longest, kLongestPageLine);
        for (const char* first : {"The run starts: the launcher's first line", "The update is over: the build is current"}) {
            SCOPED_TRACE(first);
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(first) != std::string::npos; }));
        }
        if (budgetPassed) {
            EXPECT_GE(KyrTestEnv().Capture().Count("Lines caused by web pages: "), 1);
        }
    }

    CKyrUcTestInstall m_install;
    CKyrTestHtmlEnv m_env;
    CKyrTestWebServer m_own;
    CWordsListener m_listener;
    std::string m_logFolder;
    CKyrSmartPtr<CKyrFileLogOutput> m_file;
    CKyrSmartPtr<CCountingOutput> m_written = new CCountingOutput();
    std::vector<std::unique_ptr<CKyrTestWebServer>> m_frameServers;
    static inline double s_clock = 1000;
};

// One frame of another site names its script with a source address of 1 MiB and writes console
// lines from it: each line names the address cut to its bound, and the log grows by at most the
// pages' budget.
TEST_F(CKyrUcPageLogBrowserTest, ASourceAddressOfAMebibyteIsCut)
{
    const std::vector<size_t> growth = Flood({1, 30, 1u << 20, 0, 1, 62});
    ASSERT_EQ(growth.size(), 1u);
    std::printf("1 MiB source addresses, 30 lines: the log grew %zu bytes\n", growth[0]);
    EXPECT_LE(growth[0], KYR_PAGE_LOG_BYTES_PER_MINUTE);
    EXPECT_GE(KyrTestEnv().Capture().Count("Caught JS message in " + std::string(KYR_LOG_ADDRESS_BYTES, 'x') + "... (1048576 bytes) at 1"), 1);
    CheckLines(false);
}

// Ten frames of ten origins each write 20 lines with a source address of 64 KiB (their guards' whole
// budgets), are quiet for 62 s of the test's clock, so that every guard gives its budget back, and
// do it again, three times over more than two minutes: each minute's growth stays within the pages'
// budget. (A source address of 1 MiB is cut the same way, above; the browser's messages of this
// size keep the test short.)
TEST_F(CKyrUcPageLogBrowserTest, TenOriginsPulsingGetNoMoreThanTheBudget)
{
    const std::vector<size_t> growth = Flood({10, 20, 64u << 10, 0, 3, 62});
    ASSERT_EQ(growth.size(), 3u);
    for (size_t pulse = 0; pulse < growth.size(); ++pulse) {
        SCOPED_TRACE("pulse " + std::to_string(pulse + 1));
        std::printf("10 origins, 20 lines with 64 KiB source addresses: the log grew %zu bytes\n", growth[pulse]);
        EXPECT_LE(growth[pulse], KYR_PAGE_LOG_BYTES_PER_MINUTE);
    }
    CheckLines(true);
}

// Fifty frames of fifty origins each write 20 console lines of 4 KiB, twice, 62 s apart.
TEST_F(CKyrUcPageLogBrowserTest, FiftyOriginsOfLongLinesGetNoMoreThanTheBudget)
{
    const std::vector<size_t> growth = Flood({50, 20, 0, 4096, 2, 62});
    ASSERT_EQ(growth.size(), 2u);
    for (size_t pulse = 0; pulse < growth.size(); ++pulse) {
        SCOPED_TRACE("pulse " + std::to_string(pulse + 1));
        std::printf("50 origins, 20 lines of 4 KiB: the log grew %zu bytes\n", growth[pulse]);
        EXPECT_LE(growth[pulse], KYR_PAGE_LOG_BYTES_PER_MINUTE);
    }
    EXPECT_GE(KyrTestEnv().Capture().Count("... (4096 bytes)`"), 1);
    CheckLines(true);
}

} // namespace

// Twelve frames of twelve origins flood the engine with console lines while the launcher does not
// update (a busy GUI thread): the origins past the first eight share one count, which they fill.
// The launcher's own page then speaks once: its event is counted under its own origin, never in the
// others' full share, and is heard at the next update.
TEST_F(CKyrUcPageLogBrowserTest, TheOwnPageIsHeardAfterAFloodOfManyOriginsThatWaitedForOneUpdate)
{
    // Once all have pulsed, the page speaks and then asks its own server for /all-pulsed, which the
    // test sees without an update of the engine.
    CKyrSmartPtr<CKyrUcLoginRenderer> login = OpenFrames(12, [](const std::vector<std::string>& frames) {
        return KyrTestPulsedPage(frames, "orvaneLauncher.genericCallback('all pulsed'); fetch('/all-pulsed');");
    });
    ASSERT_NE(login->GetView(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("frames ready") == 1; }, 120.0));

    // No update runs until the flood is over: every frame has pulsed and the own page has spoken (its
    // request came), and then the engine has kept no event for two seconds (it wakes its owner for
    // each one), so that the own page's event, sent before its request, waits too. A frame that a
    // loaded machine holds back for seconds only makes the wait longer.
    m_own.SetPage("/all-pulsed", "");
    const uint64_t droppedBefore = s_core->DroppedPageEvents();
    std::atomic<int> wakeups{0};
    s_core->setWakeup([&] { ++wakeups; });
    login->GetView()->executeJavascript(KyrTestConsolePulse(80, 0, 64));
    CKyrTestWebServer::SRequest spoken;
    const bool allPulsed = m_own.WaitForRequest("/all-pulsed", spoken, 120.0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int seen = -1; allPulsed && seen != wakeups.load() && std::chrono::steady_clock::now() < until;) {
        seen = wakeups.load();
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    s_core->setWakeup(nullptr);
    ASSERT_TRUE(allPulsed) << "the frames did not all pulse";
    EXPECT_TRUE(PumpUntil([&] { return m_listener.Count("all pulsed") == 1; }, 30.0))
        << "the launcher's page was not heard after the flood";
    // Counted in the engine, not read from the log: a drop's line is one of at most twenty a minute
    // per origin, kept for the engine's life, and one that is held back says nothing of the drop.
    EXPECT_GT(s_core->DroppedPageEvents(), droppedBefore) << "the frames did not fill their share";
    login = nullptr;
    s_core->update();
}

// Three frames of other sites write 20 console lines of 4 KiB once a minute, more than the pages'
// whole budget; each time, the launcher's own page then writes 20 lines of its own. The frames'
// lines take no more than their share and the rest are counted; the own page's lines are all
// logged, in the share kept for the launcher's own pages; the log grows by at most the budget a
// minute, and the minute's summary says that the lines it held back were other sites'.
TEST_F(CKyrUcPageLogBrowserTest, TheOwnPagesLinesAreLoggedUnderAFloodOfOtherSites)
{
    CKyrSmartPtr<CKyrUcLoginRenderer> login = OpenFrames(3, [](const std::vector<std::string>& frames) {
        return KyrTestPulsedPage(frames, "for (let i = 0; i < 20; ++i) console.log('own line ' + pulse + '.' + i);"
                                         "orvaneLauncher.genericCallback('own spoke');");
    });
    ASSERT_NE(login->GetView(), nullptr);
    ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("frames ready") == 1; }, 120.0));
    // The pulses start a minute after the page's load, so that its lines have a window of their own.
    KyrTestEnv().AdvanceTime(60);
    for (int pulse = 1; pulse <= 2; ++pulse) {
        SCOPED_TRACE("pulse " + std::to_string(pulse));
        const size_t before = m_written->m_bytes;
        const uint64_t othersHeld = KyrPageLogBudget().HeldBackLines(false);
        login->GetView()->executeJavascript(KyrTestConsolePulse(20, 0, 4096));
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("own spoke") == static_cast<size_t>(pulse); }, 240.0));
        EXPECT_GT(KyrPageLogBudget().HeldBackLines(false), othersHeld) << "the frames did not use up their share";
        EXPECT_EQ(KyrTestEnv().Capture().Count("Message: `own line " + std::to_string(pulse) + "."), 20);
        EXPECT_LE(m_written->m_bytes - before, KYR_PAGE_LOG_BYTES_PER_MINUTE);
        KyrTestEnv().AdvanceTime(62);
    }
    EXPECT_EQ(KyrPageLogBudget().HeldBackLines(true), 0u);
    const std::regex summary("Lines caused by web pages: \\d+ more lines .* not logged: 0 of the launcher's own pages \\(0 bytes\\), [1-9]\\d* of other "
                             "sites .* 32768 of them kept for the launcher's own pages");
    const std::vector<CKyrTestLogCapture::SLine> lines = KyrTestEnv().Capture().Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const CKyrTestLogCapture::SLine& line) { return std::regex_search(line.text, summary); }));
    CheckLines(true);
    login = nullptr;
    s_core->update();
}
