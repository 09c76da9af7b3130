// The file layer below a protected folder: no operation goes through a symbolic link, whether the
// kernel resolves the path (openat2) or the layer walks it component by component.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/KyrAsideName.h"
#include "Platform/KyrBeneath.h"
#include "Platform/KyrFileSystem.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrSecurity.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

namespace fs = std::filesystem;

class KyrBeneathTest : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        KyrBeneathUseWalkOnly(GetParam());
        m_root = KyrTestEnv().RootFolderPath() + "/install";
        m_outside = KyrTestEnv().RootFolderPath() + "/outside";
        fs::create_directories(m_root + "/real");
        fs::create_directories(m_outside);
        std::ofstream(m_outside + "/secret") << "outside";
        std::ofstream(m_root + "/real/file") << "inside";
        ASSERT_EQ(chmod(m_outside.c_str(), 0700), 0);
        ASSERT_EQ(symlink(m_outside.c_str(), (m_root + "/linked").c_str()), 0);
        ASSERT_EQ(symlink((m_outside + "/secret").c_str(), (m_root + "/real/secret").c_str()), 0);
        KyrProtectFolder(W(m_root));
    }
    void TearDown() override
    {
        KyrUnprotectFolder(W(m_root));
        KyrBeneathUseWalkOnly(false);
    }
    static std::wstring W(const std::string& path) { return std::wstring(path.begin(), path.end()); }
    std::wstring In(const std::string& relative) { return W(m_root + "/" + relative); }

    std::string m_root;
    std::string m_outside;
};

TEST_P(KyrBeneathTest, NothingGoesThroughALink)
{
    IKyrFileSystem& files = KyrDefaultFileSystem();
    DWORD attributes = 0;
    // Through a linked folder: every operation is refused with the link error.
    EXPECT_FALSE(files.GetAttributes(In("linked/secret"), attributes));
    EXPECT_EQ(KyrGetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(files.OpenFile(In("linked/secret"), GENERIC_READ, false, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(KyrGetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(files.OpenFile(In("linked/new"), GENERIC_WRITE, true, 0), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(files.DeleteFile(In("linked/secret")));
    EXPECT_FALSE(files.CreateDirectory(In("linked/dir")));
    EXPECT_FALSE(files.MoveFile(In("real/file"), In("linked/moved")));
    EXPECT_FALSE(files.CreateHardLink(In("real/file"), In("linked/second")));
    EXPECT_FALSE(files.SetAttributes(In("linked/secret"), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(files.OpenStdio(In("linked/secret"), "r"), nullptr);
    WIN32_FIND_DATAW entry;
    EXPECT_EQ(files.FindFirst(In("linked/*"), entry), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(files.GetAttributes(In("real/../linked/secret"), attributes));
    // A link as the last component: not opened, its target's mode and owner untouched; deleting it
    // removes the link only.
    EXPECT_EQ(files.OpenFile(In("real/secret"), GENERIC_READ, false, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(KyrGetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(files.OpenFile(In("real/secret"), GENERIC_WRITE, true, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(KyrGrantFullAccess(KyrNativePath(In("real/secret")).c_str(), getuid()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(KyrSetFileOwner(KyrNativePath(In("real/secret")).c_str(), getuid()), ERROR_ACCESS_DENIED);
    EXPECT_EQ(KyrGrantFullAccess(KyrNativePath(In("linked")).c_str(), getuid()), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(files.DeleteFile(In("real/secret")));
    EXPECT_TRUE(files.RemoveDirectory(In("linked")));

    struct stat st;
    ASSERT_EQ(stat(m_outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::ifstream secret(m_outside + "/secret");
    std::string text;
    secret >> text;
    EXPECT_EQ(text, "outside");
    EXPECT_EQ(fs::directory_iterator(m_outside)->path().filename(), "secret");

    // Real entries below the folder work as before.
    HANDLE file = files.OpenFile(In("real/file"), GENERIC_READ, false, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(files.CloseFile(file));
    EXPECT_TRUE(files.CreateDirectory(In("real/dir")));
    EXPECT_TRUE(files.MoveFile(In("real/file"), In("real/dir/file")));
    EXPECT_TRUE(files.GetAttributes(In("real/dir/file"), attributes));
}

// What is moved aside stays in its own folder under an aside name of its name: through a linked
// folder nothing is moved, and a link at the path is moved itself, its target left where it is.
TEST_P(KyrBeneathTest, WhatIsMovedAsideStaysInItsFolder)
{
    std::wstring aside;
    EXPECT_FALSE(KyrMoveAside(In("linked/secret"), aside));
    EXPECT_EQ(KyrGetLastError(), ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_TRUE(aside.empty());
    for (const char* name : {"secret", "file"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(KyrMoveAside(In(std::string("real/") + name), aside));
        const fs::path moved = KyrNativePath(aside);
        EXPECT_EQ(moved.parent_path(), fs::path(m_root + "/real"));
        EXPECT_TRUE(KyrIsAsideName(moved.filename().string(), name)) << moved;
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_root + "/real/" + name)));
        EXPECT_EQ(fs::is_symlink(moved), std::string(name) == "secret");
    }
    EXPECT_EQ(fs::directory_iterator(m_outside)->path().filename(), "secret");
    EXPECT_FALSE(KyrMoveAside(In("real/gone"), aside));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Resolution, KyrBeneathTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Walk" : "Openat2"; });

} // namespace
