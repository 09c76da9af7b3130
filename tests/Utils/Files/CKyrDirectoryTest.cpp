/*
 * Runs CKyrDirectory's create and delete and CKyrFileFinder's search on real files in the test's
 * folder. The fixture helpers build and inspect those files directly, while m_fs injects errors
 * that real files would seldom give. Results are judged by the return value, the last error, what
 * is left on disk and the number of log lines. Log counts add up over a test, so the expected
 * numbers depend on the calls made before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFileFinder.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Utils/Files/KyrFilesTestFixture.h"

namespace {

using FS = CKyrTestFileSystem;

class CKyrDirectoryTest : public CKyrFilesTest
{
protected:
    // tree/a.txt, tree/ro.txt (read-only), tree/sub/b.txt, tree/sub/deeper/c.txt, tree/empty/
    void MakeTree()
    {
        // MakeDir makes one level and fails on an existing name, so parents come first, and the
        // tree can be built again only after it is gone.
        MakeDir("tree");
        MakeDir("tree/sub");
        MakeDir("tree/sub/deeper");
        MakeDir("tree/empty");
        WriteText("tree/a.txt", "a");
        WriteText("tree/ro.txt", "r");
        ASSERT_EQ(chmod(Path("tree/ro.txt").c_str(), 0444), 0);
        WriteText("tree/sub/b.txt", "b");
        WriteText("tree/sub/deeper/c.txt", "c");
    }
};

TEST_F(CKyrDirectoryTest, CreateMakesMissingParents)
{
    std::wstring deep = KyrUtf8ToWide(m_root) + L"\\x\\y\\z";
    EXPECT_FALSE(CKyrDirectory::Create(deep, false, false, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Logged("Failed to create directory"), 1);

    EXPECT_TRUE(CKyrDirectory::Create(deep, false, true, true));
    EXPECT_TRUE(Exists("x/y/z"));
    // z lacks y and y lacks x, which gives two messages; x finds its parent, the test folder, and
    // gives none.
    EXPECT_EQ(Logged("Path is not found. Create intermediate folders."), 2);

    // The second argument makes an existing folder a success; without it the next call fails with
    // ERROR_ALREADY_EXISTS.
    EXPECT_TRUE(CKyrDirectory::Create(deep, true, false, true));
    EXPECT_EQ(Logged("Directory already exists"), 1);
    EXPECT_FALSE(CKyrDirectory::Create(deep, false, true, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_ALREADY_EXISTS);

    // Nothing above a relative first component to create.
    m_fs.Fail(FS::OP_CREATE_DIRECTORY, "", ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(CKyrDirectory::Create(L"nowhere", true, true, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(CKyrDirectoryTest, RecursiveDeleteRemovesTheWholeTree)
{
    MakeTree();
    EXPECT_TRUE(CKyrDirectory::Delete(WPath("tree"), true, false, false));
    EXPECT_FALSE(Exists("tree"));

    // A missing folder counts as deleted, recursive or not; a full one stays without recursion.
    EXPECT_TRUE(CKyrDirectory::Delete(WPath("tree"), true, false, false));
    EXPECT_TRUE(CKyrDirectory::Delete(WPath("tree"), false, false, true));
    // Two calls met the missing folder, but just one of them reported it.
    EXPECT_EQ(Logged("does not exist."), 1);
    MakeTree();
    EXPECT_FALSE(CKyrDirectory::Delete(WPath("tree"), false, false, false));
    EXPECT_EQ(KyrGetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(Exists("tree/sub/deeper/c.txt"));
}

TEST_F(CKyrDirectoryTest, RecursiveDeleteNeverFollowsLinks)
{
    MakeDir("outside");
    WriteText("outside/precious.txt", "keep");
    MakeDir("victim");
    WriteText("victim/own.txt", "go");
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("victim/dirlink").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside/precious.txt").c_str(), Path("victim/filelink").c_str()), 0);
    ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("victim/dangling").c_str()), 0);
    // A delete that cleared the read-only mark through filelink would change this mode, which is
    // checked below.
    ASSERT_EQ(chmod(Path("outside/precious.txt").c_str(), 0444), 0);

    EXPECT_TRUE(CKyrDirectory::Delete(WPath("victim"), true, false, false));
    EXPECT_FALSE(Exists("victim"));
    EXPECT_EQ(ReadText("outside/precious.txt"), "keep");
    struct stat st;
    ASSERT_EQ(stat(Path("outside/precious.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u); // the target's attributes were not touched either

    // A folder given as a link: the link goes, the folder it names stays whole.
    ASSERT_EQ(symlink(Path("outside").c_str(), Path("alias").c_str()), 0);
    EXPECT_TRUE(CKyrDirectory::Delete(WPath("alias"), true, false, false));
    // The folder outside still exists, so a link left behind would show up here.
    EXPECT_FALSE(Exists("alias"));
    EXPECT_EQ(ReadText("outside/precious.txt"), "keep");
}

TEST_F(CKyrDirectoryTest, FailuresStopTheDeleteOrArePassedOver)
{
    MakeTree();
    m_fs.Fail(FS::OP_DELETE, "tree/sub/b.txt", ERROR_SHARING_VIOLATION);
    // With the third argument false, the first failure ends the delete.
    EXPECT_FALSE(CKyrDirectory::Delete(WPath("tree"), true, false, false));
    EXPECT_TRUE(Exists("tree/sub/b.txt"));
    EXPECT_EQ(m_fs.Pauses(), 0); // entries are deleted without waiting

    EXPECT_TRUE(CKyrDirectory::Delete(WPath("tree"), true, true, false));
    // Everything but the locked file and the folders holding it is gone.
    EXPECT_TRUE(Exists("tree/sub/b.txt"));
    EXPECT_FALSE(Exists("tree/a.txt"));
    EXPECT_FALSE(Exists("tree/ro.txt"));
    EXPECT_FALSE(Exists("tree/empty"));
    EXPECT_FALSE(Exists("tree/sub/deeper"));
    // The capture is not cleared between the two deletes, so the count also shows that the first
    // one added no such message.
    EXPECT_EQ(Logged("Failed to delete directory"), 2); // tree/sub and tree

    m_fs.ClearFaults();
    m_fs.Fail(FS::OP_FIND, "", ERROR_NOT_READY);
    // A listing that cannot start fails the call even when failures are passed over; 21 is
    // ERROR_NOT_READY.
    EXPECT_FALSE(CKyrDirectory::Delete(WPath("tree"), true, true, false));
    EXPECT_EQ(Logged("Failed to start file search, error: 21"), 1);
}

TEST_F(CKyrDirectoryTest, FinderListsMatchesAndTellsTheEndFromAnError)
{
    MakeTree();
    CKyrFileFinder finder;
    // A set, because the order of a listing is not fixed.
    std::set<std::wstring> names;
    ASSERT_TRUE(finder.FindFirst(KyrUtf8ToWide(m_root) + L"\\tree\\*", true));
    do {
        names.insert(finder.GetData().cFileName);
    } while (finder.FindNext());
    EXPECT_FALSE(finder.HasError());
    EXPECT_EQ(names, (std::set<std::wstring>{L".", L"..", L"a.txt", L"ro.txt", L"sub", L"empty"}));

    // The upper-case pattern matches a.txt and ro.txt. Both are one byte long, so the size holds
    // whichever comes first, and exactly one FindNext succeeds.
    ASSERT_TRUE(finder.FindFirst(WPath("tree/*.TXT"), false));
    EXPECT_EQ(finder.GetData().nFileSizeLow, 1u);
    EXPECT_TRUE(finder.FindNext());
    EXPECT_FALSE(finder.FindNext());
    EXPECT_FALSE(finder.HasError());

    EXPECT_FALSE(finder.FindFirst(WPath("tree/*.none"), false));
    EXPECT_FALSE(finder.HasError());
    EXPECT_FALSE(finder.FindFirst(WPath("missing/*"), true));
    EXPECT_FALSE(finder.HasError());
    EXPECT_EQ(Logged("Failed to start file search because the file is not found, error: 3"), 1);

    ASSERT_TRUE(finder.FindFirst(WPath("tree/*"), false));
    // Set after FindFirst, so that the search is already open and the step to the next entry is
    // what fails.
    m_fs.Fail(FS::OP_FIND, "", ERROR_NOT_READY);
    EXPECT_FALSE(finder.FindNext());
    EXPECT_TRUE(finder.HasError());
    // This message prints the code in hexadecimal: 0x15 is 21, ERROR_NOT_READY.
    EXPECT_EQ(Logged("Error 15 occurred while finding next file!"), 1);

    m_fs.ClearFaults();
    // A new search on the same finder starts without the earlier error.
    EXPECT_TRUE(finder.FindFirst(WPath("tree/a.txt"), false));
    EXPECT_FALSE(finder.HasError());
}

} // namespace
