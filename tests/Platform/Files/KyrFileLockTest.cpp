// The install folder's lock: only who may change the folder holds it, no user is told an untruth
// about it, and nothing another user leaves at its name or does to its file keeps a taker out for
// good or lets two in. The tests act as other local users (forked children under unused ids): a
// player who owns the folder (the victim), a member of the group users and a stranger in no group.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Platform/KyrFileLock.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrTestWait.h"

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

const char* RefusalName(CKyrFileLock::ERefused why)
{
    static const char* const kNames[] = {"none",  "held", "not permitted", "failed",     "unreadable", "missing", "kind",
                                         "owner", "open", "read lock",     "unwritable", "shape",      "folder"};
    return why >= 0 && why < static_cast<int>(std::size(kNames)) ? kNames[why] : "?";
}

// What a CKyrFileLock of the calling process gives: "held" (", replaced <why>" when it replaced
// something), or "refused: <why>". A held lock is kept in lock.
std::string Take(CKyrFileLock& lock, const std::wstring& path)
{
    if (!lock.TryLock(path))
        return std::string("refused: ") + RefusalName(lock.Refused());
    return lock.ReplacedWhy() == CKyrFileLock::REPLACED_NONE ? std::string("held")
                                                             : "held, replaced " + std::to_string(lock.ReplacedWhy());
}

// What the user's CKyrFileLock gives, in a child that lets it go at once.
std::string TakesAs(const SKyrTestUser& user, const std::wstring& path)
{
    std::string result;
    if (!KyrTestRunAs(user, [&path] {
            CKyrFileLock lock;
            return Take(lock, path);
        }, result))
        return "the user did not run";
    return result;
}

// The same, in a child that keeps a lock it took until it is released; a held file that is not at
// its name right after the take is told.
std::unique_ptr<CKyrTestHolder> HolderAs(const SKyrTestUser& user, const std::wstring& path, const int (*gate)[2] = nullptr)
{
    auto body = [path] {
        static CKyrFileLock lock; // kept by the holder until it is released
        std::string text = Take(lock, path);
        if (text.rfind("held", 0) == 0 && !lock.AtItsName())
            text += " (left its name)";
        return text;
    };
    return gate != nullptr ? std::make_unique<CKyrTestHolder>(user, body, *gate)
                           : std::make_unique<CKyrTestHolder>(user, body);
}

class KyrFileLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER, KYR_TEST_VICTIM}) {
            if (const std::string why = KyrTestCannotActAs(user); !why.empty())
                GTEST_SKIP() << why;
        }
        ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
        m_folder = KyrTestEnv().RootFolderPath() + "/install";
        m_path = m_folder + "/KyrUpdate.lock";
    }
    // How a folder is opened to other users than its owner.
    enum EShared
    {
        NOT_SHARED,    // mode 0755
        GRANTED,       // the grant to group users
        MODE_BITS,     // group users, mode 0775
        NAMED_GROUP,   // mode 0755, and an entry of its access list that lets group users write
        NAMED_MEMBER,  // mode 0755, and an entry of its access list that lets the member write
    };
    // A fresh folder of the owner, opened to others as told.
    void MakeFolder(uid_t owner, bool granted) { MakeFolder(owner, granted ? GRANTED : NOT_SHARED); }
    void MakeFolder(uid_t owner, EShared shared)
    {
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        ASSERT_EQ(chmod(m_folder.c_str(), shared == MODE_BITS ? 0775 : 0755), 0);
        const struct group* users = getgrnam("users");
        ASSERT_NE(users, nullptr);
        ASSERT_EQ(chown(m_folder.c_str(), owner, shared == MODE_BITS ? users->gr_gid : owner), 0);
        if (shared == GRANTED) {
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
        } else if (shared == NAMED_GROUP || shared == NAMED_MEMBER) {
            const std::string entry = shared == NAMED_GROUP ? "group:users:rwx"
                                                            : "user:" + std::to_string(KYR_TEST_MEMBER.m_uid) + ":rwx";
            acl_t acl = acl_from_text(("u::rwx,g::r-x,o::r-x,m::rwx," + entry).c_str());
            ASSERT_NE(acl, nullptr);
            EXPECT_EQ(acl_set_file(m_folder.c_str(), ACL_TYPE_ACCESS, acl), 0);
            acl_free(acl);
        }
    }
    std::wstring WidePath() const { return KyrUtf8ToWide(m_path); }
    // Removes what the takers set aside beside the lock file.
    void RemoveAside() const
    {
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            if (entry.path().filename().string().rfind("KyrUpdate.lock.", 0) == 0)
                fs::remove_all(entry.path());
        }
    }
    // What stands at the name is a lock file of the owner's shape: only its owner may change it,
    // the member (of the group the folder is shared with) may lock it, the stranger may not open it.
    void ExpectAMakersFile(uid_t owner) const
    {
        struct stat now;
        ASSERT_EQ(lstat(m_path.c_str(), &now), 0);
        EXPECT_EQ(now.st_uid, owner);
        EXPECT_EQ(KyrTestModeOf(m_path), "0660");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_path), "rw");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_path), "-");
    }
    // While a taker of root's or of the folder's owner holds the file at the name: the member may not
    // open it to others (only its owner may change it), her taker is told that it is held, and the
    // stranger cannot even ask.
    void ExpectAHeldFileKeepsTheOthersOut() const
    {
        const std::string path = m_path;
        std::string chmodded;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&path] { return std::to_string(chmod(path.c_str(), 0666)); },
                                 chmodded));
        EXPECT_EQ(chmodded, "-1");
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "refused: held");
        EXPECT_EQ(TakesAs(KYR_TEST_STRANGER, WidePath()), "refused: unreadable");
    }
    int Entries() const
    {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(m_folder)) {
            (void)entry;
            ++count;
        }
        return count;
    }

    // Of takers of three users started at the same moment (root, the folder's owner and a member of
    // the group the folder is shared with), on whatever another user left at the name (each of the
    // plants in turn), while a member flips the mode of what stands there without pause, round after
    // round: exactly one holds, it is root's or the owner's taker, its file stands at the name (no
    // taker took it from there, not even for a moment), and nothing else of the takers' is left
    // beside it.
    void ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(EShared shared, int rounds,
                                                       std::initializer_list<EKyrTestPlant> plants)
    {
        const std::string path = m_path;
        const std::wstring wide = WidePath();
        long flips = 0;
        for (const EKyrTestPlant plant : plants) {
            SCOPED_TRACE(static_cast<int>(plant));
            for (int round = 0; round < rounds; ++round) {
                SCOPED_TRACE(round);
                MakeFolder(KYR_TEST_VICTIM.m_uid, shared);
                std::string error;
                std::unique_ptr<CKyrTestHolder> planted = KyrTestPlant(path, plant, error);
                ASSERT_EQ(error, "");
                CKyrTestRepeater flipper(KYR_TEST_MEMBER, [&path] {
                    static int turn = 0;
                    (void)chmod(path.c_str(), ++turn % 2 == 0 ? 0666 : 0600);
                });
                int gate[2];
                ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
                // Which one is forked first turns with the round.
                const SKyrTestUser users[] = {kRoot, KYR_TEST_VICTIM, KYR_TEST_MEMBER};
                std::unique_ptr<CKyrTestHolder> takers[3];
                for (int i = 0; i < 3; ++i)
                    takers[i] = HolderAs(users[(i + round) % 3], wide, &gate);
                close(gate[0]);
                close(gate[1]);
                int held = 0;
                unsigned winner = 1;
                std::string results;
                for (int i = 0; i < 3; ++i) {
                    const std::string& result = takers[i]->Ready();
                    const SKyrTestUser& user = users[(i + round) % 3];
                    results += std::to_string(user.m_uid) + ": " + result + " | ";
                    if (result.rfind("held", 0) == 0) {
                        ++held;
                        EXPECT_NE(user.m_uid, KYR_TEST_MEMBER.m_uid) << result;
                        EXPECT_EQ(result.find("left its name"), std::string::npos) << result;
                        winner = user.m_uid;
                    } else {
                        EXPECT_NE(result, "refused: failed");
                    }
                }
                flips += flipper.Release();
                ASSERT_EQ(held, 1) << results;
                struct stat now;
                ASSERT_EQ(lstat(path.c_str(), &now), 0);
                EXPECT_EQ(now.st_uid, winner) << results;
                for (auto& taker : takers)
                    taker->LetGo();
                if (planted)
                    planted->LetGo();
                for (auto& taker : takers)
                    taker->Release();
                planted.reset();
                // The lock file and what was planted, set aside; no taker's fresh file is left.
                EXPECT_EQ(Entries(), 2) << results;
            }
        }
        // The member did flip meanwhile.
        EXPECT_GT(flips, 0);
    }

    std::string m_folder;
    std::string m_path;
};

