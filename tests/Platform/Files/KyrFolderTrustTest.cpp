// Whom an install folder trusts (its owner, root, its named users and the accounts of its groups),
// the look for entries an outsider may change, and the grant that leaves none: an outsider's
// folders and files made the folder owner's, his file of two names moved aside, a file he held open
// for writing made anew (and a file a member holds kept, every byte), a file of root's that he gave a
// second name closed to him, his pipes and sockets gone, a folder chain too deep for the walk gone,
// an immutable entry passed over; and on a file system without access lists, the same closing by
// the mode bits alone.

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CKyrFolderTrust.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrTreeWalk.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrTestWait.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's extended attribute "user.kyr" ("" without one).
std::string Mark(const std::string& path)
{
    char value[64];
    const ssize_t size = getxattr(path.c_str(), "user.kyr", value, sizeof(value));
    return size > 0 ? std::string(value, static_cast<size_t>(size)) : std::string();
}

ino_t InodeOf(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Sets or clears the file's immutable flag; false when its file system has none.
bool SetImmutable(const std::string& path, bool immutable)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int flags = 0;
    bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return set;
}

// Unmounts what a test mounted when the scope ends.
struct SUnmount
{
    std::string path;
    ~SUnmount()
    {
        if (!path.empty())
            (void)umount2(path.c_str(), MNT_DETACH);
    }
};

class KyrFolderTrustTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const std::string why = KyrTestGiveUsersAccounts(); !why.empty())
            GTEST_SKIP() << why;
        const struct group* users = getgrnam("users");
        ASSERT_NE(users, nullptr);
        m_users = users->gr_gid;
        ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
        m_root = KyrTestEnv().RootFolderPath() + "/install";
        m_outside = KyrTestEnv().RootFolderPath() + "/strangers";
        fs::create_directories(m_root);
        fs::create_directories(m_outside);
        ASSERT_EQ(chown(m_outside.c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    }

    // As the stranger: what the body returned ("" when it did all it should).
    std::string AsStranger(const std::function<std::string()>& body)
    {
        std::string out;
        return KyrTestRunAs(KYR_TEST_STRANGER, body, out) ? out : "the stranger's child failed";
    }

    // The trust of the install folder as it stands.
    SKyrFolderSharing Sharing() const
    {
        SKyrFolderSharing sharing;
        EXPECT_TRUE(KyrSharingOfPath(m_root, sharing));
        return sharing;
    }
    // What the look finds below the folder at the path (the install folder's) by its trust as it
    // stands.
    SKyrFoundEntries Look(const std::string& folder = std::string()) const
    {
        CKyrFolderTrust trust(Sharing(), false);
        SKyrFoundEntries found;
        EXPECT_TRUE(KyrFindOutsiders(folder.empty() ? m_root : folder, trust, found));
        return found;
    }
    // Of the first entries found: their paths below the install folder, with the words of who may
    // change them.
    std::map<std::string, std::string> Seen(const SKyrFoundEntries& found) const
    {
        std::map<std::string, std::string> seen;
        for (size_t i = 0; i < found.m_outsiders.size(); ++i)
            seen[found.m_paths.m_first[i].substr(m_root.size())] = found.m_outsiders[i].Words();
        return seen;
    }

    gid_t m_users = 0;
    std::string m_root;
    std::string m_outside;
};

