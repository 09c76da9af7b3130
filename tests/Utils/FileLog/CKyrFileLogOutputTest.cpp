#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "Platform/KyrClock.h"
#include "Platform/KyrFileSystem.h"
#include "Utils/CKyrFileLogCompressor.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFileLogOutput.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestFileSystem.h"

namespace {

std::wstring Wide(const std::string& text) { return CKyrStrConversion::Utf8ToWide(text); }

bool FileExists(const std::wstring& path)
{
    struct stat info{};
    return stat(KyrNativePath(path).c_str(), &info) == 0;
}

std::string ReadFile(const std::wstring& path)
{
    std::ifstream in(KyrNativePath(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::wstring& path, const std::string& text)
{
    std::ofstream out(KyrNativePath(path), std::ios::binary);
    out << text;
}

std::vector<std::string> ListFolder(const std::wstring& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(KyrNativePath(folder).c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Gunzip(const std::wstring& path)
{
    gzFile file = gzopen(KyrNativePath(path).c_str(), "rb");
    if (file == nullptr)
        return "<unreadable>";
    std::string text;
    char chunk[4096];
    int count = 0;
    while ((count = gzread(file, chunk, sizeof(chunk))) > 0)
        text.append(chunk, static_cast<size_t>(count));
    gzclose(file);
    return text;
}

bool SpinUntil(const std::function<bool()>& condition, double seconds = 60.0)
{
    double end = KyrMonotonicSeconds() + seconds;
    while (!condition()) {
        if (KyrMonotonicSeconds() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Writes one record with the text to the output; returns the line as it lands in the file.
std::string Put(CKyrFileLogOutput& output, const std::string& text)
{
    IKyrLogOutput::CLogMessage message(KYR_LOG_LINE, "KyrFileLogTest.cpp", 1);
    message.m_text = Wide(text);
    output.Write(message);
    return CKyrStrConversion::WideToStr(message.FormatLine());
}

// A compressor period that never ends on its own: pieces stay plain for the test to read.
constexpr double kNoCompression = 1e10;

class CFileLogTest : public testing::Test
{
protected:
    std::wstring m_root = Wide(KyrTestEnv().RootFolderPath());
    std::wstring m_backups = m_root + L"\\LogBackups";
};

TEST_F(CFileLogTest, TimeStampedNameInTheBackupFolder)
{
    CKyrSmartPtr<CKyrFileLogOutput> output(
        new CKyrFileLogOutput(m_root, L"start.log", CKyrFileLogOutput::KYR_FILELOG_TIMESTAMPED, L"LogBackups", false));
    std::string name = CKyrStrConversion::WideToUtf8(output->GetName());
    std::regex pattern("start_utc(0[1-9]|1[0-2])[0-3][0-9]_[0-2][0-9][0-5][0-9][0-6][0-9]_p" +
                       std::to_string(getpid()) + "\\.log");
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    EXPECT_EQ(output->GetBackupFolder(), m_backups);
    EXPECT_EQ(output->GetPath(), m_backups + L"\\" + output->GetName());
    EXPECT_TRUE(FileExists(m_backups));
    EXPECT_FALSE(FileExists(output->GetPath())); // the first line opens it

    std::string expected = Put(*output, "first line");
    expected += Put(*output, "second line, \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(ReadFile(output->GetPath()), expected);
    // The log is its owner's: the next player's launcher may read it through the folder's grant,
    // no one else.
    struct stat info{};
    ASSERT_EQ(stat(KyrNativePath(output->GetPath()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The process a log was made for, read back from every name its output gives it, and from no other.
TEST(CKyrFileLogOutputNameTest, TheWriterOfEveryNameTheOutputGives)
{
    const struct
    {
        const wchar_t* name;
        uint32_t writer;
    } cases[] = {
        {L"start_utc0305_090702_p4242.log", 4242},
        {L"start_utc0305_090702_p4242_001.log", 4242},
        {L"start_utc0305_090702_p4242_(crash).log", 4242},
        {L"start_utc0305_090702_p4242_(a_p7.x).log", 4242}, // a tag that looks like a stamp ends no stamp
        {L"start_utc0305_090702_p4294967295.log", 4294967295u},
        {L"start_utc0305_090702_p4294967296.log", 0}, // no process id
        {L"start_utc0305_090702_p0.log", 0},
        {L"start_utc0305_090702_p.log", 0},
        {L"start_utc0305_090702_p42", 0},
        {L"start.log", 0},
        {L"notes_p12.log", 0},
        {L"my_p1_start_utc0305_090702_p4242.log", 4242},
        {L"start_utc0305_0907_p4242.log", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CKyrStrConversion::WideToUtf8(c.name));
        EXPECT_EQ(CKyrFileLogOutput::WriterOf(c.name), c.writer);
    }
    CKyrSmartPtr<CKyrFileLogOutput> output(
        new CKyrFileLogOutput(L"start.log", CKyrFileLogOutput::KYR_FILELOG_TIMESTAMPED, false));
    EXPECT_EQ(CKyrFileLogOutput::WriterOf(output->GetName()), static_cast<uint32_t>(getpid()));
}

TEST_F(CFileLogTest, PlainModesAndAnExistingFile)
{
    struct SCase
    {
        int mode;
        bool keptAtConstruction;
    };
    const SCase cases[] = {{CKyrFileLogOutput::KYR_FILELOG_PLAIN_DELETE, false},
                           {CKyrFileLogOutput::KYR_FILELOG_PLAIN, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::wstring path = m_root + L"\\plain.log";
        WriteFile(path, "old content\n");
        CKyrSmartPtr<CKyrFileLogOutput> output(new CKyrFileLogOutput(m_root, L"plain.log", c.mode, L"", false));
        EXPECT_EQ(output->GetPath(), path);
        EXPECT_EQ(FileExists(path), c.keptAtConstruction);
        // The first line of the output starts the file anew in both modes.
        std::string expected = Put(*output, "new");
        EXPECT_EQ(ReadFile(path), expected);
    }
}

TEST_F(CFileLogTest, RotationMakesNumberedPiecesAndRestartsTheFile)
{
    CKyrSmartPtr<CKyrFileLogOutput> output(new CKyrFileLogOutput(
        m_root, L"run.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", true, kNoCompression));
    output->SetRotationSize(300);
    std::wstring path = output->GetPath();
    std::wstring piece1 = m_backups + L"\\run_001.log";
    std::wstring piece2 = m_backups + L"\\run_002.log";

    std::string firstPiece;
    while (FileExists(path) || firstPiece.empty())
        firstPiece += Put(*output, "a line of about a hundred bytes in all, with the prefix and the time part");
    EXPECT_GE(firstPiece.size(), 300u);
    EXPECT_LT(firstPiece.size(), 400u); // rotated right after the line that reached the size
    EXPECT_EQ(ReadFile(piece1), firstPiece);

    std::string next = Put(*output, "next");
    EXPECT_EQ(ReadFile(path), next); // a new, empty file of the first name
    std::string secondPiece = next;
    while (FileExists(path))
        secondPiece += Put(*output, "a line of about a hundred bytes in all, with the prefix and the time part");
    EXPECT_EQ(ReadFile(piece2), secondPiece);
    EXPECT_EQ(output->GetName(), L"run.log");
}

TEST_F(CFileLogTest, FailedRotationAppendsInsteadOfTruncating)
{
    CKyrTestFileSystem fileSystem;
    fileSystem.Fail(CKyrTestFileSystem::OP_MOVE, "run.log", ERROR_SHARING_VIOLATION);
    CKyrSmartPtr<CKyrFileLogOutput> output(new CKyrFileLogOutput(
        m_root, L"run.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", true, kNoCompression));
    output->SetRotationSize(600);
    std::wstring path = output->GetPath();
    // Through the log, so that the file layer's own failure lines come back to this output.
    KyrTestEnv().Log()->AddOutput(output.Get());

    std::string expected = Put(*output, "line one, long enough to pass half of the rotation size" + std::string(250, '.'));
    expected += Put(*output, "line two: the rotation is tried after this line and its move fails" + std::string(250, '.'));
    const int moves = fileSystem.Calls(CKyrTestFileSystem::OP_MOVE);
    EXPECT_GE(moves, 2); // retried until the time limit
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Failed to move file, error: 32"));
    EXPECT_EQ(ReadFile(path), expected); // the failure line itself did not re-enter the file

    // The next lines reopen the file and go on in it, after the output's own line about the failure;
    // the move is not tried again with each of them, only after another rotation size.
    fileSystem.ClearFaults();
    expected += Put(*output, "line three goes on in the same file");
    EXPECT_EQ(fileSystem.Calls(CKyrTestFileSystem::OP_MOVE), moves);
    const std::string afterThree = ReadFile(path);
    EXPECT_NE(afterThree.find("The log could not be rotated to "), std::string::npos) << afterThree;
    EXPECT_EQ(afterThree.find(expected.substr(0, 40)), 0u);
    // Once moves work again, the next rotation takes everything into the next piece.
    while (FileExists(path))
        (void)Put(*output, "a line towards the next rotation");
    EXPECT_FALSE(FileExists(m_backups + L"\\run_001.log"));
    const std::string piece = ReadFile(m_backups + L"\\run_002.log");
    EXPECT_EQ(piece.find(expected.substr(0, 40)), 0u);
    EXPECT_NE(piece.find("line three goes on in the same file"), std::string::npos);
}

// Another user of the folder puts folders where the pieces would go: no rotation can be made. The
// output tries the move once per rotation size, not with every line, and the file on its own stays
// within the total limit (it starts again, saying so); the last line is whole.
TEST_F(CFileLogTest, PiecesThatCannotBeMadeNeitherSlowTheLogNorPassItsLimit)
{
    CKyrTestFileSystem fileSystem; // counts the moves; passes them to the real file system
    CKyrSmartPtr<CKyrFileLogOutput> output(new CKyrFileLogOutput(
        m_root, L"run.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", false, kNoCompression));
    for (int i = 1; i <= 999; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "run_%03d.log", i);
        ASSERT_TRUE(CKyrDirectory::Create(m_backups + L"\\" + Wide(name), false, true, false)) << name;
    }
    constexpr int64_t kRotation = 1000;
    constexpr int64_t kLimit = 3500;
    output->SetRotationSize(kRotation);
    output->SetTotalLimit(kLimit);
    int64_t written = 0;
    int64_t largest = 0;
    std::string last;
    for (int i = 0; i < 500; ++i) {
        last = Put(*output, "flood line " + std::to_string(i) + std::string(static_cast<size_t>(i % 60), '.'));
        written += static_cast<int64_t>(last.size());
        largest = std::max(largest, static_cast<int64_t>(ReadFile(output->GetPath()).size()));
    }
    EXPECT_GT(written, 40000);
    EXPECT_LE(largest, kLimit);
    // About one try per rotation size of text (the output's own lines add some), where a try with
    // every line would make 500 (and each try may wait for a locked file).
    EXPECT_LE(fileSystem.Calls(CKyrTestFileSystem::OP_MOVE), written / kRotation * 2);
    EXPECT_GE(fileSystem.Calls(CKyrTestFileSystem::OP_MOVE), 2);
    const std::string current = ReadFile(output->GetPath());
    EXPECT_NE(current.find("and could not be rotated: its earlier"), std::string::npos) << current.substr(0, 300);
    ASSERT_GE(current.size(), last.size());
    EXPECT_EQ(current.substr(current.size() - last.size()), last);
}

// A flood of lines far beyond the rotation size, with compression off (as the launcher runs) and on
// (pieces queued but not yet packed): plain numbered pieces are made, the run's files together
// never pass the total limit (the oldest pieces after the first go, with one line saying so), the
// first piece keeps the run's start, what is kept after it is the newest part of the flood without a
// gap, and the last line is whole in the current file.
TEST_F(CFileLogTest, AFloodIsRotatedIntoPiecesAndKeptUnderTheTotalLimit)
{
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "compression on" : "compression off");
        CKyrDirectory::Delete(m_backups, true, true, false);
        CKyrSmartPtr<CKyrFileLogOutput> output(new CKyrFileLogOutput(
            m_root, L"run.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", compress, kNoCompression));
        constexpr int64_t kRotation = 1000;
        constexpr int64_t kLimit = 3500;
        output->SetRotationSize(kRotation);
        output->SetTotalLimit(kLimit);
        auto folderSize = [&] {
            int64_t total = 0;
            for (const std::string& name : ListFolder(m_backups))
                total += static_cast<int64_t>(ReadFile(m_backups + L"\\" + Wide(name)).size());
            return total;
        };
        std::string written;
        std::string last;
        int64_t largest = 0;
        for (int i = 0; i < 500; ++i) {
            last = Put(*output, "flood line " + std::to_string(i) + std::string(static_cast<size_t>(i % 60), '.'));
            written += last;
            largest = std::max(largest, folderSize());
        }
        EXPECT_GT(written.size(), 40000u);
        EXPECT_LE(largest, kLimit);

        // The kept pieces, oldest first, then the current file.
        std::vector<std::string> names = ListFolder(m_backups);
        const auto currentName = std::find(names.begin(), names.end(), "run.log");
        if (currentName != names.end())
            names.erase(currentName);
        ASSERT_GE(names.size(), 1u);
        // The run's first piece is its start.
        ASSERT_EQ(names[0], "run_001.log");
        const std::string start = ReadFile(m_backups + L"\\run_001.log");
        EXPECT_GT(start.size(), 0u);
        EXPECT_EQ(start, written.substr(0, start.size()));
        std::string kept;
        int firstPiece = -1;
        for (size_t n = 1; n < names.size(); ++n) {
            SCOPED_TRACE(names[n]);
            std::smatch number;
            ASSERT_TRUE(std::regex_match(names[n], number, std::regex("run_(\\d{3})\\.log")));
            if (firstPiece < 0)
                firstPiece = std::stoi(number[1]);
            EXPECT_EQ(std::stoi(number[1]), firstPiece + static_cast<int>(n) - 1); // no gap among the kept
            kept += ReadFile(m_backups + L"\\" + Wide(names[n]));
        }
        if (firstPiece >= 0) {
            EXPECT_GT(firstPiece, 2); // the oldest after the first went
        }
        const std::string current = ReadFile(output->GetPath());
        kept += current;
        // The lines that say what went are this output's own; without them the kept text is the
        // flood's newest part.
        const std::regex notice("[^\n]*This run's log keeps at most 3500 bytes: its oldest pieces \\(\\d+ bytes\\) were "
                                "removed: run_\\d{3}\\.log[^\n]*\n");
        EXPECT_TRUE(std::regex_search(kept, notice)) << kept.substr(0, 400);
        EXPECT_EQ(kept.find("run_001.log"), std::string::npos);
        const std::string flood = std::regex_replace(kept, notice, "");
        ASSERT_LE(flood.size(), written.size());
        EXPECT_EQ(flood, written.substr(written.size() - flood.size()));
        // The last line is whole at the end (of the current file, or of the newest piece when that
        // line filled the file).
        ASSERT_GE(kept.size(), last.size());
        EXPECT_EQ(kept.substr(kept.size() - last.size()), last);
        EXPECT_EQ(KyrTestEnv().RegisteredThreads().empty(), !compress);
        output = nullptr;
    }
}

// At the launcher's own sizes, scaled down (a 1024th of each: the first piece cut at 4 MiB, pieces of
// 100 MiB, 200 MiB a run), three times the run's limit of lines: the run's first line stays at the
// head of its first piece, the run's files never pass the limit, and what is kept after the first
// piece is the newest part of the lines without a gap, most of a piece's worth at least.
TEST_F(CFileLogTest, TheRunsStartStaysAtTheLaunchersSizes)
{
    constexpr int64_t kScale = 1024;
    constexpr int64_t kLimit = CKyrFileLogOutput::KYR_FILELOG_TOTAL_LIMIT / kScale;
    constexpr int64_t kRotation = CKyrFileLogOutput::KYR_FILELOG_ROTATION_SIZE / kScale;
    CKyrSmartPtr<CKyrFileLogOutput> output(new CKyrFileLogOutput(
        m_root, L"run.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", false, kNoCompression));
    output->SetRotationSize(kRotation);
    output->SetFirstPieceSize(CKyrFileLogOutput::KYR_FILELOG_FIRST_PIECE_SIZE / kScale);
    output->SetTotalLimit(kLimit);
    auto folderSize = [&] {
        int64_t total = 0;
        struct stat info{};
        for (const std::string& name : ListFolder(m_backups))
            if (stat(KyrNativePath(m_backups + L"\\" + Wide(name)).c_str(), &info) == 0)
                total += info.st_size;
        return total;
    };
    const std::string first = Put(*output, "The run starts: the banner's first line");
    std::string written = first;
    int64_t largest = 0;
    for (int i = 0; static_cast<int64_t>(written.size()) < 3 * kLimit; ++i) {
        written += Put(*output, "update line " + std::to_string(i) + std::string(static_cast<size_t>(50 + i % 150), '.'));
        largest = std::max(largest, folderSize());
    }
    EXPECT_LE(largest, kLimit);

    std::vector<std::string> pieces = ListFolder(m_backups);
    pieces.erase(std::remove(pieces.begin(), pieces.end(), "run.log"), pieces.end());
    ASSERT_GE(pieces.size(), 1u);
    ASSERT_EQ(pieces[0], "run_001.log");
    const std::string start = ReadFile(m_backups + L"\\run_001.log");
    EXPECT_EQ(start.rfind(first, 0), 0u) << start.substr(0, 200);
    EXPECT_EQ(start, written.substr(0, start.size()));
    std::string kept;
    for (size_t n = 1; n < pieces.size(); ++n)
        kept += ReadFile(m_backups + L"\\" + Wide(pieces[n]));
    kept += ReadFile(output->GetPath());
    const std::string newest = std::regex_replace(kept, std::regex("[^\n]*This run's log keeps at most [^\n]*\n"), "");
    ASSERT_LE(newest.size(), written.size());
    EXPECT_EQ(newest, written.substr(written.size() - newest.size()));
    EXPECT_GT(static_cast<int64_t>(newest.size()), kRotation * 9 / 10);
}

TEST_F(CFileLogTest, TagRenamesTheFileAndKeepsItsLines)
{
    const std::wstring name = L"start_utc0305_090702_p4242.log";
    const std::wstring tagged = L"start_utc0305_090702_p4242_(crash).log";
    {
        // Not open yet: only the names change.
        CKyrSmartPtr<CKyrFileLogOutput> output(
            new CKyrFileLogOutput(m_root, name, CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", false));
        output->TagFileName(L"crash");
        EXPECT_EQ(output->GetName(), tagged);
        EXPECT_EQ(output->GetPath(), m_backups + L"\\" + tagged);
        EXPECT_TRUE(ListFolder(m_backups).empty());
    }
    CKyrSmartPtr<CKyrFileLogOutput> output(
        new CKyrFileLogOutput(m_root, name, CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", false));
    std::string expected = Put(*output, "before the tag");
    output->TagFileName(L"crash");
    EXPECT_EQ(output->GetName(), tagged);
    expected += Put(*output, "after the tag");
    EXPECT_EQ(ListFolder(m_backups), std::vector<std::string>{CKyrStrConversion::WideToUtf8(tagged)});
    EXPECT_EQ(ReadFile(output->GetPath()), expected);

    // A move that keeps failing leaves the file under its name, reopened for appending.
    CKyrTestFileSystem fileSystem;
    fileSystem.Fail(CKyrTestFileSystem::OP_MOVE, "", ERROR_ACCESS_DENIED);
    output->TagFileName(L"again");
    EXPECT_EQ(output->GetName(), tagged);
    expected += Put(*output, "still here");
    EXPECT_EQ(ReadFile(output->GetPath()), expected);
}

TEST_F(CFileLogTest, CompressFileReplacesThePlainFile)
{
    std::wstring path = m_root + L"\\piece_001.log";
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "l[0042] line " + std::to_string(i) + "\n";
    WriteFile(path, text);
    EXPECT_TRUE(CKyrFileLogCompressor::CompressFile(path));
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(Gunzip(path + L".gz"), text);

    std::wstring empty = m_root + L"\\empty_002.log";
    WriteFile(empty, "");
    EXPECT_FALSE(CKyrFileLogCompressor::CompressFile(empty));
    EXPECT_TRUE(FileExists(empty));
    EXPECT_FALSE(FileExists(empty + L".gz"));

    // A failed write of the archive leaves the plain file and no partial archive.
    CKyrTestFileSystem fileSystem;
    std::wstring full = m_root + L"\\full_003.log";
    WriteFile(full, text);
    fileSystem.Fail(CKyrTestFileSystem::OP_WRITE, "", ERROR_DISK_FULL);
    EXPECT_FALSE(CKyrFileLogCompressor::CompressFile(full));
    EXPECT_EQ(ReadFile(full), text);
    EXPECT_FALSE(FileExists(full + L".gz"));
}

TEST_F(CFileLogTest, CompressorThreadTakesQueuedPieces)
{
    CKyrSmartPtr<CKyrMtThreadWrapper> threads(new CKyrMtThreadWrapper());
    CKyrSmartPtr<CKyrFileLogCompressor> compressor(new CKyrFileLogCompressor(0.005));
    std::wstring first = m_root + L"\\a_001.log";
    std::wstring second = m_root + L"\\a_002.log";
    WriteFile(first, "first piece\n");
    WriteFile(second, "second piece\n");
    compressor->Queue(first);
    compressor->Queue(second);
    ASSERT_NE(threads->Start(compressor.Get(), false), 0u);
    EXPECT_TRUE(SpinUntil([&] { return !FileExists(second); }));
    compressor->Stop();
    EXPECT_EQ(Gunzip(first + L".gz"), "first piece\n");
    EXPECT_EQ(Gunzip(second + L".gz"), "second piece\n");
    EXPECT_EQ(KyrTestEnv().RegisteredThreads(), std::vector<std::string>{"KyrFileLogCompressorThread"});
}

TEST_F(CFileLogTest, StopEndsTheCompressorsWaitAtOnce)
{
    // With the real 10 s period: a stop during the first wait ends the thread before any time-out,
    // so the queued piece stays as it is.
    CKyrSmartPtr<CKyrFileLogOutput> output(
        new CKyrFileLogOutput(m_root, L"run.log", CKyrFileLogOutput::KYR_FILELOG_PLAIN, L"LogBackups", true));
    output->SetRotationSize(10);
    Put(*output, "rotated at once");
    std::wstring piece = m_backups + L"\\run_001.log";
    EXPECT_TRUE(FileExists(piece));
    output = nullptr; // stops the compressor
    EXPECT_TRUE(FileExists(piece));
    EXPECT_FALSE(FileExists(piece + L".gz"));
}

} // namespace