// A player's own folder, granted to no group: the player's launcher makes and holds its own file,
// which everyone may read, so that every user can ask whether it is held. An older copy's file
// with another user's locks through a read-only descriptor: a flock keeps nobody out; a read lock
// makes the player replace the file, and the old one stands aside.
TEST_F(KyrFileLockTest, InAPlayersOwnFolderEveryoneMayAskAndNoReaderKeepsThePlayerOut)
{
    MakeFolder(KYR_TEST_VICTIM.m_uid, false);
    struct SCase
    {
        const char* name;
        int how;              // 0 flock, 1 write lock, 2 read lock (of the descriptor), 3 read lock of the process
        const char* outsider; // what the outsider's attempt gives
        const char* player;   // what the player's take gives
    };
    const SCase cases[] = {
        {"flock on a read-only descriptor", 0, "held", "held"},
        {"write lock on a read-only descriptor", 1, "refused: 9", "held"},
        {"read lock of the descriptor", 2, "held", "held, replaced 1"},
        {"read lock of the process", 3, "held", "held, replaced 1"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_path);
        std::ofstream(m_path).close();
        ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
        ASSERT_EQ(chown(m_path.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
        struct stat before;
        ASSERT_EQ(stat(m_path.c_str(), &before), 0);
        const std::string path = m_path;
        const int how = c.how;
        CKyrTestHolder outsider(KYR_TEST_STRANGER, [&path, how] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            return fd < 0 ? "cannot open: " + std::to_string(errno) : TryRawLock(fd, how);
        });
        EXPECT_EQ(outsider.Ready(), c.outsider);

        std::unique_ptr<CKyrTestHolder> player = HolderAs(KYR_TEST_VICTIM, WidePath());
        EXPECT_EQ(player->Ready(), c.player);
        struct stat after;
        ASSERT_EQ(stat(m_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, std::string(c.player) != "held");
        EXPECT_EQ(Entries(), std::string(c.player) != "held" ? 2 : 1);
        RemoveAside();
        // The player's to write, everyone's to read.
        EXPECT_EQ(after.st_uid, KYR_TEST_VICTIM.m_uid);
        EXPECT_EQ(KyrTestModeOf(m_path), "0644");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_path), "r");
        // Held: whoever asks is told so; let go: a user who may not change the folder is told that
        // nobody holds it and that it may not take it.
        EXPECT_EQ(TakesAs(KYR_TEST_STRANGER, WidePath()), "refused: held");
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "refused: held");
        player->Release();
        EXPECT_EQ(TakesAs(KYR_TEST_STRANGER, WidePath()), "refused: not permitted");
    }
}

