// The file check, the replacement and the clean-up together: an install folder holding one case of
// each kind against one build ends equal to the build, byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "tests/KyrUc/Client/Files/KyrFilesFixture.h"

namespace {

using namespace KyrFilesTest;

// Content that starts as a program file does.
std::vector<char> Program(size_t size, uint32_t seed)
{
    std::vector<char> bytes = Content(size, seed);
    bytes[0] = '\x7f';
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    return bytes;
}

std::vector<char> Flipped(std::vector<char> bytes, size_t at)
{
    bytes[at] ^= 0x5a;
    return bytes;
}

// A work copy of the content holding the listed blocks (with their flag values) and zeros elsewhere.
std::vector<char> WorkCopy(const std::vector<char>& content, const std::map<int, char>& held)
{
    const size_t blocks = (content.size() + kBlock - 1) / kBlock;
    std::vector<char> out(content.size() + blocks, 0);
    for (const auto& [block, flag] : held) {
        size_t begin = size_t(block) * kBlock;
        size_t end = std::min(content.size(), begin + kBlock);
        std::copy(content.begin() + static_cast<long>(begin), content.begin() + static_cast<long>(end),
                  out.begin() + static_cast<long>(begin));
        out[content.size() + size_t(block)] = flag;
    }
    return out;
}

class CKyrUpdFileUpdateTest : public CKyrFilesTest
{
protected:
    void SetUp() override
    {
        std::string pattern = Root() + "-outside.XXXXXX";
        m_outside = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        ASSERT_FALSE(m_outside.empty());
        std::ofstream(m_outside + "/precious.txt") << "not the launcher's";
    }
    void TearDown() override { std::filesystem::remove_all(m_outside); }

