// The folder grant: the group's entry on every file and folder of the tree, and nothing outside the
// tree touched while members of the group swap entries of it for links during the walk; crash dumps
// and logs kept from the group at every grant; files made for their owner (KYR_FILE_PRIVATE); what
// a user makes below a shared folder; a group of many members found by its name.

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KyrFileSystem.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrSecurity.h"
#include "Platform/KyrUnicode.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestEntries.h"
#include "tests/Support/KyrTestWait.h"

namespace {

namespace fs = std::filesystem;

// What the entries are (mode, owner, both access lists, content).
std::vector<std::string> Describe(const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    for (const std::string& path : paths)
        out.push_back(path + ": " + KyrTestDescribeEntry(path));
    return out;
}

class KyrFolderAccessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Whom the grant trusts it learns from the test users' accounts, as on a system.
        (void)KyrTestGiveUsersAccounts();
        const struct group* users = getgrnam("users");
        if (users == nullptr)
            GTEST_SKIP() << "no group \"users\" on this system";
        m_group = users->gr_gid;
        m_root = KyrTestEnv().RootFolderPath() + "/install";
        m_canary = KyrTestEnv().RootFolderPath() + "/canary";
        fs::create_directories(m_root);
        fs::create_directories(m_canary + "/dir");
        std::ofstream(m_canary + "/file") << "private";
        ASSERT_EQ(chmod((m_canary + "/file").c_str(), 0600), 0);
        acl_t probe = acl_get_file(m_root.c_str(), ACL_TYPE_ACCESS);
        const bool supported = probe != nullptr && acl_set_file(m_root.c_str(), ACL_TYPE_ACCESS, probe) == 0;
        acl_free(probe);
        if (!supported)
            GTEST_SKIP() << "the test folder's file system keeps no access lists";
    }

    gid_t m_group = 0;
    std::string m_root;
    std::string m_canary;
};

TEST_F(KyrFolderAccessTest, EveryEntryGetsTheGroupAndNewOnesInheritIt)
{
    fs::create_directories(m_root + "/a/b");
    std::ofstream(m_root + "/a/b/data.pak") << "x";
    std::ofstream(m_root + "/run.sh") << "#!/bin/sh\n";
    ASSERT_EQ(chmod((m_root + "/run.sh").c_str(), 0750), 0);
    ASSERT_EQ(symlink((m_canary + "/file").c_str(), (m_root + "/a/link").c_str()), 0);
    // A second name of a file outside the tree, as a member may make of a file she may write.
    ASSERT_EQ(link((m_canary + "/file").c_str(), (m_root + "/a/b/linked").c_str()), 0);
    const auto canary = Describe({m_canary + "/file"});

    SKyrGrantReport skipped;
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", &skipped), KYR_GRANT_OK);
    EXPECT_EQ(skipped.m_linked.m_first, std::vector<std::string>{m_root + "/a/b/linked"});
    EXPECT_EQ(KyrTestGroupPermissions(m_root, ACL_TYPE_ACCESS, m_group), 7);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/a/b", ACL_TYPE_DEFAULT, m_group), 7);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/a/b/data.pak", ACL_TYPE_ACCESS, m_group), 6);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/run.sh", ACL_TYPE_ACCESS, m_group), 7);
    std::ofstream(m_root + "/a/b/later.txt") << "y";
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/a/b/later.txt", ACL_TYPE_ACCESS, m_group) & 6, 6);
    // The link is left alone, and so is what it names; so is the file of two names.
    EXPECT_EQ(Describe({m_canary + "/file"}), canary);
    EXPECT_EQ(KyrGrantGroupModifyTree(m_root, "no such group here"), KYR_GRANT_GROUP_FAILED);
}

