// The file check and the clean-up beyond the whole run: sample blocks, failures, stop signals, what
// the clean-up may not remove, the skipped check after a reconnect and progress over a part without
// bytes.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include <sys/stat.h>

#include "tests/KyrUc/Client/Files/KyrFilesFixture.h"
#include "Utils/CKyrFile.h"
#include "tests/Support/CKyrTestFileSystem.h"
#include "tests/Support/KyrTestKeptEntries.h"

namespace {

using namespace KyrFilesTest;
using FS = CKyrTestFileSystem;

TEST(CKyrUpdSampleBlocksTest, WholeSmallFilesFirstLastAndThreeOthersOfLargeOnes)
{
    for (int blocks : {0, 1, 5, 6, 7, 100, 100000}) {
        SCOPED_TRACE(blocks);
        std::vector<int> picked = CKyrUpdClientHandlerCheckFiles::PickSampleBlocks(blocks);
        ASSERT_EQ(picked.size(), static_cast<size_t>(std::min(blocks, 5)));
        for (size_t i = 0; i < picked.size(); ++i) {
            EXPECT_GE(picked[i], 0);
            EXPECT_LT(picked[i], blocks);
            if (i > 0) {
                EXPECT_LT(picked[i - 1], picked[i]); // ascending, no block twice
            }
        }
        if (blocks > 0) {
            EXPECT_EQ(picked.front(), 0);
            EXPECT_EQ(picked.back(), blocks - 1);
        }
    }
}

class CKyrUpdCheckTest : public CKyrFilesTest
{
};

TEST_F(CKyrUpdCheckTest, FailuresEndTheCheckWithAnError)
{
    struct SCase
    {
        const char* name;
        FS::EOperation operation;
        const char* path;
        DWORD error;
        int expected;
    };
    // The file check of two game files: one intact (read), one missing (its work copy created).
    const SCase cases[] = {
        {"a block cannot be read", FS::OP_READ, "", ERROR_NOT_READY, E::FILE_ERROR},
        {"a file cannot be opened", FS::OP_OPEN, "same.pak", ERROR_INVALID_FUNCTION, E::FILE_ERROR},
        {"a work copy cannot be made", FS::OP_OPEN, "new.pak.kyrupd", ERROR_DISK_FULL, E::FILE_ERROR},
        {"a work copy cannot be sized", FS::OP_WRITE, "", ERROR_DISK_FULL, E::FILE_ERROR},
    };
    SetBuild({{kGameApp, "same.pak", Content(3 * kBlock, 1)}, {kGameApp, "new.pak", Content(3 * kBlock, 2)}});
    WriteRootFile("same.pak", Content(3 * kBlock, 1));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        StartEngine();
        {
            FS fileSystem;
            fileSystem.Fail(c.operation, c.path, c.error);
            Check(false);
        }
        EXPECT_EQ(Error(), c.expected);
        EXPECT_FALSE(m_storage->CanSkipFileCheck()); // no results handed over
    }

    StartEngine();
    m_storage->SetDownloadedBuildInfo(nullptr, false);
    int asserts = KyrTestEnv().ExpectKyrAssert("m_buildInfo != NULL");
    Check(false);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_buildInfo != NULL"), asserts + 1);
    EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
}

