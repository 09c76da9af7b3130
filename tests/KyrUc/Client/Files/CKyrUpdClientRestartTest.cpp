// The restart after the launcher's own files were replaced, in child processes. A child runs the
// restart from its own copy of this test program; the copy it starts gets the switch "old" with the
// child's process id and the child's other arguments, also when the child's program file was
// replaced while it ran. When no new copy can be started, the child does not end: it reports the
// error.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

#include "KyrUc/Client/CKyrUpdClientHandlerRestart.h"
#include "KyrUc/Client/CKyrUpdCmdLineParser.h"
#include "KyrUc/Client/KyrUpdTools.h"
#include "Platform/KyrCommandLine.h"
#include "Utils/CKyrMtProcess.h"
#include "Utils/CKyrStrConversion.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestChild.h"

namespace {

const char* const kFdVariable = "KYR_RESTART_TEST_FD";
const char* const kModeVariable = "KYR_RESTART_TEST_MODE";
// Set when the test runs as root: the child becomes user nobody first. Root starts only programs
// that a signed build names (KyrUpdProgramStart's own tests); this test is about the new copy's
// command line, which is the same for every user.
const char* const kNobodyVariable = "KYR_RESTART_TEST_AS_NOBODY";

std::string ReadLink(const std::string& path)
{
    char buffer[PATH_MAX];
    ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer));
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

