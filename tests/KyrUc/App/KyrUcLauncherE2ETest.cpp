// The launcher as a player uses it: `start` as a child process with its window on an X server of the
// test's own (Xvfb with picom) and the real browser, the test update server with its game-master
// server, the login server with its login page, and the stand-in game client. A refused login brings
// the message box and the login page back; a good one updates the install folder with progress,
// Play starts the game with the session the login issued and the servers the test set, and the
// launcher ends; a Play the game-master server leaves unanswered comes back with a message. A
// self-update restarts the launcher, which goes on without a second login.
// Screenshots of every step go to the test's artifact folder. Skipped when the X server, the
// compositor or the browser cannot be had.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/KyrUc/Client/P2P/KyrP2PLinkFixture.h"
#include "tests/KyrUc/Gui/KyrUcGuiX11Support.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/KyrFakeGameReport.h"
#include "tests/Support/KyrTestLauncherWindow.h"
#include "tests/Support/CKyrTestLauncherRun.h"
#include "tests/Support/KyrTestFreePort.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "player1";
constexpr const char* kPassword = "Secret42";
// The progress bar's place in the window (300 x 44).
struct SArea
{
    int left, top, right, bottom;
};
constexpr SArea kProgressArea{434, 508, 734, 552};

int Count(const std::string& text, const std::string& fragment) { return CKyrTestLauncherRun::Count(text, fragment); }

