// The launcher's two shells against one test update server: the terminal (`start` run in an install
// folder of its own) and the window (its dialog logic on the off-screen display, in this process).
// For every setting they start the update engine with the same parameters, field by field, and both
// bring their folders to the published build. When the game-master server keeps silent after Play,
// both give up after the same time with the same words.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "KyrNetProtocol/KyrDecodeHexKeyValues.h"
#include "KyrUc/Env/CKyrUcEnv.h"
#include "KyrUc/Env/CKyrUcSettings.h"
#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Gui/CKyrUcDialog.h"
#include "KyrUc/Update/KyrUcStartParams.h"
#include "Platform/Gui/KyrGuiOffscreen.h"
#include "Utils/CKyrRegKey.h"
#include "tests/KyrUc/Gui/KyrUcDialogTestEnv.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestLang.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrFakeGameReport.h"
#include "tests/Support/KyrTestLauncherProcess.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestWait.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

namespace fs = std::filesystem;
using TFields = std::map<std::string, std::string>;

// "name=value name=value ..." as a map.
TFields Fields(const std::string& description)
{
    TFields fields;
    std::istringstream in(description);
    for (std::string pair; in >> pair;) {
        const size_t equal = pair.find('=');
        fields[pair.substr(0, equal)] = equal == std::string::npos ? std::string() : pair.substr(equal + 1);
    }
    return fields;
}

// The window's place on the display, and the middle of its Play button there.
constexpr int WINDOW_X = 100;
constexpr int WINDOW_Y = 100;
constexpr int PLAY_X = WINDOW_X + 327 + 50;
constexpr int PLAY_Y = WINDOW_Y + 487 + 24;

// The window that starts the full update as soon as it is up and closes once the update has ended
// (UPDATED, or back on the login page after an error), unless it stays for the test to play. It
// records the message boxes, each with whether Play could be pressed when it showed, and shows its
// state to the test's other threads.
class CUpdateDialog : public CKyrUcDialog
{
public:
    static constexpr UINT WM_START = WM_USER + 50;
    using CKyrUcDialog::CKyrUcDialog;
    bool stay = false; // set before DoModal
    std::vector<int> states;
    std::atomic<int> state{STATE_NONE};

    BOOL OnInitDialog() override
    {
        BOOL result = CKyrUcDialog::OnInitDialog();
        MoveWindowTo(WINDOW_X, WINDOW_Y);
        PostMessage(WM_START, 0, 0);
        return result;
    }
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        if (message == WM_START) {
            // A login accepted: the update starts.
            m_state = LOGGING_IN;
            SetState(UPDATING);
            state.store(GetState());
            return 0;
        }
        const LRESULT result = CKyrUcDialog::WindowProc(message, wParam, lParam);
        if (!stay && message == WM_NET_EVENT && m_hWnd != nullptr &&
            (GetState() == UPDATED || GetState() == GET_CREDENTIALS)) {
            states.push_back(GetState());
            SetState(EXITTING);
        }
        state.store(GetState());
        return result;
    }
    int ShowMessage(const std::wstring& text) override
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        m_messages.push_back(text);
        m_playReady.push_back(m_btnPlay.IsWindowVisible() && m_btnPlay.IsWindowEnabled());
        return 6;
    }
    std::vector<std::wstring> Messages()
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        return m_messages;
    }
    std::vector<bool> PlayReady()
    {
        std::lock_guard<std::mutex> lock(m_messagesMutex);
        return m_playReady;
    }

private:
    std::mutex m_messagesMutex;
    std::vector<std::wstring> m_messages;
    std::vector<bool> m_playReady;
};

class KyrUcShellsTest : public testing::Test
{
protected:
    KyrUcShellsTest() : m_lang({{1033, "en", "English"}}, {{"STRING_UPDATING", "Updating"}}) {}