// A folder whose owner is outside the group: the grant gives the owner entries of its own too, so
// that what root makes there after the grant (a folder, a file in it, a private file) stays the
// owner's to change, as it is the members'; crash dumps stay their owner's alone, logs are the
// owner's to read as they are the group's, and a stranger gets nothing of it.
TEST_F(KyrFolderAccessTest, WhatRootMakesInAFolderOfAUserOutsideTheGroupStaysThatUsersToChange)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER, KYR_TEST_VICTIM}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
    fs::create_directories(m_root + "/!dmp");
    fs::create_directories(m_root + "/LogBackups");
    std::ofstream(m_root + "/!dmp/old.dmp") << "dump";
    std::ofstream(m_root + "/LogBackups/old.log") << "log";
    ASSERT_EQ(chown(m_root.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
    SKyrGrantExceptions exceptions;
    exceptions.m_ownerOnly = {"!dmp"};
    exceptions.m_ownerAndGroup = {"LogBackups"};
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", nullptr, exceptions), KYR_GRANT_OK);
    // What root's run makes afterwards: a folder, a file in it, a private file.
    fs::create_directories(m_root + "/Big");
    std::ofstream(m_root + "/Big/huge.pak") << "pak";
    HANDLE file = KyrFileSystem().OpenFile(KyrUtf8ToWide(m_root + "/Big/run.log"), GENERIC_WRITE | KYR_FILE_PRIVATE,
                                           true, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    KyrFileSystem().CloseFile(file);
    struct SCase
    {
        const char* path;
        const char* owner;
        const char* member;
        const char* stranger;
    };
    const SCase cases[] = {
        {"/Big", "rwx", "rwx", "rx"},
        {"/Big/huge.pak", "rw", "rw", "r"},
        {"/Big/run.log", "rw", "rw", "-"},
        {"/LogBackups/old.log", "rw", "rw", "-"},
        {"/!dmp/old.dmp", "-", "-", "-"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_VICTIM, m_root + c.path), c.owner);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_root + c.path), c.member);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root + c.path), c.stranger);
    }
    // The owner puts a work file of its own into root's folder and renames it over root's file.
    const std::string big = m_root + "/Big";
    std::string updated;
    ASSERT_TRUE(KyrTestRunAs(KYR_TEST_VICTIM, [&big] {
        std::ofstream(big + "/huge.pak.kyrupd") << "new";
        return std::to_string(rename((big + "/huge.pak.kyrupd").c_str(), (big + "/huge.pak").c_str()));
    }, updated));
    EXPECT_EQ(updated, "0");
}

// A member of the group swaps a file and a folder of the tree with links to a private file and a
// private folder outside, over and over (an atomic exchange of the two names), while the grant runs
// again and again: the grant never reaches what the links name.
TEST_F(KyrFolderAccessTest, EntriesSwappedForLinksDuringTheWalkLeadTheGrantNowhere)
{
    constexpr int kFolders = 8;
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = m_root + "/d" + std::to_string(f);
        fs::create_directories(folder + "/realD");
        for (int i = 0; i < 20; ++i)
            std::ofstream(folder + "/f" + std::to_string(i)) << i;
        std::ofstream(folder + "/realF") << "real";
        ASSERT_EQ(symlink((m_canary + "/file").c_str(), (folder + "/swapF").c_str()), 0);
        ASSERT_EQ(symlink((m_canary + "/dir").c_str(), (folder + "/swapD").c_str()), 0);
    }
    const std::vector<std::string> outside = {m_canary, m_canary + "/file", m_canary + "/dir"};
    const auto before = Describe(outside);

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        std::vector<int> folders;
        for (int f = 0; f < kFolders; ++f)
            folders.push_back(open((m_root + "/d" + std::to_string(f)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        while (!stop.load()) {
            for (int fd : folders) {
                for (const auto& [real, link] : {std::pair{"realF", "swapF"}, std::pair{"realD", "swapD"}}) {
                    if (renameat2(fd, real, fd, link, RENAME_EXCHANGE) == 0)
                        swaps.fetch_add(1);
                }
            }
        }
        for (int fd : folders)
            close(fd);
    });
    // On a loaded machine the swapper may start late: the grants begin once it has swapped, and go on
    // past their 60 rounds until names were exchanged while they walked (bounded).
    const bool swapping = KyrTestWaitUntil([&] { return swaps.load() > 0; }, 60.0);
    const long swapsBefore = swaps.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int failures = 0;
    for (int round = 0; swapping && (round < 60 || (swaps.load() == swapsBefore &&
                                                    std::chrono::steady_clock::now() < end));
         ++round)
        failures += KyrGrantGroupModifyTree(m_root, "users") != KYR_GRANT_OK ? 1 : 0;
    const long swapsDuring = swaps.load() - swapsBefore;
    stop.store(true);
    swapper.join();

    ASSERT_TRUE(swapping) << "this system cannot exchange two names";
    EXPECT_GT(swapsDuring, 0) << "no names were exchanged while the grants walked";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Describe(outside), before);
    // The entries that stood still got the grant.
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/d3/f7", ACL_TYPE_ACCESS, m_group), 6);
}