class KyrUcLauncherE2ETest : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!KyrTestStartLauncherDisplay(m_display, KYR_TEST_ARTIFACT_DIR,
                                         testing::UnitTest::GetInstance()->current_test_info()->name(), m_artifacts, reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(m_input.Open(m_display.Name()));
        KyrUseTestNetLog();
        m_root = KyrTestEnv().RootFolderPath();
    }
    void TearDown() override
    {
        if (m_prepared)
            std::ofstream(m_artifacts + "/launcher.log") << m_run.Logs();
        const std::string diagnostics = m_prepared && HasFailure() ? m_run.Diagnostics() : std::string();
        m_run.Kill();
        if (HasFailure()) {
            printf("%s", diagnostics.c_str());
            printf("screenshots and logs: %s\n", m_artifacts.c_str());
            KyrDumpCapturedLogOnRequest();
        }
    }

    // The servers, the build and the install folder (the download slow enough to be seen), then
    // `start`.
    void Start(bool selfUpdate, const std::string& usHost = "127.0.0.1")
    {
        m_setup.m_usHost = usHost;
        m_setup.m_user = kUser;
        m_setup.m_password = kPassword;
        m_setup.m_buildBytes = 3 << 20;
        m_setup.m_rateCap = 1 << 20;
        m_setup.m_selfUpdate = selfUpdate;
        m_setup.m_gameClient = KYR_FAKE_GAME_CLIENT;
        m_setup.m_report = Report();
        m_setup.m_servers.m_rcHost = "127.0.0.21";
        m_setup.m_servers.m_rcPort = 7201;
        m_setup.m_servers.m_ssPort = 7202;
        m_setup.m_servers.m_csHost = "cs.test";
        m_setup.m_servers.m_gamePipeNumber = 3;
        m_setup.m_servers.m_gamePipeText = "world-3";
        ASSERT_TRUE(m_run.Prepare(m_root, m_setup)) << m_run.Failure();
        m_prepared = true;
        ASSERT_TRUE(m_run.Spawn(m_display.Name())) << m_run.Failure();
    }
    std::string Report() const { return m_root + "/report.txt"; }
    std::string Logs() const { return m_run.Logs(); }
    bool WaitForLog(const std::string& fragment, int times = 1) const { return m_run.WaitForLog(fragment, times); }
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
        ASSERT_TRUE(KyrTestWaitFor([&] { return m_run.LoginServer().PageLoads() >= pageLoads; }, 600)) << "the login page did not load";
        // Loaded is not yet shown: clicks reach the page once its picture is in the window.
        ASSERT_TRUE(Shot(shot + "-page", [&] {
            return m_display.Pixel(m_window.x + KYR_TEST_LOGIN_BACKGROUND.x, m_window.y + KYR_TEST_LOGIN_BACKGROUND.y) ==
                   KYR_TEST_LOGIN_COLOUR;
        })) << "the login page does not show";
        ASSERT_TRUE(KyrTestTypeCredentials(m_input, kUser, password));
        // Both fields show dark text (the name, the password's dots) on their white.
        ASSERT_TRUE(Shot(shot, [&] { return HasInk(KYR_TEST_LOGIN_USER) && HasInk(KYR_TEST_LOGIN_PASSWORD); }))
            << "the typed text does not show";
        const int before = m_run.LoginServer().LoginRequests();
        ASSERT_TRUE(KyrTestClickLogIn(m_input));
        ASSERT_TRUE(KyrTestWaitFor([&] { return m_run.LoginServer().LoginRequests() > before; }, 600)) << "no POST /login";
    }
    std::string LoginForm(int index)
    {
        int seen = 0;
        for (const CKyrTestWebServer::SRequest& request : m_run.LoginServer().Web().Requests())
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
        // The server holds its answers while a screenshot is taken, so that the download is still
        // going whatever a screenshot costs on a loaded machine; between the two shots it sends more.
        CKyrTestUpdateServer& server = m_run.UpdateServer();
        server.HoldPacedAnswers(true);
        ASSERT_TRUE(Shot(prefix + "-updating"));
        const std::vector<uint32_t> first = ProgressPixels();
        const int64_t sent = server.UnitsSent();
        server.HoldPacedAnswers(false);
        ASSERT_TRUE(KyrTestWaitFor([&] { return server.UnitsSent() >= sent + 4; }, 600)) << "no more blocks sent";
        server.HoldPacedAnswers(true);
        const bool changed = Shot(prefix + "-updating-later", [&] { return ProgressPixels() != first; });
        EXPECT_EQ(Count(Logs(), "--> UPDATED"), 0) << "the update ended before the second screenshot";
        server.HoldPacedAnswers(false);
        ASSERT_TRUE(changed) << "the progress area did not change";

        ASSERT_TRUE(WaitForLog("SetState: UPDATING --> UPDATED")) << Logs();
        // The window's controls are published with each change, so one step of the window shows in
        // several: the state is read once the whole of it is there.
        const auto updated = [](const TKyrTestControls& c) {
            return c.count(KYR_TEST_ID_PLAY) != 0 && c.at(KYR_TEST_ID_PLAY).m_shown && c.at(KYR_TEST_ID_PLAY).m_enabled &&
                   c.at(KYR_TEST_ID_PLAY).m_text == "Play" && c.count(KYR_TEST_ID_PROGRESS) != 0 && !c.at(KYR_TEST_ID_PROGRESS).m_shown &&
                   c.count(KYR_TEST_ID_BUSY) != 0 && !c.at(KYR_TEST_ID_BUSY).m_shown;
        };
        EXPECT_TRUE(WaitForControls(updated)) << "Play enabled with its text, progress and busy indicator hidden";
        // The red face of Play where the busy indicator was.
        ASSERT_TRUE(Shot(prefix + "-updated", [&] {
            const uint32_t face = m_display.Pixel(m_window.x + KYR_TEST_PLAY_BUTTON.x - 40, m_window.y + KYR_TEST_PLAY_BUTTON.y);
            return KyrTestChannel(face, 16) > 100 && KyrTestChannel(face, 8) < 80;
        })) << "Play does not show";
    }

    // Play: the game gets the session and the servers, the launcher and its browser end, the folder
    // is the build.
    void PlayAndEnd(const std::string& shot)
    {
        ASSERT_TRUE(KyrTestClickPlay(m_input));
        ASSERT_TRUE(WaitForLog("SetState: UPDATED --> GETTING_SERVERS")) << Logs();
        // Play is disabled right after the state line while the servers are asked for (unless the
        // launcher has already gone).
        EXPECT_TRUE(KyrTestWaitFor([&] {
            const TKyrTestControls controls = KyrTestReadControls(m_input);
            return controls.empty() || !controls.at(KYR_TEST_ID_PLAY).m_enabled;
        }, 600)) << "Play stays enabled";
        Shot(shot);
        ASSERT_TRUE(KyrTestWaitFor([&] { return KyrFakeGameReadReport(Report()).count("result") != 0; }, 600))
            << "the game got nothing";
        ASSERT_TRUE(m_run.WaitGroupGone(60.0)) << "the launcher did not end";
        // Every browser the launchers started is gone.
        const std::vector<pid_t> browsers = m_run.BrowserPids();
        EXPECT_FALSE(browsers.empty());
        for (pid_t browser : browsers)
            EXPECT_TRUE(KyrTestWaitFor([&] { return kill(browser, 0) != 0; }, 100)) << "browser " << browser << " left";

        const std::vector<int64_t> issued = m_run.LoginServer().IssuedSessions();
        ASSERT_EQ(issued.size(), 1u);
        EXPECT_EQ(KyrFakeGameReadReport(Report()),
                  KyrFakeGameExpectedReport(KyrTestServersEvent(m_setup.m_servers), issued[0], 0, "eu", false));
        EXPECT_TRUE(m_run.UpdateServer().RefusedSessions().empty());

        std::vector<std::string> extra, differences;
        for (const auto& entry : fs::directory_iterator(m_run.Install()))
            if (entry.path().extension() == ".log")
                extra.push_back(entry.path().filename().string());
        EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(m_run.Install(), *m_run.UpdateServer().GetBuild(), extra, differences))
            << testing::PrintToString(differences);
    }

    CKyrTestDisplay m_display;
    CKyrTestXInput m_input;
    CKyrTestXInput::SGeometry m_window;
    CKyrTestLauncherRun m_run;
    SKyrTestLauncherSetup m_setup;
    bool m_prepared = false;
    std::string m_root;
    std::string m_artifacts;
};