    void SetUp() override
    {
        // The window's install folder is the test's root (the engine's root); everything else lies
        // beside it, where the window's clean-up does not reach.
        m_root = KyrTestEnv().RootFolderPath();
        m_build = m_root + ".build";
        m_terminal = m_root + ".terminal";
        for (const char* name : {"KYR_RUNTIME_DIR", "KYR_REGISTRY_DIR", "KYR_DPAPI_DIR"}) {
            const char* value = getenv(name);
            m_saved.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        fs::create_directories(m_root + ".run");
        fs::permissions(m_root + ".run", fs::perms::owner_all);
        setenv("KYR_RUNTIME_DIR", (m_root + ".run").c_str(), 1);
        setenv("KYR_REGISTRY_DIR", (m_root + ".registry").c_str(), 1);
        setenv("KYR_DPAPI_DIR", (m_root + ".keys").c_str(), 1);
        // The options and the registry code find the game's key through the process's settings.
        const char* const* names = CKyrUcSettings::GetRecordNames();
        KyrTestEnv().Settings().SetNames(std::vector<std::string>(names, names + CKyrUcSettings::KYR_UCS_RECORD_COUNT));
        KyrTestEnv().Settings().SetValue(CKyrUcSettings::KYR_UCS_APPLICATION_REGISTRY_PATH,
                                         "SOFTWARE\\Orvane Studio\\Emberfall");
        CKyrRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall"));
        DWORD installed = 1;
        ASSERT_TRUE(key.SetValue("UcInstallState", &installed, sizeof(installed), REG_DWORD));

        // The build: the launcher's files (which both folders hold already) and the game's data.
        ASSERT_TRUE(KyrUpdToolCopyLauncher(m_build));
        ASSERT_TRUE(KyrUpdToolWriteGenerated(m_build + "/Game/data.pak", 300000, 4));
        ASSERT_TRUE(KyrUpdToolWriteGameStandIn(m_build));
        KyrUpdToolLauncherCfg(m_cfg);
        ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
        ASSERT_TRUE(m_server.Start());
        for (const std::string& folder : {m_root, m_terminal})
            ASSERT_TRUE(KyrUpdToolCopyLauncher(folder));
        m_reply = KyrUpdToolLoginReply(m_server, m_cfg, KYR_UPD_TOOL_SESSION_ID);
    }
    void TearDown() override
    {
        m_server.Stop();
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code error;
        for (const char* suffix : {".build", ".terminal", ".run", ".registry", ".keys", ".settings.xml", ".report.txt"})
            fs::remove_all(m_root + suffix, error);
    }

    // The session the login reply carries, as the terminal takes it.
    SKyrUcSessionInfo Session() const
    {
        SKyrLoginReply reply;
        EXPECT_TRUE(KyrDecodeHexKeyValues(m_reply, reply));
        return SKyrUcSessionInfo::FromLoginReply(reply);
    }
    // The fixture's settings with the records' values, at path.
    static void WriteSettings(const std::string& path, const std::map<std::string, std::string>& records)
    {
        ASSERT_TRUE(KyrUpdToolWriteLauncherSettings(path, records));
    }
    // Runs `start` in the terminal's folder with the settings file given and returns the start
    // parameters its log names.
    // environment: further "NAME=value" words for the program.
    std::string RunTerminal(const std::string& settingsFile, int& exitCode, const std::string& environment = "")
    {
        std::error_code error;
        fs::remove_all(m_terminal + "/LogBackups", error);
        exitCode = KyrTestRunCommand("cd '" + m_terminal + "' && env -u DISPLAY " + environment +
                                         " KYR_UC_LOGIN_REPLY=" + m_reply + " ./start -settings " + settingsFile +
                                         " 2>&1",
                                     m_output);
        const std::string logs = KyrTestLauncherLogs(m_terminal);
        const std::string head = "Start parameters: ";
        const size_t at = logs.rfind(head);
        if (at == std::string::npos)
            return std::string();
        const size_t end = logs.find(" [", at);
        return logs.substr(at + head.size(), end - at - head.size());
    }
    // The window's start parameters with a launcher environment that read the settings file.
    std::string WindowParams(const std::string& settingsPath)
    {
        CKyrUcEnv env;
        KyrUcPrepareDialogEnv(env);
        EXPECT_TRUE(env.m_settings->Load(CKyrStrConversion::Utf8ToWide(settingsPath)));
        CKyrUcDialog dialog(Session(), &env);
        return KyrUcDescribeStartParams(dialog.MakeStartParams(false));
    }
    void ExpectFolderEqualsBuild(const std::string& folder, const std::vector<std::string>& extra)
    {
        std::vector<std::string> differences;
        EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(folder, *m_server.GetBuild(), extra, differences))
            << folder << ": " << testing::PrintToString(differences);
    }