// A player's folder root granted to the group users: only root's lock files and the folder owner's
// count. Whatever else stands at the name, a member's or a stranger's taker is told that the lock
// cannot be asked (never that nobody holds it), and root's taker replaces it, whoever holds a lock on
// it. Root's file is then the group's and the folder owner's to lock and nobody else's to open; a
// member's taker holds it against root, a stranger is told it cannot ask.
TEST_F(KyrFileLockTest, AGrantedFolderCountsOnlyTheLockFilesOfRootAndItsOwner)
{
    struct SCase
    {
        const char* name;
        int plant;            // an EKyrTestPlant, or -1 nothing, -2 root's own lock file, -3 an older root
                              // file, -4 a second name of a program of root's, -5 a file of root's with data
        const char* member;   // what the member's taker gives (a lock it takes it lets go)
        const char* stranger; // what the stranger's gives
        const char* root;     // what root's gives
    };
    const SCase cases[] = {
        {"nothing", -1, "refused: missing", "refused: missing", "held"},
        {"root's own lock file", -2, "held", "refused: unreadable", "held"},
        {"an older root file that everyone may read", -3, "held", "refused: not permitted", "held, replaced 5"},
        {"a second name of a program of root's that the group may write", -4, "refused: shape", "refused: shape",
         "held, replaced 6"},
        {"a file of root's that holds data", -5, "refused: shape", "refused: shape", "held, replaced 6"},
        {"a stranger's read lock on it", static_cast<int>(EKyrTestPlant::READ_LOCK), "refused: read lock",
         "refused: not permitted", "held, replaced 1"},
        {"a member's own lock file of the group's shape", static_cast<int>(EKyrTestPlant::MEMBERS), "refused: owner",
         "refused: owner", "held, replaced 4"},
        {"a member's file of mode 0666, then 0600, a stranger's write lock on it",
         static_cast<int>(EKyrTestPlant::CLOSED_FILE), "refused: owner", "refused: owner", "held, replaced 4"},
        {"a pipe", static_cast<int>(EKyrTestPlant::PIPE), "refused: kind", "refused: kind", "held, replaced 3"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(KYR_TEST_VICTIM.m_uid, true);
        std::unique_ptr<CKyrTestHolder> planted;
        const std::string program = m_folder + "/Launcher.bin";
        if (c.plant == -2) {
            CKyrFileLock made;
            ASSERT_TRUE(made.TryLock(WidePath()));
        } else if (c.plant == -3 || c.plant == -5 || c.plant == static_cast<int>(EKyrTestPlant::READ_LOCK)) {
            std::ofstream(m_path) << (c.plant == -5 ? "data" : "");
            ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK); // as root's grant left it
        } else if (c.plant == -4) {
            // The member gives the program a second name at the lock's (she may write it).
            std::ofstream(program) << "#!/bin/sh\n";
            ASSERT_EQ(chmod(program.c_str(), 0755), 0);
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
            std::string linked;
            const std::string path = m_path;
            ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&] { return std::to_string(link(program.c_str(), path.c_str())); },
                                     linked));
            ASSERT_EQ(linked, "0");
        }
        if (c.plant >= 0) {
            std::string error;
            planted = KyrTestPlant(m_path, static_cast<EKyrTestPlant>(c.plant), error);
            ASSERT_EQ(error, "");
        }
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), c.member);
        EXPECT_EQ(TakesAs(KYR_TEST_STRANGER, WidePath()), c.stranger);
        CKyrFileLock root;
        EXPECT_EQ(Take(root, WidePath()), c.root);
        if (!root.Replaced().empty()) {
            EXPECT_EQ(fs::path(root.Replaced()).parent_path(), fs::path(m_folder));
        }
        RemoveAside();
        planted.reset();
        if (c.plant == -4) {
            // The program keeps its content and its one name.
            struct stat kept;
            ASSERT_EQ(stat(program.c_str(), &kept), 0);
            EXPECT_EQ(kept.st_nlink, 1u);
            EXPECT_EQ(kept.st_size, 10);
            fs::remove(program);
        }

        ExpectAMakersFile(0);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_VICTIM, m_path), "rw"); // the folder's owner, in no group
        ExpectAHeldFileKeepsTheOthersOut();
        root.Unlock();
        EXPECT_EQ(TakesAs(KYR_TEST_VICTIM, WidePath()), "held");
        // The member's taker holds root's file against root.
        std::unique_ptr<CKyrTestHolder> member = HolderAs(KYR_TEST_MEMBER, WidePath());
        EXPECT_EQ(member->Ready(), "held");
        EXPECT_EQ(Take(root, WidePath()), "refused: held");
        EXPECT_EQ(KyrGetLastError(), ERROR_LOCK_VIOLATION);
        EXPECT_EQ(Entries(), 1);
    }
}

