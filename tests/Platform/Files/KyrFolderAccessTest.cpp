// The folder grant: the group's entry on every file and folder of the tree, and nothing outside the
// tree touched while members of the group swap entries of it for links during the walk.

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/KyrFolderAccess.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestEntries.h"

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
    const auto canary = Describe({m_canary + "/file"});

    ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
    EXPECT_EQ(KyrTestGroupPermissions(m_root, ACL_TYPE_ACCESS, m_group), 7);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/a/b", ACL_TYPE_DEFAULT, m_group), 7);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/a/b/data.pak", ACL_TYPE_ACCESS, m_group), 6);
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/run.sh", ACL_TYPE_ACCESS, m_group), 7);
    std::ofstream(m_root + "/a/b/later.txt") << "y";
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/a/b/later.txt", ACL_TYPE_ACCESS, m_group) & 6, 6);
    // The link is left alone, and so is what it names.
    EXPECT_EQ(Describe({m_canary + "/file"}), canary);
    EXPECT_EQ(KyrGrantGroupModifyTree(m_root, "no such group here"), KYR_GRANT_GROUP_FAILED);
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
    int failures = 0;
    for (int round = 0; round < 60; ++round)
        failures += KyrGrantGroupModifyTree(m_root, "users") != KYR_GRANT_OK ? 1 : 0;
    stop.store(true);
    swapper.join();

    ASSERT_GT(swaps.load(), 0) << "this system cannot exchange two names";
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(Describe(outside), before);
    // The entries that stood still got the grant.
    EXPECT_EQ(KyrTestGroupPermissions(m_root + "/d3/f7", ACL_TYPE_ACCESS, m_group), 6);
}

} // namespace
