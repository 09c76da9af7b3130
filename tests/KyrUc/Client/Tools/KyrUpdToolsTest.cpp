#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrAsideName.h"
#include "Platform/KyrFileLock.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrMtProcess.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestFileSystem.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestFiles.h"
#include "tests/Support/KyrTestKeptEntries.h"
#include "tests/Support/KyrTestWait.h"

namespace {

using FS = CKyrTestFileSystem;

class KyrUpdToolsTest : public testing::Test
{
protected:
    void SetUp() override { m_root = KyrTestEnv().RootFolderPath(); }

    std::string Path(const std::string& name) const { return KyrTestPath(name); }
    std::wstring WPath(const std::string& name) const { return KyrTestWPath(name); }
    void Write(const std::string& name, const std::string& text) const { KyrTestWriteFile(name, text); }
    std::string Read(const std::string& name) const { return KyrTestReadFile(name); }
    bool Exists(const std::string& name) const { return KyrTestExists(name); }
    int Logged(const std::string& fragment) const { return KyrTestEnv().Capture().Count(fragment); }

    std::string m_root;
    CKyrTestFileSystem m_fs;
};

// The operations under the wait policy, each with the file-layer call it is made of.
struct SWaitOperation
{
    const char* name;
    FS::EOperation operation;
    std::function<bool(const std::wstring&)> run;
};

std::vector<SWaitOperation> WaitOperations()
{
    return {
        {"open for reading", FS::OP_OPEN,
         [](const std::wstring& path) {
             CKyrFile file;
             return KyrOpenFileWait(path, file, false, true);
         }},
        {"open for reading and writing", FS::OP_OPEN,
         [](const std::wstring& path) {
             CKyrFile file;
             return KyrOpenFileWait(path, file, true, false);
         }},
        {"open for writing", FS::OP_OPEN,
         [](const std::wstring& path) {
             CKyrFile file;
             return KyrOpenFileForWriteWait(path, file);
         }},
        {"attributes", FS::OP_GET_ATTRIBUTES,
         [](const std::wstring& path) {
             bool exists = false;
             return KyrGetAttributesWait(path, &exists, nullptr) && exists;
         }},
    };
}

TEST_F(KyrUpdToolsTest, WaitPolicyWaitsOutASharingViolation)
{
    for (const SWaitOperation& op : WaitOperations()) {
        SCOPED_TRACE(op.name);
        Write("held", "x");
        m_fs.ClearFaults();
        const int pauses = m_fs.Pauses();
        const int calls = m_fs.Calls(op.operation);
        const double start = KyrTestEnv().GetTime();

        // Held for a while: opened once the holder lets go, after one 0.1 s pause per refusal.
        m_fs.Fail(op.operation, "held", ERROR_SHARING_VIOLATION, 5);
        EXPECT_TRUE(op.run(WPath("held")));
        EXPECT_EQ(m_fs.Calls(op.operation) - calls, 6);
        EXPECT_EQ(m_fs.Pauses() - pauses, 5);

        // Held for good: given up once 3 s have passed since the first attempt, with the error of
        // the last attempt.
        m_fs.Fail(op.operation, "held", ERROR_SHARING_VIOLATION);
        const double second = KyrTestEnv().GetTime();
        KyrSetLastError(0);
        EXPECT_FALSE(op.run(WPath("held")));
        EXPECT_EQ(KyrGetLastError(), ERROR_SHARING_VIOLATION);
        const double waited = KyrTestEnv().GetTime() - second;
        EXPECT_GE(waited, 3.0);
        EXPECT_LT(waited, 3.11);
        EXPECT_GT(second, start);
    }
}

TEST_F(KyrUpdToolsTest, WaitPolicyStopsAtOnceForOtherErrors)
{
    for (const SWaitOperation& op : WaitOperations()) {
        SCOPED_TRACE(op.name);
        m_fs.ClearFaults();
        Write("file", "x");
        const int pauses = m_fs.Pauses();
        m_fs.Fail(op.operation, "file", ERROR_DISK_FULL, 1);
        EXPECT_FALSE(op.run(WPath("file")));
        EXPECT_EQ(KyrGetLastError(), ERROR_DISK_FULL);
        EXPECT_EQ(m_fs.Pauses(), pauses);
    }
    // A missing file is reported, not waited for.
    CKyrFile file;
    EXPECT_FALSE(KyrOpenFileWait(WPath("missing"), file, false, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
    bool exists = true;
    EXPECT_TRUE(KyrGetAttributesWait(WPath("missing"), &exists, nullptr));
    EXPECT_FALSE(exists);
    EXPECT_EQ(m_fs.Pauses(), 0);
}

TEST_F(KyrUpdToolsTest, AccessDeniedRepairsAReadOnlyFileAndRetriesAtOnce)
{
    Write("readonly", "old");
    ASSERT_EQ(chmod(Path("readonly").c_str(), 0444), 0);
    // The system refuses the write open once, as it does for a read-only file of another owner.
    m_fs.Fail(FS::OP_OPEN, "readonly", ERROR_ACCESS_DENIED, 1);
    CKyrFile file;
    ASSERT_TRUE(KyrOpenFileForWriteWait(WPath("readonly"), file));
    EXPECT_EQ(m_fs.Calls(FS::OP_OPEN), 2);
    EXPECT_EQ(m_fs.Pauses(), 0);
    EXPECT_EQ(Logged("Ownership is taken"), 1);
    EXPECT_EQ(Logged("Dacl is modified"), 1);
    struct stat st;
    ASSERT_EQ(stat(Path("readonly").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_EQ(file.Write("new", 3), 3);
    file.Close();
    EXPECT_EQ(Read("readonly"), "new");
}

TEST_F(KyrUpdToolsTest, AccessDeniedThatTheRepairDoesNotCureIsWaitedOutOnce)
{
    Write("locked", "x");
    m_fs.Fail(FS::OP_OPEN, "locked", ERROR_ACCESS_DENIED);
    CKyrFile file;
    const double start = KyrTestEnv().GetTime();
    EXPECT_FALSE(KyrOpenFileWait(WPath("locked"), file, false, true));
    EXPECT_EQ(KyrGetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_GE(KyrTestEnv().GetTime() - start, 3.0);
    // The rights are repaired once, then the refusals are waited out like a sharing violation.
    EXPECT_EQ(Logged("Ownership is taken"), 1);
    EXPECT_GE(m_fs.Pauses(), 29);
}

TEST_F(KyrUpdToolsTest, DeleteDirectoryWaitsOutASharingViolation)
{
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0777), 0);
    m_fs.Fail(FS::OP_REMOVE_DIRECTORY, "dir", ERROR_SHARING_VIOLATION, 2);
    EXPECT_TRUE(KyrDeleteDirectoryWait(WPath("dir")));
    EXPECT_FALSE(Exists("dir"));
    EXPECT_EQ(m_fs.Pauses(), 1); // the first refusal is answered by the window, not a pause
}

TEST_F(KyrUpdToolsTest, MoveHandlesAMissingSourceAsTheCallerSays)
{
    Write("dest", "keep");
    EXPECT_TRUE(KyrMoveFileWait(WPath("dest"), WPath("missing"), true, false));
    EXPECT_FALSE(KyrMoveFileWait(WPath("dest"), WPath("missing"), false, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Read("dest"), "keep");
    EXPECT_EQ(m_fs.Calls(FS::OP_MOVE), 2);
}

TEST_F(KyrUpdToolsTest, MoveRetriesASharedFileInOneWindow)
{
    Write("src", "new");
    Write("dest", "old");
    m_fs.Fail(FS::OP_MOVE, "src", ERROR_SHARING_VIOLATION, 3);
    EXPECT_TRUE(KyrMoveFileWait(WPath("dest"), WPath("src"), false, true));
    EXPECT_EQ(Read("dest"), "new");
    EXPECT_FALSE(Exists("src"));
    EXPECT_EQ(m_fs.Calls(FS::OP_MOVE), 4);
    EXPECT_EQ(m_fs.Pauses(), 2); // the first refusal is answered by the window, not a pause
}

TEST_F(KyrUpdToolsTest, MoveRepairsAccessOfSourceAndDestination)
{
    Write("src", "new");
    Write("dest", "old");
    m_fs.Fail(FS::OP_MOVE, "src", ERROR_ACCESS_DENIED, 1);
    EXPECT_TRUE(KyrMoveFileWait(WPath("dest"), WPath("src"), false, false));
    EXPECT_EQ(Read("dest"), "new");
    EXPECT_EQ(Logged("Ownership is taken"), 2);
    EXPECT_EQ(m_fs.Pauses(), 0);
}

TEST_F(KyrUpdToolsTest, MoveAndRemovalsGiveUpWhenNothingCanBeRepaired)
{
    // Neither path exists for the rights helpers, so the refusal cannot be repaired: no retry.
    m_fs.Fail(FS::OP_MOVE, "ghost", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KyrMoveFileWait(WPath("ghost-dest"), WPath("ghost"), true, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_fs.Calls(FS::OP_MOVE), 1);

    m_fs.Fail(FS::OP_DELETE, "ghost", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KyrDeleteFileWait(WPath("ghost")));
    EXPECT_EQ(KyrGetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_fs.Calls(FS::OP_DELETE), 1);
    // A folder alike: what another user's rights keep this one from, no wait changes.
    m_fs.Fail(FS::OP_REMOVE_DIRECTORY, "ghost", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KyrDeleteDirectoryWait(WPath("ghost")));
    EXPECT_EQ(KyrGetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_fs.Calls(FS::OP_REMOVE_DIRECTORY), 1);
    EXPECT_EQ(m_fs.Pauses(), 0);
}

TEST_F(KyrUpdToolsTest, DeleteWaitsOutASharingViolationAndAcceptsAMissingFile)
{
    Write("file", "x");
    m_fs.Fail(FS::OP_DELETE, "file", ERROR_SHARING_VIOLATION, 2);
    EXPECT_TRUE(KyrDeleteFileWait(WPath("file")));
    EXPECT_FALSE(Exists("file"));
    EXPECT_TRUE(KyrDeleteFileWait(WPath("file")));
    EXPECT_EQ(Logged("File does not exist"), 1);
}

// A folder where a file of the update belongs that cannot be removed whole (it holds what no user may
// remove, here an immutable file) goes aside within its own folder under a name the game never reads,
// with what it still holds, and the place is clear; one that cannot be moved either (itself immutable)
// stays, and the clearing fails with the removal's error.
TEST_F(KyrUpdToolsTest, AFolderThatCannotBeRemovedWholeGoesAsideWithinItsFolder)
{
    CKyrFolderProtection protection;
    protection.Protect(KyrUtf8ToWide(m_root));
    struct SCase
    {
        const char* name;
        bool folderItself; // the folder immutable, else a file in it
        bool clears;
    };
    const SCase cases[] = {{"it holds an immutable file", false, true}, {"it is immutable itself", true, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(Path("Game"));
        std::filesystem::create_directories(Path("Game/pack00.bin"));
        Write("Game/pack00.bin/held", "held");
        CKyrTestKeptEntries kept;
        if (const std::string why = kept.Keep(Path(c.folderItself ? "Game/pack00.bin" : "Game/pack00.bin/held"),
                                              FS_IMMUTABLE_FL);
            !why.empty())
            GTEST_SKIP() << why;
        const int lines = Logged("The folder cannot be removed whole");
        bool cleared = false;
        EXPECT_EQ(KyrUpdClearWrongKind(WPath("Game/pack00.bin"), &cleared), c.clears);
        EXPECT_EQ(cleared, c.clears);
        std::vector<std::string> aside;
        for (const auto& entry : std::filesystem::directory_iterator(Path("Game"))) {
            if (KyrIsAsideName(entry.path().filename().string(), "pack00.bin"))
                aside.push_back(entry.path().filename().string());
        }
        if (c.clears) {
            EXPECT_FALSE(Exists("Game/pack00.bin"));
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(Read("Game/" + aside[0] + "/held"), "held");
            EXPECT_EQ(Logged("The folder cannot be removed whole ("), lines + 1);
            EXPECT_EQ(Logged("The folder cannot be removed whole (Operation not permitted (error 5)); it is moved aside "
                             "to " +
                             Path("Game/" + aside[0]) +
                             ", a name the game never reads. Path: " + Path("Game/pack00.bin")),
                      1);
            kept.Release();
            std::filesystem::remove_all(Path("Game/" + aside[0]));
        } else {
            EXPECT_EQ(KyrGetLastError(), ERROR_ACCESS_DENIED);
            EXPECT_TRUE(Exists("Game/pack00.bin/held"));
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(Logged("The folder cannot be removed whole"), lines);
        }
    }
}

TEST_F(KyrUpdToolsTest, WaitPreviousApplicationWaitsForItsEnd)
{
    // No such process: nothing to wait for.
    EXPECT_TRUE(KyrWaitPreviousApplication(0));
    EXPECT_TRUE(KyrWaitPreviousApplication(0x3ffffff0));
    EXPECT_EQ(Logged("Waiting previous application"), 0);

    CKyrSmartPtr<CKyrMtProcess> child(new CKyrMtProcess(L"sleep 60", L""));
    ASSERT_TRUE(child->IsRunning());
    const int pid = static_cast<int>(child->GetProcessId());
    bool result = false;
    std::thread waiter([&] { result = KyrWaitPreviousApplication(pid); });
    // The waiter has seen the process once it logged; then the process ends.
    while (Logged("Waiting previous application, pid = " + std::to_string(pid)) == 0)
        std::this_thread::yield();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    waiter.join();
    EXPECT_TRUE(result);
}

// Seconds on the monotonic clock, which every process of the machine shares.
double Monotonic() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// A refused start is told that root's start mends it only where no launcher holds the lock. Root's
// launcher holds it in the install folder, which group users may change by its mode bits; a member
// moves its file aside and at once asks for the lock: she is told that it is missing and that root's
// start mends it, but only after the holder has learnt that its file left (no sooner than a holder
// that looks every half second needs). While another member keeps changing the lock's folder, a
// refusal says no word of root's start.
TEST(KyrUpdLockFolderTest, RootsStartIsNamedOnlyOnceAHolderWhoseFileLeftKnowsIt)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    const std::string root = KyrTestEnv().RootFolderPath();
    struct stat before;
    ASSERT_EQ(stat(root.c_str(), &before), 0);
    const struct group* users = getgrnam("users");
    ASSERT_NE(users, nullptr);
    ASSERT_EQ(chown(root.c_str(), 0, users->gr_gid), 0);
    ASSERT_EQ(chmod(root.c_str(), 0775), 0);
    const std::string lockPath = root + "/KyrTools/KyrUpdate.lock";
    const std::string mends = "; starting the launcher there once as root mends this";
    const std::string missing = "the install folder's lock cannot be asked: its file " + lockPath + " is missing";

    CKyrFileLock holder;
    std::string refusal;
    ASSERT_TRUE(KyrUpdLockFolder(holder, refusal, "users")) << refusal;
    std::atomic<double> told{0.0};
    holder.OnLeavingItsName([&told] { told = Monotonic(); });
    // The member's look: what she is told, when she moved the file and when she was told.
    const auto movesAsideAndAsks = [&lockPath](bool move) {
        return [&lockPath, move] {
            if (move && rename(lockPath.c_str(), (lockPath + ".aside").c_str()) != 0)
                return std::string("not moved");
            const double moved = Monotonic();
            CKyrFileLock lock;
            std::string said;
            const bool held = KyrUpdLockFolder(lock, said, "users");
            char times[64];
            snprintf(times, sizeof(times), "%.6f %.6f|", moved, Monotonic());
            return std::string(times) + (held ? "held" : said);
        };
    };
    std::string answer;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, movesAsideAndAsks(true), answer));
    double moved = 0;
    double said = 0;
    ASSERT_EQ(sscanf(answer.c_str(), "%lf %lf|", &moved, &said), 2) << answer;
    const std::string text = answer.substr(answer.find('|') + 1);
    EXPECT_EQ(text, missing + "; only a launcher of root or of the folder's owner may make it" + mends);
    EXPECT_GT(told.load(), 0.0);
    EXPECT_LT(told.load(), said);
    EXPECT_GE(said - moved, CKyrFileLock::kNoticeSeconds);
    holder.OnLeavingItsName(nullptr);
    holder.Unlock();

    {
        const std::string folder = root + "/KyrTools";
        struct stat unchanged;
        ASSERT_EQ(stat(folder.c_str(), &unchanged), 0);
        // Her changes come every few milliseconds from a real-time process (it inherits the policy,
        // which this thread takes for the fork alone): a process of normal priority, changing
        // without pause, went without the CPU for the second that lets the line be said now and then
        // on a loaded machine.
        struct sched_param realTime = {};
        realTime.sched_priority = 1;
        const int policy = sched_getscheduler(0);
        struct sched_param normal = {};
        ASSERT_EQ(sched_getparam(0, &normal), 0);
        ASSERT_EQ(sched_setscheduler(0, SCHED_FIFO, &realTime), 0);
        CKyrTestRepeater changer(KYR_TEST_MEMBER, [&folder] {
            const std::string made = folder + "/change";
            (void)mkdir(made.c_str(), 0700);
            (void)rmdir(made.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        ASSERT_EQ(sched_setscheduler(0, policy, &normal), 0);
        // The member's changes have begun.
        ASSERT_TRUE(KyrTestWaitUntil([&] {
            struct stat now;
            return stat(folder.c_str(), &now) == 0 && (now.st_ctim.tv_sec != unchanged.st_ctim.tv_sec ||
                                                       now.st_ctim.tv_nsec != unchanged.st_ctim.tv_nsec);
        }, 60.0));
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, movesAsideAndAsks(false), answer));
        EXPECT_GT(changer.Release(), 0);
    }
    EXPECT_EQ(answer.substr(answer.find('|') + 1), missing + "; only a launcher of root or of the folder's owner may make it");

    std::filesystem::remove_all(root + "/KyrTools");
    ASSERT_EQ(chown(root.c_str(), before.st_uid, before.st_gid), 0);
    ASSERT_EQ(chmod(root.c_str(), before.st_mode & 07777), 0);
}

} // namespace
