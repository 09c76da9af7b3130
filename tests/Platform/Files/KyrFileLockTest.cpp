// The install folder's lock: only who may change the folder holds it, every user is told the truth
// about it, and nothing another user leaves at its name keeps a taker out or lets two in. The tests
// act as other local users (forked children under unused ids, with and without the group users).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Platform/KyrFileLock.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"

namespace {

namespace fs = std::filesystem;

constexpr SKyrTestUser kRoot{0, false};

// The lock a process puts on an open descriptor, as the outsider would try it: "held", or
// "refused: <errno>".
std::string TryRawLock(int fd, int how)
{
    int result = -1;
    if (how == 0) {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } else {
        struct flock lock = {};
        lock.l_type = how == 1 ? F_WRLCK : F_RDLCK;
        lock.l_whence = SEEK_SET;
        result = fcntl(fd, how == 3 ? F_SETLK : F_OFD_SETLK, &lock);
    }
    return result == 0 ? std::string("held") : "refused: " + std::to_string(errno);
}

// What a CKyrFileLock of the calling process gives: "held", or "refused: <last error>". A held lock
// is kept in lock.
std::string Take(CKyrFileLock& lock, const std::wstring& path)
{
    return lock.TryLock(path) ? std::string("held") : "refused: " + std::to_string(KyrGetLastError());
}

// What the stranger's CKyrFileLock gives, in a child.
std::string StrangerTakes(const std::wstring& path)
{
    std::string result;
    if (!KyrTestRunAs(KYR_TEST_STRANGER, [&path] {
            CKyrFileLock lock;
            return Take(lock, path);
        }, result))
        return "the stranger did not run";
    return result;
}

class KyrFileLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER}) {
            if (const std::string why = KyrTestCannotActAs(user); !why.empty())
                GTEST_SKIP() << why;
        }
        ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
        m_folder = KyrTestEnv().RootFolderPath() + "/install";
        MakeFolder(false);
    }
    void MakeFolder(bool granted)
    {
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
        if (granted) {
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
        }
        m_path = m_folder + "/KyrUpdate.lock";
    }
    std::wstring WidePath() const { return KyrUtf8ToWide(m_path); }

    std::string m_folder;
    std::string m_path;
};

// An older copy left the lock file readable by all; another user holds every lock it can take
// through a read-only descriptor. A flock keeps nobody out; a read lock makes the owner replace the
// file, which then is of the launcher's shape and the old one stands aside.
TEST_F(KyrFileLockTest, AReaderCannotKeepTheOwnerOut)
{
    struct SCase
    {
        const char* name;
        int how;              // 0 flock, 1 write lock, 2 read lock (of the descriptor), 3 read lock of the process
        const char* outsider; // what the outsider's attempt gives
        bool replaced;        // the owner replaces the file
    };
    const SCase cases[] = {
        {"flock on a read-only descriptor", 0, "held", false},
        {"write lock on a read-only descriptor", 1, "refused: 9", false},
        {"read lock of the descriptor", 2, "held", true},
        {"read lock of the process", 3, "held", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_path);
        std::ofstream(m_path).close();
        ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
        struct stat before;
        ASSERT_EQ(stat(m_path.c_str(), &before), 0);
        const std::string path = m_path;
        const int how = c.how;
        CKyrTestHolder outsider(KYR_TEST_STRANGER, [&path, how] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd < 0 ? "cannot open: " + std::to_string(errno) : TryRawLock(fd, how);
        });
        EXPECT_EQ(outsider.Ready(), c.outsider);

        CKyrFileLock lock;
        ASSERT_EQ(Take(lock, WidePath()), "held");
        struct stat after;
        ASSERT_EQ(stat(m_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        EXPECT_EQ(lock.ReplacedWhy(), c.replaced ? CKyrFileLock::REPLACED_READ_LOCK : CKyrFileLock::REPLACED_NONE);
        if (c.replaced) {
            struct stat aside;
            ASSERT_EQ(stat(lock.Replaced().c_str(), &aside), 0) << lock.Replaced();
            EXPECT_EQ(aside.st_ino, before.st_ino);
            EXPECT_EQ(fs::path(lock.Replaced()).parent_path(), fs::path(m_folder));
            fs::remove(lock.Replaced());
        }
        // Everyone may read it, to ask whether it is held; no one else may write it.
        EXPECT_EQ(KyrTestModeOf(m_path), "0644");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_path), "r");
        // Held: the reader is told so.
        EXPECT_EQ(StrangerTakes(WidePath()), "refused: " + std::to_string(ERROR_LOCK_VIOLATION));
    }
}