TEST_F(KyrUcLauncherE2ETest, AWrongPasswordThenALoginThatUpdatesAndPlays)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));

    // The login page, Play hidden.
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    EXPECT_TRUE(WaitForControls([](const TKyrTestControls& c) {
        return c.count(KYR_TEST_ID_BUSY) != 0 && c.at(KYR_TEST_ID_BUSY).m_shown && c.count(KYR_TEST_ID_PLAY) != 0 &&
               !c.at(KYR_TEST_ID_PLAY).m_shown && c.count(KYR_TEST_ID_PROGRESS) != 0 && !c.at(KYR_TEST_ID_PROGRESS).m_shown;
    })) << "the busy indicator, with Play and the progress hidden";
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_run.LoginServer().PageLoads() >= 1; }, 600));
    ASSERT_TRUE(Shot("1-login", [&] {
        return m_display.Pixel(m_window.x + KYR_TEST_LOGIN_BACKGROUND.x, m_window.y + KYR_TEST_LOGIN_BACKGROUND.y) ==
               KYR_TEST_LOGIN_COLOUR;
    })) << "the login page does not show";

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
    EXPECT_EQ(m_run.UpdateServer().SessionIds(), m_run.LoginServer().IssuedSessions());

    ASSERT_NO_FATAL_FAILURE(PlayAndEnd("6-after-play"));
    EXPECT_EQ(m_run.WaitChildExit(60.0), 0);
    EXPECT_EQ(m_run.LoginServer().LoginRequests(), 2);
    // The launcher logs each reply by its length and status, never its text: the good one carries
    // the session and the game-master key. (The refused reply's text, four hexadecimal digits, could
    // turn up in any number of the log; its logged form cannot.)
    const std::string logs = Logs();
    const std::vector<std::string> replies = m_run.LoginServer().RepliesSent();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], CKyrTestLoginServer::RefusedReply());
    EXPECT_EQ(Count(logs, "Login reply received: " + std::to_string(replies[0].size()) + " characters, status 1"), 1)
        << logs;
    EXPECT_EQ(Count(logs, "Login reply received: " + std::to_string(replies[1].size()) + " characters, status 0"), 1);
    EXPECT_GT(replies[1].size(), 100u);
    EXPECT_EQ(logs.find(replies[1]), std::string::npos);
}

// A login whose update server's host name is one byte longer than the hand-over to a restarted
// launcher holds (this machine's address written long, 65 characters): the window refuses it at
// once with that cause, before any update, and the login page comes back.
TEST_F(KyrUcLauncherE2ETest, ALoginWhoseHostTheHandOverCannotHoldIsRefusedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start(true, "127.0.0." + std::string(56, '0') + "1"));
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    ASSERT_NO_FATAL_FAILURE(LogIn(kPassword, 1, "1-credentials-typed"));
    const std::string cause =
        "The login reply is refused: its update server's host name has 65 bytes, more than the 64 the restarted "
        "launcher can be handed.";
    ASSERT_TRUE(WaitForControls(
        [&](const TKyrTestControls& c) {
            return c.count(KYR_TEST_ID_MESSAGE_TEXT) != 0 && c.at(KYR_TEST_ID_MESSAGE_TEXT).m_shown &&
                   c.at(KYR_TEST_ID_MESSAGE_TEXT).m_text.find(cause) != std::string::npos;
        },
        KYR_TEST_ID_MESSAGE_TEXT))
        << "no message box with the cause";
    ASSERT_TRUE(Shot("2-refused"));
    EXPECT_EQ(Count(Logs(), "SetState: LOGGING_IN --> GET_CREDENTIALS"), 1);
    EXPECT_EQ(Count(Logs(), "--> UPDATING"), 0);
    EXPECT_EQ(Count(Logs(), "--> LOW_LEVEL_UPDATE"), 0);
    EXPECT_EQ(m_run.UpdateServer().UnitsSent(), 0);
    ASSERT_TRUE(m_input.PressKey("Return"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return KyrTestReadControls(m_input, KYR_TEST_ID_MESSAGE_TEXT).empty(); }, 600));
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_run.LoginServer().PageLoads() >= 2; }, 600)) << "the login page did not come back";
    ASSERT_TRUE(Shot("3-login-again", [&] {
        return m_display.Pixel(m_window.x + KYR_TEST_LOGIN_BACKGROUND.x, m_window.y + KYR_TEST_LOGIN_BACKGROUND.y) ==
               KYR_TEST_LOGIN_COLOUR;
    })) << "the login page does not show";
}