// A lock file with a second name counts for nothing, however well it fits the shape otherwise (empty,
// not runnable, root's or the folder owner's): while a launcher of root's or of the owner's holds its
// file, a member (who may write it) gives it a second name beside it. Her taker is then told that
// what stands there is no lock file, not that it is held; the other maker's taker replaces it, and
// the holder learns that its file has left the name. The second name still names the old file.
TEST_F(KyrFileLockTest, AHeldLockFileGivenASecondNameCountsForNothing)
{
    struct SCase
    {
        const char* name;
        bool rootHolds; // else the folder's owner holds, and root's taker comes second
    };
    const SCase cases[] = {{"root holds, the owner takes", true}, {"the owner holds, root takes", false}};
    const std::string second = m_folder + "/mine";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(KYR_TEST_VICTIM.m_uid, GRANTED);
        CKyrFileLock rootLock;
        std::unique_ptr<CKyrTestHolder> owner;
        std::atomic<int> told{0};
        if (c.rootHolds) {
            ASSERT_EQ(Take(rootLock, WidePath()), "held");
            rootLock.OnLeavingItsName([&told] { ++told; });
        } else {
            owner = HolderAs(KYR_TEST_VICTIM, WidePath());
            ASSERT_EQ(owner->Ready(), "held");
        }
        struct stat held;
        ASSERT_EQ(lstat(m_path.c_str(), &held), 0);
        std::string linked;
        const std::string path = m_path;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&] { return std::to_string(link(path.c_str(), second.c_str())); },
                                 linked));
        ASSERT_EQ(linked, "0");
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "refused: shape");
        EXPECT_EQ(TakesAs(KYR_TEST_STRANGER, WidePath()), "refused: unreadable");
        if (c.rootHolds) {
            EXPECT_EQ(TakesAs(KYR_TEST_VICTIM, WidePath()), "held, replaced 6");
            EXPECT_TRUE(KyrTestWaitUntil([&told] { return told.load() > 0; }, 60.0));
            EXPECT_FALSE(rootLock.AtItsName());
            rootLock.OnLeavingItsName(nullptr);
        } else {
            CKyrFileLock rootTaker;
            EXPECT_EQ(Take(rootTaker, WidePath()), "held, replaced 6");
        }
        struct stat now;
        ASSERT_EQ(lstat(m_path.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, held.st_ino);
        struct stat kept;
        ASSERT_EQ(lstat(second.c_str(), &kept), 0);
        EXPECT_EQ(kept.st_ino, held.st_ino);
        owner.reset();
        rootLock.Unlock();
        fs::remove(second);
        RemoveAside();
    }
}

// The takers' race (ExpectExactlyOneHoldsWhileAMemberFlipsTheMode) in a folder granted to the group,
// on each kind of file another user leaves at the name, and on what is no regular file: each a part
// of its own. A round forks five to seven children of this program (a fork of a sanitizer build is
// some 5 ms of the CPU here, a tenth of a second and more of a loaded machine), so that the 120 rounds
// on files took up to 280 s of one part's 300 at load 48.
TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsOnAMembersLockFile)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(GRANTED, 40, {EKyrTestPlant::MEMBERS});
}

TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsOnAFileAStrangerKeepsOpen)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(GRANTED, 40, {EKyrTestPlant::CLOSED_FILE});
}

TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsUnderAStrangersReadLock)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(GRANTED, 40, {EKyrTestPlant::READ_LOCK});
}

TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsOnWhatIsNoRegularFile)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(GRANTED, 40, {EKyrTestPlant::PIPE, EKyrTestPlant::FOLDER});
}

