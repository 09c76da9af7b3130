/*
 * Runs the handler that puts a received low-level update on disk and checks what it leaves behind.
 * A test hands names and contents to the engine's low-level part, executes the handler on its own
 * thread, then looks at the folder and at the error the engine recorded. Disk faults are injected
 * through the test file system, and each fault is expected to cost only the file it hits.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "KyrUc/Client/CKyrUpdClientHandlerLowLevelUpdate.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"
#include "tests/Support/CKyrTestFileSystem.h"
#include "tests/Support/KyrTestFiles.h"

namespace {

using FS = CKyrTestFileSystem;

class CKyrUpdLowLevelUpdateTest : public CKyrUpdHandlerTest
{
protected:
    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        // With login type 2 the harness's Start waits for CONNECTING_TO_US as the first blocked
        // state instead of LOADING_BUILD_INFO.
        m_params.m_usCfg.m_iLoginType = 2;
        m_params.m_fastLoginMode = false;
        Start(false);
    }

    std::string Path(const std::string& name) const { return KyrTestPath(name); }
    void Write(const std::string& name, const std::string& text) const { KyrTestWriteFile(name, text); }
    std::string Read(const std::string& name) const { return KyrTestReadFile(name); }
    bool Exists(const std::string& name) const { return KyrTestExists(name); }
    static CKyrUpdClientLowLevel::SFile File(const std::string& name, const std::string& content)
    {
        return {name, std::vector<char>(content.begin(), content.end())};
    }
    void RunUpdate(const CKyrUpdClientLowLevel::TFiles& files)
    {
        // The handler gets no file list of its own; it works on what the engine's low-level part
        // holds, so the files have to be handed over before Run.
        m_engine->GetLowLevel().UpdateIsReceived(files);
        CKyrSmartPtr<CKyrUpdClientHandlerLowLevelUpdate> handler(new CKyrUpdClientHandlerLowLevelUpdate());
        Run(*handler);
    }

    std::string m_root;
    CKyrTestFileSystem m_fs;
};

TEST_F(CKyrUpdLowLevelUpdateTest, WritesEveryFileAndKeepsTheOldOne)
{
    Write("start", "old launcher");
    // The launcher is made read-only, so the update must replace a file without write permission
    // and still keep its old text as start.kyrold.
    ASSERT_EQ(chmod(Path("start").c_str(), 0444), 0);
    // The test creates neither KyrTools nor Bin32, and the backslashes must end up as folder
    // levels.
    RunUpdate({File("start", "new launcher"), File("KyrTools\\Bin32\\tool.dll", "tool"), File("empty.txt", "")});
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(Read("start"), "new launcher");
    EXPECT_EQ(Read("start.kyrold"), "old launcher");
    EXPECT_EQ(Read("KyrTools/Bin32/tool.dll"), "tool");
    EXPECT_TRUE(Exists("empty.txt"));
    EXPECT_EQ(Read("empty.txt"), "");
    EXPECT_FALSE(Exists("start.kyrtmp"));
    EXPECT_FALSE(Exists("KyrTools/Bin32/tool.dll.kyrtmp"));
}

TEST_F(CKyrUpdLowLevelUpdateTest, RefusesNamesOutsideTheInstallFolder)
{
    // "a\..\evil" would resolve to a place inside the folder and is refused all the same. The
    // control character name is split into two literals because "\x01b" would be read as the
    // single character 0x1b.
    const char* const refused[] = {
        "/etc/evil", "\\evil", "C:\\evil", "C:evil", "..", "../evil", "a/../../evil", "a\\..\\evil",
        "./evil",    "a//b",   "a/",       "",       "a\x01" "b", "file:stream",
    };
    for (const char* name : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(name)));
        // A restart for each name, so that the error read below belongs to this name and not to
        // the one before.
        m_engine->Shutdown();
        Start(false);
        // The good file after the bad one is still written.
        RunUpdate({File(name, "evil"), File("good.txt", name)});
        EXPECT_EQ(Error(), E::FILE_ERROR);
        // The text is the refused name itself, so a good.txt left by the previous round cannot
        // pass for this round's.
        EXPECT_EQ(Read("good.txt"), name);
    }
    // The log capture runs on over the loop: 14 names must give 14 refusals, one for each.
    EXPECT_EQ(Logged("Refused file name outside the install folder"), static_cast<int>(std::size(refused)));
    // Nothing landed above the install folder.
    struct stat st;
    EXPECT_NE(lstat((m_root + "/../evil").c_str(), &st), 0);
}

TEST_F(CKyrUpdLowLevelUpdateTest, AFileThatCannotBeWrittenDoesNotStopTheOthers)
{
    // The fault sits on the temporary name, which the handler has to open before "second" can
    // appear.
    m_fs.Fail(FS::OP_OPEN, "second.kyrtmp", ERROR_DISK_FULL);
    RunUpdate({File("first", "1"), File("second", "2"), File("third", "3")});
    EXPECT_EQ(Error(), E::FILE_ERROR);
    EXPECT_EQ(Read("first"), "1");
    EXPECT_FALSE(Exists("second"));
    EXPECT_EQ(Read("third"), "3");
}

TEST_F(CKyrUpdLowLevelUpdateTest, AFailedWriteKeepsTheExistingFile)
{
    struct SCase
    {
        const char* name;
        FS::EOperation operation;
        const char* fragment;
    };
    const SCase cases[] = {
        {"write", FS::OP_WRITE, ""},
        {"rename into place", FS::OP_MOVE, "start.kyrtmp"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_engine->Shutdown();
        Start(false);
        m_fs.ClearFaults();
        Write("start", "working launcher");
        // Armed only once the old launcher is in place and cleared before the checks, so the fault
        // covers just the handler's run.
        m_fs.Fail(c.operation, c.fragment, ERROR_DISK_FULL);
        RunUpdate({File("start", "new launcher")});
        m_fs.ClearFaults();
        EXPECT_EQ(Error(), E::FILE_ERROR);
        EXPECT_EQ(Read("start"), "working launcher");
        EXPECT_FALSE(Exists("start.kyrtmp"));
    }
}

TEST_F(CKyrUpdLowLevelUpdateTest, NoUpdateHeldIsAnError)
{
    // Announces the assertion before the handler runs without files; the same call at the end
    // returns how often it fired.
    KyrTestEnv().ExpectKyrAssert("!m_files.empty()");
    CKyrSmartPtr<CKyrUpdClientHandlerLowLevelUpdate> handler(new CKyrUpdClientHandlerLowLevelUpdate());
    Run(*handler);
    EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("!m_files.empty()"), 1);
}

} // namespace
