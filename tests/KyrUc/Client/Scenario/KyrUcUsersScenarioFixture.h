#pragma once
// The launcher program `start` in the terminal, run on one install folder by root and by other local
// users (children of the test under ids whose accounts only the test's processes see: a member of
// group users, whom root's grant lets change the install folder, a stranger, who may only read it,
// and a player in no group, who may own it), against the test update server. Each user has runtime, state, registry and key folders of its
// own.
// The build holds the launcher's files (its program `start` is the install folder's own, spared by
// the clean-up), a game that leaves at once at both game client paths, the redistributable
// installer and a data file.

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestStartRun.h"

namespace KyrUcUsersScenario {

namespace fs = std::filesystem;
using KyrUpdScenario::Content;
using KyrUpdScenario::ReadFile;

constexpr SKyrTestUser kRoot{0, false};
constexpr const char* kInstaller = "KyrTools/Bin32/KyrUcAdm.exe";
// The "already running" text of the fixture's default language.
constexpr const char* kAlreadyRunning = "Der Launcher l\u00e4uft bereits.";
constexpr const char* kFinished = "The update finished.";

inline int Count(const std::string& text, const std::string& fragment)
{
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

class CKyrUcUsersScenarioTest : public KyrUpdScenario::CKyrUpdScenarioTest
{
protected:
    // The users besides root: a member of group users, a stranger in no group, and a player in no
    // group who may own an install folder.
    static constexpr SKyrTestUser kUsers[] = {KYR_TEST_MEMBER, KYR_TEST_STRANGER, KYR_TEST_VICTIM};

    void SetUp() override
    {
        KyrUpdScenario::CKyrUpdScenarioTest::SetUp();
        // The users have accounts, so that a launcher learns who is in which group, as on a system.
        if (const std::string why = KyrTestGiveUsersAccounts(); !why.empty())
            GTEST_SKIP() << why;
        for (const SKyrTestUser& user : kUsers) {
            if (const std::string why = KyrTestCannotActAs(user); !why.empty())
                GTEST_SKIP() << why;
        }
        ASSERT_TRUE(KyrUpdToolCopyLauncher(m_build));
        // The launcher's program is the install folder's own, spared by the clean-up, not the build's:
        // no run copies, publishes or checks its 100 MiB (a sanitizer build's).
        fs::remove(m_build + "/start");
        ASSERT_TRUE(KyrUpdToolWriteGameStandIn(m_build));
        AddBuildFile(kInstaller, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
        fs::permissions(m_build + "/" + kInstaller, fs::perms(0755));
        AddBuildFile("KyrTools/Launcher.bin", Content(300, 1));
        AddBuildFile("Game/data.pak", Content(1 << 20, 2));
        KyrUpdToolLauncherCfg(m_cfg);
        std::erase(m_cfg.m_updaterFiles, std::string("start"));
        m_cfg.m_keptFiles = {L"start"};
        m_ownFiles = {"USER", "start"};
        m_cfg.m_blockSize = 1 << 16;
        m_cfg.m_unitSize = 1 << 14;
        PresetRedist();
        // Each user's own runtime, state, registry and key folders.
        for (const SKyrTestUser& user : kUsers) {
            const std::string home = UserFolder(user);
            for (const char* folder : {"run", "state", "registry", "keys"})
                fs::create_directories(home + "/" + folder);
            fs::permissions(home + "/run", fs::perms::owner_all);
            fs::permissions(home + "/state", fs::perms::owner_all);
            std::string output;
            ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(user.m_uid) + ":" + std::to_string(user.m_uid) +
                                            " '" + home + "' 2>&1",
                                        output),
                      0)
                << output;
        }
    }
    void TearDown() override
    {
        std::error_code error;
        for (const SKyrTestUser& user : kUsers)
            fs::remove_all(UserFolder(user), error);
        KyrUpdScenario::CKyrUpdScenarioTest::TearDown();
    }
    std::string UserFolder(const SKyrTestUser& user) const { return m_root + ".u" + std::to_string(user.m_uid); }
    std::vector<std::pair<std::string, std::string>> Environment(const SKyrTestUser& user, int64_t session,
                                                                 bool stay = false) const
    {
        std::vector<std::pair<std::string, std::string>> environment;
        if (user.m_uid == 0) {
            environment = {{"KYR_RUNTIME_DIR", m_runtime}, {"KYR_STATE_DIR", m_state}, {"KYR_REGISTRY_DIR", m_registry}};
        } else {
            const std::string home = UserFolder(user);
            environment = {{"KYR_RUNTIME_DIR", home + "/run"}, {"KYR_STATE_DIR", home + "/state"},
                           {"KYR_REGISTRY_DIR", home + "/registry"}, {"KYR_DPAPI_DIR", home + "/keys"}};
        }
        if (session != 0)
            environment.emplace_back("KYR_UC_LOGIN_REPLY", KyrUpdToolLoginReply(m_server, m_cfg, session));
        if (stay)
            environment.emplace_back("KYR_UC_STAY", "1");
        return environment;
    }
    // The install folder: the build without the game's data, with the launcher's program at the
    // name given, readable and its programs runnable by everyone, not yet granted to the group.
    void PrepareInstall(const std::string& program = "start")
    {
        std::error_code error;
        fs::remove_all(m_root, error);
        fs::copy(m_build, m_root, fs::copy_options::recursive, error);
        ASSERT_FALSE(error) << error.message();
        fs::copy_file(KYR_START_PROGRAM, m_root + "/" + program, fs::copy_options::overwrite_existing, error);
        ASSERT_FALSE(error) << error.message();
        fs::permissions(m_root + "/" + program, fs::perms(0755));
        fs::remove(m_root + "/Game/data.pak", error);
        fs::permissions(m_root, fs::perms(0755));
        for (const std::string& program : {std::string("start"), std::string(kInstaller), KyrUpdToolGameClientFiles()[0],
                                           KyrUpdToolGameClientFiles()[1]})
            fs::permissions(m_root + "/" + program, fs::perms(0755));
    }
    // The install folder as the player's installer leaves it shared: the player's, group users, every
    // folder 2775.
    void ShareByModeBits()
    {
        const struct group* users = getgrnam("users");
        ASSERT_NE(users, nullptr);
        std::string output;
        ASSERT_EQ(KyrTestRunCommand("chown -R " + std::to_string(KYR_TEST_VICTIM.m_uid) + ":" +
                                        std::to_string(users->gr_gid) + " '" + m_root + "' && find '" + m_root +
                                        "' -type d -exec chmod 2775 {} + 2>&1",
                                    output),
                  0)
            << output;
    }
    // Every log the launchers wrote in the install folder.
    std::string Logs() const
    {
        std::string text;
        std::error_code error;
        for (fs::recursive_directory_iterator it(m_root, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".log") {
                const std::vector<char> bytes = ReadFile(it->path());
                text.append(bytes.begin(), bytes.end());
            }
        }
        return text;
    }
    // A run of the user's launcher in the install folder to its end: its exit code, its output in text.
    int RunAs(const SKyrTestUser& user, int64_t session, std::string& text)
    {
        CKyrTestStartRun run;
        if (!run.Spawn(m_root, "./start", user, Environment(user, session)))
            return -1;
        const int exitCode = run.Finish();
        text = run.Text();
        return exitCode;
    }
    // A run that updates the folder and starts the game.
    void ExpectUpdatesAndPlays(const SKyrTestUser& user, int64_t session)
    {
        std::string text;
        EXPECT_EQ(RunAs(user, session, text), 0) << text;
        EXPECT_NE(text.find(kFinished), std::string::npos) << text;
        EXPECT_NE(text.find("Starting the game."), std::string::npos) << text;
        ExpectFolderEqualsBuild();
    }
    std::string LockPath() const { return m_root + "/KyrTools/KyrUpdate.lock"; }
    // Entries beside the lock file that a replacement could have left.
    int EntriesBesideTheLock() const
    {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(m_root + "/KyrTools"))
            count += entry.path().filename().string().rfind("KyrUpdate.lock.", 0) == 0 ? 1 : 0;
        return count;
    }
};

} // namespace KyrUcUsersScenario