// The same in a folder the group may change by its mode bits: the same judgement of what stands at
// the name, only with another way to the sharers, so fewer rounds.
TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsInAFolderSharedByItsModeBits)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(
        MODE_BITS, 12,
        {EKyrTestPlant::MEMBERS, EKyrTestPlant::CLOSED_FILE, EKyrTestPlant::READ_LOCK, EKyrTestPlant::PIPE,
         EKyrTestPlant::FOLDER});
}

// A folder others may change by its mode bits or an entry of its access list, with no grant: as in
// a granted folder, only the lock files of root and of its owner count. A member's own lock file
// (her launcher's, of an older rule) is replaced by the owner's taker, not held, so the member cannot
// open it to others under its holder (she may not change the owner's file) and let a second taker
// in; once the owner lets go, the file is the member's to lock, and no one else's to open. Root's
// older file that keeps the sharers out is renewed for them.
TEST_F(KyrFileLockTest, AFolderSharedWithoutAGrantCountsOnlyTheLockFilesOfRootAndItsOwner)
{
    struct SCase
    {
        const char* name;
        EShared shared;
    };
    const SCase cases[] = {
        {"group users may change it by its mode bits", MODE_BITS},
        {"an entry of its access list lets group users change it", NAMED_GROUP},
        {"an entry of its access list lets the member change it", NAMED_MEMBER},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(KYR_TEST_VICTIM.m_uid, c.shared);
        std::string error;
        (void)KyrTestPlant(m_path, EKyrTestPlant::MEMBERS, error);
        ASSERT_EQ(error, "");
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "refused: owner");
        std::unique_ptr<CKyrTestHolder> owner = HolderAs(KYR_TEST_VICTIM, WidePath());
        EXPECT_EQ(owner->Ready(), "held, replaced 4");
        RemoveAside();
        ExpectAHeldFileKeepsTheOthersOut();
        owner->Release();
        ExpectAMakersFile(KYR_TEST_VICTIM.m_uid);
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "held");
        EXPECT_EQ(Entries(), 1);
        // A lock file of root's from before the folder was shared (its owner's to lock, as root made it
        // then), which keeps the member out: root's taker renews it for those the folder is shared with.
        fs::remove(m_path);
        {
            const int made = open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(made, 0);
            EXPECT_TRUE(KyrSetAccess(made, 0600, {KYR_TEST_VICTIM.m_uid}, {}, 6));
            close(made);
        }
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_VICTIM, m_path), "rw");
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "refused: unreadable");
        CKyrFileLock root;
        EXPECT_EQ(Take(root, WidePath()), "held, replaced 5");
        root.Unlock();
        RemoveAside();
        ExpectAMakersFile(0);
    }
}