// A folder of root's that everyone may write, and in it what lets users outside the sharing write:
// a folder and a file everyone may write, an inherited list that gives others write, a folder
// whose lists name the stranger, and a folder that passes on a group of the stranger's that may
// write. After the grant the stranger may write none of it, nor what root makes there afterwards;
// the member may write all of it, and everyone keeps reading.
TEST_F(KyrFolderAccessTest, NobodyOutsideTheSharingMayChangeAnythingOfAFolderEveryoneCouldWrite)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
    const std::string stranger = std::to_string(KYR_TEST_STRANGER.m_uid);
    for (const char* folder : {"/open", "/inherits", "/named", "/passes"})
        fs::create_directories(m_root + folder);
    std::ofstream(m_root + "/open/data.pak") << "data";
    ASSERT_EQ(chmod(m_root.c_str(), 0777), 0);
    ASSERT_EQ(chmod((m_root + "/open").c_str(), 0777), 0);
    ASSERT_EQ(chmod((m_root + "/open/data.pak").c_str(), 0666), 0);
    const std::string openList = "u::rwx,g::rwx,o::rwx";
    acl_t inherited = acl_from_text(openList.c_str());
    ASSERT_NE(inherited, nullptr);
    ASSERT_EQ(acl_set_file((m_root + "/inherits").c_str(), ACL_TYPE_DEFAULT, inherited), 0);
    acl_free(inherited);
    const std::string named = "u::rwx,g::r-x,o::r-x,m::rwx,user:" + stranger + ":rwx";
    ASSERT_TRUE(KyrTestSetAccessList(m_root + "/named", named));
    acl_t namedInherited = acl_from_text(named.c_str());
    ASSERT_NE(namedInherited, nullptr);
    ASSERT_EQ(acl_set_file((m_root + "/named").c_str(), ACL_TYPE_DEFAULT, namedInherited), 0);
    acl_free(namedInherited);
    ASSERT_EQ(chown((m_root + "/passes").c_str(), 0, KYR_TEST_STRANGER.m_uid), 0);
    ASSERT_EQ(chmod((m_root + "/passes").c_str(), 02775), 0);

    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    // What root makes afterwards, as the update does: files that everyone may write by their mode.
    for (const char* folder : {"", "/open", "/inherits", "/named", "/passes"}) {
        const std::string made = m_root + folder + "/made.bin";
        const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0777);
        ASSERT_GE(fd, 0) << made;
        close(fd);
        fs::create_directories(m_root + folder + "/madeFolder");
    }
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        const std::string strangers = KyrTestAccessAs(KYR_TEST_STRANGER, path);
        EXPECT_EQ(strangers.find('w'), std::string::npos) << strangers;
        EXPECT_NE(strangers.find('r'), std::string::npos) << strangers;
        EXPECT_NE(KyrTestAccessAs(KYR_TEST_MEMBER, path).find("rw"), std::string::npos);
    }
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root), "rx");
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_root), "rwx");
}

