#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Platform/KyrCrashDumpWriter.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/CKyrUnhandledException.h"
#include "Utils/KyrCrashDump.h"
#include "tests/Support/CKyrTestEnv.h"

extern char** environ;

namespace {

std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SChildRun
{
    pid_t pid = 0;
    int status = 0;
    std::string stderrText;
    std::vector<std::string> dumps; // names in <root>/!dmp
    std::string dumpText;           // the content of the first dump
};

// Runs the crashing child with its own root folder. Under ASan the child's sanitizer leaves the fatal
// signals to our handlers (and does not look for leaks in a process that ends by _exit).
SChildRun RunChild(const std::string& mode)
{
    SChildRun run;
    std::string root = KyrTestEnv().RootFolderPath() + "/" + mode;
    EXPECT_EQ(mkdir(root.c_str(), 0700), 0);
    std::string errPath = root + "/stderr.txt";

    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            envStrings.push_back(*e);
    }
    envStrings.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                         "handle_abort=0:detect_leaks=0");
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KYR_CRASH_CHILD;
    std::vector<char*> argv = {program.data(), const_cast<char*>(mode.c_str()), root.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int spawned = posix_spawn(&run.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    if (spawned != 0)
        return run;
    EXPECT_EQ(waitpid(run.pid, &run.status, 0), run.pid);
    run.stderrText = ReadFile(errPath);
    run.dumps = ListFiles(root + "/!dmp");
    if (!run.dumps.empty())
        run.dumpText = ReadFile(root + "/!dmp/" + run.dumps[0]);
    return run;
}

TEST(KyrCrashDump, EveryCrashLeavesOneNamedDumpAndExitCodeOne)
{
    struct SCase
    {
        const char* mode;
        const char* exception; // the dump's exception line
    };
    const SCase cases[] = {
        {"segv", "exception: signal 11 (SIGSEGV), code 1, address 0x0000000000000010"},
        {"segv-thread", "exception: signal 11 (SIGSEGV)"},
        {"overflow", "exception: signal 11 (SIGSEGV)"},
        {"overflow-thread", "exception: signal 11 (SIGSEGV)"},
        {"abort", "exception: signal 6 (SIGABRT)"},
        {"throw", "exception: C++ exception not handled (terminate)"},
        {"purecall", "exception: C++ exception not handled (terminate)"},
        {"lockmon", "exception: C++ exception not handled (terminate)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        SChildRun run = RunChild(c.mode);
        ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << "\n" << run.stderrText;
        EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.stderrText;
        ASSERT_EQ(run.dumps.size(), 1u);
        std::regex name("KyrCrashChild\\(31\\.2191\\)_utc[01][0-9][0-3][0-9]_[0-2][0-9][0-5][0-9][0-6][0-9]_p" +
                        std::to_string(run.pid) + "\\.dmp");
        EXPECT_TRUE(std::regex_match(run.dumps[0], name)) << run.dumps[0];
        const std::string& dump = run.dumpText;
        EXPECT_EQ(dump.rfind("KYRDUMP 1\ncomment: UnhandledException\nprogram: ", 0), 0u) << dump.substr(0, 200);
        EXPECT_NE(dump.find("\nprocess: " + std::to_string(run.pid) + "\n"), std::string::npos);
        std::string exceptionLine = "\n";
        exceptionLine += c.exception;
        EXPECT_NE(dump.find(exceptionLine), std::string::npos) << dump.substr(0, 400);
        EXPECT_NE(dump.find("\nbacktrace:\n  #0 0x"), std::string::npos);
        EXPECT_NE(dump.find("\nthreads:\n  "), std::string::npos);
        EXPECT_NE(dump.find("\nmemory map:\n"), std::string::npos);
        EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
        bool signal = std::string(c.exception).find("signal") != std::string::npos;
        EXPECT_EQ(dump.find("\nregisters:\n  rax 0x") != std::string::npos, signal);
    }
}

TEST(KyrCrashDump, ChildDetailsReachTheDump)
{
    // The worker that crashed is listed among the threads.
    SChildRun worker = RunChild("segv-thread");
    EXPECT_NE(worker.dumpText.find(" KyrCrashWorker\n"), std::string::npos);
    // The lock monitor's stop logs its report before the process ends through the same path.
    SChildRun lockmon = RunChild("lockmon");
    EXPECT_NE(lockmon.stderrText.find("E["), std::string::npos);
    EXPECT_NE(lockmon.stderrText.find("[LOCKMON] Hanged up operation is detected. threads:"), std::string::npos)
        << lockmon.stderrText;
    EXPECT_NE(lockmon.stderrText.find("{CKyrCrashChild::HoldForever, ln: 42, locked 601 sec}"), std::string::npos);
}

TEST(KyrCrashDump, PolicyOffWritesNoDump)
{
    SChildRun run = RunChild("policy-off");
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 1);
    EXPECT_TRUE(run.dumps.empty());
}

TEST(KyrCrashDump, NameFromProgramTimeAndProcess)
{
    struct SCase
    {
        const wchar_t* program;
        uint32_t pid;
        const wchar_t* expected;
    };
    const SCase cases[] = {
        {L"C:\\Games\\Emberfall\\start.exe", 77, L"start(31.2191)_utc0302_090503_p77.dmp"},
        {L"/opt/game.d/start", 4242, L"start(31.2191)_utc0302_090503_p4242.dmp"},
        {L"/opt/run.me.bin", 1, L"run.me(31.2191)_utc0302_090503_p1.dmp"},
        {nullptr, 77, L"(31.2191)_utc0302_090503_p77.dmp"},
    };
    SKyrCalendarTime utc{2024, 3, 2, 9, 5, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(CKyrStrConversion::WideToUtf8(c.expected));
        wchar_t name[KYR_DUMP_PATH_CHARS];
        ASSERT_TRUE(KyrBuildCrashDumpName(name, c.program, utc, c.pid));
        EXPECT_EQ(std::wstring(name), c.expected);
    }
    // A program name that cannot fit leaves no half-built name behind a true result.
    std::wstring longProgram = L"/bin/" + std::wstring(255, L'x');
    wchar_t name[KYR_DUMP_PATH_CHARS];
    EXPECT_FALSE(KyrBuildCrashDumpName(name, longProgram.c_str(), utc, 4294967295u));
}

// An environment with a chosen root folder.
class CRootEnv : public CKyrTestEnv
{
public:
    const wchar_t* GetRootFolder() override { return m_root.c_str(); }
    std::wstring m_root;
};

TEST(KyrCrashDump, RootFolderTooLongForThePathWritesNothing)
{
    // Real folders, so that only the length stops the writer: one where "!dmp" still fits but the
    // file name does not, and one that is longer than the buffer by itself.
    std::string base = KyrTestEnv().RootFolderPath();
    std::string nearLimit = base;
    while (nearLimit.size() < 240) {
        size_t count = std::min<size_t>(60, 240 - nearLimit.size());
        nearLimit += '/';
        nearLimit.append(count, 'd');
        ASSERT_EQ(mkdir(nearLimit.c_str(), 0700), 0);
    }
    std::string overLimit = nearLimit;
    overLimit += '/';
    overLimit.append(40, 'e');
    ASSERT_EQ(mkdir(overLimit.c_str(), 0700), 0);

    for (const std::string& root : {nearLimit, overLimit}) {
        SCOPED_TRACE(root.size());
        CKyrSmartPtr<CRootEnv> env(new CRootEnv());
        env->m_root = CKyrStrConversion::Utf8ToWide(root);
        env->Install();
        EXPECT_FALSE(KyrWriteCrashDump("UnhandledException", nullptr));
        KyrTestEnv().Install();
        EXPECT_TRUE(ListFiles(root + "/!dmp").empty());
    }
}

TEST(KyrCrashDump, DirectCallWithoutCommentOrException)
{
    ASSERT_TRUE(KyrWriteCrashDump(nullptr, nullptr));
    std::string folder = KyrTestEnv().RootFolderPath() + "/!dmp";
    auto dumps = ListFiles(folder);
    ASSERT_EQ(dumps.size(), 1u);
    std::string dump = ReadFile(folder + "/" + dumps[0]);
    EXPECT_EQ(dump.rfind("KYRDUMP 1\nprogram: ", 0), 0u);
    EXPECT_EQ(dump.find("comment:"), std::string::npos);
    EXPECT_NE(dump.find("\nexception: none\nregisters: none\nbacktrace:\n"), std::string::npos);
}

// Links planted in the install folder in place of the dump folder, or of the dump file itself (its
// name is known from the time and the process id), lead the dump nowhere: the links go and the dump
// is written in a real folder inside. A file planted at the dump's name, and held open by whoever
// planted it, is replaced: the dump is a new file of its owner (0600) that the planted descriptor
// never sees.
TEST(KyrCrashDump, LinksInPlaceOfTheDumpFolderOrFileAreReplaced)
{
    const std::string base = KyrTestEnv().RootFolderPath();
    const std::string canary = base + "-canary";
    mkdir(canary.c_str(), 0700);
    std::ofstream(canary + "/kept") << "kept";
    enum { FOLDER_LINK, FILE_LINK, FILE_PLANTED };
    for (const int planted : {FOLDER_LINK, FILE_LINK, FILE_PLANTED}) {
        const bool fileLink = planted != FOLDER_LINK;
        SCOPED_TRACE(planted == FILE_PLANTED ? "a file held open in place of the file"
                     : fileLink              ? "a link in place of the file"
                                             : "a link in place of the folder");
        const std::string root =
            base + (planted == FILE_PLANTED ? "/file-planted" : fileLink ? "/file-link" : "/folder-link");
        std::vector<int> plantedFiles;
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        if (fileLink) {
            ASSERT_EQ(mkdir((root + "/!dmp").c_str(), 0700), 0);
            // Every name the dump could get in the next seconds, counted from one reading of the
            // clock (a second that ticked during the loop would leave a gap).
            SKyrCalendarTime utc{};
            const int64_t now = KyrWallClockNow().seconds;
            for (int second = 0; second < 5; ++second) {
                KyrToUtcTime(now + second, utc);
                wchar_t name[KYR_DUMP_PATH_CHARS];
                wchar_t program[KYR_DUMP_PATH_CHARS];
                ASSERT_TRUE(KyrCrashGetProgramPath(program, KYR_DUMP_PATH_CHARS));
                ASSERT_TRUE(KyrBuildCrashDumpName(name, program, utc, static_cast<uint32_t>(getpid())));
                const std::string link = root + "/!dmp/" + CKyrStrConversion::WideToUtf8(name);
                if (planted == FILE_LINK) {
                    (void)symlink((canary + "/kept").c_str(), link.c_str());
                } else if (access(link.c_str(), F_OK) != 0) {
                    const int fd = open(link.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(fchmod(fd, 0666), 0);
                    plantedFiles.push_back(fd);
                }
            }
        } else {
            ASSERT_EQ(symlink(canary.c_str(), (root + "/!dmp").c_str()), 0);
        }
        CKyrSmartPtr<CRootEnv> env(new CRootEnv());
        env->m_root = CKyrStrConversion::Utf8ToWide(root);
        env->Install();
        const bool written = KyrWriteCrashDump("UnhandledException", nullptr);
        KyrTestEnv().Install();
        EXPECT_TRUE(written);
        struct stat st;
        ASSERT_EQ(lstat((root + "/!dmp").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        int dumps = 0;
        for (const std::string& name : ListFiles(root + "/!dmp")) {
            if (lstat((root + "/!dmp/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
                continue;
            ++dumps;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
        }
        EXPECT_EQ(dumps, 1);
        // What the planted descriptors hold stayed empty.
        for (const int fd : plantedFiles) {
            struct stat held;
            ASSERT_EQ(fstat(fd, &held), 0);
            EXPECT_EQ(held.st_size, 0);
            close(fd);
        }
        EXPECT_EQ(ListFiles(canary), std::vector<std::string>{"kept"});
        EXPECT_EQ(ReadFile(canary + "/kept"), "kept");
    }
}

TEST(KyrCrashDump, FilterWithoutPolicyContinuesTheSearch)
{
    CKyrUnhandledException* saved = KyrGetUnhandledExceptionPolicy();
    KyrSetUnhandledExceptionPolicy(nullptr);
    SKyrExceptionInfo exception{KYR_EXCEPTION_CPP, 0, 0, nullptr, nullptr, 1};
    EXPECT_EQ(KyrUnhandledExceptionFilterProc(&exception), KYR_EXCEPTION_CONTINUE_SEARCH);
    KyrSetUnhandledExceptionPolicy(saved);
    EXPECT_TRUE(ListFiles(KyrTestEnv().RootFolderPath() + "/!dmp").empty());
}

} // namespace
