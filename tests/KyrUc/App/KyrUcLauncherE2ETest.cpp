// The launcher as a player uses it: `start` as a child process with its window on an X server of the
// test's own (Xvfb with picom) and the real browser, the test update server with its game-master
// server, the login server with its login page, and the stand-in game client. A refused login brings
// the message box and the login page back; a good one updates the install folder with progress,
// Play starts the game with the session the login issued and the servers the test set, and the
// launcher ends. A self-update restarts the launcher, which goes on without a second login.
// Screenshots of every step go to the test's artifact folder. Skipped when the X server, the
// compositor or the browser cannot be had.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/KyrUc/Gui/KyrUcGuiX11Support.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestLoginServer.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/KyrFakeGameReport.h"
#include "tests/Support/KyrTestLauncherWindow.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrowser = "/usr/lib/chromium/chromium-headless-shell";
constexpr const char* kUser = "player1";
constexpr const char* kPassword = "Secret42";
// The progress bar's place in the window (300 x 44).
struct SArea
{
    int left, top, right, bottom;
};
constexpr SArea kProgressArea{434, 508, 734, 552};
constexpr int64_t kBuildBytes = 3 << 20;

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Count(const std::string& text, const std::string& fragment)
{
    int count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

class KyrUcLauncherE2ETest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!fs::exists(kBrowser))
            GTEST_SKIP() << "no browser at " << kBrowser;
        if (!m_display.Start(1024, 768, reason) || !m_display.StartCompositor(reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(m_input.Open(m_display.Name()));
        KyrUseTestNetLog();
        m_artifacts = std::string(KYR_TEST_ARTIFACT_DIR) + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_artifacts);
        fs::create_directories(m_artifacts);
        m_root = KyrTestEnv().RootFolderPath();
        m_build = m_root + "/build";
        m_install = m_root + "/install";
        fs::create_directories(m_root + "/run");
        fs::permissions(m_root + "/run", fs::perms::owner_all);
    }
    void TearDown() override
    {
        // The launcher's group: the first copy, a restarted one, the game.
        if (m_group > 0) {
            kill(-m_group, SIGKILL);
            KyrTestWaitFor([&] { return KyrTestGroupMembers(m_group) == 0; }, 100);
        }
        if (m_child > 0)
            waitpid(m_child, nullptr, 0);
        if (HasFailure()) {
            printf("screenshots and logs: %s\n", m_artifacts.c_str());
            std::ofstream(m_artifacts + "/launcher.log") << Logs();
            KyrDumpCapturedLogOnRequest();
        }
    }

    // The build, the servers, and an install folder holding the launcher and the programs but not
    // the game's data; with an outdated launcher file when selfUpdate is set.
    void Prepare(bool selfUpdate)
    {
        ASSERT_TRUE(KyrUpdToolGenerateBuild(m_build, kBuildBytes));
        // The launcher's pages and texts as the build of `start` installs them beside it.
        fs::copy(fs::path(KYR_START_PROGRAM).parent_path() / "KyrTools", m_build + "/KyrTools",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The game is the stand-in client, reporting what the launcher sent it.
        for (const std::string& game : KyrUpdToolGameClientFiles()) {
            std::ofstream(m_build + "/" + game, std::ios::trunc)
                << "#!/bin/sh\nexec '" << KYR_FAKE_GAME_CLIENT << "' --report '" << Report() << "' \"$@\"\n";
        }
        ASSERT_TRUE(m_us.Start());
        m_servers.m_rcHost = "127.0.0.21";
        m_servers.m_rcPort = 7201;
        m_servers.m_ssPort = 7202;
        m_servers.m_csHost = "cs.test";
        m_servers.m_gamePipeNumber = 3;
        m_servers.m_gamePipeText = "world-3";
        m_us.SetServers(m_servers);
        ASSERT_TRUE(m_login.Start(kUser, kPassword, m_us));
        std::string settings = Read(m_build + "/start.xml");
        settings = std::regex_replace(settings, std::regex("<record name=\"Launcher domain\" value=\"\"/>"),
                                      "<record name=\"Launcher domain\" value=\"" + m_login.Domain() + "\"/>");
        settings = std::regex_replace(settings, std::regex("name=\"Default language\" value=\"de\""),
                                      "name=\"Default language\" value=\"en\"");
        std::ofstream(m_build + "/start.xml", std::ios::trunc) << settings;

        // Launcher files as application 4, the game's as 3; the download is slow enough to be seen.
        SKyrTestPublishCfg cfg;
        cfg.m_updaterAppId = 4;
        cfg.m_appIds = {3};
        KyrUpdToolLauncherCfg(cfg);
        cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
        ASSERT_TRUE(m_us.Publish(m_build, cfg));
        m_us.SetDataRateCap(1 << 20);

        // The player's folder: everything but the game's data, the programs executable.
        fs::copy(m_build, m_install, fs::copy_options::recursive);
        fs::remove_all(m_install + "/Game");
        fs::remove(m_install + "/readme.txt");
        for (const std::string& program : {std::string("start"), std::string("KyrTools/Bin32/KyrUcAdm.exe"),
                                           KyrUpdToolGameClientFiles()[0], KyrUpdToolGameClientFiles()[1]})
            fs::permissions(m_install + "/" + program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        if (selfUpdate) {
            ASSERT_TRUE(KyrUpdToolWriteGenerated(m_install + "/" KYR_UPD_TOOL_LAUNCHER_FILE, 1000, 99));
        }
    }

    void Spawn()
    {
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("DISPLAY", m_display.Name().c_str(), 1);
            setenv("KYR_RUNTIME_DIR", (m_root + "/run").c_str(), 1);
            setenv("KYR_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
            setenv("KYR_DPAPI_DIR", (m_root + "/keys").c_str(), 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            if (chdir(m_install.c_str()) != 0)
                _exit(126);
            execl("./start", "./start", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        setpgid(pid, pid);
        m_child = pid;
        m_group = pid;
    }
    // The first copy's exit code once it ended (-1: not within the seconds).
    int WaitChildExit(int seconds)
    {
        int status = 0;
        if (!KyrTestWaitFor([&] { return waitpid(m_child, &status, WNOHANG) == m_child; }, seconds * 10))
            return -1;
        m_child = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string Report() const { return m_root + "/report.txt"; }

    // Every log the launchers wrote, the running ones' and the backed-up ones, oldest first.
    std::string Logs()
    {
        std::vector<fs::path> files;
        for (const std::string& folder : {m_install + "/LogBackups", m_install}) {
            std::error_code error;
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                if (it->path().extension() == ".log")
                    files.push_back(it->path());
            }
        }
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            std::error_code error;
            return fs::last_write_time(a, error) < fs::last_write_time(b, error);
        });
        std::string all;
        for (const fs::path& file : files)
            all += Read(file.string());
        return all;
    }
    bool WaitForLog(const std::string& fragment, int times = 1, int seconds = 60)
    {
        return KyrTestWaitFor([&] { return Count(Logs(), fragment) >= times; }, seconds * 10);
    }
    bool WaitForControls(const std::function<bool(const TKyrTestControls&)>& check, int withId = KYR_TEST_ID_PLAY)
    {
        return KyrTestWaitFor([&] { return check(KyrTestReadControls(m_input, withId)); }, 600);
    }
    bool Shot(const std::string& name, const std::function<bool()>& check = [] { return true; })
    {
        return KyrTestShotUntil(m_display, m_artifacts, name, check);
    }
    // The pixels of the window's progress area in the screenshot loaded last.
    std::vector<uint32_t> ProgressPixels()
    {
        std::vector<uint32_t> pixels;
        for (int y = kProgressArea.top; y < kProgressArea.bottom; ++y)
            for (int x = kProgressArea.left; x < kProgressArea.right; ++x)
                pixels.push_back(m_display.Pixel(m_window.x + x, m_window.y + y));
        return pixels;
    }

    // Dark pixels in the 200 x 24 field around the point, in the screenshot loaded last.
    bool HasInk(const SKyrTestPoint& field)
    {
        for (int y = field.y - 8; y < field.y + 8; ++y)
            for (int x = field.x - 96; x < field.x + 96; ++x)
                if (KyrTestChannel(m_display.Pixel(m_window.x + x, m_window.y + y), 16) < 100)
                    return true;
        return false;
    }

    // Logs in through the page as a player does, once the page has loaded the given number of times.
    void LogIn(const std::string& password, int pageLoads, const std::string& shot)
    {
        ASSERT_TRUE(KyrTestWaitFor([&] { return m_login.PageLoads() >= pageLoads; }, 600)) << "the login page did not load";
        ASSERT_TRUE(KyrTestTypeCredentials(m_input, kUser, password));
        // Both fields show dark text (the name, the password's dots) on their white.
        ASSERT_TRUE(Shot(shot, [&] { return HasInk(KYR_TEST_LOGIN_USER) && HasInk(KYR_TEST_LOGIN_PASSWORD); }))
            << "the typed text does not show";
        const int before = m_login.LoginRequests();
        ASSERT_TRUE(KyrTestClickLogIn(m_input));
        ASSERT_TRUE(KyrTestWaitFor([&] { return m_login.LoginRequests() > before; }, 600)) << "no POST /login";
    }
    std::string LoginForm(int index)
    {
        int seen = 0;
        for (const CKyrTestWebServer::SRequest& request : m_login.Web().Requests())
            if (request.m_path == "/login" && seen++ == index)
                return request.m_body;
        return std::string();
    }

    // From UPDATING (the progress bar showing the download and changing) to UPDATED with Play; the
    // UPDATING line is the given one of the run (a restarted launcher writes its second).
    void WatchTheUpdate(const std::string& prefix, int updatingLines)
    {
        ASSERT_TRUE(WaitForLog("--> UPDATING", updatingLines)) << Logs();
        ASSERT_TRUE(WaitForControls([](const TKyrTestControls& c) {
            return c.count(KYR_TEST_ID_PROGRESS) != 0 && c.at(KYR_TEST_ID_PROGRESS).m_shown &&
                   c.at(KYR_TEST_ID_PROGRESS).m_text == "Updating";
        })) << "no download shown";
        TKyrTestControls controls = KyrTestReadControls(m_input);
        EXPECT_FALSE(controls[KYR_TEST_ID_PLAY].m_shown);
        EXPECT_TRUE(controls[KYR_TEST_ID_BUSY].m_shown);
        ASSERT_TRUE(m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window));
        ASSERT_TRUE(Shot(prefix + "-updating"));
        const std::vector<uint32_t> first = ProgressPixels();
        ASSERT_TRUE(Shot(prefix + "-updating-later", [&] { return ProgressPixels() != first; }))
            << "the progress area did not change";
        EXPECT_EQ(Count(Logs(), "--> UPDATED"), 0) << "the update ended before the second screenshot";

        ASSERT_TRUE(WaitForLog("SetState: UPDATING --> UPDATED")) << Logs();
        ASSERT_TRUE(WaitForControls([](const TKyrTestControls& c) {
            return c.count(KYR_TEST_ID_PLAY) != 0 && c.at(KYR_TEST_ID_PLAY).m_shown;
        }));
        controls = KyrTestReadControls(m_input);
        EXPECT_TRUE(controls[KYR_TEST_ID_PLAY].m_enabled);
        EXPECT_EQ(controls[KYR_TEST_ID_PLAY].m_text, "Play");
        EXPECT_FALSE(controls[KYR_TEST_ID_PROGRESS].m_shown);
        EXPECT_FALSE(controls[KYR_TEST_ID_BUSY].m_shown);
        ASSERT_TRUE(Shot(prefix + "-updated"));
    }

    // Play: the game gets the session and the servers, the launcher and its browser end, the folder
    // is the build.
    void PlayAndEnd(const std::string& shot)
    {
        ASSERT_TRUE(KyrTestClickPlay(m_input));
        ASSERT_TRUE(WaitForLog("SetState: UPDATED --> GETTING_SERVERS")) << Logs();
        Shot(shot);
        ASSERT_TRUE(KyrTestWaitFor([&] { return KyrFakeGameReadReport(Report()).count("result") != 0; }, 600))
            << "the game got nothing";
        ASSERT_TRUE(KyrTestWaitFor([&] { return KyrTestGroupMembers(m_group) == 0; }, 600)) << "the launcher did not end";
        // Every browser the launchers started is gone.
        const std::string logs = Logs();
        std::vector<pid_t> browsers;
        const std::regex started("started, pid ([0-9]+)");
        for (auto it = std::sregex_iterator(logs.begin(), logs.end(), started); it != std::sregex_iterator(); ++it)
            browsers.push_back(std::stoi((*it)[1].str()));
        EXPECT_FALSE(browsers.empty());
        for (pid_t browser : browsers)
            EXPECT_TRUE(KyrTestWaitFor([&] { return kill(browser, 0) != 0; }, 100)) << "browser " << browser << " left";

        CKyrUcNetEvent servers(CKyrUcNetEvent::kEvtServers);
        servers.m_rcHost = m_servers.m_rcHost;
        servers.m_rcPort = m_servers.m_rcPort;
        servers.m_ssHost = m_servers.m_ssHost;
        servers.m_ssPort = m_servers.m_ssPort;
        servers.m_csHost = m_servers.m_csHost;
        servers.m_csPort = m_servers.m_csPort;
        servers.m_gamePipeNumber = m_servers.m_gamePipeNumber;
        servers.m_gamePipeText = m_servers.m_gamePipeText;
        const std::vector<int64_t> issued = m_login.IssuedSessions();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(KyrFakeGameReadReport(Report()), KyrFakeGameExpectedReport(servers, issued[0], 0, "eu", false));
        EXPECT_TRUE(m_us.RefusedSessions().empty());

        std::vector<std::string> extra, differences;
        for (const auto& entry : fs::directory_iterator(m_install))
            if (entry.path().extension() == ".log")
                extra.push_back(entry.path().filename().string());
        EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(m_install, *m_us.GetBuild(), extra, differences))
            << testing::PrintToString(differences);
    }

    CKyrTestDisplay m_display;
    CKyrTestXInput m_input;
    CKyrTestXInput::SGeometry m_window;
    CKyrTestUpdateServer m_us;
    CKyrTestLoginServer m_login;
    SKyrTestServers m_servers;
    std::string m_root;
    std::string m_build;
    std::string m_install;
    std::string m_artifacts;
    pid_t m_child = -1;
    pid_t m_group = -1;
};