    std::string m_root;
    std::string m_build;
    std::string m_terminal;
    std::string m_reply;
    std::string m_output;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
    SKyrTestPublishCfg m_cfg;
    CKyrTestUpdateServer m_server;
    std::shared_ptr<CKyrGuiOffscreenBackend> m_display = std::make_shared<CKyrGuiOffscreenBackend>(1024, 768);
    CKyrTestWebCore m_core;
    CKyrTestGuiLang m_lang;
    CKyrTestHtmlEnv m_htmlEnv;
};

TEST_F(KyrUcShellsTest, BothShellsStartTheEngineAlikeForEverySetting)
{
    KyrGuiSetBackend(m_display);
    struct SCase
    {
        const char* timeout;
        const char* upnp;
        const char* expectedTimeout;
        const char* expectedUpnp;
    };
    // A time-out that is no number of seconds above 0, and a switch that is no boolean, keep their
    // defaults (30 s, off) with a warning that names the record and the value.
    const SCase cases[] = {
        {"30.5", "1", "30.5", "1"}, {"0", "true", "30", "1"},  {"-5", "0", "30", "0"},
        {"nan", "false", "30", "0"}, {"abc", "abc", "30", "0"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string("timeout ") + c.timeout + ", UPnP " + c.upnp);
        const std::map<std::string, std::string> records{{"Connection timeout (s)", c.timeout}, {"Enable UPnP", c.upnp}};
        // The terminal reads its copy below its folder (its clean-up removes it after each run).
        WriteSettings(m_terminal + "/case.xml", records);
        WriteSettings(m_root + ".settings.xml", records);
        int exitCode = -1;
        const TFields terminal = Fields(RunTerminal("case.xml", exitCode));
        const TFields window = Fields(WindowParams(m_root + ".settings.xml"));
        ASSERT_FALSE(terminal.empty()) << m_output;
        EXPECT_EQ(window, terminal);
        // The stand-in game leaves at once: the update went through, the game's start did not.
        EXPECT_NE(m_output.find("The update finished."), std::string::npos) << m_output;
        const TFields expected{
            {"updaterApp", "4"}, {"apps", "3"}, {"signature", "1"}, {"timeout", c.expectedTimeout},
            {"reconnect", "1"}, {"loginKind", "3"}, {"p2p", "1"}, {"incoming", "1"}, {"upnp", c.expectedUpnp},
            {"linkReconnect", "0"}, {"linkWorkers", "1"}, {"peerServerAcceptors", "1"}, {"peerServerWorkers", "1"},
            {"gmReceiver", "1"},
        };
        for (const auto& [name, value] : expected)
            EXPECT_EQ(terminal.count(name) != 0 ? terminal.at(name) : "(none)", value) << name;
        const std::string logs = KyrTestLauncherLogs(m_terminal);
        const bool badTimeout = std::string(c.timeout) != "30.5";
        EXPECT_EQ(logs.find("Setting \"Connection timeout (s)\" has the value \"" + std::string(c.timeout) + "\"") !=
                      std::string::npos,
                  badTimeout)
            << logs;
        // A switch that is no boolean: the warning names the record and the value, in both shells.
        const std::string upnpWarning = "Setting \"Enable UPnP\" has the value \"" + std::string(c.upnp) +
                                        "\", which is not true, false, 1 or 0; false is used";
        const bool badUpnp = std::string(c.upnp) == "abc";
        int terminalWarnings = 0;
        for (size_t at = logs.find(upnpWarning); at != std::string::npos; at = logs.find(upnpWarning, at + 1))
            ++terminalWarnings;
        EXPECT_EQ(terminalWarnings, badUpnp ? 1 : 0) << logs;
        EXPECT_EQ(KyrTestEnv().Capture().Count(upnpWarning), badUpnp ? 1 : 0);
        KyrTestEnv().Capture().Clear();
        m_output.clear();
    }
    ExpectFolderEqualsBuild(m_terminal, {"LogBackups"});
    KyrGuiSetBackend(nullptr);
}

