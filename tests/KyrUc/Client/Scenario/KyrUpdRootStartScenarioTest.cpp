// The launcher program run by root in the terminal, while a member of group users (a child of the
// test under an unused uid) works on the install folder that root's folder grant opened to it. While
// the download stands still, after the update's file check, the member swaps the game client, the
// redistributable installer or the launcher's program, or holds a writable descriptor on one of them
// (on the launcher's new program through its work copy, since the running one cannot be opened for
// writing), or gives the installer a second name. Root's run never executes the member's bytes (the
// canary its program would write stays absent), says which file it refused, runs the installer of
// two names as a file of its own, and an untouched folder still updates, restarts and plays.
// With -steam root loads no Steam library the member put there, only the build's own.

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "Platform/KyrFolderAccess.h"
#include "tests/Support/KyrTestMember.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestStartRun.h"

namespace {

using namespace KyrUpdScenario;

constexpr const char* kGame = "Bin64/EmberfallGame.exe";
constexpr const char* kInstaller = "KyrTools/Bin32/KyrUcAdm.exe";
constexpr const char* kProgram = "start";

class KyrUpdRootStartScenarioTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        const std::string why = CKyrTestMember::WhyImpossible();
        if (!why.empty())
            GTEST_SKIP() << why;
        m_canary = m_root + ".canary";
        m_played = m_root + ".played";
        m_installed = m_root + ".installed";
        m_steamLoaded = m_root + ".steam";
        ASSERT_TRUE(KyrUpdToolCopyLauncher(m_build));
        // The game and the installer note who ran them, outside the install folder.
        for (const std::string& game : KyrUpdToolGameClientFiles())
            AddBuildFile(game, Script("id -u > '" + m_played + "'"));
        AddBuildFile(kInstaller, Script("id -u > '" + m_installed + "'"));
        AddBuildFile("KyrTools/Launcher.bin", Content(300, 1));
        AddBuildFile("Game/data.pak", Content(3 << 20, 2));
        KyrUpdToolLauncherCfg(m_cfg);
        m_cfg.m_blockSize = 1 << 16;
        m_cfg.m_unitSize = 1 << 14;
        m_ownFiles = {"USER"};
        // The member reaches the install folder; the launcher's grant opens it to the group.
        fs::permissions(m_root, fs::perms::owner_all | fs::perms::others_exec);
    }
    void TearDown() override
    {
        m_member.Release();
        std::error_code error;
        for (const std::string& path : {m_canary, m_played, m_installed, m_steamLoaded})
            fs::remove(path, error);
        CKyrUpdScenarioTest::TearDown();
    }
    static std::vector<char> Script(const std::string& body)
    {
        const std::string text = "#!/bin/sh\n" + body + "\n";
        return std::vector<char>(text.begin(), text.end());
    }
    // The install folder holds the build but the game's data, and, for a self-update, the launcher's
    // outdated file; its programs executable.
    void PrepareInstall(bool selfUpdate)
    {
        std::error_code error;
        fs::remove_all(m_root, error);
        fs::copy(m_build, m_root, fs::copy_options::recursive, error);
        ASSERT_FALSE(error) << error.message();
        fs::permissions(m_root, fs::perms::owner_all | fs::perms::others_exec);
        fs::remove(m_root + "/Game/data.pak", error);
        if (selfUpdate)
            fs::remove(m_root + "/KyrTools/Launcher.bin", error);
        for (const std::string& program : {std::string(kProgram), std::string(kInstaller), KyrUpdToolGameClientFiles()[0],
                                           KyrUpdToolGameClientFiles()[1]})
            fs::permissions(m_root + "/" + program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        for (const std::string& path : {m_canary, m_played, m_installed})
            fs::remove(path, error);
    }

    // What the member does to the file at the relative path: put its own program there (renamed
    // over it, as a swap in one step), or open it (or, for the launcher's program, the work copy
    // that becomes it) for writing and keep the descriptor. "done" when it did.
    std::string Swap(const std::string& relative)
    {
        const std::string path = m_root + "/" + relative;
        const std::string canary = m_canary;
        std::string result;
        const bool ran = m_member.Run(
            [&] {
                const std::string text = "#!/bin/sh\nid -u > '" + canary + "'\n";
                const std::string planted = path + ".planted";
                const int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
                if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    return std::string("cannot plant: ") + strerror(errno);
                close(fd);
                return rename(planted.c_str(), path.c_str()) == 0 ? std::string("done")
                                                                  : std::string("cannot swap: ") + strerror(errno);
            },
            result);
        return ran ? result : "the member did not run";
    }
    std::string Hold(const std::string& relative)
    {
        const std::string path = m_root + "/" + relative;
        std::string result;
        const bool ran = m_member.Run(
            [&] { return open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 ? std::string("done") : std::string(strerror(errno)); },
            result, true);
        return ran ? result : "the member did not run";
    }

    // One run of root's launcher: the folder prepared, the member's act at the standing download, and
    // what the run printed, its exit code and who ran what.
    struct SCase
    {
        const char* name;
        bool selfUpdate;      // the launcher's own part changes: the run restarts
        bool changedProgram;  // the build's launcher program differs from the installed one
        std::function<std::string()> member; // at the standing download; null: the member does nothing
        const char* waitFor;  // the state whose download stands still meanwhile
        int exitCode;
        std::string line;     // printed by the refusing run
        bool played;
    };
    void Run(const std::vector<SCase>& cases)
    {
        constexpr int64_t sessionId = 515151;
        const std::vector<char> program = ReadFile(KYR_START_PROGRAM);
        for (const SCase& c : cases) {
            SCOPED_TRACE(c.name);
            // A changed program: the same one with bytes after its end, which it never reads.
            std::vector<char> built = program;
            if (c.changedProgram)
                built.insert(built.end(), 4096, '\0');
            AddBuildFile(kProgram, built);
            PublishAndStart();
            PrepareInstall(c.selfUpdate);
            if (c.changedProgram)
                WriteFile(m_root + "/" + kProgram, program);
            fs::permissions(m_root + "/" + kProgram, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
            // The download stands still until the member has acted.
            m_server.SetDataRateCap(int64_t(1) << 30);
            m_server.HoldPacedAnswers(true);
            CKyrTestStartRun run;
            ASSERT_TRUE(run.Spawn(m_root, "./start", SKyrTestUser{0, false},
                                  {{"KYR_UC_LOGIN_REPLY", KyrUpdToolLoginReply(m_server, m_cfg, sessionId)}}));
            ASSERT_TRUE(run.ReadUntil(c.waitFor)) << run.Text();
            if (c.member) {
                ASSERT_EQ(c.member(), "done");
            }
            m_server.HoldPacedAnswers(false);
            const int exitCode = run.Finish();
            m_member.Release();
            SCOPED_TRACE(run.Text());
            EXPECT_EQ(exitCode, c.exitCode);
            EXPECT_NE(run.Text().find(c.line), std::string::npos);
            EXPECT_FALSE(fs::exists(m_canary));
            EXPECT_EQ(fs::exists(m_played), c.played);
            if (c.played) {
                std::ifstream in(m_played);
                std::string uid;
                std::getline(in, uid);
                EXPECT_EQ(uid, "0"); // root played
                ExpectFolderEqualsBuild();
            }
        }
    }

    // What the refusing runs print about each of the three programs.
    std::string GameShown() const { return "'" + m_root + "\\Bin64\\EmberfallGame.exe' is not started as root: "; }
    std::string InstallerShown() const
    {
        return "KyrUcAdm cannot be started: '" + m_root + "\\KyrTools\\Bin32\\KyrUcAdm.exe' is not started as root: ";
    }
    std::string ProgramShown() const { return "'" + m_root + "/start' is not started as root: "; }

    CKyrTestMember m_member;
    std::string m_canary;
    std::string m_played;
    std::string m_installed;
    // Where the Steam library's stand-in notes that it was loaded.
    std::string m_steamLoaded;
};

// Each program's cases are a test of their own: every case is a whole run of root's launcher.
TEST_F(KyrUpdRootStartScenarioTest, AnUntouchedFolderUpdatesRestartsAndPlaysAsRoot)
{
    Run({{"untouched", false, false, nullptr, "State: DOWNLOADING_FILES_APPS", 0, "Starting the game.", true},
         {"untouched, self-update", true, false, nullptr, "State: DOWNLOADING_FILES_UPDATER", 0,
          "Restarting: the new launcher takes the session.", true}});
}

TEST_F(KyrUpdRootStartScenarioTest, RootNeverRunsAGameClientTheMemberSwappedOrHolds)
{
    const std::string game = KyrUpdToolGameClientFiles()[1];
    Run({{"the game client swapped", false, false, [&] { return Swap(game); }, "State: DOWNLOADING_FILES_APPS", 2,
          "The game does not start: " + GameShown() + "it differs from the build", false},
         {"the game client held for writing", false, false, [&] { return Hold(game); }, "State: DOWNLOADING_FILES_APPS",
          2, "The game does not start: " + GameShown() + "another process holds it open for writing", false}});
}

// Besides, an installer the member gave a second name (outside the folder, where it may be anyone's):
// root's run gives the name in the folder a file of its own with the build's bytes, runs it, and the
// member's name keeps the file it named.
TEST_F(KyrUpdRootStartScenarioTest, RootNeverRunsAnInstallerTheMemberSwappedOrHolds)
{
    const std::string hers = m_root + ".hers";
    fs::create_directories(hers);
    fs::permissions(hers, fs::perms::all);
    const std::string linked = hers + "/KyrUcAdm.exe";
    const auto link = [&] {
        std::string result;
        const std::string installer = m_root + "/" + kInstaller;
        const bool ran = m_member.Run(
            [&] {
                return ::link(installer.c_str(), linked.c_str()) == 0 ? std::string("done") : std::string(strerror(errno));
            },
            result);
        return ran ? result : "the member did not run";
    };
    Run({{"the installer swapped", false, false, [&] { return Swap(kInstaller); }, "State: DOWNLOADING_FILES_APPS", 2,
          "The update failed: INSTALL_UPDATES_ERROR: " + InstallerShown() + "it differs from the build: ", false},
         {"the installer held for writing", false, false, [&] { return Hold(kInstaller); },
          "State: DOWNLOADING_FILES_APPS", 2,
          "The update failed: INSTALL_UPDATES_ERROR: " + InstallerShown() + "another process holds it open for writing",
          false},
         {"the installer given a second name", false, false, link, "State: DOWNLOADING_FILES_APPS", 0,
          "Starting the game.", true}});
    std::ifstream installed(m_installed);
    std::string uid;
    std::getline(installed, uid);
    EXPECT_EQ(uid, "0"); // root ran the installer
    struct stat his;
    struct stat ours;
    ASSERT_EQ(stat(linked.c_str(), &his), 0);
    ASSERT_EQ(stat((m_root + "/" + kInstaller).c_str(), &ours), 0);
    EXPECT_NE(his.st_ino, ours.st_ino);
    EXPECT_EQ(ours.st_nlink, 1u);
    EXPECT_EQ(ReadFile(linked), ReadFile(m_build + "/" + kInstaller));
    std::error_code error;
    fs::remove_all(hers, error);
}

TEST_F(KyrUpdRootStartScenarioTest, RootNeverRestartsIntoAProgramTheMemberSwappedOrHolds)
{
    Run({{"the restarted copy swapped", true, false, [&] { return Swap(kProgram); }, "State: DOWNLOADING_FILES_UPDATER",
          2, "The restarted launcher did not take the session: " + ProgramShown() + "it differs from the build: ", false},
         {"the restarted copy held for writing (its work copy)", true, true,
          [&] { return Hold(std::string(kProgram) + ".kyrupd"); }, "State: DOWNLOADING_FILES_UPDATER", 2,
          "The restarted launcher did not take the session: " + ProgramShown() +
              "another process holds it open for writing",
          false}});
}

// Root's `start -steam` after a self-update, a member of the group in the folder an earlier start
// granted. The master has no signed build information before its login and loads no library; the
// restarted copy has the run's, and loads the library only where the build names it and the file
// equals it, from the file it checked. A library the member put in (where the build names none, or
// in place of the build's) is never loaded (the mark its constructor would leave stays absent), a
// line says why, and the run goes on without Steam, updates and plays; the build's own library is
// loaded as root.
TEST_F(KyrUpdRootStartScenarioTest, RootLoadsOnlyTheSteamLibraryTheSignedBuildNamesAndEquals)
{
    constexpr const char* kLibrary = "KyrSteamWrapper.so";
    const std::vector<char> builds = ReadFile(KYR_TEST_STEAM_WRAPPER);
    // The member's: another library of hers whose constructor leaves the same mark.
    const std::vector<char> members = ReadFile(KYR_TEST_STEAM_WRAPPER_NO_EXPORT);
    ASSERT_FALSE(builds.empty());
    ASSERT_FALSE(members.empty());
    const std::string& loaded = m_steamLoaded;
    const std::string shown = "'" + m_root + "/" + kLibrary + "' is not loaded as root: ";
    const std::string without = "; the launcher goes on without Steam";
    struct SCase
    {
        const char* name;
        bool inBuild;   // the build names the library
        bool planted;   // the member put hers at its name
        std::string line;
        const char* mark;
    };
    const SCase cases[] = {
        {"the member's library, the build names none", false, true, shown + "the build does not name it" + without, ""},
        {"the member's library in place of the build's", true, true, shown + "it differs from the build: ", ""},
        {"the build's library", true, false, "KyrSteamWrapper.so equals the build; the checked file is loaded as root",
         "loaded by 0\n"},
    };
    AddBuildFile(kProgram, ReadFile(KYR_START_PROGRAM));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.inBuild)
            AddBuildFile(kLibrary, builds);
        else
            fs::remove(m_build + "/" + kLibrary);
        PublishAndStart();
        PrepareInstall(true);
        fs::remove(loaded);
        if (c.planted) {
            ASSERT_EQ(KyrGrantGroupModifyTree(m_root, "users"), KYR_GRANT_OK);
            const std::string path = m_root + "/" + kLibrary;
            std::string result;
            ASSERT_TRUE(m_member.Run(
                [&] {
                    const std::string planted = path + ".planted";
                    const int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
                    if (fd < 0 || write(fd, members.data(), members.size()) != static_cast<ssize_t>(members.size()))
                        return std::string("cannot plant: ") + strerror(errno);
                    close(fd);
                    return rename(planted.c_str(), path.c_str()) == 0 ? std::string("done") : std::string(strerror(errno));
                },
                result));
            ASSERT_EQ(result, "done");
        }
        CKyrTestStartRun run;
        ASSERT_TRUE(run.Spawn(m_root, "./start", SKyrTestUser{0, false},
                              {{"KYR_UC_LOGIN_REPLY", KyrUpdToolLoginReply(m_server, m_cfg, 616161)},
                               {"KYR_TEST_STEAM_INIT", "1"},
                               {"KYR_TEST_STEAM_LOADED", loaded}},
                              nullptr, {"-steam"}));
        const int exitCode = run.Finish();
        SCOPED_TRACE(run.Text());
        EXPECT_EQ(exitCode, 0);
        EXPECT_NE(run.Text().find("Restarting: the new launcher takes the session."), std::string::npos);
        EXPECT_NE(run.Text().find("Starting the game."), std::string::npos);
        std::string logs;
        for (const auto& entry : fs::recursive_directory_iterator(m_root + "/LogBackups")) {
            const std::vector<char> bytes = ReadFile(entry.path());
            logs.append(bytes.begin(), bytes.end());
        }
        // The master's, before its login.
        EXPECT_NE(logs.find(shown + "no signed build information of this run names the programs to start" + without),
                  std::string::npos)
            << logs;
        EXPECT_NE(logs.find(c.line), std::string::npos) << logs;
        std::ifstream in(loaded);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.mark);
    }
}

} // namespace