TEST_F(CKyrUpdCheckTest, AStopSignalEndsTheCheckAndTheCleanUpQuietly)
{
    SetBuild({{kGameApp, "a.pak", Content(100, 1)}});
    WriteRootFile("junk.txt", Bytes("junk"));
    StartEngine();
    m_threadStop->Set();
    Check(false);
    EXPECT_EQ(Error(), -1);
    EXPECT_FALSE(m_storage->CanSkipFileCheck());
    EXPECT_FALSE(Exists("a.pak.kyrupd"));

    CleanUp();
    EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
    EXPECT_TRUE(Exists("junk.txt"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Stop signal is detected"));
}

TEST_F(CKyrUpdCheckTest, AFileThatCannotBeDeletedEndsTheCleanUp)
{
    SetBuild({{kGameApp, "a.pak", Content(100, 1)}});
    WriteRootFile("a.pak", Content(100, 1));
    WriteRootFile("locked.txt", Bytes("held open"));
    StartEngine();
    {
        FS fileSystem; // its pauses move the test clock: the 3-second retry ends without waiting
        fileSystem.Fail(FS::OP_DELETE, "locked.txt", ERROR_SHARING_VIOLATION);
        CleanUp();
    }
    EXPECT_EQ(Error(), E::FILE_ERROR);
    EXPECT_TRUE(Exists("locked.txt"));
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Unknown files are deleted"));
}

// What another user keeps this one from (a folder it may not list, a file or an empty folder it may
// not remove: access denied that the repair cannot mend) is left, named in the log, and the clean-up
// goes on with the rest. Any other failure ends it with FILE_ERROR whose cause names the step and the
// entry, never words an earlier step left (the check before it met a missing work copy).
TEST_F(CKyrUpdCheckTest, TheCleanUpLeavesWhatItMayNotRemoveAndNamesWhatFailed)
{
    struct SCase
    {
        const char* name;
        FS::EOperation operation;
        const char* path;
        DWORD error;
        const char* left; // the entry that stays, and the log's word for the step
        const char* step;
    };
    const SCase cases[] = {
        {"a folder it may not list", FS::OP_FIND, "closed", ERROR_ACCESS_DENIED, "closed\\hers.txt", "list"},
        {"a file it may not remove", FS::OP_DELETE, "hers.txt", ERROR_ACCESS_DENIED, "closed\\hers.txt", "remove"},
        {"a folder it may not remove", FS::OP_REMOVE_DIRECTORY, "empty", ERROR_ACCESS_DENIED, "empty", "remove"},
        {"a folder that cannot be listed", FS::OP_FIND, "closed", ERROR_NOT_READY, nullptr, "list"},
    };
    SetBuild({{kGameApp, "a.pak", Content(100, 1)}});
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        WriteRootFile("closed/hers.txt", Bytes("hers"));
        ASSERT_EQ(mkdir(RootPath("empty").c_str(), 0777) == 0 || errno == EEXIST, true);
        WriteRootFile("junk.txt", Bytes("junk"));
        StartEngine();
        // The check makes the missing file's work copy; the file layer's words about the missing
        // copy are no failure and are not kept.
        Check(false);
        EXPECT_EQ(Error(), -1);
        EXPECT_EQ(CKyrFile::TakeLastFailure(), "");
        {
            FS fileSystem;
            fileSystem.Fail(c.operation, c.path, c.error);
            CleanUp();
        }
        if (c.left != nullptr) {
            EXPECT_EQ(Error(), -1);
            EXPECT_TRUE(Exists(c.left));
            EXPECT_FALSE(Exists("junk.txt"));
            const std::string entry = c.operation == FS::OP_FIND ? "closed" : c.left;
            EXPECT_TRUE(KyrTestEnv().Capture().Contains(std::string("This user may not ") + c.step +
                                                        " what another user keeps from it, left alone: " +
                                                        KyrTestEnv().RootFolderPath() + "\\" + entry));
            EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unknown files are deleted"));
        } else {
            EXPECT_EQ(Error(), E::FILE_ERROR);
            const std::string cause = m_engine->GetErrorCause();
            EXPECT_EQ(cause.rfind("the clean-up of unknown files cannot list '" + KyrTestEnv().RootFolderPath() +
                                      "\\closed': ",
                                  0),
                      0u)
                << cause;
            EXPECT_EQ(cause.find("kyrupd"), std::string::npos) << cause;
        }
        StopEngine();
    }
}

// What the system keeps from every user, root included (an immutable or append-only entry, a file in
// an immutable folder, each root's own), the clean-up leaves and names with the system's cause, never
// as another user's; the rest goes and the clean-up ends as usual.
TEST_F(CKyrUpdCheckTest, TheCleanUpNamesTheSystemsCauseForWhatNoUserMayRemove)
{
    struct SCase
    {
        const char* name;
        const char* entry; // made, then given the attribute
        bool folder;
        int flag;
        const char* left; // the entry the clean-up fails at, and the attribute's words
        const char* words;
    };
    const SCase cases[] = {
        {"an immutable file", "pinned.dat", false, FS_IMMUTABLE_FL, "pinned.dat", "the entry is immutable"},
        {"an append-only file", "growing.log", false, FS_APPEND_FL, "growing.log", "the entry is append-only"},
        {"a file in an immutable folder", "frozen", true, FS_IMMUTABLE_FL, "frozen\\inside.dat",
         "its folder is immutable"},
    };
    SetBuild({{kGameApp, "a.pak", Content(100, 1)}});
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        WriteRootFile("junk.txt", Bytes("junk"));
        if (c.folder)
            WriteRootFile(std::string(c.entry) + "/inside.dat", Bytes("inside"));
        else
            WriteRootFile(c.entry, Bytes("kept"));
        CKyrTestKeptEntries kept;
        if (const std::string why = kept.Keep(RootPath(c.entry), c.flag); !why.empty())
            GTEST_SKIP() << why;
        StartEngine();
        CleanUp();
        EXPECT_EQ(Error(), -1);
        EXPECT_TRUE(Exists(Native(c.left)));
        EXPECT_FALSE(Exists("junk.txt"));
        EXPECT_EQ(KyrTestEnv().Capture().Count("The system does not let this user remove it (Operation not permitted "
                                               "(error 5): " +
                                               std::string(c.words) + "), left alone: " + KyrTestEnv().RootFolderPath() +
                                               "\\" + c.left),
                  1);
        EXPECT_FALSE(KyrTestEnv().Capture().Contains("another user"));
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unknown files are deleted"));
        StopEngine();
        kept.Release();
        std::filesystem::remove_all(RootPath(c.entry));
    }
}

