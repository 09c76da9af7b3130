#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Platform/KyrLogText.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// Bytes the log holds so far, as a log file holds them.
size_t LogBytes()
{
    size_t bytes = 0;
    for (const CKyrTestLogCapture::SLine& line : KyrTestEnv().Capture().Lines())
        bytes += line.line.size() + 1;
    return bytes;
}

int CountLines(const std::string& fragment) { return KyrTestEnv().Capture().Count(fragment); }

// How pages flood: keys (origins) that each send lines of a size in bursts (a pulse, then quiet
// until the next one, or a burst every second), through a flood guard (20 lines per key and minute,
// as the web layer's) whose admitted lines are cut as the page lines are (KyrLogText).
struct SFlood
{
    const char* name;
    int keys;
    int linesPerBurst; // per key
    size_t textBytes;
    double secondsBetweenBursts;
    int bursts;
};

// Whatever the number of keys and the shape of the flood, the lines add at most the budget's bytes
// in any window of a minute (the summaries included); what does not fit is counted and said in at
// most one summary line a minute; a key that gets its line budget back after a quiet minute buys
// nothing more. Without the byte budget (guards and cut only) the same floods pass it many times.
TEST(KyrLogByteBudget, PagesAddAtMostTheBudgetInAnyMinute)
{
    constexpr size_t kBudget = 16u << 10;
    const SFlood floods[] = {
        {"50 keys, 20 lines of 4 KiB, then quiet 62 s", 50, 20, 4096, 62, 4},
        {"10 keys, 20 lines of 1 MiB, then quiet 62 s", 10, 20, 1u << 20, 62, 3},
        {"63 keys, a line a second each for five minutes", 63, 1, 300, 1, 300},
    };
    for (const bool budgeted : {true, false}) {
        for (const SFlood& flood : floods) {
            SCOPED_TRACE(std::string(flood.name) + (budgeted ? ", budgeted" : ", without the byte budget"));
            KyrTestEnv().Capture().Clear();
            CKyrLogByteBudget budget("Lines of the flood", kBudget, 60);
            std::vector<std::pair<double, size_t>> growth; // (clock, log bytes) after each burst
            const double start = KyrTestEnv().GetTime();
            const std::string text = KyrLogText(std::string(flood.textBytes, 't'), KYR_LOG_MESSAGE_BYTES);
            {
                CKyrLogFloodGuard guard("Flood lines", 20, 60, 64, budgeted ? &budget : nullptr);
                for (int burst = 0; burst < flood.bursts; ++burst) {
                    for (int key = 0; key < flood.keys; ++key) {
                        const std::string origin = "https://site" + std::to_string(key) + ".test";
                        for (int line = 0; line < flood.linesPerBurst; ++line) {
                            if (!guard.Admit(origin))
                                continue;
                            if (budgeted)
                                budget.Write(KYR_LOG_WARNING, __FILE__, __LINE__, KYR_PAGE_LOG_LINE_BYTES, "%s said %s", origin.c_str(), text.c_str());
                            else
                                KYR_PLATFORM_LOG(KYR_LOG_WARNING, "%s said %s", origin.c_str(), text.c_str());
                        }
                    }
                    growth.emplace_back(KyrTestEnv().GetTime(), LogBytes());
                    KyrTestEnv().AdvanceTime(flood.secondsBetweenBursts);
                }
                budget.Flush(true);
            }
            const double minutes = (KyrTestEnv().GetTime() - start) / 60.0;
            size_t mostInAMinute = 0;
            for (size_t to = 0; to < growth.size(); ++to) {
                // The bursts of the minute that ends with this one (the log before the window's first).
                size_t from = to;
                while (from > 0 && growth[to].first - growth[from - 1].first < 60.0)
                    --from;
                const size_t before = from > 0 ? growth[from - 1].second : 0;
                mostInAMinute = std::max(mostInAMinute, growth[to].second - before);
            }
            if (!budgeted) {
                EXPECT_GT(mostInAMinute, 4 * kBudget);
                continue;
            }
            EXPECT_LE(mostInAMinute, kBudget);
            EXPECT_GT(budget.HeldBackLines(), 0u);
            // One summary of the budget a minute at most, and the one the end forced.
            const int summaries = CountLines("Lines of the flood: ");
            EXPECT_GE(summaries, 1);
            EXPECT_LE(summaries, static_cast<int>(minutes) + 2);
            for (const CKyrTestLogCapture::SLine& line : KyrTestEnv().Capture().Lines())
                EXPECT_LE(line.text.size(), KYR_LOG_MESSAGE_BYTES + 64) << line.text.substr(0, 80);
        }
    }
}

