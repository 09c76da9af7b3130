#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "tests/KyrUc/Client/Dumps/KyrDumpsFixture.h"

namespace {

using namespace KyrDumpsTest;
using L = CKyrUpdClientDumps::SLimits;

// Room for everything the tests put down unless a test narrows it.
constexpr L kRoomy{5, 5, 30, 4 << 20, 16 << 20};

class CKyrUpdDumpsTest : public testing::Test, public CDumpsFixture
{
protected:
    CKyrUpdClientDumps Collector(const L& limits, bool checkDumps = true, bool forceLogs = false,
                                 const std::wstring& excluded = L"")
    {
        return CKyrUpdClientDumps(excluded, checkDumps, forceLogs, limits);
    }
};

struct SZeroCase
{
    const char* name;
    L limits;
    bool dumpsTouched; // the dumps folder is scanned (junk deleted) and its dump collected
    bool logsTouched;
};

void PrintTo(const SZeroCase& c, std::ostream* os) { *os << c.name; }

class CKyrUpdDumpsZeroTest : public CKyrUpdDumpsTest, public testing::WithParamInterface<SZeroCase>
{
};

// A limit of 0 stands for "not configured": it must neither collect nor delete, where taken
// literally it would make every non-empty file too large and delete it unsent.
TEST_P(CKyrUpdDumpsZeroTest, ZeroLimitLeavesItsFilesAlone)
{
    const SZeroCase& c = GetParam();
    for (int run = 0; run < 2; ++run) {
        Put(DMP, "a.dmp", "dump", 1);
        Put(DMP, "empty.dmp", "", 1);
        Put(DMP, "junk.txt", "junk", 1);
        Put(LOGS, "a.log", "log", 1);
        Put(LOGS, "empty.log", "", 1);
        CKyrUpdClientDumps dumps = Collector(c.limits, true, true);
        if (run == 0) {
            dumps.Collect();
            EXPECT_EQ(dumps.GetDumps().size(), c.dumpsTouched ? 1u : 0u);
            EXPECT_EQ(dumps.GetLogs().size(), c.logsTouched ? 1u : 0u);
        } else {
            dumps.CollectForError();
            EXPECT_TRUE(dumps.GetDumps().empty());
            EXPECT_TRUE(dumps.GetLogs().empty());
            EXPECT_EQ(Exists(DMP, "a.dmp"), !c.dumpsTouched);
        }
        EXPECT_EQ(Exists(DMP, "empty.dmp"), !c.dumpsTouched);
        EXPECT_EQ(Exists(DMP, "junk.txt"), !c.dumpsTouched);
        EXPECT_EQ(Exists(LOGS, "empty.log"), !c.logsTouched);
        EXPECT_TRUE(Exists(LOGS, "a.log"));
        if (run == 0) {
            EXPECT_TRUE(Exists(DMP, "a.dmp")); // collected, not yet sent
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CKyrUpdDumpsZeroTest,
    testing::Values(SZeroCase{"AllZero", L{}, false, false},
                    SZeroCase{"FileSizeZero", L{5, 5, 30, 0, 1 << 20}, false, false},
                    SZeroCase{"SumZero", L{5, 5, 30, 1 << 20, 0}, false, false},
                    SZeroCase{"NegativeSize", L{5, 5, 30, -1, 1 << 20}, false, false},
                    SZeroCase{"DumpCountZero", L{0, 5, 30, 1 << 20, 1 << 20}, false, true},
                    SZeroCase{"LogCountZero", L{5, 0, 30, 1 << 20, 1 << 20}, true, false}),
    [](const testing::TestParamInfo<SZeroCase>& info) { return std::string(info.param.name); });

TEST_F(CKyrUpdDumpsTest, SendsTheNewestUpToTheCountAndDeletesTheOlderOnes)
{
    // Name order differs from age order.
    Put(DMP, "b.dmp", "newest dump", 1);
    Put(DMP, "c.dmp", "middle dump", 2);
    Put(DMP, "a.dmp", "oldest dump", 3);
    Put(LOGS, "x.log", "older log", 5);
    Put(LOGS, "y.log", "newer log", 1);
    CKyrUpdClientDumps dumps = Collector(L{2, 1, 30, 1 << 20, 1 << 20});
    dumps.Collect();

    EXPECT_EQ(Names(dumps.GetDumps()), (TNames{"b.dmp", "c.dmp"}));
    // Logs go along with a dump even without the force flag.
    EXPECT_EQ(Names(dumps.GetLogs()), (TNames{"y.log"}));
    EXPECT_EQ(Gunzip(dumps.GetDumps()[0].m_zip), "newest dump");
    EXPECT_EQ(Gunzip(dumps.GetLogs()[0].m_zip), "newer log");
    EXPECT_FALSE(Exists(DMP, "a.dmp"));
    EXPECT_FALSE(Exists(LOGS, "x.log"));
    // What is to be sent stays until the server has it.
    EXPECT_TRUE(Exists(DMP, "b.dmp") && Exists(DMP, "c.dmp") && Exists(LOGS, "y.log"));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Compressed file: "), 3);

    std::vector<CKyrRpcArgs::CUsCrashDump> dumpList;
    std::vector<CKyrRpcArgs::CUsLogFile> logList;
    dumps.FillRpcArgs(dumpList, logList);
    EXPECT_EQ(dumpList.size(), 2u);
    EXPECT_EQ(logList.size(), 1u);
    dumps.DeleteCollected();
    EXPECT_FALSE(Exists(DMP, "b.dmp") || Exists(DMP, "c.dmp") || Exists(LOGS, "y.log"));
}

TEST_F(CKyrUpdDumpsTest, FlagsChooseWhatIsSent)
{
    struct SCase
    {
        bool checkDumps, forceLogs, withDumps;
        size_t dumps, logs;
    };
    const SCase cases[] = {
        {false, false, true, 0, 0}, // neither asked for
        {true, false, false, 0, 0}, // no dump found, so no log either
        {false, true, true, 0, 2},  // logs forced, dumps not wanted
        {true, true, false, 0, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.checkDumps << c.forceLogs << c.withDumps);
        std::filesystem::remove_all(KyrTestEnv().RootFolderPath() + "/" + DMP);
        if (c.withDumps) {
            Put(DMP, "1.dmp", "d1", 1);
            Put(DMP, "2.dmp", "d2", 2);
        }
        Put(LOGS, "1.log", "l1", 1);
        Put(LOGS, "2.log", "l2", 2);
        CKyrUpdClientDumps dumps = Collector(L{1, 5, 30, 1 << 20, 1 << 20}, c.checkDumps, c.forceLogs);
        dumps.Collect();
        EXPECT_EQ(dumps.GetDumps().size(), c.dumps);
        EXPECT_EQ(dumps.GetLogs().size(), c.logs);
        // Dumps that are not wanted are not thinned out by the count either.
        if (c.withDumps) {
            EXPECT_TRUE(Exists(DMP, "2.dmp"));
        }
    }
}

TEST_F(CKyrUpdDumpsTest, ScanDeletesEveryFileThatIsNoCandidate)
{
    Put(DMP, "ok.dmp", "fine", 1);
    Put(DMP, "UPPER.DMP", "fine too", 2);
    Put(DMP, "empty.dmp", "", 1);
    Put(DMP, "big.dmp", std::string(101, 'x'), 1);
    Put(DMP, "note.txt", "wrong type", 1);
    Put(DMP, "noextension", "wrong type", 1);
    Put(DMP, "future.dmp", "born tomorrow", -1);
    Put(DMP, "stale.dmp", "older than the age limit", 31);
    Put(DMP, "CON.dmp", "a device name", 1);
    // A link would let the upload read any file the player can; it goes, its target stays.
    std::ofstream(KyrTestEnv().RootFolderPath() + "/secret.txt") << "secret";
    std::filesystem::create_symlink(KyrTestEnv().RootFolderPath() + "/secret.txt", Path(DMP, "link.dmp"));
    std::filesystem::create_directories(Path(DMP, "sub.dmp"));

    CKyrUpdClientDumps dumps = Collector(L{5, 5, 30, 100, 1 << 20});
    dumps.Collect();

    EXPECT_EQ(Names(dumps.GetDumps()), (TNames{"ok.dmp", "UPPER.DMP"}));
    for (const char* gone : {"empty.dmp", "big.dmp", "note.txt", "noextension", "future.dmp", "stale.dmp", "CON.dmp",
                             "link.dmp"})
        EXPECT_FALSE(Exists(DMP, gone)) << gone;
    EXPECT_TRUE(Exists(DMP, "sub.dmp"));
    EXPECT_TRUE(std::filesystem::exists(KyrTestEnv().RootFolderPath() + "/secret.txt"));
}

TEST_F(CKyrUpdDumpsTest, AgeLimitSelectsByBirthTime)
{
    struct SCase
    {
        int maxDaysOld;
        double ageDays;
        bool kept;
    };
    const SCase cases[] = {
        {0, 4000, true}, // no age limit
        {10, 9.9, true},
        {10, 10.1, false},
        {INT_MAX, 4000, true}, // far beyond any real age, and no overflow on the way
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxDaysOld << " days, " << c.ageDays);
        Put(DMP, "d.dmp", "dump", c.ageDays);
        CKyrUpdClientDumps dumps = Collector(L{5, 5, c.maxDaysOld, 1 << 20, 1 << 20});
        dumps.Collect();
        EXPECT_EQ(dumps.GetDumps().size(), c.kept ? 1u : 0u);
        EXPECT_EQ(Exists(DMP, "d.dmp"), c.kept);
    }

    // Without a planted time the file system's own birth time counts: a file written just now is
    // neither born in the future nor old.
    std::filesystem::remove(Path(DMP, "d.dmp"));
    std::ofstream(Path(DMP, "real.dmp")) << "real";
    CKyrUpdClientDumps dumps = Collector(L{5, 5, 1, 1 << 20, 1 << 20});
    dumps.Collect();
    EXPECT_EQ(Names(dumps.GetDumps()), (TNames{"real.dmp"}));
}

TEST_F(CKyrUpdDumpsTest, ExcludedPathIsNeitherSentNorDeleted)
{
    // The current log, named with other letter case and separators; it is empty, which would
    // otherwise make it a file to delete.
    Put(LOGS, "current.log", "", 0);
    Put(LOGS, "old1.log", "one", 2);
    Put(LOGS, "old2.log", "two", 3);
    const std::wstring excluded = KyrUtf8ToWide(KyrTestEnv().RootFolderPath() + "/logbackups\\CURRENT.log");

    CKyrUpdClientDumps dumps = Collector(L{5, 1, 30, 1 << 20, 1 << 20}, true, true, excluded);
    dumps.Collect();
    EXPECT_EQ(Names(dumps.GetLogs()), (TNames{"old1.log"}));
    EXPECT_FALSE(Exists(LOGS, "old2.log"));
    dumps.DeleteCollected();
    EXPECT_FALSE(Exists(LOGS, "old1.log"));

    CKyrUpdClientDumps(excluded, true, true, L{5, 1, 30, 1 << 20, 1 << 20}).CollectForError();
    EXPECT_TRUE(Exists(LOGS, "current.log"));
}

TEST_F(CKyrUpdDumpsTest, SummaryAboveTheLimitDeletesEverythingCollected)
{
    Put(DMP, "1.dmp", Noise(2000, 1), 1);
    Put(DMP, "2.dmp", Noise(2000, 2), 2);
    Put(LOGS, "1.log", Noise(2000, 3), 1);
    CKyrUpdClientDumps dumps = Collector(L{5, 5, 30, 1 << 20, 5000});
    dumps.Collect();
    EXPECT_TRUE(dumps.GetDumps().empty());
    EXPECT_TRUE(dumps.GetLogs().empty());
    EXPECT_FALSE(Exists(DMP, "1.dmp") || Exists(DMP, "2.dmp") || Exists(LOGS, "1.log"));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Summary size is exceeded: "), 1);

    // At the limit itself everything goes out.
    Put(DMP, "1.dmp", "abc", 1);
    CKyrUpdClientDumps exact = Collector(L{5, 5, 30, 1 << 20, 0x7fffffff});
    exact.Collect();
    ASSERT_EQ(exact.GetDumps().size(), 1u);
    const int zipSize = static_cast<int>(exact.GetDumps()[0].m_zip.size());
    CKyrUpdClientDumps atLimit = Collector(L{5, 5, 30, 1 << 20, zipSize});
    atLimit.Collect();
    EXPECT_EQ(atLimit.GetDumps().size(), 1u);
    EXPECT_TRUE(Exists(DMP, "1.dmp"));
}

TEST_F(CKyrUpdDumpsTest, DumpThatCompressesToAMebibyteOrMoreIsLeftOut)
{
    Put(DMP, "huge.dmp", Noise(CKyrUpdClientDumps::MAX_ZIP_SIZE + 4096, 7), 1);
    Put(DMP, "small.dmp", "small", 2);
    CKyrUpdClientDumps dumps = Collector(L{5, 5, 30, 4 << 20, 16 << 20});
    dumps.Collect();
    EXPECT_EQ(Names(dumps.GetDumps()), (TNames{"small.dmp"}));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Compressed file is too large. Ignore."), 1);
    dumps.DeleteCollected();
    EXPECT_TRUE(Exists(DMP, "huge.dmp")); // not sent, so not deleted
    EXPECT_FALSE(Exists(DMP, "small.dmp"));
}

TEST_F(CKyrUpdDumpsTest, CleanUpAfterAProblemKeepsOnlyTheNewestLogs)
{
    Put(DMP, "1.dmp", "d1", 1);
    Put(DMP, "2.dmp", "d2", 2);
    Put(LOGS, "1.log", "l1", 1);
    Put(LOGS, "2.log", "l2", 2);
    Put(LOGS, "3.log", "l3", 3);
    Put(LOGS, "junk.txt", "junk", 1);
    CKyrUpdClientDumps dumps = Collector(L{5, 2, 30, 1 << 20, 1 << 20}, true, true);
    dumps.CollectForError();
    EXPECT_TRUE(dumps.GetDumps().empty());
    EXPECT_TRUE(dumps.GetLogs().empty());
    EXPECT_FALSE(Exists(DMP, "1.dmp") || Exists(DMP, "2.dmp"));
    EXPECT_TRUE(Exists(LOGS, "1.log") && Exists(LOGS, "2.log"));
    EXPECT_FALSE(Exists(LOGS, "3.log") || Exists(LOGS, "junk.txt"));
}

} // namespace