// The game-master server holds back its answer to Play. Past the connection time-out (30.5 s of the
// launcher's clock, which runs ten times as fast here) the window says so in a message box, with
// Play enabled again behind it; the answer that comes late starts nothing, and the next Play,
// answered, starts the game.
TEST_F(KyrUcLauncherE2ETest, PlayThatTheGameMasterLeavesUnansweredComesBackWithAMessage)
{
    // Its clock runs ten times as fast: the pages keep their 20 s of real time.
    m_setup.m_pageLoadTimeout = 200;
    setenv("KYR_UC_CLOCK_SCALE", "10", 1);
    Start(false);
    unsetenv("KYR_UC_CLOCK_SCALE");
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    ASSERT_NO_FATAL_FAILURE(LogIn(kPassword, 1, "1-credentials-typed"));
    ASSERT_TRUE(WaitForLog("SetState: UPDATING --> UPDATED")) << Logs();
    ASSERT_TRUE(WaitForControls([](const TKyrTestControls& c) {
        return c.count(KYR_TEST_ID_PLAY) != 0 && c.at(KYR_TEST_ID_PLAY).m_shown && c.at(KYR_TEST_ID_PLAY).m_enabled;
    }));

    CKyrTestUpdateServer& server = m_run.UpdateServer();
    server.HoldServers(true);
    ASSERT_TRUE(KyrTestClickPlay(m_input));
    ASSERT_TRUE(WaitForLog("SetState: UPDATED --> GETTING_SERVERS")) << Logs();
    const std::string noAnswer = "No answer with the game servers within 30.5 s.";
    ASSERT_TRUE(WaitForControls(
        [&](const TKyrTestControls& c) {
            return c.count(KYR_TEST_ID_MESSAGE_TEXT) != 0 && c.at(KYR_TEST_ID_MESSAGE_TEXT).m_shown &&
                   c.at(KYR_TEST_ID_MESSAGE_TEXT).m_text == noAnswer;
        },
        KYR_TEST_ID_MESSAGE_TEXT))
        << "no message box with the cause";
    ASSERT_TRUE(Shot("2-no-answer"));
    EXPECT_EQ(Count(Logs(), noAnswer), 1);
    EXPECT_EQ(Count(Logs(), "SetState: GETTING_SERVERS --> UPDATED"), 1);
    TKyrTestControls controls = KyrTestReadControls(m_input);
    EXPECT_TRUE(controls[KYR_TEST_ID_PLAY].m_shown);
    EXPECT_TRUE(controls[KYR_TEST_ID_PLAY].m_enabled);

    // The answer, late: it reaches the window while the box is open and is taken up once it closes;
    // the window stays as it is.
    ASSERT_EQ(server.SendHeldServers(), 1);
    ASSERT_TRUE(WaitForLog("GetServersReply from Gm")) << Logs();
    ASSERT_TRUE(m_input.PressKey("Return"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return KyrTestReadControls(m_input, KYR_TEST_ID_MESSAGE_TEXT).empty(); }, 600));
    ASSERT_TRUE(WaitForLog("An answer with the game servers came when none was awaited")) << Logs();
    EXPECT_EQ(Count(Logs(), "SetState: UPDATED --> "), 1);
    EXPECT_FALSE(fs::exists(Report()));

    server.HoldServers(false);
    ASSERT_NO_FATAL_FAILURE(PlayAndEnd("3-after-play"));
    EXPECT_EQ(m_run.WaitChildExit(60.0), 0);
}