// A member gives a private file outside the folder (another player's, shared with her alone) a second
// name in the granted folder and takes it away again, over and over, while the grant walks the folder
// hundreds of times: the walk may open the file by that name and find one name left on it, yet the
// file's lists, mode and owner stay as they were (the file is a player's the folder is not shared
// with: where the walk finds it of more names, it takes that name from the folder).
TEST_F(KyrFolderAccessTest, ASecondNameAddedAndRemovedDuringTheWalksLeadsTheGrantNowhere)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_VICTIM}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
    fs::create_directories(m_root + "/Game");
    std::ofstream(m_root + "/Game/data.pak") << "data";
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    const std::string outside = m_canary + "/file";
    ASSERT_EQ(chmod(m_canary.c_str(), 0711), 0);
    ASSERT_EQ(chown(outside.c_str(), KYR_TEST_VICTIM.m_uid, KYR_TEST_VICTIM.m_uid), 0);
    ASSERT_TRUE(KyrTestSetAccessList(outside, "u::rwx,g::---,o::---,m::rw-,user:" +
                                                  std::to_string(KYR_TEST_MEMBER.m_uid) + ":rw-"));
    const auto before = Describe({outside});

    const std::string name = m_root + "/Game/secret";
    CKyrTestRepeater member(KYR_TEST_MEMBER, [&] {
        if (link(outside.c_str(), name.c_str()) == 0)
            (void)unlink(name.c_str());
    });
    // The member may start late on a loaded machine: the walks go on until a hundred of them met the
    // second name (bounded).
    int failures = 0;
    int sawTheName = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int walk = 0; walk < 400 || (sawTheName < 100 && std::chrono::steady_clock::now() < end); ++walk) {
        SKyrGrantReport skipped;
        failures += KyrGrantGroupModifyTree(m_root, "users", &skipped) != KYR_GRANT_OK ? 1 : 0;
        sawTheName += skipped.m_linked.m_count + skipped.m_changed.m_count + skipped.m_movedAside.m_count == 0 ? 0 : 1;
    }
    EXPECT_GT(member.Release(), 0) << "the member never ran";
    EXPECT_GE(sawTheName, 100) << "too few walks met the second name";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Describe({outside}), before);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/Game/data.pak", ACL_TYPE_ACCESS, m_group), 6);
}

// Crash dumps (a new one, one an older grant opened to the group) become their owner's alone, logs
// (a new one, one an older copy made readable by all) their owner's and the group's, at every
// grant; the folders stay open to the group for its members' own dumps and logs.
TEST_F(KyrFolderAccessTest, DumpsStayTheOwnersAndLogsTheGroupsAtEveryGrant)
{
    fs::create_directories(m_root + "/!dmp");
    fs::create_directories(m_root + "/LogBackups");
    std::ofstream(m_root + "/!dmp/new.dmp") << "dump";
    ASSERT_EQ(chmod((m_root + "/!dmp/new.dmp").c_str(), 0600), 0);
    std::ofstream(m_root + "/LogBackups/new.log") << "log";
    ASSERT_EQ(chmod((m_root + "/LogBackups/new.log").c_str(), 0600), 0);
    std::ofstream(m_root + "/LogBackups/old.log") << "log";
    ASSERT_EQ(chmod((m_root + "/LogBackups/old.log").c_str(), 0664), 0);
    // An earlier grant without exceptions opened this dump to the group.
    std::ofstream(m_root + "/!dmp/old.dmp") << "dump";
    ASSERT_EQ(chmod((m_root + "/!dmp/old.dmp").c_str(), 0600), 0);
    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    ASSERT_EQ(KyrTestGroupPermissions(m_root + "/!dmp/old.dmp", ACL_TYPE_ACCESS, m_group), 6);

    SKyrGrantExceptions exceptions;
    exceptions.m_ownerOnly = {"!dmp"};
    exceptions.m_ownerAndGroup = {"LogBackups"};
    for (int grant = 0; grant < 2; ++grant) {
        SCOPED_TRACE("grant " + std::to_string(grant + 1));
        ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users", nullptr, exceptions), KYR_GRANT_OK);
        for (const char* dump : {"/!dmp/new.dmp", "/!dmp/old.dmp"}) {
            SCOPED_TRACE(dump);
            EXPECT_EQ(KyrTestModeOf(m_root + dump), "0600");
            EXPECT_EQ(acl_extended_file((m_root + dump).c_str()), 0);
        }
        for (const char* log : {"/LogBackups/new.log", "/LogBackups/old.log"}) {
            SCOPED_TRACE(log);
            EXPECT_EQ(KyrTestModeOf(m_root + log), "0660");
            EXPECT_EQ(KyrTestGroupPermissions(m_root + log, ACL_TYPE_ACCESS, m_group), 6);
        }
        for (const char* folder : {"/!dmp", "/LogBackups"}) {
            EXPECT_EQ(KyrTestGroupPermissions(m_root + folder, ACL_TYPE_ACCESS, m_group), 7) << folder;
            EXPECT_EQ(KyrTestGroupPermissions(m_root + folder, ACL_TYPE_DEFAULT, m_group), 7) << folder;
        }
    }
    // What other users may do, asked of the system itself.
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_root + "/LogBackups/old.log"), "rw");
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_MEMBER, m_root + "/!dmp/old.dmp"), "-");
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root + "/LogBackups/old.log"), "-");
    EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, m_root + "/LogBackups/new.log"), "-");
}

