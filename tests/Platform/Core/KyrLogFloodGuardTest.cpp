#include <gtest/gtest.h>
#include <string>

#include "Platform/KyrLogByteBudget.h"
#include "Platform/KyrLogFloodGuard.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrPlatformLog.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {
int CountLines(const std::string& fragment)
{
    int count = 0;
    for (const CKyrTestLogCapture::SLine& line : KyrTestEnv().Capture().Lines())
        if (line.text.find(fragment) != std::string::npos)
            ++count;
    return count;
}

// Offers the guard one line for the key and writes it when admitted, as a caller does.
void Offer(CKyrLogFloodGuard& guard, const std::string& key, int n)
{
    if (guard.Admit(key))
        KYR_PLATFORM_LOG(KYR_LOG_WARNING, "flood line %s %d", key.c_str(), n);
}
} // namespace

// One sender flooding for five minutes writes its first lines, then one summary a minute with the
// count of the rest; a quiet minute gives the budget back; the guard's end reports what it still held.
TEST(KyrLogFloodGuard, AFloodWritesItsFirstLinesThenOneCountAMinute)
{
    {
        CKyrLogFloodGuard guard("refused calls", 5, 60, 8);
        int sent = 0;
        for (int second = 0; second < 300; ++second) {
            for (int i = 0; i < 100; ++i)
                Offer(guard, "https://evil.test", sent++);
            KyrTestEnv().AdvanceTime(1);
        }
        EXPECT_EQ(CountLines("flood line https://evil.test"), 5);
        // Four whole minutes have been summarised by the lines of the fifth; the fifth is still held.
        EXPECT_EQ(CountLines("refused calls from https://evil.test:"), 4);
        EXPECT_EQ(CountLines("refused calls from https://evil.test: 5995 more in the last 60 s"), 1);
        EXPECT_EQ(CountLines("refused calls from https://evil.test: 6000 more in the last 60 s"), 3);
        EXPECT_EQ(guard.HeldBackTotal(), 30000u - 5u);

        // The other key is not held back by the first one's flood.
        Offer(guard, "https://own.test", 0);
        EXPECT_EQ(CountLines("flood line https://own.test 0"), 1);

        // A quiet minute: the next line of the flooding key is written again, after its last count.
        KyrTestEnv().AdvanceTime(61);
        Offer(guard, "https://evil.test", sent++);
        EXPECT_EQ(CountLines("refused calls from https://evil.test:"), 5);
        KyrTestEnv().AdvanceTime(61);
        Offer(guard, "https://evil.test", sent);
        EXPECT_EQ(CountLines("flood line https://evil.test " + std::to_string(sent)), 1);

        for (int i = 0; i < 10; ++i)
            Offer(guard, "https://evil.test", sent);
    }
    // The guard's end writes the six lines still held (the budget had one written line left of five).
    EXPECT_EQ(CountLines("refused calls from https://evil.test: 6 more"), 1);
}

// A sender that changes its key with every line (a new origin, a new port) is told apart only up to
// the bound; the rest share one key and one budget, so the log stays bounded either way.
TEST(KyrLogFloodGuard, KeysBeyondTheBoundShareOneBudget)
{
    CKyrLogFloodGuard guard("closed connections", 3, 60, 4);
    for (int i = 0; i < 10000; ++i)
        Offer(guard, "key" + std::to_string(i) + std::string(500, 'k'), i);
    // Three keys of their own (one line each) and the shared one (its budget of three).
    EXPECT_EQ(CountLines("flood line key"), 6);
    EXPECT_EQ(guard.HeldBackTotal(), 10000u - 6u);
    guard.Flush(true);
    EXPECT_EQ(CountLines("closed connections from (other): 9994 more"), 1);
    // A key from outside is cut before it is kept or named in a count.
    CKyrLogFloodGuard oneLine("long keys", 1, 60, 4);
    for (int i = 0; i < 3; ++i)
        Offer(oneLine, std::string(5000, 'q'), i);
    oneLine.Flush(true);
    int counts = 0;
    for (const CKyrTestLogCapture::SLine& line : KyrTestEnv().Capture().Lines())
        if (line.text.rfind("long keys from ", 0) == 0) {
            ++counts;
            EXPECT_LT(line.text.size(), KYR_LOG_ADDRESS_BYTES + 100) << line.text.substr(0, 80);
            EXPECT_NE(line.text.find("... (5000 bytes)"), std::string::npos);
        }
    EXPECT_EQ(counts, 1);
}

// In a guard that draws from a budget with the owner's share, keys first offered under the owner's
// cause are told apart however many keys of other causes flood (those share their one key), and
// their counts draw from the owner's share: written while the others' share is used up. The owner's
// keys are bounded apart.
TEST(KyrLogFloodGuard, TheOwnersKeysAreToldApartFromAnyNumberOfOthers)
{
    CKyrLogByteBudget budget("Lines of the test", 16u << 10, 60, 8u << 10);
    CKyrLogFloodGuard guard("page lines", 3, 60, 4, &budget);
    const auto offer = [&](bool own, const std::string& key, int count) {
        CKyrPageLogCause cause(own);
        for (int i = 0; i < count; ++i)
            if (guard.Admit(key))
                budget.Write(KYR_LOG_WARNING, __FILE__, __LINE__, KYR_PAGE_LOG_LINE_BYTES, "flood line %s %d %s", key.c_str(), i,
                             std::string(own ? 200 : 1000, 'f').c_str());
    };
    for (int i = 0; i < 100; ++i)
        offer(false, "https://site" + std::to_string(i) + ".test", 5);
    EXPECT_GT(budget.HeldBackLines(false), 0u); // the others' share is used up
    offer(true, "https://own.test", 5);
    EXPECT_EQ(CountLines("flood line https://own.test"), 3);
    for (int i = 0; i < 10; ++i)
        offer(true, "file://own" + std::to_string(i), 1);
    // Two more of the owner's keys apart (with the first, the bound's three), then their shared key.
    EXPECT_EQ(CountLines("flood line file://own"), 2 + 3);
    guard.Flush(true);
    EXPECT_EQ(CountLines("page lines from https://own.test: 2 more"), 1);
    EXPECT_EQ(CountLines("page lines from (other own pages): 5 more"), 1);
    EXPECT_EQ(budget.HeldBackLines(true), 0u);
}
