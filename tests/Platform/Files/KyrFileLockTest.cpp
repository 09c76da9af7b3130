// The install folder's lock: only who may change the folder holds it. Another local user with a
// read-only descriptor on a lock file that an older copy left readable by all tries every lock it
// can take; none keeps the owner out. A member of the granted group holds it like the owner.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/KyrFileLock.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"

namespace {

namespace fs = std::filesystem;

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
        fs::create_directories(m_folder);
        ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
        m_path = m_folder + "/KyrUpdate.lock";
    }
    std::wstring WidePath() const { return KyrUtf8ToWide(m_path); }

    std::string m_folder;
    std::string m_path;
};

TEST_F(KyrFileLockTest, AReaderCannotKeepTheOwnerOut)
{
    struct SCase
    {
        const char* name;
        int how;              // 0 flock, 1 write lock, 2 read lock (of the descriptor), 3 read lock of the process
        const char* outsider; // what the outsider's attempt gives
        DWORD ownerError;     // 0: the owner takes the lock
    };
    const SCase cases[] = {
        {"flock on a read-only descriptor", 0, "held", 0},
        {"write lock on a read-only descriptor", 1, "refused: 9", 0},
        {"read lock of the descriptor", 2, "held", ERROR_SHARING_VIOLATION},
        {"read lock of the process", 3, "held", ERROR_SHARING_VIOLATION},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The lock file as an older copy left it: readable by all.
        fs::remove(m_path);
        std::ofstream(m_path).close();
        ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
        const std::string path = m_path;
        const int how = c.how;
        CKyrTestHolder outsider(KYR_TEST_STRANGER, [&path, how] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd < 0 ? "cannot open: " + std::to_string(errno) : TryRawLock(fd, how);
        });
        EXPECT_EQ(outsider.Ready(), c.outsider);

        CKyrFileLock lock;
        const bool taken = lock.TryLock(WidePath());
        EXPECT_EQ(taken, c.ownerError == 0);
        if (!taken) {
            EXPECT_EQ(KyrGetLastError(), c.ownerError);
        }
        // Others lost their rights on the file: none can open it any more.
        struct stat st;
        ASSERT_EQ(stat(m_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        std::string again;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_STRANGER, [&path] {
            return open(path.c_str(), O_RDONLY | O_CLOEXEC) < 0 ? std::to_string(errno) : std::string("opened");
        }, again));
        EXPECT_EQ(again, std::to_string(EACCES));
    }
}

// A lock file made by this copy: the owner's alone, or in a granted folder also the group's; a
// member of the group holds it against the owner, a stranger cannot even open it.
TEST_F(KyrFileLockTest, OnlyThoseWhoMayChangeTheFolderHoldIt)
{
    struct SCase
    {
        const char* name;
        bool granted;
        const char* member;   // what the member's CKyrFileLock gives
        const char* stranger; // what the stranger's gives
    };
    const SCase cases[] = {
        {"a folder of the owner", false, "refused: 5", "refused: 5"},
        {"a folder granted to users", true, "held", "refused: 5"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        ASSERT_EQ(chmod(m_folder.c_str(), 0755), 0);
        if (c.granted) {
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
        }
        {
            CKyrFileLock made;
            ASSERT_TRUE(made.TryLock(WidePath()));
        }
        struct stat st;
        ASSERT_EQ(stat(m_path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.granted ? 0660u : 0600u);

        const std::wstring path = WidePath();
        auto take = [&path] {
            CKyrFileLock lock;
            return lock.TryLock(path) ? std::string("held") : "refused: " + std::to_string(KyrGetLastError());
        };
        std::string stranger;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_STRANGER, take, stranger));
        EXPECT_EQ(stranger, c.stranger);
        CKyrTestHolder member(KYR_TEST_MEMBER, [&path] {
            static CKyrFileLock lock; // kept by the holder until it is released
            return lock.TryLock(path) ? std::string("held") : "refused: " + std::to_string(KyrGetLastError());
        });
        EXPECT_EQ(member.Ready(), c.member);
        CKyrFileLock owner;
        EXPECT_EQ(owner.TryLock(WidePath()), std::string(c.member) != "held");
        if (std::string(c.member) == "held") {
            EXPECT_EQ(KyrGetLastError(), ERROR_LOCK_VIOLATION);
        }
    }
}

} // namespace