void Report(const std::string& line)
{
    const char* fd = getenv(kFdVariable);
    std::string text = line + "\n";
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(write(atoi(fd), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The child and, started by it, the new copy; run only by the test below.
TEST(CKyrUpdRestartChild, DISABLED_Run)
{
    ASSERT_NE(getenv(kFdVariable), nullptr);
    if (getenv(kNobodyVariable) != nullptr && geteuid() == 0) {
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(KYR_TEST_NOBODY, KYR_TEST_NOBODY, KYR_TEST_NOBODY), 0);
        ASSERT_EQ(setresuid(KYR_TEST_NOBODY, KYR_TEST_NOBODY, KYR_TEST_NOBODY), 0);
    }
    std::wstring commandLine;
    ASSERT_TRUE(KyrGetCommandLineW(commandLine));
    CKyrUpdCmdLineParser parser(commandLine);
    parser.ParseCommandLine();
    const std::string program = CKyrStrConversion::WideToUtf8(CKyrMtProcess::GetModuleNameW());

    if (parser.GetPid() != 0) {
        // The new copy waits for the one that started it, as the updater role does.
        bool waited = KyrWaitPreviousApplication(parser.GetPid());
        Report("new old=" + std::to_string(parser.GetPid()) + " user=" + CKyrStrConversion::WideToUtf8(parser.GetUserName()) +
               " program=" + program + " waited=" + std::to_string(waited));
        return;
    }

    const std::string mode = getenv(kModeVariable) != nullptr ? getenv(kModeVariable) : "";
    Report("child pid=" + std::to_string(getpid()));
    if (mode == "replaced") {
        // Another file takes the program's name while it runs, as the replacement does.
        std::filesystem::copy_file(program, program + ".new");
        std::filesystem::rename(program + ".new", program);
        Report("self=" + ReadLink("/proc/self/exe"));
    } else {
        ASSERT_EQ(unlink(program.c_str()), 0);
    }

    KyrUpdTest::CScript script;
    CKyrSmartPtr<CKyrUpdClientEngine> engine = new CKyrUpdClientEngine(std::make_unique<KyrUpdTest::CFakeParts>());
    ASSERT_TRUE(engine->StartUpdate(KyrUpdTest::ScriptedParams(script)));
    CKyrSmartPtr<CKyrUpdClientHandlerRestart> restart(new CKyrUpdClientHandlerRestart());
    restart->m_engine = engine.Get();
    CKyrSmartPtr<CKyrMtEvent> threadStop(new CKyrMtEvent(true));
    restart->Execute(threadStop.Get());

    // Reached only when no new copy was started.
    Report(std::string("returned error=") + CKyrUpdClientEngine::GetErrorName(engine->GetError()) +
           " logged=" + std::to_string(KyrTestEnv().Capture().Contains("Failed to start the new instance")));
    engine->Shutdown();
}

// Everything written to the pipe until every writer (the child and the copy it started) is gone;
// a guard of two minutes against a hang.
std::string ReadUntilClosed(int fd)
{
    std::string out;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        int n = poll(&ready, 1, 120000);
        if (n <= 0) {
            ADD_FAILURE() << "no end of the children's output";
            return out;
        }
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return out;
        out.append(buffer, static_cast<size_t>(got));
    }
}

TEST(CKyrUpdRestartTest, TheNewCopyIsStartedWithOldAndTheOldProcessId)
{
    const std::string root = KyrTestEnv().RootFolderPath();
    const std::string self = ReadLink("/proc/self/exe");
    ASSERT_FALSE(self.empty());
    for (const std::string mode : {"replaced", "missing"}) {
        SCOPED_TRACE(mode);
        // The child runs from a program file of its own, which it may replace or delete.
        const std::string program = root + "/bin-" + mode + "/start";
        std::filesystem::create_directories(root + "/bin-" + mode);
        if (link(self.c_str(), program.c_str()) != 0)
            std::filesystem::copy_file(self, program);
        const bool asNobody = geteuid() == 0;
        if (asNobody) {
            // The child (nobody) replaces or deletes its program and keeps its test folder there.
            std::filesystem::remove(program);
            std::filesystem::copy_file(self, program);
            ASSERT_EQ(chown(program.c_str(), KYR_TEST_NOBODY, KYR_TEST_NOBODY), 0);
            ASSERT_EQ(chown((root + "/bin-" + mode).c_str(), KYR_TEST_NOBODY, KYR_TEST_NOBODY), 0);
            std::filesystem::permissions(root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
        }

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFD, FD_CLOEXEC), 0);
        const char* tmp = getenv("TMPDIR");
        const std::string savedTmp = tmp != nullptr ? tmp : "";
        // The children's own temporary folders go inside this test's folder.
        setenv("TMPDIR", asNobody ? (root + "/bin-" + mode).c_str() : root.c_str(), 1);
        setenv(kFdVariable, std::to_string(fds[1]).c_str(), 1);
        setenv(kModeVariable, mode.c_str(), 1);
        if (asNobody)
            setenv(kNobodyVariable, "1", 1);
        CKyrSmartPtr<CKyrMtProcess> child = new CKyrMtProcess(
            CKyrStrConversion::Utf8ToWide("\"" + program +
                                          "\" --gtest_filter=CKyrUpdRestartChild.DISABLED_Run "
                                          "--gtest_also_run_disabled_tests --gtest_brief=1 -username \"bob smith\""),
            std::wstring());
        unsetenv(kFdVariable);
        unsetenv(kModeVariable);
        unsetenv(kNobodyVariable);
        if (tmp != nullptr)
            setenv("TMPDIR", savedTmp.c_str(), 1);
        else
            unsetenv("TMPDIR");
        close(fds[1]);
        ASSERT_NE(child->GetHandle(), nullptr);

        const std::string output = ReadUntilClosed(fds[0]);
        close(fds[0]);
        CKyrMtWaiter waiter;
        waiter.Add(child->GetHandle());
        ASSERT_EQ(waiter.Wait(true, 120.0), 0);
        EXPECT_EQ(child->GetExitCode(), 0u) << output;

        const std::string childPid = std::to_string(child->GetProcessId());
        EXPECT_NE(output.find("child pid=" + childPid + "\n"), std::string::npos) << output;
        if (mode == "replaced") {
            // The system now names the running file as deleted; the new copy still starts from the
            // path the child was started from.
            EXPECT_NE(output.find("self=" + program + " (deleted)\n"), std::string::npos) << output;
            EXPECT_NE(output.find("new old=" + childPid + " user=bob smith program=" + program + " waited=1\n"),
                      std::string::npos)
                << output;
            EXPECT_EQ(output.find("returned"), std::string::npos) << output;
        } else {
            EXPECT_NE(output.find("returned error=UNKNOWN_ERROR logged=1\n"), std::string::npos) << output;
            EXPECT_EQ(output.find("new old="), std::string::npos) << output;
        }
    }
}

} // namespace