// A lock file made by this copy: the owner's to write, or in a granted folder also the group's, and
// everyone's to read. A member of the group holds it against the owner; a stranger never holds it,
// but learns whether someone does: "already running" (33) while it is held, "not yours" (1314) while
// not.
TEST_F(KyrFileLockTest, OnlyThoseWhoMayChangeTheFolderHoldItAndEveryoneIsToldWhetherItIsHeld)
{
    struct SCase
    {
        const char* name;
        bool granted;
        const char* mode;
        const char* member; // what the member's CKyrFileLock gives
    };
    const SCase cases[] = {
        {"a folder of the owner", false, "0644", "refused: 1314"},
        {"a folder granted to users", true, "0664", "held"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(c.granted);
        {
            CKyrFileLock made;
            ASSERT_EQ(Take(made, WidePath()), "held");
        }
        EXPECT_EQ(KyrTestModeOf(m_path), c.mode);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_path), "r");

        const std::wstring path = WidePath();
        EXPECT_EQ(StrangerTakes(path), "refused: " + std::to_string(ERROR_PRIVILEGE_NOT_HELD));
        CKyrTestHolder member(KYR_TEST_MEMBER, [&path] {
            static CKyrFileLock lock; // kept by the holder until it is released
            return Take(lock, path);
        });
        EXPECT_EQ(member.Ready(), c.member);
        CKyrFileLock owner;
        const bool memberHolds = std::string(c.member) == "held";
        EXPECT_EQ(Take(owner, path), memberHolds ? "refused: 33" : "held");
        // Held by the member or by the owner: the stranger is told so.
        EXPECT_EQ(StrangerTakes(path), "refused: " + std::to_string(ERROR_LOCK_VIOLATION));
    }
}

// What another user leaves at the lock's name, then two takers of two users at the same moment
// (root and a member of the granted group), several times over: exactly one holds the lock, the
// other is told that it is held, and what was planted stands aside for the holder to remove.
TEST_F(KyrFileLockTest, OfTwoTakersExactlyOneHoldsWhateverWasPlanted)
{
    MakeFolder(true);
    const std::string path = m_path;
    struct SCase
    {
        const char* name;
        EKyrTestPlant what;
        CKyrFileLock::EReplaced why;
    };
    const SCase cases[] = {
        {"a stranger's read lock on a lock file of the launcher's", EKyrTestPlant::READ_LOCK,
         CKyrFileLock::REPLACED_READ_LOCK},
        {"a pipe", EKyrTestPlant::PIPE, CKyrFileLock::REPLACED_KIND},
        {"a folder with a file in it", EKyrTestPlant::FOLDER, CKyrFileLock::REPLACED_KIND},
        {"a member's file of mode 0666, write-locked by a stranger", EKyrTestPlant::OPEN_FILE,
         CKyrFileLock::REPLACED_OPEN},
    };
    const std::wstring wide = WidePath();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            fs::remove_all(path);
            if (c.what == EKyrTestPlant::READ_LOCK) {
                CKyrFileLock made;
                ASSERT_TRUE(made.TryLock(KyrUtf8ToWide(path)));
                made.Unlock();
            }
            std::string error;
            std::unique_ptr<CKyrTestHolder> planted = KyrTestPlant(path, c.what, error);
            ASSERT_EQ(error, "");
            struct stat plantedStat;
            ASSERT_EQ(lstat(path.c_str(), &plantedStat), 0);
            int gate[2];
            ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
            auto taker = [&wide] {
                static CKyrFileLock lock; // kept by the holder until it is released
                std::string text = Take(lock, wide);
                if (!lock.Replaced().empty())
                    text += " " + std::to_string(lock.ReplacedWhy()) + " " + lock.Replaced();
                return text;
            };
            // Which one starts first alternates.
            CKyrTestHolder first(round % 2 == 0 ? kRoot : KYR_TEST_MEMBER, taker, gate);
            CKyrTestHolder second(round % 2 == 0 ? KYR_TEST_MEMBER : kRoot, taker, gate);
            close(gate[0]);
            close(gate[1]);
            const std::string results[] = {first.Ready(), second.Ready()};
            int held = 0;
            std::string aside;
            for (const std::string& result : results) {
                if (result.rfind("held", 0) == 0) {
                    ++held;
                    const std::string prefix = "held " + std::to_string(c.why) + " ";
                    EXPECT_EQ(result.rfind(prefix, 0), 0u) << result;
                    aside = result.substr(std::min(prefix.size(), result.size()));
                } else {
                    EXPECT_EQ(result, "refused: " + std::to_string(ERROR_LOCK_VIOLATION));
                }
            }
            EXPECT_EQ(held, 1) << results[0] << " | " << results[1];
            // The path holds a lock file of the shape; the planted entry stands aside.
            struct stat now;
            ASSERT_EQ(lstat(path.c_str(), &now), 0);
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_NE(now.st_ino, plantedStat.st_ino);
            EXPECT_EQ(now.st_mode & S_IWOTH, 0u);
            struct stat standing;
            ASSERT_EQ(lstat(aside.c_str(), &standing), 0) << aside;
            EXPECT_EQ(standing.st_ino, plantedStat.st_ino);
            fs::remove_all(aside);
            // While the winner holds it, a stranger is told so.
            EXPECT_EQ(StrangerTakes(wide), "refused: " + std::to_string(ERROR_LOCK_VIOLATION));
            first.Release();
            second.Release();
            planted.reset();
            // Only the lock file and nothing else of the takers is left in the folder.
            int entries = 0;
            for (const auto& entry : fs::directory_iterator(m_folder)) {
                (void)entry;
                ++entries;
            }
            EXPECT_EQ(entries, 1);
        }
    }
}

} // namespace
