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

#include <cerrno>
#include <filesystem>
#include <fstream>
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
    static const char* const kNames[] = {"none", "held",  "not permitted", "failed",    "unreadable", "missing",
                                         "kind", "owner", "open",          "read lock", "unwritable"};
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
    // the group the folder is shared with), on whatever another user left at the name, while a member
    // flips the mode of what stands there without pause, round after round: exactly one holds, it is
    // root's or the owner's taker, its file stands at the name (a taker that swapped it out for a
    // moment has put it back), and nothing else of the takers' is left beside it.
    void ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(EShared shared, int rounds)
    {
        const EKyrTestPlant plants[] = {EKyrTestPlant::MEMBERS, EKyrTestPlant::CLOSED_FILE, EKyrTestPlant::READ_LOCK,
                                        EKyrTestPlant::PIPE, EKyrTestPlant::FOLDER};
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
        int plant;            // an EKyrTestPlant, or -1 nothing, -2 root's own lock file, -3 an older root file
        const char* member;   // what the member's taker gives (a lock it takes it lets go)
        const char* stranger; // what the stranger's gives
        const char* root;     // what root's gives
    };
    const SCase cases[] = {
        {"nothing", -1, "refused: missing", "refused: missing", "held"},
        {"root's own lock file", -2, "held", "refused: unreadable", "held"},
        {"an older root file that everyone may read", -3, "held", "refused: not permitted", "held, replaced 5"},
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
        if (c.plant == -2) {
            CKyrFileLock made;
            ASSERT_TRUE(made.TryLock(WidePath()));
        } else if (c.plant == -3 || c.plant == static_cast<int>(EKyrTestPlant::READ_LOCK)) {
            std::ofstream(m_path).close();
            ASSERT_EQ(chmod(m_path.c_str(), 0644), 0);
            ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK); // as root's grant left it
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

// The takers' race (ExpectExactlyOneHoldsWhileAMemberFlipsTheMode) in a folder granted to the group.
TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsWhileAMemberFlipsTheMode)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(GRANTED, 40);
}

// The same in a folder the group may change by its mode bits: the same judgement of what stands at
// the name, only with another way to the sharers, so fewer rounds.
TEST_F(KyrFileLockTest, OfThreeUsersTakersExactlyOneHoldsInAFolderSharedByItsModeBits)
{
    ExpectExactlyOneHoldsWhileAMemberFlipsTheMode(MODE_BITS, 12);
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
        // A lock file of root's from before the folder was shared, which keeps the member out: root's
        // taker renews it for those the folder is shared with.
        fs::remove(m_path);
        std::ofstream(m_path).close();
        ASSERT_EQ(chmod(m_path.c_str(), 0600), 0);
        EXPECT_EQ(TakesAs(KYR_TEST_MEMBER, WidePath()), "refused: unreadable");
        CKyrFileLock root;
        EXPECT_EQ(Take(root, WidePath()), "held, replaced 5");
        root.Unlock();
        RemoveAside();
        ExpectAMakersFile(0);
    }
}

// The holder learns that its file has left the name: moved aside, replaced, removed, or the folder
// that holds it moved aside and made anew (a new taker finds no file of its there); moved back it
// stands there again.
TEST_F(KyrFileLockTest, AHolderKnowsWhenItsFileHasLeftItsName)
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
        {"moved aside and back", "mv tools/KyrUpdate.lock tools/aside && mv tools/aside tools/KyrUpdate.lock", true},
        {"replaced by another file", "touch tools/other && mv tools/other tools/KyrUpdate.lock", false},
        {"removed", "rm -f tools/KyrUpdate.lock", false},
        {"its folder moved aside and made anew", "mv tools tools.aside && mkdir tools", false},
    };
    const std::string lockPath = m_folder + "/tools/KyrUpdate.lock";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        MakeFolder(0, true);
        fs::create_directories(m_folder + "/tools");
        ASSERT_EQ(KyrGrantGroupModifyTree(m_folder, "users"), KYR_GRANT_OK);
        CKyrFileLock lock;
        ASSERT_TRUE(lock.TryLock(KyrUtf8ToWide(lockPath), KyrUtf8ToWide(m_folder)));
        EXPECT_TRUE(lock.AtItsName());
        std::string output;
        const std::string command = "cd '" + m_folder + "' && " + c.command;
        ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&command] { return std::to_string(system(command.c_str())); },
                                 output));
        ASSERT_EQ(output, "0");
        EXPECT_EQ(lock.AtItsName(), c.atItsName);
        if (!c.atItsName) {
            EXPECT_EQ(KyrGetLastError(), ERROR_FILE_INVALID);
        }
        lock.Unlock();
        EXPECT_FALSE(lock.AtItsName());
    }
}

} // namespace