TEST_F(KyrUcLauncherE2ETest, ASelfUpdateRestartsTheLauncherWhichGoesOnWithoutASecondLogin)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    ASSERT_NO_FATAL_FAILURE(LogIn(kPassword, 1, "1-credentials-typed"));

    // The first copy replaces its file and hands over; the second one updates without a login.
    ASSERT_TRUE(WaitForLog("Restarting Uc with command line: '")) << Logs();
    EXPECT_EQ(m_run.WaitChildExit(60.0), 0);
    ASSERT_TRUE(WaitForLog("Session info correct, skip authorization step")) << Logs();
    ASSERT_NO_FATAL_FAILURE(WatchTheUpdate("2", 2));
    EXPECT_EQ(m_run.LoginServer().LoginRequests(), 1);
    EXPECT_EQ(m_run.LoginServer().PageLoads(), 1);
    const std::vector<int64_t> issued = m_run.LoginServer().IssuedSessions();
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(m_run.UpdateServer().SessionIds(), (std::vector<int64_t>{issued[0], issued[0]}));

    ASSERT_NO_FATAL_FAILURE(PlayAndEnd("3-after-play"));
}

// The window's launcher in a swarm: P2P on, incoming peers allowed, its peer server on an address
// of its own. Once its estimate asks for peers it announces its peer server. A peer that links at
// once but asks for its first block only over a minute of the launcher's clock later, as a launcher
// with nothing to ask yet does, keeps its link and is served; a launcher in the terminal (client
// mode, on another address) that starts later is handed the peer server, links to it and gets
// blocks from it.
TEST_F(KyrUcLauncherE2ETest, TheWindowsLauncherServesItsBlocksToAPeer)
{
    // About 6 MiB at 100,000 bytes a second for both together: a minute into the window's download
    // (six seconds at its clock's pace) the rest would take some nine minutes, three times the three
    // minutes that make a launcher ask for peers, so a slow first minute on a loaded machine cannot
    // keep it from asking.
    m_setup.m_buildBytes = 6 << 20;
    m_setup.m_rateCap = 100000;
    // Its clock runs ten times as fast: 20 s for a page would be 2 s of a loaded machine's time.
    m_setup.m_pageLoadTimeout = 300;
    m_setup.m_gameClient = KYR_FAKE_GAME_CLIENT;
    m_setup.m_report = Report();
    ASSERT_TRUE(m_run.Prepare(m_root, m_setup)) << m_run.Failure();
    m_prepared = true;
    const std::string peer = m_root + "/peer";
    fs::copy(m_run.Install(), peer, fs::copy_options::recursive);
    const int peerPort = KyrTestFreePort();
    auto registry = [&](const std::string& folder, bool accepting) {
        fs::create_directories(folder);
        char values[160];
        snprintf(values, sizeof(values),
                 "\"P2pEnabled\"=dword:00000001\n\"P2pAllowIncomingConnections\"=dword:%08x\n"
                 "\"P2pListeningPort\"=dword:%08x\n",
                 accepting ? 1 : 0, peerPort);
        std::ofstream(folder + "/HKEY_CURRENT_USER.reg")
            << "KyrRegistry 1\n\n[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio\\Emberfall]\n" << values;
    };
    registry(m_root + "/registry", true);
    registry(peer + ".registry", false);

    setenv("KYR_UC_LOCAL_ADDRESS", "127.0.0.2", 1);
    setenv("KYR_UC_CLOCK_SCALE", "10", 1);
    const bool spawned = m_run.Spawn(m_display.Name());
    unsetenv("KYR_UC_LOCAL_ADDRESS");
    unsetenv("KYR_UC_CLOCK_SCALE");
    ASSERT_TRUE(spawned) << m_run.Failure();
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, m_window); }, 600));
    ASSERT_NO_FATAL_FAILURE(LogIn(kPassword, 1, "1-credentials-typed"));
    // Its peer server listens and is announced as accepting.
    const std::string announced = "SetMyMode(1,1,127.0.0.2," + std::to_string(peerPort) + ",0)";
    auto serverGot = [&](const std::string& call) {
        const auto calls = m_run.UpdateServer().Calls().Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    ASSERT_TRUE(KyrTestWaitFor([&] { return serverGot(announced); }, 1800)) << Logs();

    // The early peer: a real peer link of a launcher in this process (127.0.0.4, client mode) over a
    // storage that knows every block of the build and holds none; its own clock does not move.
    setenv("KYR_REGISTRY_DIR", (m_root + "/early.registry").c_str(), 1);
    struct SRegistryOff
    {
        ~SRegistryOff() { unsetenv("KYR_REGISTRY_DIR"); }
    } registryOff;
    KyrP2PTest::CLauncher early("127.0.0.4", 0);
    ASSERT_NO_FATAL_FAILURE(early.Begin());
    CKyrSmartPtr<CKyrBuildInfo> build = m_run.UpdateServer().GetBuild();
    ASSERT_TRUE(build);
    const size_t hashSize = CKyrBuildInfo::HASH_SIZE_BYTES;
    for (const CKyrSmartPtr<CKyrBuildInfoUpdatingApp>& app : build->m_apps) {
        CKyrBuildInfo::TFileList files;
        app->GetFiles(files);
        for (const CKyrSmartPtr<CKyrBuildInfoUpdatingFile>& file : files) {
            for (size_t at = 0; at + hashSize <= file->m_hashes.size(); at += hashSize)
                early.AddMissing({file->m_hashes.begin() + at, file->m_hashes.begin() + at + hashSize});
        }
    }
    // The launcher reports its incoming peers to the update server once a minute of its clock.
    auto statistics = [&] {
        const auto calls = m_run.UpdateServer().Calls().Calls();
        return std::count_if(calls.begin(), calls.end(),
                             [](const std::string& call) { return call.rfind("Statistics(", 0) == 0; });
    };
    CKyrSmartPtr<CKyrUpdClientP2PPeer> earlyLink = early.Connect(peerPort, "127.0.0.2");
    ASSERT_EQ(earlyLink->GetState(), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED) << Logs();
    const auto reportsAtLink = statistics();
    // It is told what the launcher holds, and asks for nothing until two reports after its link,
    // a minute of the launcher's clock apart.
    ASSERT_TRUE(KyrTestWaitFor([&] {
        std::lock_guard<std::mutex> guard(early.m_storage->m_mutex);
        return early.m_storage->m_validityChecks > 0;
    }, 1800)) << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return statistics() >= reportsAtLink + 2; }, 1800)) << Logs();
    bool sending = false;
    ASSERT_EQ(earlyLink->CheckState(sending), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED)
        << "the launcher ended the link of a peer that had nothing to ask yet\n" << Logs();
    ASSERT_TRUE(KyrTestWaitFor([&] { return early.m_storage->m_blocksRecvFromPeers.load() > 0; }, 1800)) << Logs();
    EXPECT_FALSE(early.IsBlackListed("127.0.0.2"));

    // The terminal's launcher, logged in with a session of its own.
    constexpr int64_t session = 5001;
    m_run.UpdateServer().AdmitSession(session);
    const std::string reply = KyrUpdToolLoginReply(m_run.UpdateServer(), SKyrTestPublishCfg(), session);
    fs::create_directories(peer + ".run");
    fs::permissions(peer + ".run", fs::perms::owner_all);
    const std::string command = "cd '" + peer + "' && exec env -u DISPLAY KYR_REGISTRY_DIR='" + peer +
                                ".registry' KYR_RUNTIME_DIR='" + peer + ".run' KYR_DPAPI_DIR='" + peer +
                                ".keys' KYR_UC_LOCAL_ADDRESS=127.0.0.3 KYR_UC_CLOCK_SCALE=10 KYR_UC_STAY=1 "
                                "KYR_UC_LOGIN_REPLY=" + reply + " ./start > '" + peer + ".out' 2>&1";
    const pid_t terminal = fork();
    if (terminal == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(terminal, 0);
    auto output = [&] { return CKyrTestLauncherRun::Read(peer + ".out"); };
    const bool finished = KyrTestWaitFor([&] { return output().find("The update finished.") != std::string::npos; }, 3000);
    kill(terminal, SIGTERM);
    waitpid(terminal, nullptr, 0);
    const std::string text = output();
    ASSERT_TRUE(finished) << text;
    EXPECT_TRUE(serverGot("SetMyMode(1,0,127.0.0.3," + std::to_string(peerPort) + ",0)")) << text;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, std::regex("Blocks: ([0-9]+) from the server, ([0-9]+) from peers"))) << text;
    EXPECT_GT(std::stoi(match[2]), 0) << text;
    // The blocks came over a link the window's peer server accepted from the terminal's address.
    const std::string logs = Logs();
    EXPECT_NE(logs.find("127.0.0.3:"), std::string::npos) << logs;
    std::vector<std::string> differences;
    EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(peer, *m_run.UpdateServer().GetBuild(), {}, differences))
        << testing::PrintToString(differences);
}

} // namespace