// A file made for its owner: 0600, or in a granted folder 0660 through the group's entry alone (the
// owning group and others get nothing). A file another user planted at the name, and holds open,
// is replaced, so nothing written reaches that user; a link planted there is refused, what it names
// left alone. Below the install folder (protected), an entry for another user that a member put into
// the inherited list of a folder of hers there is not the file's: only the install folder's sharing
// (the grant's group) keeps its entry.
TEST_F(KyrFolderAccessTest, AFileMadeForItsOwnerIsNoOneElses)
{
    const std::string canary = m_canary + "/file";
    struct SCase
    {
        const char* name;
        bool granted;
        const char* planted; // "", "file", "link" or "entry" (an inherited entry for another user)
        const char* mode;    // of what is there afterwards
    };
    const SCase cases[] = {
        {"an ungranted folder", false, "", "0600"},
        {"a granted folder", true, "", "0660"},
        {"a file planted and held open", true, "file", "0660"},
        {"a link planted", false, "link", "0777"},
        {"an entry for another user inherited", true, "entry", "0660"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        if (c.granted) {
            ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
        }
        const bool entry = std::string(c.planted) == "entry";
        const std::string path = m_root + (entry ? "/LogBackups/run.log" : "/run.log");
        CKyrFolderProtection protection;
        if (entry) {
            // The member's folder, as she left it: the grant's inherited list with one more entry.
            fs::create_directories(m_root + "/LogBackups");
            acl_t inherited = acl_get_file(m_root.c_str(), ACL_TYPE_DEFAULT);
            ASSERT_NE(inherited, nullptr);
            acl_entry_t added = nullptr;
            const uid_t other = KYR_TEST_STRANGER.m_uid;
            acl_permset_t permissions = nullptr;
            ASSERT_EQ(acl_create_entry(&inherited, &added), 0);
            ASSERT_EQ(acl_set_tag_type(added, ACL_USER), 0);
            ASSERT_EQ(acl_set_qualifier(added, &other), 0);
            ASSERT_EQ(acl_get_permset(added, &permissions), 0);
            ASSERT_EQ(acl_add_perm(permissions, ACL_READ), 0);
            ASSERT_EQ(acl_add_perm(permissions, ACL_WRITE), 0);
            ASSERT_EQ(acl_set_permset(added, permissions), 0);
            ASSERT_EQ(acl_calc_mask(&inherited), 0);
            EXPECT_EQ(acl_set_file((m_root + "/LogBackups").c_str(), ACL_TYPE_DEFAULT, inherited), 0);
            acl_free(inherited);
            protection.Protect(KyrUtf8ToWide(m_root));
        }
        int planted = -1;
        if (std::string(c.planted) == "file") {
            std::ofstream(path) << "planted";
            ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            planted = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(planted, 0);
        } else if (std::string(c.planted) == "link") {
            ASSERT_EQ(symlink(canary.c_str(), path.c_str()), 0);
        }
        const auto outside = Describe({canary});
        HANDLE file = KyrFileSystem().OpenFile(KyrUtf8ToWide(path), GENERIC_WRITE | KYR_FILE_PRIVATE, true, 0);
        if (std::string(c.planted) == "link") {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(KyrGetLastError(), ERROR_CANT_RESOLVE_FILENAME);
        } else {
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            DWORD done = 0;
            EXPECT_TRUE(KyrFileSystem().WriteFile(file, "secret", 6, done));
            KyrFileSystem().CloseFile(file);
        }
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        EXPECT_EQ(std::string(mode), c.mode);
        if (c.granted) {
            EXPECT_EQ(KyrTestGroupPermissions(path, ACL_TYPE_ACCESS, m_group), 6);
        }
        if (entry) {
            const std::string stranger = "user:" + std::to_string(KYR_TEST_STRANGER.m_uid);
            EXPECT_EQ(KyrTestDescribeEntry(path).find(stranger), std::string::npos) << KyrTestDescribeEntry(path);
        }
        if (planted >= 0) {
            char seen[16] = {};
            EXPECT_EQ(pread(planted, seen, sizeof(seen) - 1, 0), 7);
            EXPECT_STREQ(seen, "planted");
            close(planted);
        }
        EXPECT_EQ(Describe({canary}), outside);
    }
}

// What a user makes below a shared folder through the file layer (a folder, a file in it) is every
// sharer's to change, whatever the user's umask: the folder's group by its mode bits (the folder's
// owner outside it included), a user named in its list; a folder shared with nobody keeps what the
// umask gives, and nobody outside the sharing gets write. A file of it that the maker lets run, or
// gives a runnable file's rights, every sharer may run too (its entry was made with the maker's rights
// of that moment, read and write). Where the maker is outside the folder's group, the folder made
// cannot pass the group on (the system takes its set-group-id bit), which the file layer can tell.
TEST_F(KyrFolderAccessTest, WhatAUserMakesBelowASharedFolderIsEverySharersWhateverTheUmask)
{
    for (const SKyrTestUser& user : {KYR_TEST_MEMBER, KYR_TEST_STRANGER, KYR_TEST_VICTIM}) {
        if (const std::string why = KyrTestCannotActAs(user); !why.empty())
            GTEST_SKIP() << why;
    }
    ASSERT_EQ(chmod(KyrTestEnv().RootFolderPath().c_str(), 0711), 0);
    enum EShared { NOT_SHARED, MODE_BITS, SET_GROUP_ID, NAMED_MEMBER };
    struct SCase
    {
        const char* name;
        EShared shared;
        SKyrTestUser maker;
        SKyrTestUser sharer; // who may change it too
        const char* folder;  // what the sharer may do with the new folder and the file in it
        const char* file;
        const char* program; // and with the file once the maker let it run, and a file given its rights
        bool passesOn;       // the new folder passes the folder's group on
    };
    const SCase cases[] = {
        {"mode 0775 of group users, a member makes", MODE_BITS, KYR_TEST_MEMBER, KYR_TEST_VICTIM, "rwx", "rw", "rwx",
         true},
        {"mode 0775 of group users, the owner outside it makes", MODE_BITS, KYR_TEST_VICTIM, KYR_TEST_MEMBER, "rwx",
         "rw", "rwx", false},
        {"mode 2775 of group users, a member makes", SET_GROUP_ID, KYR_TEST_MEMBER, KYR_TEST_VICTIM, "rwx", "rw", "rwx",
         true},
        {"mode 2775 of group users, the owner outside it makes", SET_GROUP_ID, KYR_TEST_VICTIM, KYR_TEST_MEMBER, "rwx",
         "rw", "rwx", false},
        {"a named entry for the member, the owner makes", NAMED_MEMBER, KYR_TEST_VICTIM, KYR_TEST_MEMBER, "rwx", "rw",
         "rwx", true},
        {"shared with nobody", NOT_SHARED, KYR_TEST_VICTIM, KYR_TEST_MEMBER, "rx", "r", "rx", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        ASSERT_EQ(chown(m_root.c_str(), KYR_TEST_VICTIM.m_uid, c.shared == NOT_SHARED ? KYR_TEST_VICTIM.m_uid : m_group),
                  0);
        ASSERT_EQ(chmod(m_root.c_str(), c.shared == SET_GROUP_ID ? 02775 : c.shared == MODE_BITS ? 0775 : 0755), 0);
        if (c.shared == NAMED_MEMBER) {
            acl_t acl = acl_from_text(("u::rwx,g::r-x,o::r-x,m::rwx,user:" + std::to_string(KYR_TEST_MEMBER.m_uid) +
                                       ":rwx")
                                          .c_str());
            ASSERT_NE(acl, nullptr);
            EXPECT_EQ(acl_set_file(m_root.c_str(), ACL_TYPE_ACCESS, acl), 0);
            acl_free(acl);
        }
        const std::string folder = m_root + "/made";
        const std::string file = folder + "/data.bin";
        const std::string program = folder + "/game.bin";
        const std::string copy = folder + "/other.bin";
        // Makes the file at the path, or lets it run; what failed, else "".
        const auto make = [](const std::string& path) {
            HANDLE opened = KyrFileSystem().OpenFile(KyrUtf8ToWide(path), GENERIC_WRITE, true, 0);
            if (opened == INVALID_HANDLE_VALUE)
                return "no file: " + std::to_string(KyrGetLastError());
            KyrFileSystem().CloseFile(opened);
            return std::string();
        };
        std::string made;
        ASSERT_TRUE(KyrTestRunAs(c.maker, [&] {
            umask(022);
            CKyrFolderProtection protection;
            protection.Protect(KyrUtf8ToWide(m_root));
            if (!KyrFileSystem().CreateDirectory(KyrUtf8ToWide(folder)))
                return std::string("no folder: ") + std::to_string(KyrGetLastError());
            for (const std::string& path : {file, program, copy}) {
                if (const std::string failed = make(path); !failed.empty())
                    return failed;
            }
            if (!KyrFileSystem().SetExecutable(KyrUtf8ToWide(program)) ||
                !KyrFileSystem().CopyFileMode(KyrUtf8ToWide(program), KyrUtf8ToWide(copy)))
                return std::string("no run right: ") + std::to_string(KyrGetLastError());
            const int fd = open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            const int madeFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            SKyrFolderSharing sharing;
            const bool known = fd >= 0 && madeFd >= 0 && KyrSharingOf(fd, sharing);
            const bool passesOn = known && KyrPassesOnTheGroup(madeFd, sharing);
            close(fd);
            close(madeFd);
            return known ? std::string(passesOn ? "made, passes on" : "made") : std::string("no sharing");
        }, made));
        ASSERT_EQ(made, c.passesOn ? "made, passes on" : "made");
        EXPECT_EQ(KyrTestAccessAs(c.sharer, folder), c.folder);
        EXPECT_EQ(KyrTestAccessAs(c.sharer, file), c.file);
        EXPECT_EQ(KyrTestAccessAs(c.sharer, program), c.program);
        EXPECT_EQ(KyrTestAccessAs(c.sharer, copy), c.program);
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, folder), "rx");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, file), "r");
        EXPECT_EQ(KyrTestAccessAs(KYR_TEST_STRANGER, program), "rx");
    }
}