TEST_F(CKyrUpdCheckTest, AfterAReconnectTheGamePartIsNotCheckedAgain)
{
    SetBuild({{kUpdaterApp, "start.bin", Content(100, 1)}, {kGameApp, "a.pak", Content(100, 2)}});
    StartEngine();
    Check(false); // a.pak missing: changed, two blocks missing
    ASSERT_TRUE(m_storage->CanSkipFileCheck());
    const int walks = KyrTestEnv().Capture().Count("Build list of changed files");
    for (bool updater : {true, false})
        Check(updater);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Build list of changed files"), walks);
    EXPECT_EQ(MissingBlocks(), (std::map<std::string, int>{{"a.pak", 2}}));
}

// Progress over files that hold no byte never divides by zero.
TEST_F(CKyrUpdCheckTest, ProgressOfAPartWithoutBytes)
{
    class CRecorder : public CKyrUpdClientHandlerCheckFiles
    {
    public:
        CRecorder() : CKyrUpdClientHandlerCheckFiles(true) {}
        void OnProgress(float fraction) override { m_fractions.push_back(fraction); }
        std::vector<float> m_fractions;
    };
    SetBuild({{kUpdaterApp, "a.cfg", {}}, {kUpdaterApp, "b.cfg", {}}});
    WriteRootFile("a.cfg", {});
    StartEngine();
    CKyrSmartPtr<CRecorder> check(new CRecorder());
    Run(*check);
    EXPECT_EQ(Error(), -1);
    ASSERT_FALSE(check->m_fractions.empty());
    for (float fraction : check->m_fractions) {
        EXPECT_TRUE(std::isfinite(fraction));
        EXPECT_GE(fraction, 0.0f);
        EXPECT_LE(fraction, 1.0f);
    }
    EXPECT_EQ(check->m_fractions.back(), 1.0f);
    EXPECT_EQ(ChangedFiles(true), (std::set<std::string>{"b.cfg"}));
}

} // namespace
