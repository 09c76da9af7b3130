// `start` with its window on an X server of the test's own (Xvfb with picom) and the real browser
// against the test web server: the local default page, then the login page in the page area, typed
// text reaching the page's field, a second start raising the first window, and Exit ending the
// launcher with 0 and no browser left. Screenshots of every step go to the test's artifact folder.
// Skipped when the X server, the compositor or the browser cannot be had.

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
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrTestXInput.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBrowser = "/usr/lib/chromium/chromium-headless-shell";
constexpr const char* kTitle = "Emberfall";
// The login page's flat colour and where the window puts the page.
constexpr uint32_t kPageColour = 0xff3070c0u;
constexpr int kPageLeft = 11;
constexpr int kPageTop = 81;

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KyrUcWindowX11Test : public testing::Test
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
        m_artifacts = std::string(KYR_TEST_ARTIFACT_DIR) + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_artifacts);
        fs::create_directories(m_artifacts);

        m_root = KyrTestEnv().RootFolderPath();
        m_install = m_root + "/install";
        fs::create_directories(m_install);
        fs::copy_file(KYR_START_PROGRAM, m_install + "/start");
        fs::copy(fs::path(KYR_START_PROGRAM).parent_path() / "KyrTools", m_install + "/KyrTools", fs::copy_options::recursive);
        std::string settings = Read(std::string(KYR_LAUNCHER_FIXTURE_DIR) + "/start.xml");
        settings = std::regex_replace(settings, std::regex("<record name=\"Launcher domain\" value=\"\"/>"),
                                      "<record name=\"Launcher domain\" value=\"" + m_server.Url("") + "\"/>");
        settings = std::regex_replace(settings, std::regex("name=\"Default language\" value=\"de\""),
                                      "name=\"Default language\" value=\"en\"");
        std::ofstream(m_install + "/start.xml") << settings;
        fs::create_directories(m_root + "/run");
        fs::permissions(m_root + "/run", fs::perms::owner_all);
        // The login page: one flat colour and a field that reports what is typed into it.
        m_server.SetPage("/en/", "<!DOCTYPE html><html><head><style>html,body{margin:0;height:100%;background:#3070c0}"
                                 "input{position:absolute;left:100px;top:100px;width:200px}</style></head><body>"
                                 "<input id='user' oninput=\"fetch('/typed?' + this.value)\"></body></html>");
    }
    void TearDown() override
    {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (HasFailure())
            printf("screenshots and logs: %s\n", m_artifacts.c_str());
    }

    pid_t Spawn()
    {
        const pid_t pid = fork();
        if (pid == 0) {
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
        if (pid > 0)
            m_children.push_back(pid);
        return pid;
    }
    // Waits up to the seconds for the child to end; its exit code, -1 when it did not end.
    int WaitExit(pid_t pid, int seconds)
    {
        for (int i = 0; i < seconds * 10; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                m_children.erase(std::remove(m_children.begin(), m_children.end(), pid), m_children.end());
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(100000);
        }
        return -1;
    }
    // Every log the launchers wrote, the running one's and the backed-up ones.
    std::string Logs()
    {
        std::string all;
        for (const std::string& folder : {m_install, m_install + "/LogBackups"}) {
            if (!fs::exists(folder))
                continue;
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.path().extension() == ".log")
                    all += Read(entry.path().string());
        }
        return all;
    }
    bool WaitForLog(const std::string& fragment, int seconds = 60)
    {
        return KyrTestWaitFor([&] { return Logs().find(fragment) != std::string::npos; }, seconds * 10);
    }
    uint32_t Pixel(const CKyrTestXInput::SGeometry& window, int x, int y) { return m_display.Pixel(window.x + x, window.y + y); }

    CKyrTestDisplay m_display;
    CKyrTestXInput m_input;
    CKyrTestWebServer m_server;
    std::string m_root;
    std::string m_install;
    std::string m_artifacts;
    std::vector<pid_t> m_children;
};

TEST_F(KyrUcWindowX11Test, LoginPageInTheWindowTypedTextSecondStartAndExit)
{
    const pid_t first = Spawn();
    ASSERT_GT(first, 0);
    CKyrTestXInput::SGeometry window, border;
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, window); }, 600)) << "no window";
    EXPECT_EQ(window.width, 742);
    EXPECT_EQ(window.height, 574);
    ASSERT_TRUE(m_input.FindWindow("Layered", border));
    EXPECT_EQ(border.x, window.x - 11);
    EXPECT_EQ(border.y, window.y - 11);
    EXPECT_EQ(border.width, 764);
    EXPECT_EQ(border.height, 610);

    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    // The login page fills the page area (the skin shades its left, right and bottom edges) and
    // nothing outside it.
    ASSERT_TRUE(KyrTestShotUntil(m_display, m_artifacts, "1-login", [&] {
        return Pixel(window, kPageLeft + 360, kPageTop + 200) == kPageColour &&
               Pixel(window, kPageLeft + 20, kPageTop) == kPageColour &&
               Pixel(window, kPageLeft + 700, kPageTop + 385) == kPageColour;
    })) << std::hex << Pixel(window, kPageLeft + 360, kPageTop + 200);
    for (auto [x, y] : {std::pair{kPageLeft + 360, kPageTop - 1}, {kPageLeft - 1, kPageTop + 100}, {kPageLeft + 360, 486},
                        {731, kPageTop + 100}})
        EXPECT_NE(Pixel(window, x, y), kPageColour) << x << "," << y;

    // Typed text reaches the page's field.
    ASSERT_TRUE(m_input.ClickAt(kTitle, kPageLeft + 150, kPageTop + 110));
    ASSERT_TRUE(m_input.Type("abc"));
    CKyrTestWebServer::SRequest typed;
    EXPECT_TRUE(m_server.WaitForRequest("/typed?abc", typed, 30.0));
    KyrTestShotUntil(m_display, m_artifacts, "2-typed", [] { return true; });

    // A second start raises the first window and ends with 0.
    const pid_t second = Spawn();
    EXPECT_EQ(WaitExit(second, 60), 0);
    EXPECT_NE(Logs().find("Application is already launched!"), std::string::npos);

    // Exit ends the launcher with 0, and its browser with it.
    std::smatch browser;
    const std::string logs = Logs();
    ASSERT_TRUE(std::regex_search(logs, browser, std::regex("started, pid ([0-9]+)")));
    const pid_t browserPid = std::stoi(browser[1].str());
    ASSERT_TRUE(m_input.ClickAt(kTitle, 717 + 8, 10 + 8));
    EXPECT_EQ(WaitExit(first, 60), 0);
    EXPECT_TRUE(KyrTestWaitFor([&] { return kill(browserPid, 0) != 0; }, 100)) << "browser " << browserPid << " left";
    EXPECT_NE(Logs().find("BtnExit"), std::string::npos);
}

} // namespace