// A group whose entry outgrows any fixed buffer (thousands of members, some 60 KB): found by its
// name, granted the folder, and known to its member as hers. In a child with a mount namespace of its
// own, where the group file is a copy with that group added; the machine's stays as it is.
TEST_F(KyrFolderAccessTest, AGroupOfManyMembersIsFoundByItsName)
{
    if (const std::string why = KyrTestCannotActAs(KYR_TEST_MEMBER); !why.empty())
        GTEST_SKIP() << why;
    constexpr gid_t kLarge = 4799;
    const std::string groups = KyrTestEnv().RootFolderPath() + "/group";
    {
        std::ifstream system("/etc/group");
        std::ofstream copy(groups);
        copy << system.rdbuf() << "kyrlarge:x:" << kLarge << ":";
        for (int i = 0; i < 6000; ++i)
            copy << (i == 0 ? "" : ",") << "member" << i;
        copy << "\n";
    }
    const std::string folder = m_root;
    std::string result;
    ASSERT_TRUE(KyrTestRunInChild([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            return "no mount namespace: " + std::to_string(errno);
        uint32_t gid = 0;
        std::string text = KyrGroupId("kyrlarge", gid) ? "id " + std::to_string(gid) : std::string("no id");
        text += KyrGrantGroupModifyTree(folder, "kyrlarge") == KYR_GRANT_OK ? ", granted" : ", not granted";
        // The member, with the large group among hers.
        const gid_t hers[] = {kLarge};
        if (setgroups(1, hers) != 0 || setgid(KYR_TEST_MEMBER.m_uid) != 0 || setuid(KYR_TEST_MEMBER.m_uid) != 0)
            return text + ", not the member";
        return text + (KyrUserIsInGroup("kyrlarge") ? ", a member" : ", no member") +
               (KyrUserIsInGroup("users") ? " of users" : "");
    }, result));
    if (result.rfind("no mount namespace", 0) == 0)
        GTEST_SKIP() << result;
    EXPECT_EQ(result, "id " + std::to_string(kLarge) + ", granted, a member");
    EXPECT_EQ(KyrTestGroupPermissions(m_root, ACL_TYPE_ACCESS, kLarge), 7);
    EXPECT_EQ(KyrTestGroupPermissions(m_root, ACL_TYPE_DEFAULT, kLarge), 7);
}

} // namespace