// The window's dialog logic runs the full update with the production engine against the server
// the terminal updated from, and its folder ends as the build.
TEST_F(KyrUcShellsTest, TheWindowUpdatesToTheBuildTheTerminalUpdatesTo)
{
    int exitCode = -1;
    ASSERT_FALSE(RunTerminal(KYR_UPD_TOOL_SETTINGS_FILE, exitCode).empty()) << m_output;
    EXPECT_NE(m_output.find("The update finished."), std::string::npos) << m_output;
    ExpectFolderEqualsBuild(m_terminal, {"LogBackups"});

    KyrGuiSetBackend(m_display);
    CKyrUcEnv env;
    KyrUcPrepareDialogEnv(env);
    ASSERT_TRUE(env.m_settings->Load(CKyrStrConversion::Utf8ToWide(m_build + "/" KYR_UPD_TOOL_SETTINGS_FILE)));
    CUpdateDialog dialog(Session(), &env);
    // A guard against a hang: the window is closed after two minutes.
    std::atomic<bool> closed{false};
    std::thread guard([&] {
        for (int i = 0; i < 1200 && !closed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!closed)
            dialog.PostMessage(WM_CLOSE, 0, 0);
    });
    dialog.DoModal();
    closed = true;
    guard.join();
    KyrGuiSetBackend(nullptr);
    EXPECT_EQ(dialog.states, std::vector<int>{CKyrUcDialog::UPDATED});
    EXPECT_TRUE(dialog.Messages().empty()) << testing::PrintToString(dialog.Messages());
    ExpectFolderEqualsBuild(m_root, {});
    EXPECT_EQ(m_server.SessionIds(), (std::vector<int64_t>{KYR_UPD_TOOL_SESSION_ID, KYR_UPD_TOOL_SESSION_ID}));
}