// A budget that keeps a share for the owner's lines: other causes' lines together never take it,
// whichever comes first, and the owner's may take what the others left; the whole stays within the
// budget, and the summary says whose lines it held back.
TEST(KyrLogByteBudget, TheOwnersShareIsKeptFromOtherCauses)
{
    constexpr size_t kBudget = 16u << 10;
    constexpr size_t kOwnShare = 8u << 10;
    struct SCase
    {
        const char* name;
        int ownLines;
        int otherLines;
        bool ownFirst;
        bool allOwnWritten;  // all of the owner's lines fit its share
        bool ownPastItsShare; // the owner's lines took some of what the others would have had
    };
    const SCase cases[] = {
        {"other causes flood first, then the owner writes a few lines", 10, 100, false, true, false},
        {"the owner floods first, then other causes", 100, 100, true, false, true},
        {"other causes flood first, then the owner floods", 100, 100, false, false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        CKyrLogByteBudget budget("Lines of two causes", kBudget, 60, kOwnShare);
        const std::string text(400, 't');
        const auto write = [&](bool own, int count) {
            CKyrPageLogCause cause(own);
            for (int i = 0; i < count; ++i)
                budget.Write(KYR_LOG_WARNING, __FILE__, __LINE__, KYR_PAGE_LOG_LINE_BYTES, "%s line %d %s", own ? "owner's" : "other's", i, text.c_str());
        };
        write(c.ownFirst, c.ownFirst ? c.ownLines : c.otherLines);
        write(!c.ownFirst, c.ownFirst ? c.otherLines : c.ownLines);
        size_t ownBytes = 0, otherBytes = 0;
        int ownWritten = 0;
        for (const CKyrTestLogCapture::SLine& line : KyrTestEnv().Capture().Lines()) {
            const bool own = line.text.rfind("owner's line", 0) == 0;
            ownWritten += own ? 1 : 0;
            (own ? ownBytes : otherBytes) += line.line.size() + 1;
        }
        EXPECT_LE(ownBytes + otherBytes, kBudget);
        EXPECT_LE(otherBytes, kBudget - kOwnShare);
        EXPECT_GT(budget.HeldBackLines(false), 0u);
        EXPECT_EQ(static_cast<uint64_t>(ownWritten) + budget.HeldBackLines(true), static_cast<uint64_t>(c.ownLines));
        if (c.allOwnWritten)
            EXPECT_EQ(ownWritten, c.ownLines);
        else
            EXPECT_GE(ownBytes + 1024, kOwnShare); // its share, but for a line and the summary's room
        EXPECT_EQ(ownBytes > kOwnShare, c.ownPastItsShare);
        budget.Flush(true);
        EXPECT_EQ(CountLines("Lines of two causes: " + std::to_string(budget.HeldBackLines()) + " more lines"), 1);
        EXPECT_EQ(CountLines("not logged: " + std::to_string(budget.HeldBackLines(true)) + " of the launcher's own pages"), 1);
        EXPECT_EQ(CountLines(std::to_string(budget.HeldBackLines(false)) + " of other sites"), 1);
    }
}

// The lines written and held back add up to what was offered, also when threads write at once (the
// web layer's reader thread and the GUI thread do).
TEST(KyrLogByteBudget, ThreadsShareOneBudget)
{
    CKyrLogByteBudget budget("Lines of four threads", 8u << 10, 60);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&budget, t] {
            for (int i = 0; i < 500; ++i)
                budget.Write(KYR_LOG_WARNING, __FILE__, __LINE__, 256, "thread %d line %d %s", t, i, std::string(100, 'p').c_str());
        });
    for (std::thread& thread : threads)
        thread.join();
    const int written = CountLines("thread ");
    EXPECT_EQ(static_cast<uint64_t>(written) + budget.HeldBackLines(), 2000u);
    EXPECT_LE(LogBytes(), 8u << 10);
    budget.Flush(true);
    EXPECT_EQ(CountLines("Lines of four threads: " + std::to_string(budget.HeldBackLines()) + " more lines"), 1);
}

} // namespace
