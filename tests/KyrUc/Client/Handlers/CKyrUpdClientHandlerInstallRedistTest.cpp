#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "KyrUc/Client/CKyrUpdClientHandlerInstallRedist.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrRegKey.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"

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
};

TEST_F(CKyrUpdInstallRedistTest, ExitCodeDecidesTheResult)
{
    struct SCase
    {
        int exitCode;
        int error;
        const char* line;
    };
    const SCase cases[] = {
        {0, -1, "Installed."},
        {2, E::INSTALL_UPDATES_ERROR, "Restart is required."},
        {3, E::INSTALL_UPDATES_NOTADMIN_ERROR, "Admin is required"},
        {5, E::INSTALL_UPDATES_ERROR, "KyrUcAdm finished with code 5."},
        {228, E::INSTALL_UPDATES_ERROR, "KyrUcAdm finished with code 228."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.exitCode);
        m_engine->Shutdown();
        Start();
        WriteInstaller("exit " + std::to_string(c.exitCode));
        RunHandler();
        EXPECT_EQ(Error(), c.error);
        EXPECT_EQ(Logged(c.line), 1);
    }
    EXPECT_EQ(ReadLine("args"), "-settings KyrTools\\KyrUcAdm.xml -install_silent");
    EXPECT_EQ(ReadLine("cwd"), m_root);
    EXPECT_EQ(Logged("Start KyrUcAdm: '" + m_root + "\\KyrTools\\Bin32\\KyrUcAdm.exe'"), 5);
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
        RunHandler();
        EXPECT_EQ(Error(), c.error);
        EXPECT_EQ(Logged(c.line), 1);
        EXPECT_EQ(std::filesystem::exists(m_root + "/args"), c.error == -1);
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