// The game-master server keeps silent after Play. The terminal and the window (on the test clock) wait
// the connection time-out of their settings, 30.5 s, and say so in the same words. The terminal's clock
// runs in real time: the same time-out bounds its update server's answers, which a faster clock would
// let a loaded machine's slow but honest answer miss. The window is then back at Play; the answer that comes late starts nothing; the next
// Play, answered, starts the game with the servers of the answer.
TEST_F(KyrUcShellsTest, BothShellsGiveUpOnSilentGameServersAlikeAndTheWindowPlaysAgain)
{
    // The stand-in game that reports what it was handed, in the build: as root, only the build's own
    // game starts.
    const std::string report = m_root + ".report.txt";
    for (const std::string& game : KyrUpdToolGameClientFiles())
        ASSERT_TRUE(fs::copy_file(KYR_FAKE_GAME_CLIENT, m_build + "/" + game, fs::copy_options::overwrite_existing));
    ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
    const std::map<std::string, std::string> records{{"Game client parameters", "-launcher --report " + report}};
    WriteSettings(m_terminal + "/play.xml", records);
    WriteSettings(m_root + ".settings.xml", records);
    SKyrTestServers servers;
    servers.m_rcHost = "10.20.30.40";
    servers.m_ssHost = "ss.example";
    servers.m_gamePipeText = "realm-5";
    m_server.SetServers(servers);
    const std::string noAnswer = "No answer with the game servers within 30.5 s.";

    m_server.SetSilentAt("GetServers");
    int exitCode = -1;
    ASSERT_FALSE(RunTerminal("play.xml", exitCode).empty()) << m_output;
    m_server.SetSilent(false);
    EXPECT_EQ(exitCode, 2) << m_output;
    EXPECT_NE(m_output.find("State: GETTING_SERVERS\n" + noAnswer + "\n"), std::string::npos) << m_output;
    EXPECT_NE(KyrTestLauncherLogs(m_terminal).find(noAnswer), std::string::npos);
    EXPECT_FALSE(fs::exists(report));
    const size_t terminalAsked = m_server.Calls().Calls().size();

    KyrGuiSetBackend(m_display);
    CKyrUcEnv env;
    KyrUcPrepareDialogEnv(env);
    env.m_rootFolder = CKyrStrConversion::Utf8ToWide(m_root);
    ASSERT_TRUE(env.m_settings->Load(CKyrStrConversion::Utf8ToWide(m_root + ".settings.xml")));
    CUpdateDialog dialog(Session(), &env);
    dialog.stay = true;
    auto asked = [&] {
        const auto calls = m_server.Calls().Calls();
        return std::count(calls.begin() + static_cast<long>(terminalAsked), calls.end(), "GetServers()");
    };
    auto click = [&] {
        m_display->MouseButton(1, true, PLAY_X, PLAY_Y);
        m_display->MouseButton(1, false, PLAY_X, PLAY_Y);
    };
    const std::string ignored = "An answer with the game servers came when none was awaited";
    m_server.HoldServers(true);
    // The player's side: every step waits for the window; a step that does not come closes it.
    std::string stuck;
    std::thread player([&] {
        auto step = [&](const char* what, const std::function<bool()>& done) {
            if (!stuck.empty() || KyrTestWaitUntil(done, 120))
                return stuck.empty();
            stuck = what;
            dialog.PostMessage(WM_CLOSE, 0, 0);
            return false;
        };
        if (!step("updated", [&] { return dialog.state.load() == CKyrUcDialog::UPDATED; }))
            return;
        click();
        if (!step("servers asked for", [&] { return asked() == 1; }))
            return;
        // The bound passes on the window's clock.
        KyrTestEnv().AdvanceTime(30.5);
        dialog.PostMessage(WM_NULL, 0, 0);
        if (!step("given up", [&] { return !dialog.Messages().empty(); }))
            return;
        // The answer comes now, late.
        m_server.HoldServers(false);
        if (m_server.SendHeldServers() != 1) {
            stuck = "no answer held";
            dialog.PostMessage(WM_CLOSE, 0, 0);
            return;
        }
        if (!step("late answer ignored", [&] { return KyrTestEnv().Capture().Contains(ignored); }))
            return;
        click();
        (void)step("game started", [&] { return dialog.state.load() == CKyrUcDialog::EXITTING; });
    });
    dialog.DoModal();
    player.join();
    KyrGuiSetBackend(nullptr);
    ASSERT_EQ(stuck, "") << testing::PrintToString(dialog.Messages());
    EXPECT_EQ(dialog.Messages(), std::vector<std::wstring>{CKyrStrConversion::Utf8ToWide(noAnswer)});
    EXPECT_EQ(dialog.PlayReady(), std::vector<bool>{true});
    EXPECT_EQ(KyrTestEnv().Capture().Count(noAnswer), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count(ignored), 1);
    EXPECT_EQ(asked(), 2);
    EXPECT_EQ(KyrFakeGameReadReport(report),
              KyrFakeGameExpectedReport(KyrTestServersEvent(servers), KYR_UPD_TOOL_SESSION_ID, 0, "", false));
}

} // namespace
