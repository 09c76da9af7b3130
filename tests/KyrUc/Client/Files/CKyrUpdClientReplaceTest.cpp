// The replacement of files by their work copies: refused copies, the order of the launcher's files,
// a process killed at every step, and the switch that disables file operations.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/KyrUc/Client/Files/KyrFilesFixture.h"
#include "tests/Support/CKyrTestFileSystem.h"

namespace {

using namespace KyrFilesTest;

class CKyrUpdReplaceTest : public CKyrFilesTest
{
protected:
    static void ClearRoot()
    {
        for (const auto& entry : std::filesystem::directory_iterator(Root()))
            std::filesystem::remove_all(entry.path());
    }
};

TEST_F(CKyrUpdReplaceTest, AWorkCopyThatCannotBecomeTheFileIsKept)
{
    const std::vector<char> newContent = Content(3 * kBlock, 1);
    const std::vector<char> oldContent = Content(3 * kBlock, 2);
    struct SCase
    {
        const char* name;
        int lengthChange;
        int clearedFlag;
        int error;
        const char* line;
    };
    const SCase cases[] = {
        {"one byte longer", 1, -1, E::UNKNOWN_ERROR, "Invalid file size. Path: "},
        {"one byte shorter", -1, -1, E::UNKNOWN_ERROR, "Invalid file size. Path: "},
        {"a block not written", 0, 1, E::FILE_ERROR, "Work copy is not complete. Path: "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRoot();
        SetBuild({{kUpdaterApp, "lib.dat", newContent}});
        WriteRootFile("lib.dat", oldContent);
        StartEngine();
        Check(true);
        Download();
        std::vector<char> workCopy = ReadRootFile("lib.dat.kyrupd");
        workCopy.resize(static_cast<size_t>(static_cast<int>(workCopy.size()) + c.lengthChange), 1);
        if (c.clearedFlag >= 0)
            workCopy[newContent.size() + static_cast<size_t>(c.clearedFlag)] = 0;
        WriteRootFile("lib.dat.kyrupd", workCopy);

        Replace(true);
        EXPECT_EQ(Error(), c.error);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains(c.line));
        EXPECT_EQ(ReadRootFile("lib.dat"), oldContent);
        EXPECT_EQ(ReadRootFile("lib.dat.kyrupd"), workCopy);
        EXPECT_FALSE(Exists("lib.dat.kyrtmp"));
    }
}

TEST_F(CKyrUpdReplaceTest, LauncherFilesGoInPathOrderLetterCaseAside)
{
    auto file = [](const wchar_t* path) { return CKyrSmartPtr<CKyrBuildInfoUpdatingFile>(new CKyrBuildInfoUpdatingFile(path, 0, {})); };
    // "a.dll" and "A.dll" come from two applications; equal paths keep their order.
    CKyrBuildInfo::TFileList files = {file(L"b.dll"), file(L"A.dll"), file(L"Bin\\x.so"), file(L"a.dll"), file(L"B")};
    CKyrUpdClientHandlerReplaceFiles::SortUpdaterFiles(files);
    std::vector<std::wstring> order;
    for (const auto& entry : files)
        order.push_back(entry->m_path);
    EXPECT_EQ(order, (std::vector<std::wstring>{L"A.dll", L"a.dll", L"B", L"b.dll", L"Bin\\x.so"}));
}

// The process dies before each file-system call of the replacement in turn, on a file system with
// hard links and on one without. Each file is then its old version or its new one (a new file:
// absent or new), and a later run finishes the update.
TEST_F(CKyrUpdReplaceTest, AKillAtEveryStepLeavesTheOldOrTheNewFileAndARerunFinishes)
{
    SetBuild({{kUpdaterApp, "start.bin", Content(200, 1)},
              {kUpdaterApp, "Bin\\lib.so", Content(150, 2)},
              {kUpdaterApp, "new.dat", Content(90, 3)}});
    const std::map<std::string, std::vector<char>> before = {{"start.bin", Content(180, 4)},
                                                             {"Bin/lib.so", Content(150, 5)}};
    // One replacement killed before call `kill`; false when it ran to its end.
    auto killedRun = [&](bool hardLinks, int kill) {
        ClearRoot();
        for (const auto& [path, content] : before)
            WriteRootFile(path, content);
        EXPECT_EQ(chmod(RootPath("Bin/lib.so").c_str(), 0444), 0);
        StartEngine();
        Check(true);
        Download();
        CKyrTestFileSystem fileSystem;
        if (!hardLinks)
            fileSystem.Fail(CKyrTestFileSystem::OP_LINK, "", ERROR_NOT_SUPPORTED);
        fileSystem.KillAfter(kill);
        Replace(true);
        return fileSystem.Killed();
    };

    for (bool hardLinks : {true, false}) {
        int kill = 0;
        for (bool killed = true; killed; ++kill) {
            SCOPED_TRACE(std::string(hardLinks ? "" : "no hard links, ") + "killed before call " + std::to_string(kill));
            killed = killedRun(hardLinks, kill);
            for (const SBuildFile& file : m_files) {
                const std::string path = Native(file.path);
                auto old = before.find(path);
                if (old != before.end()) {
                    std::vector<char> now = ReadRootFile(path);
                    EXPECT_TRUE(now == old->second || now == file.content) << path;
                } else if (Exists(path)) {
                    EXPECT_EQ(ReadRootFile(path), file.content) << path;
                }
            }

            StartEngine();
            Check(true);
            Download();
            Replace(true);
            EXPECT_EQ(Error(), -1);
            for (const SBuildFile& file : m_files)
                EXPECT_EQ(ReadRootFile(Native(file.path)), file.content) << file.path;
        }
        EXPECT_GT(kill, 20); // every step of three files was hit
    }
}

// A launcher file whose check keeps the file in place until the replacement: folders in the places
// of its temporary copy, of its previous version and (made after the check) of the file itself go
// with what they hold, and the file becomes the new version.
TEST_F(CKyrUpdReplaceTest, FoldersInThePlacesOfTheReplacementAreCleared)
{
    const std::vector<char> newContent = Content(3 * kBlock, 1);
    for (const char* place : {"lib.dat.kyrtmp", "lib.dat.kyrold", "lib.dat"}) {
        SCOPED_TRACE(place);
        ClearRoot();
        SetBuild({{kUpdaterApp, "lib.dat", newContent}});
        WriteRootFile("lib.dat", Content(3 * kBlock, 2));
        StartEngine();
        Check(true);
        Download();
        std::filesystem::remove_all(Root() + "/lib.dat");
        WriteRootFile(std::string(place) + "/inside/file", Bytes("x"));
        if (std::string(place) != "lib.dat")
            WriteRootFile("lib.dat", Content(3 * kBlock, 2));
        Replace(true);
        EXPECT_EQ(Error(), -1);
        EXPECT_EQ(ReadRootFile("lib.dat"), newContent);
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("A folder stands where a file of the update belongs, it is removed."));
    }
}

TEST_F(CKyrUpdReplaceTest, DisabledFileOperationsLeaveTheFolderAlone)
{
    SetBuild({{kGameApp, "Data\\a.pak", Content(100, 1)}, {kGameApp, "Data\\b.pak", Content(100, 2)}});
    WriteRootFile("Data/a.pak", Content(90, 3));
    WriteRootFile("junk.txt", Bytes("junk"));
    m_disableFileOperations = true;
    StartEngine();
    Check(false);
    Download(); // the storage does not write work copies in this mode
    const auto folder = ReadFolder(Root());
    Replace(false);
    CleanUp();
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(ReadFolder(Root()), folder);
    EXPECT_TRUE(Exists("Data/a.pak")); // the check did not delete it either
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("File replacement is skipped due to debug cfg"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unknown files are not deleted due to debug cfg"));
}

} // namespace