    std::string m_outside;
};

TEST_F(CKyrUpdFileUpdateTest, EveryKindOfLeftoverEndsAsTheBuild)
{
    const std::vector<char> start = Program(200, 1);
    SetBuild(
        {
            {kUpdaterApp, "start.bin", start},
            {kUpdaterApp, "Bin\\tool.so", Program(100, 2)},
            {kUpdaterApp, "readonly.dat", Content(130, 3)},
            {kGameApp, "Data\\same.pak", Content(5 * kBlock, 4)},
            {kGameApp, "Data\\sample.pak", Content(3 * kBlock + 10, 5)},
            {kGameApp, "Data\\big.pak", Content(20 * kBlock, 6)},
            {kGameApp, "Data\\resized.pak", Content(100, 7)},
            {kGameApp, "Data\\missing.pak", Content(70, 8)},
            {kGameApp, "empty.cfg", {}},
            {kGameApp, "present-empty.cfg", {}},
            {kGameApp, "Data\\exact.pak", Content(2 * kBlock, 9)},
            {kGameApp, "Data\\exact-plus-one.pak", Content(2 * kBlock + 1, 10)},
            {kGameApp, "Data\\resume.pak", Content(4 * kBlock, 11)},
            {kGameApp, "Data\\stale.pak", Content(4 * kBlock, 12)},
            {kGameApp, "Data\\wrong-length.pak", Content(3 * kBlock, 13)},
            {kGameApp, "Data\\Case.pak", Content(kBlock, 14)},
            {kGameApp, "Data\\old.pak", Content(kBlock, 15)},
        },
        {L"User.cfg", L"Saves\\slot1.sav"}, {L"Screenshots"});
    auto content = [&](const std::string& path) {
        for (const SBuildFile& file : m_files) {
            if (file.path == path)
                return file.content;
        }
        ADD_FAILURE() << path;
        return std::vector<char>();
    };

    // The launcher's files: an older program with its own rights, a missing program, a read-only
    // file with one changed block.
    WriteRootFile("start.bin", Program(150, 20));
    ASSERT_EQ(chmod(RootPath("start.bin").c_str(), 0750), 0);
    WriteRootFile("readonly.dat", Flipped(content("readonly.dat"), kBlock + 3));
    ASSERT_EQ(chmod(RootPath("readonly.dat").c_str(), 0444), 0);
    // The game's files, one case each.
    WriteRootFile("Data/same.pak", content("Data\\same.pak"));
    WriteRootFile("Data/sample.pak", Flipped(content("Data\\sample.pak"), 2 * kBlock));
    WriteRootFile("Data/big.pak", Flipped(content("Data\\big.pak"), 20 * kBlock - 1)); // the last block
    std::vector<char> longer = content("Data\\resized.pak");
    longer.push_back('x');
    WriteRootFile("Data/resized.pak", longer);
    WriteRootFile("present-empty.cfg", {});
    WriteRootFile("Data/resume.pak.kyrupd", WorkCopy(content("Data\\resume.pak"), {{0, 1}, {2, 1}}));
    // Written for an older build: block 2's data is not this build's; block 3 flagged with another value.
    std::vector<char> stale = WorkCopy(content("Data\\stale.pak"), {{0, 1}, {2, 1}, {3, 7}});
    stale[2 * kBlock + 5] ^= 1;
    WriteRootFile("Data/stale.pak.kyrupd", stale);
    std::vector<char> wrongLength = WorkCopy(content("Data\\wrong-length.pak"), {{0, 1}, {1, 1}, {2, 1}});
    wrongLength.resize(wrongLength.size() + 5, 1);
    WriteRootFile("Data/wrong-length.pak.kyrupd", wrongLength);
    WriteRootFile("data/case.pak", content("Data\\Case.pak")); // right content, other letter case
    WriteRootFile("Data/old.pak", content("Data\\old.pak"));
    WriteRootFile("Data/old.pak.kyrold", Bytes("previous version"));
    // Not the build's: unknown files, empty folders, links out of the folder.
    WriteRootFile("Data/junk.txt", Bytes("junk"));
    WriteRootFile("junk.bin", Bytes("junk"));
    ASSERT_EQ(chmod(RootPath("junk.bin").c_str(), 0444), 0);
    std::filesystem::create_directories(RootPath("Empty/Sub"));
    ASSERT_EQ(symlink(m_outside.c_str(), RootPath("Data/outside").c_str()), 0);
    ASSERT_EQ(symlink((m_outside + "/precious.txt").c_str(), RootPath("escape.lnk").c_str()), 0);
    // A work copy that is a link would have the download write outside.
    ASSERT_EQ(symlink((m_outside + "/precious.txt").c_str(), RootPath("Data/missing.pak.kyrupd").c_str()), 0);
    // Spared: kept files (one spelled otherwise), a kept folder, the build information in another
    // letter case, the log being written, and a name with backslashes, which a path cannot name
    // (taken as a path it would name the file in the kept folder).
    const std::map<std::string, std::string> spared = {
        {"Screenshots\\Sub\\x.png", "decoy"},
        {"user.cfg", "settings"},        {"Saves", "<folder>"},       {"Saves/slot1.sav", "save"},
        {"Screenshots", "<folder>"},     {"Screenshots/Sub", "<folder>"}, {"Screenshots/Sub/x.png", "png"},
        {"kyrtools", "<folder>"},        {"kyrtools/KYRBUILDINFO.dat", "build"}, {"start.log", "log"},
    };
    for (const auto& [path, text] : spared) {
        if (path.find('\\') != std::string::npos)
            std::ofstream(Root() + "/" + path) << text; // the name as it stands
        else if (text != "<folder>")
            WriteRootFile(path, Bytes(text));
    }
    m_currentLog = KyrUtf8ToWide(Root() + "/start.log");
    StartEngine();

    // The launcher's part: nothing is deleted by its check.
    Check(true);
    EXPECT_EQ(ChangedFiles(true), (std::set<std::string>{"start.bin", "Bin\\tool.so", "readonly.dat"}));
    EXPECT_TRUE(Exists("start.bin"));
    Download();
    Replace(true);
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(Mode("start.bin"), 0750u);
    // A new program may run wherever it may be read.
    EXPECT_EQ(Mode("Bin/tool.so") & 0111, (Mode("Bin/tool.so") & 0444) >> 2);
    EXPECT_NE(Mode("Bin/tool.so") & 0100, 0u);
    EXPECT_EQ(ReadRootFile("readonly.dat.kyrold"), Flipped(content("readonly.dat"), kBlock + 3));
    EXPECT_NE(Mode("readonly.dat.kyrold") & 0200, 0u);
    EXPECT_EQ(ReadRootFile("start.bin"), start);

    // The game's part: files that failed the check are gone before their download; every work copy
    // keeps exactly the blocks that are this build's.
    Check(false);
    EXPECT_EQ(ChangedFiles(false),
              (std::set<std::string>{"Data\\sample.pak", "Data\\big.pak", "Data\\resized.pak", "Data\\missing.pak",
                                     "empty.cfg", "Data\\exact.pak", "Data\\exact-plus-one.pak", "Data\\resume.pak",
                                     "Data\\stale.pak", "Data\\wrong-length.pak", "Data\\Case.pak"}));
    EXPECT_EQ(MissingBlocks(), (std::map<std::string, int>{{"Data\\sample.pak", 4},
                                                           {"Data\\big.pak", 20},
                                                           {"Data\\resized.pak", 2},
                                                           {"Data\\missing.pak", 2},
                                                           {"Data\\exact.pak", 2},
                                                           {"Data\\exact-plus-one.pak", 3},
                                                           {"Data\\resume.pak", 2},
                                                           {"Data\\stale.pak", 2},
                                                           {"Data\\wrong-length.pak", 3},
                                                           {"Data\\Case.pak", 1}}));
    for (const char* deleted : {"Data/sample.pak", "Data/big.pak", "Data/resized.pak"})
        EXPECT_FALSE(Exists(deleted)) << deleted;
    std::vector<char> staleAfter = ReadRootFile("Data/stale.pak.kyrupd");
    EXPECT_EQ(std::vector<char>(staleAfter.end() - 4, staleAfter.end()), (std::vector<char>{1, 0, 0, 7}));
    EXPECT_EQ(ReadRootFile("Data/wrong-length.pak.kyrupd").size(), 3u * kBlock + 3);
    EXPECT_EQ(ReadRootFile("empty.cfg.kyrupd").size(), 0u);
    struct stat workCopy;
    ASSERT_EQ(lstat(RootPath("Data/missing.pak.kyrupd").c_str(), &workCopy), 0);
    EXPECT_TRUE(S_ISREG(workCopy.st_mode));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("File contains invalid data. Path: " + Root() +
                                                "\\Data\\stale.pak.kyrupd, offset: " + std::to_string(2 * kBlock)));

    Download();
    Replace(false);
    CleanUp();
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(ReadFolder(Root()), BuildFolder(spared));
    EXPECT_EQ(ReadFolder(m_outside), (std::map<std::string, std::string>{{"precious.txt", Digest("not the launcher's")}}));
    EXPECT_EQ(Mode("readonly.dat") & 0200, 0200u);
}

} // namespace