// The members of the folder's group are known by their accounts, and so is a player's own group; an
// id of no account, and a group that holds a stranger, are outsiders'.
TEST_F(KyrFolderTrustTest, TheFoldersGroupsAccountsAreTrustedAndNobodyElse)
{
    SKyrFolderSharing sharing;
    sharing.m_owner = KYR_TEST_VICTIM.m_uid;
    sharing.m_groups = {m_users};
    sharing.m_others = true; // never trusted, whatever the folder's mode says
    CKyrFolderTrust trust(sharing, false);
    struct SCase
    {
        const char* name;
        bool user;
        unsigned id;
        bool trusted;
    };
    const SCase cases[] = {
        {"root", true, 0, true},
        {"the folder's owner", true, KYR_TEST_VICTIM.m_uid, true},
        {"a member of users, by its account", true, KYR_TEST_MEMBER.m_uid, true},
        {"a user outside the group", true, KYR_TEST_STRANGER.m_uid, false},
        {"an id of no account", true, 4799, false},
        {"the folder's group", false, m_users, true},
        {"the owner's own group (its one account trusted)", false, KYR_TEST_VICTIM.m_uid, true},
        {"the stranger's own group", false, KYR_TEST_STRANGER.m_uid, false},
        {"a group of no account", false, 4799, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.user ? trust.TrustsUser(c.id) : trust.TrustsGroup(c.id), c.trusted);
    }
    CKyrFolderTrust player(sharing, true);
    EXPECT_TRUE(player.TrustsUser(geteuid()));

    // Where a directory service gives the accounts, a group beyond the folder's may hold more than
    // the databases list: none is trusted for its members. The folder's group and its members stay.
    const std::string config = KyrTestEnv().RootFolderPath() + "/nsswitch.conf";
    std::ofstream(config) << "passwd:         files sss\ngroup:          files [NOTFOUND=return] sss\n";
    ASSERT_EQ(mount(config.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    SUnmount unmount{"/etc/nsswitch.conf"};
    CKyrFolderTrust directory(sharing, false);
    EXPECT_FALSE(directory.TrustsGroup(KYR_TEST_VICTIM.m_uid)); // the owner's own group, listed in part
    EXPECT_TRUE(directory.TrustsGroup(m_users));
    EXPECT_TRUE(directory.TrustsUser(KYR_TEST_MEMBER.m_uid));
}

// A mount that is read-only alone forgives nothing: the stranger may still change the same entries
// through the folder's own mount. A file system that is read-only as a whole has nobody who may
// change it, and neither has an immutable entry.
TEST_F(KyrFolderTrustTest, TheLookJudgesTheEntryNotTheMountItIsSeenThrough)
{
    fs::create_directories(m_root + "/Bin64");
    ASSERT_EQ(chown((m_root + "/Bin64").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    const std::string bound = KyrTestEnv().RootFolderPath() + "/bound";
    fs::create_directories(bound);
    ASSERT_EQ(mount(m_root.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    SUnmount unbind{bound};
    ASSERT_EQ(mount(nullptr, bound.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mkdir((bound + "/Bin64/x").c_str(), 0755), -1);
    ASSERT_EQ(errno, EROFS);
    EXPECT_EQ(Look(bound).m_paths.m_first, std::vector<std::string>{bound + "/Bin64"});

    const std::string memory = KyrTestEnv().RootFolderPath() + "/memory";
    fs::create_directories(memory);
    if (mount("kyrtest", memory.c_str(), "tmpfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << strerror(errno);
    SUnmount unmount{memory};
    fs::create_directories(memory + "/Bin64");
    ASSERT_EQ(chown((memory + "/Bin64").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    EXPECT_EQ(Look(memory).m_paths.m_count, 1u);
    ASSERT_EQ(mount(nullptr, memory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    EXPECT_EQ(Look(memory).m_paths.m_count, 0u) << Look(memory).m_paths.Names();
}

// Before a grant the look finds each entry an outsider may change and says how; on the way to a
// program the first such folder is named, and a link on the way stops the look.
TEST_F(KyrFolderTrustTest, TheLookFindsEveryEntryAnOutsiderMayChangeAndHow)
{
    for (const char* folder : {"/Bin64", "/Game", "/KyrTools"})
        fs::create_directories(m_root + folder);
    std::ofstream(m_root + "/start.xml") << "settings";
    std::ofstream(m_root + "/Game/data.pak") << "data";
    ASSERT_EQ(chmod((m_root + "/start.xml").c_str(), 0666), 0);
    ASSERT_EQ(chown((m_root + "/Bin64").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    ASSERT_TRUE(KyrTestSetAccessList(m_root + "/Game/data.pak", "u::rw-,g::r--,o::r--,m::rw-,user:" +
                                                                     std::to_string(KYR_TEST_STRANGER.m_uid) + ":rw-"));
    ASSERT_EQ(chown((m_root + "/KyrTools").c_str(), 0, KYR_TEST_STRANGER.m_uid), 0);
    ASSERT_EQ(chmod((m_root + "/KyrTools").c_str(), 0775), 0);
    ASSERT_EQ(symlink("Bin64", (m_root + "/Bin32").c_str()), 0);

    const SKyrFoundEntries found = Look();
    const std::map<std::string, std::string> expected = {
        {"/Bin64", "it is user kyrstranger's"},
        {"/start.xml", "every local user may write it"},
        {"/Game/data.pak", "user kyrstranger may write it"},
        {"/KyrTools", "group kyrstranger may write it"},
    };
    EXPECT_EQ(Seen(found), expected);
    EXPECT_EQ(found.m_paths.m_count, 4u);

    CKyrFolderTrust trust(Sharing(), false);
    const int root = open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    std::string entry;
    SKyrOutsider outsider;
    ASSERT_TRUE(KyrFindOutsiderOnWay(root, "Bin64\\Game.exe", trust, entry, outsider));
    EXPECT_EQ(entry, "Bin64");
    EXPECT_EQ(outsider.m_kind, SKyrOutsider::OWNER);
    ASSERT_TRUE(KyrFindOutsiderOnWay(root, "Game/data.pak", trust, entry, outsider));
    EXPECT_EQ(outsider.m_kind, SKyrOutsider::USER);
    EXPECT_FALSE(KyrFindOutsiderOnWay(root, "Bin32/Game.exe", trust, entry, outsider));
    EXPECT_EQ(KyrGetLastError(), static_cast<DWORD>(ERROR_CANT_RESOLVE_FILENAME)); // a link on the way
    EXPECT_EQ(entry, "Bin32");
    close(root);
}

// A folder of root's that everyone could write, in which a stranger made folders and files of his
// own (one of them a second name of a file of his elsewhere), gave a file of root's a second name in
// his own folder, holds a file of root's open for writing, and is named with write in a sub-folder's
// list; a member keeps a file of her own there. After the grant nothing of the tree is the stranger's
// or his to write, the look finds nothing, his held descriptor writes no byte of the tree, what lies
// outside the tree is as it was, and the member's file is still hers. Only a file of root's that he
// both gave a second name and holds open is left open (it cannot be made anew without copying what
// may be another's), and the grant says so.
TEST_F(KyrFolderTrustTest, AfterTheGrantNothingOfTheTreeIsAnOutsidersOrHisToWrite)
{
    ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
    std::ofstream(m_root + "/start.xml") << "root's settings";
    std::ofstream(m_root + "/start") << "root's program";
    std::ofstream(m_root + "/both.pak") << "root's data";
    ASSERT_EQ(chmod((m_root + "/start.xml").c_str(), 0666), 0);
    ASSERT_EQ(chmod((m_root + "/start").c_str(), 0777), 0);
    ASSERT_EQ(chmod((m_root + "/both.pak").c_str(), 0666), 0);
    fs::create_directories(m_root + "/Named");
    ASSERT_TRUE(KyrTestSetAccessList(m_root + "/Named", "u::rwx,g::r-x,o::r-x,m::rwx,user:" +
                                                            std::to_string(KYR_TEST_STRANGER.m_uid) + ":rwx"));
    std::ofstream(m_outside + "/own") << "the stranger's own";
    ASSERT_EQ(chown((m_outside + "/own").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    const std::string root = m_root;
    const std::string outside = m_outside;
    ASSERT_EQ(AsStranger([&] {
                  std::string failed;
                  for (const char* folder : {"/Bin64", "/USER", "/USER/Profiles"}) {
                      if (mkdir((root + folder).c_str(), 0777) != 0 || chmod((root + folder).c_str(), 0777) != 0)
                          failed += folder;
                  }
                  std::ofstream(root + "/Bin64/Game.exe") << "the stranger's game";
                  std::ofstream(root + "/USER/Profiles/profile.xml") << "the stranger's profile";
                  chmod((root + "/Bin64/Game.exe").c_str(), 0777);
                  if (link((outside + "/own").c_str(), (root + "/linked").c_str()) != 0)
                      failed += " linked";
                  for (const char* name : {"start", "both.pak"}) {
                      if (link((root + "/" + name).c_str(), (outside + "/" + name).c_str()) != 0)
                          failed += std::string(" ") + name;
                  }
                  return failed;
              }),
              "");
    std::string made;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_MEMBER, [&] {
        std::ofstream(root + "/members.txt") << "hers";
        return std::string();
    }, made));
    ASSERT_EQ(setxattr((m_root + "/start.xml").c_str(), "user.kyr", "root's", 6, 0), 0) << strerror(errno);
    CKyrTestHeldWriter held(KYR_TEST_STRANGER, m_root + "/start.xml");
    ASSERT_TRUE(held.Holds()) << held.Error();
    CKyrTestHeldWriter heldLinked(KYR_TEST_STRANGER, m_root + "/both.pak");
    ASSERT_TRUE(heldLinked.Holds()) << heldLinked.Error();
    const std::string outsideBefore = KyrTestDescribeEntry(m_outside + "/own");

    SKyrGrantReport report;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);

    EXPECT_EQ(held.Write("the stranger's settings"), "written");
    EXPECT_EQ(Read(m_root + "/start.xml"), "root's settings");
    EXPECT_EQ(report.m_madeAnew.m_first, std::vector<std::string>{m_root + "/start.xml"});
    EXPECT_NE(report.m_madeAnew.Names().find("(held by user kyrstranger's process "), std::string::npos)
        << report.m_madeAnew.Names();
    EXPECT_EQ(Mark(m_root + "/start.xml"), "root's"); // the copy keeps its extended attributes
    EXPECT_EQ(report.m_leftOpen.m_first, std::vector<std::string>{m_root + "/both.pak"});
    // His second name still names root's program, which he may no longer write.
    struct stat his;
    struct stat ours;
    ASSERT_EQ(stat((m_outside + "/start").c_str(), &his), 0);
    ASSERT_EQ(stat((m_root + "/start").c_str(), &ours), 0);
    EXPECT_EQ(his.st_ino, ours.st_ino);
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root + "/start"), "rx");
    EXPECT_EQ(report.m_linked.m_count, 2u) << report.m_linked.Names();
    // His own file of two names left the tree (its name there is gone), and is as it was.
    EXPECT_FALSE(fs::exists(m_root + "/linked"));
    EXPECT_EQ(report.m_movedAside.m_first, std::vector<std::string>{m_root + "/linked"});
    EXPECT_EQ(KyrTestDescribeEntry(m_outside + "/own"), outsideBefore);
    EXPECT_EQ(report.m_narrowedUsers.count(KYR_TEST_STRANGER.m_uid), 1u);

    struct stat members;
    ASSERT_EQ(stat((m_root + "/members.txt").c_str(), &members), 0);
    EXPECT_EQ(members.st_uid, KYR_TEST_MEMBER.m_uid);
    std::string deeds;
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        struct stat st;
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        if (st.st_uid == KYR_TEST_STRANGER.m_uid)
            deeds += "his: " + entry.path().string() + "\n";
        if (KyrTestAccessAs(KYR_TEST_STRANGER, entry.path().string()).find('w') != std::string::npos)
            deeds += "his to write: " + entry.path().string() + "\n";
    }
    EXPECT_EQ(deeds, "");
    EXPECT_EQ(Read(m_root + "/USER/Profiles/profile.xml"), "the stranger's profile"); // kept, now the owner's
    EXPECT_EQ(Look().m_paths.m_count, 0u) << Look().m_paths.Names();

    // A grant again finds nothing to take over, move or make anew.
    SKyrGrantReport again;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &again), KYR_GRANT_OK);
    EXPECT_EQ(again.m_madeOwn.m_count + again.m_madeAnew.m_count + again.m_movedAside.m_count, 0u);
}

// However many files a member gives second names in the folder, what the grant says of them is a
// count and the first five; each loses only the write of those outside the sharing.
TEST_F(KyrFolderTrustTest, WhatTheGrantPassesOverIsCountedNotListed)
{
    constexpr int kLinked = 40;
    fs::create_directories(m_root + "/Game");
    for (int i = 0; i < kLinked; ++i) {
        const std::string outside = m_outside + "/" + std::to_string(i);
        std::ofstream(outside) << i;
        ASSERT_EQ(chmod(outside.c_str(), 0666), 0);
        ASSERT_EQ(link(outside.c_str(), (m_root + "/Game/" + std::to_string(i)).c_str()), 0);
    }
    SKyrGrantReport report;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
    EXPECT_EQ(report.m_linked.m_count, static_cast<size_t>(kLinked));
    ASSERT_EQ(report.m_linked.m_first.size(), SKyrPathCount::kNamed);
    EXPECT_NE(report.m_linked.Names().find(" and 35 more"), std::string::npos) << report.m_linked.Names();
    EXPECT_EQ(KyrTestModeOf(m_outside + "/0"), "0664"); // root's group holds root alone: it keeps its write
    EXPECT_EQ(KyrTestGroupPermissions(m_outside + "/0", ACL_TYPE_ACCESS, m_users), -1);
}

// However many users outside the sharing an entry's list lets write, the report names the first
// sixteen and says there were more; none of them keeps the write.
TEST_F(KyrFolderTrustTest, TheUsersWhoseWriteTheGrantTakesAreNamedWithinABound)
{
    constexpr uid_t kFirst = 71000;
    constexpr int kNamedUsers = 40;
    fs::create_directories(m_root + "/Game");
    const std::string file = m_root + "/Game/listed";
    std::ofstream(file) << "x";
    std::string entries = "u::rw-,g::r--,o::r--,m::rw-";
    for (int i = 0; i < kNamedUsers; ++i)
        entries += ",u:" + std::to_string(kFirst + i) + ":rw-";
    acl_t list = acl_from_text(entries.c_str());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(acl_set_file(file.c_str(), ACL_TYPE_ACCESS, list), 0) << strerror(errno);
    acl_free(list);
    SKyrGrantReport report;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
    EXPECT_EQ(report.m_narrowedUsers.size() + report.m_narrowedGroups.size(), SKyrGrantReport::kNamedIds);
    EXPECT_TRUE(report.m_narrowedMore);
    EXPECT_EQ(report.m_narrowedUsers.count(kFirst), 1u);
    EXPECT_EQ(report.m_narrowedUsers.at(kFirst), file);
    acl_t after = acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(after, nullptr);
    char* text = acl_to_any_text(after, nullptr, ',', TEXT_NUMERIC_IDS);
    const std::string listed = text != nullptr ? text : "";
    acl_free(text);
    acl_free(after);
    ASSERT_NE(listed.find("user:" + std::to_string(kFirst) + ":r--"), std::string::npos) << listed;
    for (int i = 0; i < kNamedUsers; ++i)
        EXPECT_EQ(listed.find("user:" + std::to_string(kFirst + i) + ":rw"), std::string::npos) << listed;
}

// On a file system without access lists (a ramfs of the test's own) the grant grants nothing and says
// so, but closes every entry to those the folder is not shared with by its mode bits and takes over
// a stranger's folder; a lock file made for the folder's group is that group's to write by its mode,
// and what a member makes there gives no group outside the sharing write.
TEST_F(KyrFolderTrustTest, WithoutAccessListsTheModeBitsCarryTheSharing)
{
    const std::string mounted = KyrTestEnv().RootFolderPath() + "/ramfs";
    fs::create_directories(mounted);
    if (mount("kyrtest", mounted.c_str(), "ramfs", 0, "mode=0755") != 0)
        GTEST_SKIP() << "no ramfs can be mounted here: " << strerror(errno);
    SUnmount unmount{mounted};
    ASSERT_FALSE(KyrKeepsAccessLists(mounted));
    // Asked of the entry itself: a link there to a folder that keeps lists is no such folder.
    const std::string link = KyrTestEnv().RootFolderPath() + "/linked";
    ASSERT_EQ(symlink(m_root.c_str(), link.c_str()), 0);
    EXPECT_TRUE(KyrKeepsAccessLists(m_root));
    EXPECT_FALSE(KyrKeepsAccessLists(link));
    const std::string root = mounted + "/install";
    fs::create_directories(root + "/Game");
    ASSERT_EQ(chown(root.c_str(), KYR_TEST_VICTIM.m_uid, m_users), 0);
    ASSERT_EQ(chmod(root.c_str(), 02777), 0);
    std::ofstream(root + "/Game/data.pak") << "data";
    ASSERT_EQ(chmod((root + "/Game/data.pak").c_str(), 0666), 0);
    ASSERT_EQ(chown((root + "/Game").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    ASSERT_EQ(chmod((root + "/Game").c_str(), 0777), 0);

    // The stranger opened root's data file while everyone could write it: the file made anew takes the
    // closed mode too, so he cannot open it again, and what he writes through his descriptor lands in
    // no file of the folder.
    CKyrTestHeldWriter held(KYR_TEST_STRANGER, root + "/Game/data.pak");
    ASSERT_TRUE(held.Holds()) << held.Error();

    SKyrGrantReport report;
    EXPECT_EQ(KyrGrantGroupModifyTree(root, "users", &report), KYR_GRANT_NO_LISTS);
    EXPECT_EQ(KyrTestModeOf(root), "2775");
    EXPECT_EQ(KyrTestModeOf(root + "/Game/data.pak"), "0664"); // its group, root's, holds root alone
    EXPECT_EQ(report.m_madeAnew.m_first, std::vector<std::string>{root + "/Game/data.pak"});
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, root + "/Game/data.pak"), "r");
    EXPECT_EQ(held.Write("his"), "written");
    EXPECT_EQ(Read(root + "/Game/data.pak"), "data");
    struct stat game;
    ASSERT_EQ(stat((root + "/Game").c_str(), &game), 0);
    EXPECT_EQ(game.st_uid, KYR_TEST_VICTIM.m_uid);
    EXPECT_EQ(KyrTestModeOf(root + "/Game"), "0755"); // its group was the stranger's

    // A lock file as a launcher makes it: the owner's, and the folder's group's to write.
    const int lock = open((root + "/lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    EXPECT_TRUE(KyrSetAccess(lock, 0600, {}, {m_users}, 6));
    close(lock);
    EXPECT_EQ(KyrTestModeOf(root + "/lock"), "0660");
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, root + "/lock"), "rw");
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, root + "/lock"), "-");
}

// A member appends numbered lines to a file of her own in the tree, as a running game keeps its log,
// while root grants: one everyone could write (after an administrator's chmod -R 777), and one her
// own group may write (umask 002). Every line she wrote is at the file's name afterwards, in the same
// inode with its extended attribute. Beside it, a file of root's that the stranger holds open for
// writing is made anew, named with him as its holder, and his descriptor writes nothing there.
TEST_F(KyrFolderTrustTest, ATrustedWritersFileKeepsEveryByteAnOutsidersIsMadeAnew)
{
    struct SCase
    {
        const char* name;
        mode_t mode;
        bool closed; // others lost their write, so her holding was looked at
    };
    const SCase cases[] = {
        {"everyone's to write, as chmod -R 777 leaves it", 0666, true},
        {"her own group's to write", 0664, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directories(m_root + "/Game");
        ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
        ASSERT_EQ(chmod((m_root + "/Game").c_str(), 0777), 0);
        const std::string log = m_root + "/Game/member.log";
        const std::string his = m_root + "/Game/settings.cfg";
        ASSERT_EQ(KyrTestMakeMarkedFile(KYR_TEST_MEMBER, log, c.mode, "hers"), "");
        std::ofstream(his) << "root's";
        ASSERT_EQ(chmod(his.c_str(), 0666), 0);
        CKyrTestHeldWriter held(KYR_TEST_STRANGER, his);
        ASSERT_TRUE(held.Holds()) << held.Error();
        const ino_t inode = InodeOf(log);

        const auto appender = KyrTestAppendLines(KYR_TEST_MEMBER, log, 200);
        const auto count = [&log] {
            const std::string text = Read(log);
            return std::count(text.begin(), text.end(), '\n');
        };
        ASSERT_TRUE(KyrTestWaitUntil([&] { return count() >= 20; }, 60));
        SKyrGrantReport report;
        ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
        const auto atGrant = count();
        ASSERT_TRUE(KyrTestWaitUntil([&] { return count() >= atGrant + 20; }, 60));
        EXPECT_EQ(Read(log), KyrTestNumberedLines(appender->Release()));
        EXPECT_EQ(InodeOf(log), inode);
        EXPECT_EQ(Mark(log), "hers");
        EXPECT_EQ(KyrTestModeOf(log), "0664");
        EXPECT_EQ(report.m_keptHeld.m_first, c.closed ? std::vector<std::string>{log} : std::vector<std::string>());

        EXPECT_EQ(report.m_madeAnew.m_first, std::vector<std::string>{his});
        EXPECT_NE(report.m_madeAnew.Names().find("held by user kyrstranger's process"), std::string::npos)
            << report.m_madeAnew.Names();
        EXPECT_EQ(held.Write("his"), "written");
        EXPECT_EQ(Read(his), "root's");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, his), "r");
    }
}

// The stranger's pipe at a profile's name and his socket, a file of his that he holds under a
// lease (which no one else may open without waiting for him), and a pipe of root's that everyone may
// write, which he holds open: the look counts each as his to change; after the grant his are gone,
// and root's is a new pipe nobody outside may write, which his descriptor does not reach.
TEST_F(KyrFolderTrustTest, PipesSocketsAndLeasedFilesAreHeldToTheSameRule)
{
    const std::string profiles = m_root + "/USER/Profiles/default";
    fs::create_directories(profiles);
    ASSERT_EQ(chmod(profiles.c_str(), 0777), 0);
    const std::string profile = profiles + "/profile.xml";
    const std::string socketPath = profiles + "/his.sock";
    const std::string shared = profiles + "/attributes.xml";
    ASSERT_EQ(mkfifo(shared.c_str(), 0600), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    ASSERT_EQ(AsStranger([&] { return KyrTestMakePipeAndSocket(profile, socketPath, 0666); }), "");
    CKyrTestHolder holder(KYR_TEST_STRANGER, [&shared] {
        const int fd = open(shared.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 ? std::string("held") : std::string(strerror(errno));
    });
    ASSERT_EQ(holder.Ready(), "held");
    const ino_t inode = InodeOf(shared);
    const std::string leased = profiles + "/actionmaps.xml";
    CKyrTestHolder lessee(KYR_TEST_STRANGER, [&leased] {
        // What breaks his lease signals him; he keeps it all the same until the system ends it.
        signal(SIGIO, SIG_IGN);
        const int fd = open(leased.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd >= 0 && fchmod(fd, 0666) == 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? std::string("held")
                                                                                       : std::string(strerror(errno));
    });
    ASSERT_EQ(lessee.Ready(), "held");

    const std::map<std::string, std::string> expected = {
        {"/USER/Profiles/default", "every local user may write it"},
        {"/USER/Profiles/default/actionmaps.xml", "it is user kyrstranger's"},
        {"/USER/Profiles/default/attributes.xml", "every local user may write it"},
        {"/USER/Profiles/default/his.sock", "it is user kyrstranger's"},
        {"/USER/Profiles/default/profile.xml", "it is user kyrstranger's"},
    };
    const SKyrFoundEntries found = Look();
    EXPECT_EQ(Seen(found), expected);
    EXPECT_EQ(found.m_paths.m_count, expected.size());

    SKyrGrantReport report;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(leased)));
    EXPECT_EQ(report.m_removed.m_count, 3u) << report.m_removed.Names();
    ASSERT_TRUE(fs::is_fifo(shared));
    EXPECT_NE(InodeOf(shared), inode);
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, shared), "r");
    EXPECT_EQ(report.m_madeAnew.m_first, std::vector<std::string>{shared});
    EXPECT_EQ(Look().m_paths.m_count, 0u) << Look().m_paths.Names();
}

// Someone watches 2,000 files in a folder everyone may write and opens each for writing the moment
// the grant changes it (inotify tells him), as one who wants root's run to meet his writers: the
// stranger with files of his own, and a member (whom the grant lets write) with files everyone could
// write. A writer who meets the grant's question whether a file has writers makes the system signal
// the grant's process: in every round the grant finishes and that process lives on. Nothing of the
// folder stays the stranger's or his to write; what the member holds keeps its bytes.
TEST_F(KyrFolderTrustTest, SomeoneWhoOpensFilesAsTheGrantMeetsThemEndsNothing)
{
    constexpr int kFiles = 2000;
    constexpr int kRounds = 2;
    struct SCase
    {
        const char* name;
        SKyrTestUser opener;
        uid_t owner;
    };
    const SCase cases[] = {
        {"the stranger, his own files", KYR_TEST_STRANGER, KYR_TEST_STRANGER.m_uid},
        {"a member, files everyone could write", KYR_TEST_MEMBER, 0},
    };
    const std::string folder = m_root + "/Watched";
    const std::string ready = m_outside + "/watching";
    for (const SCase& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            fs::remove_all(m_root);
            fs::remove(ready);
            fs::create_directories(folder);
            ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
            ASSERT_EQ(chmod(m_outside.c_str(), 0777), 0);
            for (int i = 0; i < kFiles; ++i) {
                const std::string file = folder + "/" + std::to_string(i);
                std::ofstream(file) << i;
                ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
                ASSERT_EQ(chmod(file.c_str(), 0666), 0);
            }
            ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
            const auto opener = KyrTestOpenWhenChanged(c.opener, folder, ready);
            ASSERT_TRUE(KyrTestWaitUntil([&] { return fs::exists(ready); }, 60));
            SKyrGrantReport report;
            ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
            EXPECT_EQ(report.m_leftOpen.m_count, 0u) << report.m_leftOpen.Names();
            EXPECT_GT(opener->Release(), 0);
            EXPECT_EQ(Look().m_paths.m_count, 0u) << Look().m_paths.Names();
            if (c.owner == 0) {
                EXPECT_EQ(report.m_madeAnew.m_count, 0u) << report.m_madeAnew.Names();
            }
        }
    }
}

// A chain of 130 folders the stranger made, each his and everyone's to write: the look finds each
// within its reach and the one below them it cannot look into; after the grant none of the chain is
// his or his to write (what lay too deep for the walk is gone), and the look finds nothing.
TEST_F(KyrFolderTrustTest, AChainOfFoldersTooDeepForTheWalkIsFoundAndNotLeftHis)
{
    constexpr int kChain = 130;
    ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
    const std::string root = m_root;
    ASSERT_EQ(AsStranger([&] {
                  std::string path = root;
                  for (int i = 0; i < kChain; ++i) {
                      path += "/d";
                      if (mkdir(path.c_str(), 0777) != 0 || chmod(path.c_str(), 0777) != 0)
                          return "level " + std::to_string(i) + ": " + strerror(errno);
                  }
                  std::ofstream(path + "/his.txt") << "his";
                  return std::string();
              }),
              "");
    // The folder itself (everyone's to write), the 128 of the chain within the walk's reach, and the
    // one it cannot look into.
    EXPECT_EQ(Look().m_paths.m_count, static_cast<size_t>(1 + KYR_WALK_MAX_DEPTH + 1));

    SKyrGrantReport report;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
    EXPECT_EQ(report.m_removed.m_count, 1u) << report.m_removed.Names();
    EXPECT_EQ(report.m_leftOpen.m_count, 0u) << report.m_leftOpen.Names();
    int depth = 0;
    std::string deeds;
    for (std::string path = m_root + "/d"; fs::exists(fs::symlink_status(path)); path += "/d", ++depth) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        if (st.st_uid == KYR_TEST_STRANGER.m_uid || (st.st_mode & S_IWOTH) != 0)
            deeds += path.substr(m_root.size()) + "\n";
    }
    EXPECT_EQ(depth, KYR_WALK_MAX_DEPTH);
    EXPECT_EQ(deeds, "");
    for (const auto& entry : fs::directory_iterator(m_root))
        EXPECT_EQ(entry.path().filename(), "d"); // nothing was left aside
    EXPECT_EQ(Look().m_paths.m_count, 0u) << Look().m_paths.Names();
}

// An immutable file of no use at the folder's top, everyone's to write by its mode, and one of the
// stranger's: the grant names them and passes them over, the rest of the tree is granted, and the
// look does not count them (nobody may change them).
TEST_F(KyrFolderTrustTest, AnImmutableEntryIsNamedAndTheRestGranted)
{
    for (const char* folder : {"/Bin64", "/Game", "/USER"})
        fs::create_directories(m_root + folder);
    const std::string junk = m_root + "/aaa-junk";
    const std::string his = m_root + "/aab-his";
    std::ofstream(junk) << "junk";
    std::ofstream(his) << "his";
    ASSERT_EQ(chmod(junk.c_str(), 0666), 0);
    ASSERT_EQ(chown(his.c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    if (!SetImmutable(junk, true))
        GTEST_SKIP() << "the file system here keeps no immutable flag: " << strerror(errno);
    ASSERT_TRUE(SetImmutable(his, true));
    struct SMutable
    {
        std::vector<std::string> paths;
        ~SMutable()
        {
            for (const std::string& path : paths)
                (void)SetImmutable(path, false);
        }
    } release{{junk, his}};

    SKyrGrantReport report;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &report), KYR_GRANT_OK);
    EXPECT_EQ(report.m_unchangeable.m_first, (std::vector<std::string>{junk, his}));
    EXPECT_NE(report.m_unchangeable.Names().find("(Operation not permitted)"), std::string::npos)
        << report.m_unchangeable.Names();
    EXPECT_EQ(report.m_leftOpen.m_count, 0u) << report.m_leftOpen.Names();
    for (const char* folder : {"/Bin64", "/Game", "/USER"})
        EXPECT_EQ(KyrTestGroupPermissions(m_root + folder, ACL_TYPE_ACCESS, m_users), 7) << folder;
    EXPECT_EQ(Look().m_paths.m_count, 0u) << Look().m_paths.Names();
}

} // namespace