TEST_F(KyrUcLauncherE2ETest, AWrongPasswordThenALoginThatUpdatesAndPlays)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(false));
    ASSERT_NO_FATAL_FAILURE(Spawn());

    // The login page, Play hidden.
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    ASSERT_TRUE(WaitForControls([](const TKyrTestControls& c) { return c.count(KYR_TEST_ID_BUSY) != 0; }));
    TKyrTestControls controls = KyrTestReadControls(m_input);
    EXPECT_FALSE(controls[KYR_TEST_ID_PLAY].m_shown);
    EXPECT_FALSE(controls[KYR_TEST_ID_PROGRESS].m_shown);
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_login.PageLoads() >= 1; }, 600));
    ASSERT_TRUE(Shot("1-login"));

    // A wrong password: the message box, then the login page again.
    ASSERT_NO_FATAL_FAILURE(LogIn("Wrong42", 1, "2-wrong-password-typed"));
    EXPECT_EQ(LoginForm(0), "user=player1&password=Wrong42");
    ASSERT_TRUE(WaitForControls(
        [](const TKyrTestControls& c) {
            return c.count(KYR_TEST_ID_MESSAGE_TEXT) != 0 && c.at(KYR_TEST_ID_MESSAGE_TEXT).m_shown &&
                   c.at(KYR_TEST_ID_MESSAGE_TEXT).m_text.find("ERR_FMT_INV_CREDENTIALS") != std::string::npos;
        },
        KYR_TEST_ID_MESSAGE_TEXT))
        << "no message box";
    EXPECT_EQ(Count(Logs(), "SetState: LOGGING_IN --> GET_CREDENTIALS"), 1);
    ASSERT_TRUE(Shot("3-refused"));
    ASSERT_TRUE(m_input.PressKey("Return"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return KyrTestReadControls(m_input, KYR_TEST_ID_MESSAGE_TEXT).empty(); }, 600));

    // The good login.
    ASSERT_NO_FATAL_FAILURE(LogIn(kPassword, 2, "4-credentials-typed"));
    EXPECT_EQ(LoginForm(1), "user=player1&password=Secret42");
    ASSERT_NO_FATAL_FAILURE(WatchTheUpdate("5", 1));
    EXPECT_EQ(m_us.SessionIds(), m_login.IssuedSessions());

    ASSERT_NO_FATAL_FAILURE(PlayAndEnd("6-after-play"));
    EXPECT_EQ(WaitChildExit(60), 0);
    EXPECT_EQ(m_login.LoginRequests(), 2);
    // The login reply's secrets never reach the log.
    const std::string logs = Logs();
    EXPECT_NE(logs.find("Login reply received: "), std::string::npos);
    EXPECT_EQ(logs.find(CKyrTestLoginServer::RefusedReply()), std::string::npos);
}

TEST_F(KyrUcLauncherE2ETest, ASelfUpdateRestartsTheLauncherWhichGoesOnWithoutASecondLogin)
{
    ASSERT_NO_FATAL_FAILURE(Prepare(true));
    ASSERT_NO_FATAL_FAILURE(Spawn());
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    ASSERT_NO_FATAL_FAILURE(LogIn(kPassword, 1, "1-credentials-typed"));

    // The first copy replaces its file and hands over; the second one updates without a login.
    ASSERT_TRUE(WaitForLog("Restarting Uc with command line: '")) << Logs();
    EXPECT_EQ(WaitChildExit(60), 0);
    ASSERT_TRUE(WaitForLog("Session info correct, skip authorization step")) << Logs();
    ASSERT_NO_FATAL_FAILURE(WatchTheUpdate("2", 2));
    EXPECT_EQ(m_login.LoginRequests(), 1);
    EXPECT_EQ(m_login.PageLoads(), 1);
    const std::vector<int64_t> issued = m_login.IssuedSessions();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(m_us.SessionIds(), (std::vector<int64_t>{issued[0], issued[0]}));

    ASSERT_NO_FATAL_FAILURE(PlayAndEnd("3-after-play"));
}

} // namespace
