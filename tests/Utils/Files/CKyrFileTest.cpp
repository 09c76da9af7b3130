/*
 * Exercises CKyrFile's static operations, its open-file methods and its path helpers. Move and
 * Delete are driven through faults set in m_fs, and the tests then compare call counts, pauses,
 * elapsed time on the environment's clock and log lines. A fault set without a count lasts until
 * ClearFaults, while one with a count wears off after that many failures. The path helpers work on
 * strings alone, so their test uses no fixture.
 */
#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

#include "Platform/KyrLastError.h"
#include "Utils/CKyrFile.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Utils/Files/KyrFilesTestFixture.h"

namespace {

using FS = CKyrTestFileSystem;

class CKyrFileTest : public CKyrFilesTest
{
};

TEST_F(CKyrFileTest, MoveGivesUpOnAPersistentLockAfterItsWait)
{
    WriteText("a", "x");
    // Both codes are taken as a lock that may go away, so both must lead to retries.
    const DWORD lockErrors[] = {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED};
    for (DWORD error : lockErrors) {
        SCOPED_TRACE(error);
        // The fault and the log lines of the previous round would otherwise still be there, and
        // the counts below expect a fresh log.
        m_fs.ClearFaults();
        m_fs.Fail(FS::OP_MOVE, "", error);
        KyrTestEnv().Capture().Clear();
        double start = KyrTestEnv().GetTime();
        // Calls counts from the start of the test, so each round works with the difference.
        int moves = m_fs.Calls(FS::OP_MOVE);
        EXPECT_FALSE(CKyrFile::Move(WPath("a"), WPath("b"), false, 2.0));
        EXPECT_EQ(KyrGetLastError(), error);
        double waited = KyrTestEnv().GetTime() - start;
        EXPECT_GE(waited, 2.0);
        // The upper bound is far less than one 0.1 s pause: the wait must end at its limit and not
        // run one whole pause over.
        EXPECT_LT(waited, 2.01);
        // Pauses of 0.1 s: about twenty retries, never a pause longer than that.
        EXPECT_GE(m_fs.Calls(FS::OP_MOVE) - moves, 20);
        EXPECT_LE(m_fs.Calls(FS::OP_MOVE) - moves, 23);
        // The wait is logged once, not once per retry, and the final failure has a message of its
        // own.
        EXPECT_EQ(Logged("Failed to move file, wait, error: " + std::to_string(error)), 1);
        EXPECT_EQ(Logged("Failed to move file, error: " + std::to_string(error)), 1);
    }
    EXPECT_TRUE(Exists("a"));
}

TEST_F(CKyrFileTest, MoveSucceedsOnceTheLockGoes)
{
    WriteText("a", "payload");
    // Four failures and then success: five calls with four pauses between them, about 0.4 s of the
    // 2 s allowed.
    m_fs.Fail(FS::OP_MOVE, "", ERROR_SHARING_VIOLATION, 4);
    EXPECT_TRUE(CKyrFile::Move(WPath("a"), WPath("b"), true, 2.0));
    EXPECT_EQ(m_fs.Calls(FS::OP_MOVE), 5);
    EXPECT_EQ(m_fs.Pauses(), 4);
    EXPECT_EQ(Logged("Failed to move file, wait"), 1);
    EXPECT_EQ(Logged("Failed to move file, error"), 0);
    EXPECT_EQ(ReadText("b"), "payload");
}

TEST_F(CKyrFileTest, MoveMakesOneAttemptWithoutALimitOrForOtherErrors)
{
    WriteText("a", "x");
    // The fault covers one call only, so a second attempt would succeed and the test would notice
    // it.
    m_fs.Fail(FS::OP_MOVE, "", ERROR_SHARING_VIOLATION, 1);
    EXPECT_FALSE(CKyrFile::Move(WPath("a"), WPath("b"), false, 0));
    EXPECT_EQ(m_fs.Calls(FS::OP_MOVE), 1);
    EXPECT_EQ(Logged("wait"), 0);
    EXPECT_EQ(Logged("Failed to move file, error: 32"), 1);

    // A missing source is not a lock: no waiting even with a limit.
    EXPECT_FALSE(CKyrFile::Move(WPath("none"), WPath("b"), false, 5.0));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
    // One call from each Move so far, so the missing source was tried just once.
    EXPECT_EQ(m_fs.Calls(FS::OP_MOVE), 2);
    EXPECT_EQ(m_fs.Pauses(), 0);
}

TEST_F(CKyrFileTest, MoveReplacesAReadOnlyDestination)
{
    WriteText("a", "new");
    WriteText("b", "old");
    ASSERT_EQ(chmod(Path("b").c_str(), 0444), 0);
    // The limit of 0 leaves no retries, so the single attempt has to deal with the read-only file.
    EXPECT_TRUE(CKyrFile::Move(WPath("a"), WPath("b"), false, 0));
    EXPECT_EQ(ReadText("b"), "new");
    EXPECT_FALSE(Exists("a"));
}

TEST_F(CKyrFileTest, SlowMoveWithinOneDriveIsReported)
{
    // Drive-letter paths are relative names here; work inside the test folder.
    char previous[PATH_MAX];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    MakeDir("C:");
    MakeDir("D:");
    struct SCase
    {
        const wchar_t* to;
        int warnings;
    };
    // The same six seconds are reported for a move within C: but not for one from C: to D:, where
    // Windows has to copy the data and a long time is normal.
    const SCase cases[] = {{L"C:\\b", 1}, {L"D:\\b", 0}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(CKyrStrConversion::WideToUtf8(c.to));
        KyrTestEnv().Capture().Clear();
        // The previous round moved the file away, so each round writes it again.
        WriteText("C:/a", "x");
        m_fs.Delay(FS::OP_MOVE, "", 6.0);
        EXPECT_TRUE(CKyrFile::Move(L"C:\\a", c.to, false, 0));
        EXPECT_EQ(Logged("File operation is too long (move). Time: 6.00 s"), c.warnings);
    }
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(CKyrFileTest, DeleteRetriesLikeMoveAndTreatsMissingFilesAsAsked)
{
    WriteText("a", "x");
    m_fs.Fail(FS::OP_DELETE, "", ERROR_ACCESS_DENIED);
    double start = KyrTestEnv().GetTime();
    EXPECT_FALSE(CKyrFile::Delete(WPath("a"), true, false, true, 1.0));
    EXPECT_GE(KyrTestEnv().GetTime() - start, 1.0);
    EXPECT_LT(KyrTestEnv().GetTime() - start, 1.01);
    EXPECT_EQ(Logged("Failed to delete file, wait, error: 5"), 1);
    EXPECT_EQ(Logged("Failed to delete file, error: 5"), 1);
    m_fs.ClearFaults();

    // Two failures fit well within the one-second limit, so the third attempt deletes the file.
    m_fs.Fail(FS::OP_DELETE, "", ERROR_SHARING_VIOLATION, 2);
    EXPECT_TRUE(CKyrFile::Delete(WPath("a"), true, false, true, 1.0));
    EXPECT_TRUE(Logged("File is deleted, path: ") == 1);
    EXPECT_FALSE(Exists("a"));

    EXPECT_TRUE(CKyrFile::Delete(WPath("a"), false, true, true, 1.0));
    EXPECT_EQ(Logged("File does not exist, path: "), 1);
    // This call differs from the one above in its third and fourth arguments: there the missing
    // file counted as deleted and was logged, here it is a failure with ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(CKyrFile::Delete(WPath("a"), false, false, false, 1.0));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(CKyrFile::ForceDelete(WPath("a")));
}

TEST_F(CKyrFileTest, WholeFileReadAndWrite)
{
    // The extra 5 bytes keep the size, 3145733, off any round block size, so a last partial block
    // is covered. The pattern i * 7 makes neighbouring bytes differ, so lost or shifted bytes
    // show.
    std::vector<char> data(3 * 1024 * 1024 + 5);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(CKyrFile::WriteAll(WPath("big"), data));
    // The old content must be replaced, not appended to.
    std::vector<char> back{'x'};
    ASSERT_TRUE(CKyrFile::ReadAll(WPath("big"), back));
    EXPECT_EQ(back, data);

    ASSERT_TRUE(CKyrFile::WriteAll(WPath("big"), {})); // truncates
    EXPECT_TRUE(CKyrFile::ReadAll(WPath("big"), back));
    // The buffer held over 3 MiB before this read, so an empty file has to clear it.
    EXPECT_TRUE(back.empty());

    EXPECT_FALSE(CKyrFile::ReadAll(WPath("none"), back));
    EXPECT_EQ(KyrGetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Logged("Failed to create or open file, error: 2"), 1);
}

TEST_F(CKyrFileTest, FailedReadsAndWritesAreReported)
{
    m_fs.Fail(FS::OP_WRITE, "", ERROR_DISK_FULL, 1);
    EXPECT_FALSE(CKyrFile::WriteAll(WPath("f"), std::vector<char>(100, 'a')));
    EXPECT_EQ(KyrGetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(Logged("Failed to write file, error: 112"), 1);

    // The write fault was good for one failure, so this call goes through and leaves a file for
    // the read test.
    ASSERT_TRUE(CKyrFile::WriteAll(WPath("f"), std::vector<char>(100, 'a')));
    m_fs.Fail(FS::OP_READ, "", ERROR_NOT_READY, 1);
    std::vector<char> back;
    EXPECT_FALSE(CKyrFile::ReadAll(WPath("f"), back));
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(Logged("Failed to read file, error: 21"), 1);
}

TEST_F(CKyrFileTest, OpenFileOperations)
{
    CKyrFile file;
    ASSERT_TRUE(file.Open(KyrUtf8ToWide(m_root) + L"\\f.bin", GENERIC_READ | GENERIC_WRITE, true, 0, true));
    EXPECT_EQ(file.Write("hello world", 11), 11);
    EXPECT_EQ(file.GetSize(), 11);
    // Origin 2 counts from the end: 11 - 5 = 6, the start of "world". Origin 0 counts from the
    // start.
    EXPECT_EQ(file.Seek(-5, 2), 6);
    // Zero-filled, so the five bytes read below end in a null character for the string comparison.
    char buffer[16] = {};
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0); // end of file
    // The position decides where SetEndOfFile cuts: at 5, only "hello" remains.
    EXPECT_EQ(file.Seek(5, 0), 5);
    EXPECT_TRUE(file.SetEndOfFile());
    EXPECT_TRUE(file.Flush());
    // A position before the start is refused with -1; 131 is ERROR_NEGATIVE_SEEK.
    EXPECT_EQ(file.Seek(-1, 0), -1);
    EXPECT_EQ(Logged("Failed to set file pointer, error: 131"), 1);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(ReadText("f.bin"), "hello");

    CKyrFile missing;
    EXPECT_FALSE(missing.Open(WPath("none"), GENERIC_READ, false, FILE_SHARE_READ, false));
    // With the last argument false, the failed open is still logged, but as an ordinary line.
    EXPECT_EQ(KyrTestEnv().Capture().Lines().back().level, KYR_LOG_LINE);
    // Reading without an open file gives -1, which callers can tell from the 0 at end of file.
    EXPECT_EQ(missing.Read(buffer, 1), -1);
}

TEST_F(CKyrFileTest, ExistenceAndAttributes)
{
    WriteText("f", "x");
    EXPECT_TRUE(CKyrFile::Exists(WPath("f")));
    EXPECT_FALSE(CKyrFile::Exists(WPath("none")));
    // A path below a plain file is simply absent, not an error, and like the other two queries it
    // logs nothing.
    EXPECT_FALSE(CKyrFile::Exists(WPath("f/below")));
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 0u);

    // Starts with the opposite of the expected answer, which proves that the call writes it.
    bool exists = true;
    DWORD attributes = 0;
    EXPECT_TRUE(CKyrFile::GetAttributes(WPath("none"), exists, &attributes));
    EXPECT_FALSE(exists);
    EXPECT_TRUE(CKyrFile::GetAttributes(WPath("f"), exists, &attributes));
    EXPECT_TRUE(exists);
    EXPECT_EQ(attributes, FILE_ATTRIBUTE_NORMAL);

    m_fs.Fail(FS::OP_GET_ATTRIBUTES, "", ERROR_ACCESS_DENIED);
    // Exists gives false for a real error as well; only the last error tells that apart from a
    // missing file. GetAttributes separates the two through its return value.
    EXPECT_FALSE(CKyrFile::Exists(WPath("f")));
    EXPECT_EQ(KyrGetLastError(), ERROR_ACCESS_DENIED);
    exists = true;
    EXPECT_FALSE(CKyrFile::GetAttributes(WPath("f"), exists, nullptr));
    EXPECT_TRUE(exists); // untouched on a real error
    EXPECT_EQ(Logged("Failed to get file attributes, error: 5"), 2);
}

TEST(CKyrFilePathTest, ParentFolderAndExtension)
{
    struct SCase
    {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* extension;
    };
    // Both separators count. A parent that is a drive root keeps its backslash, and the root
    // itself has no parent. The extension is what follows the last dot of the last component, so
    // the dot in "dir.d\\file" is ignored, "file.tar.gz" gives "gz" and ".hidden" gives "hidden".
    const SCase cases[] = {
        {L"C:\\dir\\file", L"C:\\dir", L""},
        {L"C:\\file.txt", L"C:\\", L"txt"},
        {L"C:\\", L"", L""},
        {L"file.tar.gz", L"", L"gz"},
        {L"a/b", L"a", L""},
        {L"/opt/game/start.xml", L"/opt/game", L"xml"},
        {L"name.", L"", L""},
        {L"dir.d\\file", L"dir.d", L""},
        {L"dir.d/", L"dir.d", L""},
        {L".hidden", L"", L"hidden"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(CKyrStrConversion::WideToUtf8(c.path));
        EXPECT_EQ(CKyrFile::GetParentFolder(c.path), c.parent);
        EXPECT_EQ(CKyrFile::GetExtension(c.path), c.extension);
    }
}

} // namespace
