// Whom an install folder trusts (its owner, root, its named users and the accounts of its groups),
// the look for entries an outsider may change, and the grant that leaves none: an outsider's
// folders and files made the folder owner's, his file of two names moved aside, a file he held open
// for writing made anew, a file of root's that he gave a second name closed to him; and on a file
// system without access lists, the same closing by the mode bits alone.

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/CKyrFolderTrust.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

    SKyrFolderSharing sharing = Sharing();
    CKyrFolderTrust trust(sharing, false);
    SKyrFoundEntries found;
    ASSERT_TRUE(KyrFindOutsiders(m_root, trust, found));
    std::map<std::string, std::string> seen;
    for (size_t i = 0; i < found.m_outsiders.size(); ++i)
        seen[found.m_paths.m_first[i].substr(m_root.size())] = found.m_outsiders[i].Words();
    const std::map<std::string, std::string> expected = {
        {"/Bin64", "it is user kyrstranger's"},
        {"/start.xml", "every local user may write it"},
        {"/Game/data.pak", "user kyrstranger may write it"},
        {"/KyrTools", "group kyrstranger may write it"},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(found.m_paths.m_count, 4u);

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
    CKyrFolderTrust trust(Sharing(), false);
    SKyrFoundEntries found;
    ASSERT_TRUE(KyrFindOutsiders(m_root, trust, found));
    EXPECT_EQ(found.m_paths.m_count, 0u) << found.m_paths.Names();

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
    EXPECT_EQ(KyrTestModeOf(m_outside + "/0"), "0644");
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
    struct SUnmount
    {
        std::string path;
        ~SUnmount() { (void)umount2(path.c_str(), MNT_DETACH); }
    } unmount{mounted};
    ASSERT_FALSE(KyrKeepsAccessLists(mounted));
    const std::string root = mounted + "/install";
    fs::create_directories(root + "/Game");
    ASSERT_EQ(chown(root.c_str(), KYR_TEST_VICTIM.m_uid, m_users), 0);
    ASSERT_EQ(chmod(root.c_str(), 02777), 0);
    std::ofstream(root + "/Game/data.pak") << "data";
    ASSERT_EQ(chmod((root + "/Game/data.pak").c_str(), 0666), 0);
    ASSERT_EQ(chown((root + "/Game").c_str(), KYR_TEST_STRANGER.m_uid, KYR_TEST_STRANGER.m_uid), 0);
    ASSERT_EQ(chmod((root + "/Game").c_str(), 0777), 0);

    SKyrGrantReport report;
    EXPECT_EQ(KyrGrantGroupModifyTree(root, "users", &report), KYR_GRANT_NO_LISTS);
    EXPECT_EQ(KyrTestModeOf(root), "2775");
    EXPECT_EQ(KyrTestModeOf(root + "/Game/data.pak"), "0644"); // its group, root's, is not the sharing's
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

} // namespace
