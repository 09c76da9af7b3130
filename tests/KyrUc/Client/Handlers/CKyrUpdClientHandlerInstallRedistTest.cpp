#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "KyrUc/Client/CKyrUpdClientHandlerInstallRedist.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrRegKey.h"
#include "Platform/KyrFolderAccess.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"
#include "tests/Support/KyrTestMember.h"
#include "tests/Support/KyrTestSignedBuild.h"

namespace {

// A stand-in for the redistributable installer: a shell script in its place under the install
// folder, which records its arguments and folder and then does what the test asks.
class CKyrUpdInstallRedistTest : public CKyrUpdHandlerTest
{
protected:
    void SetUp() override
    {
        m_root = KyrTestEnv().RootFolderPath();
        setenv("KYR_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
    }
    void TearDown() override { unsetenv("KYR_REGISTRY_DIR"); }

    void WriteInstaller(const std::string& body, mode_t mode = 0755)
    {
        ASSERT_TRUE(CKyrDirectory::Create(KyrTestEnv().GetRootFolder() + std::wstring(L"/KyrTools/Bin32"), true, true,
                                          false));
        const std::string path = m_root + "/KyrTools/Bin32/KyrUcAdm.exe";
        std::ofstream(path) << "#!/bin/sh\necho \"$*\" > \"" << m_root << "/args\"\npwd > \"" << m_root
                            << "/cwd\"\n"
                            << body << "\n";
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        SignInstaller();
    }
    // The run's signed build names the installer as it is now (a launcher running as root starts
    // nothing else).
    void SignInstaller()
    {
        // Null when there is no installer file: the handler refuses it before any start then.
        m_fakes->m_storage->m_validBuildInfo = KyrTestSignedBuild(m_root, {"KyrTools/Bin32/KyrUcAdm.exe"}, m_key);
    }
    std::string ReadLine(const std::string& name)
    {
        std::ifstream in(m_root + "/" + name);
        std::string line;
        std::getline(in, line);
        return line;
    }
    void RunHandler()
    {
        CKyrSmartPtr<CKyrUpdClientHandlerInstallRedist> handler(new CKyrUpdClientHandlerInstallRedist());
        Run(*handler);
    }

    std::string m_root;
    CKyrTestRsaKey m_key{1024};
};

TEST_F(CKyrUpdInstallRedistTest, ExitCodeDecidesTheResult)
{
    struct SCase
    {
        int exitCode;
        int error;
        const char* line;
        const char* cause; // what the error carries to the shells
    };
    const SCase cases[] = {
        {0, -1, "Installed.", ""},
        {2, E::INSTALL_UPDATES_ERROR, "Restart is required.", "KyrUcAdm finished with code 2: a restart of the computer is required"},
        {3, E::INSTALL_UPDATES_NOTADMIN_ERROR, "Admin is required", "KyrUcAdm finished with code 3: administrator rights are required"},
        {5, E::INSTALL_UPDATES_ERROR, "KyrUcAdm finished with code 5.", "KyrUcAdm finished with code 5."},
        {228, E::INSTALL_UPDATES_ERROR, "KyrUcAdm finished with code 228.", "KyrUcAdm finished with code 228."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.exitCode);
        m_engine->Shutdown();
        Start();
        WriteInstaller("exit " + std::to_string(c.exitCode));
        KyrTestEnv().Capture().Clear();
        RunHandler();
        EXPECT_EQ(Error(), c.error);
        EXPECT_EQ(m_engine->GetErrorCause(), c.cause);
        EXPECT_EQ(Logged(c.line), *c.cause == '\0' || std::string(c.cause) != c.line ? 1 : 2); // 2: the error's line too
    }
    EXPECT_EQ(ReadLine("args"), "-settings KyrTools\\KyrUcAdm.xml -install_silent");
    EXPECT_EQ(ReadLine("cwd"), m_root);
    EXPECT_EQ(Logged("Start KyrUcAdm: '" + m_root + "\\KyrTools\\Bin32\\KyrUcAdm.exe'"), 1);
}

// The installer runs as a program only: one copied without its execute bit (intact, so never
// downloaded again) gets it and runs; a file that is no program, a folder or nothing in its place
// starts nothing (no opener is asked) and fails the step with the cause in the log.
TEST_F(CKyrUpdInstallRedistTest, OnlyAProgramRunsAndAMissingExecuteBitIsSet)
{
    const std::string path = m_root + "/KyrTools/Bin32/KyrUcAdm.exe";
    struct SCase
    {
        const char* name;
        std::function<void()> prepare;
        int error;
        const char* line;
    };
    const SCase cases[] = {
        {"a script without its execute bit", [&] { WriteInstaller("exit 0", 0644); }, -1, "Installed."},
        {"a text file", [&] { std::ofstream(path) << "exit 0\n"; }, E::INSTALL_UPDATES_ERROR,
         "KyrUcAdm is not started (it is not a program), error: 193: "},
        {"a folder", [&] { std::filesystem::create_directories(path); }, E::INSTALL_UPDATES_ERROR,
         "KyrUcAdm is not started (it is not a file of the install folder), error: 267: "},
        {"nothing", [] {}, E::INSTALL_UPDATES_ERROR, "KyrUcAdm is not started (it is not a file of the install folder), error: 2: "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::filesystem::remove(m_root + "/args");
        m_engine->Shutdown();
        Start();
        c.prepare();
        SignInstaller();
        RunHandler();
        EXPECT_EQ(Error(), c.error);
        EXPECT_GE(Logged(c.line), 1);
        // The cause the shells show is the line's.
        EXPECT_EQ(m_engine->GetErrorCause().rfind(c.error == -1 ? "" : c.line, 0), 0u) << m_engine->GetErrorCause();
        EXPECT_EQ(std::filesystem::exists(m_root + "/args"), c.error == -1);
    }
}

// As root the installer runs only as the run's signed build has it and while nobody else can change
// it: a member of group users who holds it open for writing or put its own program in its place after
// the check gets nothing run; the step fails with INSTALL_UPDATES_ERROR and a cause naming the file.
TEST_F(CKyrUpdInstallRedistTest, AsRootOnlyTheBuildsOwnInstallerRuns)
{
    const std::string why = CKyrTestMember::WhyImpossible();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = m_root + "/KyrTools/Bin32/KyrUcAdm.exe";
    const std::string canary = m_root + "/canary";
    CKyrTestMember member;
    struct SCase
    {
        const char* name;
        std::function<std::string()> member;
        bool stays;
        const char* why;
    };
    const SCase cases[] = {
        {"a writer the member holds", [&] { return open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? "done" : strerror(errno); },
         true, "another process holds it open for writing"},
        {"the member's program in its place",
         [&] {
             std::ofstream(path + ".new") << "#!/bin/sh\nid -u > '" << canary << "'\n";
             chmod((path + ".new").c_str(), 0755);
             return rename((path + ".new").c_str(), path.c_str()) == 0 ? "done" : strerror(errno);
         },
         false, "it differs from the build: "},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_engine->Shutdown();
        Start();
        WriteInstaller("exit 0");
        std::filesystem::permissions(m_root, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
        ASSERT_EQ(KyrGrantGroupModifyTree(m_root + "/KyrTools", "users"), KYR_GRANT_OK);
        std::string result;
        ASSERT_TRUE(member.Run(c.member, result, c.stays));
        ASSERT_EQ(result, "done");
        RunHandler();
        member.Release();
        EXPECT_EQ(Error(), E::INSTALL_UPDATES_ERROR);
        const std::string cause = "KyrUcAdm cannot be started: '" + m_root + "\\KyrTools\\Bin32\\KyrUcAdm.exe' is not started as root: " + c.why;
        EXPECT_EQ(m_engine->GetErrorCause().rfind(cause, 0), 0u) << m_engine->GetErrorCause();
        EXPECT_FALSE(std::filesystem::exists(m_root + "/args"));
        EXPECT_FALSE(std::filesystem::exists(canary));
    }
}

TEST_F(CKyrUpdInstallRedistTest, RunsNothingWhenTheRegistrySaysItRan)
{
    MarkRedistInstalled();
    Start();
    WriteInstaller("exit 3");
    RunHandler();
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(Logged("UcAdm was already executed."), 1);
    struct stat st;
    EXPECT_NE(stat((m_root + "/args").c_str(), &st), 0);
}

TEST_F(CKyrUpdInstallRedistTest, ShutdownDoesNotWaitForARunningInstaller)
{
    // The installer runs in the engine's first state and does not end by itself.
    m_params.m_handlers[E::LOADING_BUILD_INFO - 2] = new CKyrUpdClientHandlerInstallRedist();
    WriteInstaller("echo $$ > \"" + m_root + "/pid.tmp\"; mv \"" + m_root + "/pid.tmp\" \"" + m_root +
                   "/pid\"; exec sleep 600 >/dev/null 2>&1");
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    std::string pid;
    for (int i = 0; i < 3000 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = ReadLine("pid");
    }
    ASSERT_FALSE(pid.empty());

    m_engine->Shutdown();
    EXPECT_EQ(m_engine->GetState(), E::IDLE);
    EXPECT_FALSE(m_engine->GetFirstThread());
    EXPECT_EQ(Logged("KyrUcAdm is still running"), 1);
    // The installer itself keeps running; the test ends it.
    EXPECT_EQ(kill(std::stoi(pid), 0), 0);
    kill(std::stoi(pid), SIGKILL);
}

} // namespace