// The holder learns that its file has left the name, without asking: moved aside, moved aside and
// back, replaced, removed, or the folder that holds it moved aside (and back, or made anew: a new
// taker finds no file of its there). From then on it is told so whenever it asks.
TEST_F(KyrFileLockTest, AHolderIsToldWhenItsFileHasLeftItsName)
{
    struct SCase
    {
        const char* name;
        const char* command; // run by the member, in the granted folder
        bool atItsName;
    };
    const SCase cases[] = {
        {"untouched", "true", true},
        {"moved aside", "mv tools/KyrUpdate.lock tools/aside", false},
        // One right after the other, as one process can.
        {"moved aside and back",
         "perl -e 'rename(\"tools/KyrUpdate.lock\", \"tools/aside\") && rename(\"tools/aside\", \"tools/KyrUpdate.lock\") or exit 1'",
         false},
        {"replaced by another file", "touch tools/other && mv tools/other tools/KyrUpdate.lock", false},
        {"removed", "rm -f tools/KyrUpdate.lock", false},
        {"its folder moved aside and made anew", "mv tools tools.aside && mkdir tools", false},
        {"its folder moved aside and back",
         "perl -e 'rename(\"tools\", \"tools.aside\") && rename(\"tools.aside\", \"tools\") or exit 1'", false},
    };
    const std::string lockPath = m_folder + "/tools/KyrUpdate.lock";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(0, true);
        fs::create_directories(m_folder + "/tools");
        ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
        CKyrFileLock lock;
        ASSERT_TRUE(lock.TryLock(KyrUtf8ToWide(lockPath), KyrUtf8ToWide(m_folder)));
        std::atomic<int> told{0};
        lock.OnLeavingItsName([&told] { ++told; });
        EXPECT_TRUE(lock.AtItsName());
        std::string output;
        const std::string command = "cd '" + m_folder + "' && " + c.command;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&command] { return std::to_string(system(command.c_str())); },
                                 output));
        ASSERT_EQ(output, "0");
        if (!c.atItsName) {
            EXPECT_TRUE(KyrTestWaitUntil([&told] { return told.load() > 0; }, 60.0));
        }
        EXPECT_EQ(lock.AtItsName(), c.atItsName);
        if (!c.atItsName) {
            EXPECT_EQ(KyrGetLastError(), ERROR_FILE_INVALID);
            EXPECT_FALSE(lock.AtItsName());
        }
        lock.OnLeavingItsName(nullptr);
        EXPECT_EQ(told.load(), c.atItsName ? 0 : 1);
        lock.Unlock();
        EXPECT_FALSE(lock.AtItsName());
    }
}

// The folders between the owning folder and the lock file count only when root or the folder's owner
// owns them. What another user put there (her folder, a link) or nothing: a member's taker is refused
// and makes nothing; the owner's moves it aside (ReplacedFolder) and makes the folder anew, shared
// as the owning folder is (here by its mode bits), so the member locks the owner's file in it.
TEST_F(KyrFileLockTest, AFolderOnTheWayCountsOnlyWhenRootOrTheOwnerMadeIt)
{
    struct SCase
    {
        const char* name;
        const char* command; // run by the member in the folder; nothing: no folder "tools"
        const char* member;  // what her taker gives first
        bool aside;          // the owner's taker moves something aside
    };
    const SCase cases[] = {
        {"no folder", nullptr, "refused: missing", false},
        {"a folder of the member's, closed to others", "mkdir -m 700 tools", "refused: folder", true},
        {"a link of the member's", "mkdir elsewhere && ln -s elsewhere tools", "refused: folder", true},
    };
    const std::wstring lock = KyrUtf8ToWide(m_folder + "/tools/KyrUpdate.lock");
    const std::wstring owning = KyrUtf8ToWide(m_folder);
    const auto takeAs = [&](const SKyrTestUser& user) {
        std::string result;
        return KyrTestRunAs(user, [&] {
            CKyrFileLock taker;
            const bool held = taker.TryLock(lock, owning);
            return held ? (taker.ReplacedFolder().empty() ? std::string("held") : std::string("held, aside"))
                        : std::string("refused: ") + RefusalName(taker.Refused());
        }, result) ? result : std::string("the user did not run");
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(KYR_TEST_VICTIM.m_uid, MODE_BITS);
        if (c.command != nullptr) {
            std::string output;
            const std::string command = "cd '" + m_folder + "' && " + c.command;
            ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&command] { return std::to_string(system(command.c_str())); },
                                     output));
            ASSERT_EQ(output, "0");
        }
        const auto before = KyrTestSnapshot(m_folder);
        EXPECT_EQ(takeAs(KYR_TEST_MEMBER), c.member);
        EXPECT_EQ(KyrTestSnapshot(m_folder), before);
        EXPECT_EQ(takeAs(KYR_TEST_VICTIM), c.aside ? "held, aside" : "held");
        struct stat made;
        ASSERT_EQ(lstat((m_folder + "/tools").c_str(), &made), 0);
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, KYR_TEST_VICTIM.m_uid);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_folder + "/tools"), "rwx");
        EXPECT_EQ(takeAs(KYR_TEST_MEMBER), "held");
    }
}

} // namespace
