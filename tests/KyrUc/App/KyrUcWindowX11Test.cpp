// `start` with its window on an X server of the test's own (Xvfb with picom, over a backdrop window
// of one known colour) and the real browser against the test web server. One launcher run walks
// the window: the local default page, the login page (behind a redirect, and never the trouble
// page) in the page area and the border's blend over the backdrop, typed text reaching the page's
// field, the release notes and back, an external login through the provider page answered to the
// login page (its success address a redirect), a drag moving window and border together, the
// language list switching to German, a second start raising the first window, and Exit ending the
// launcher with 0 and no browser left. Another run has no browser and shows the start-up error box;
// another, root's in a folder the group users may already change, shows its warning first.
// Screenshots of every step go to the test's artifact folder. Skipped when the X server, the
// compositor or the browser cannot be had.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "KyrUc/Gui/CKyrUcPixmap.h"
#include "KyrUc/Gui/KyrUcResources.h"
#include "Platform/KyrFolderAccess.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "tests/KyrUc/App/KyrUcWindowInstall.h"
#include "tests/KyrUc/Gui/KyrUcGuiX11Support.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/KyrTestLauncherProcess.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestLauncherWindow.h"

// Last: X11's macros (None, Bool, ...) would clash with the test framework's names.
#include <X11/Xlib.h>
#undef None

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "Emberfall";
// The first link button (Home) and the release-notes button.
constexpr int kLink1Id = 1035;
constexpr int kNotesId = 1034;
// The flat colours of the pages (0xAARRGGBB) and of the backdrop behind the window.
constexpr uint32_t kDefaultColour = 0xff16181du; // the launcher's own default page
constexpr uint32_t kLoginColour = 0xff3070c0u;
constexpr uint32_t kGermanLoginColour = 0xffc07030u;
constexpr uint32_t kNotesColour = 0xff8f2f6fu;
constexpr uint32_t kProviderColour = 0xffe0c040u;
constexpr uint32_t kBackdrop = 0xff2a6496u;
// Where the window puts the page, and its controls (client coordinates).
constexpr int kPageLeft = 11;
constexpr int kPageTop = 81;
constexpr int kNotesX = 7 + 52, kNotesY = 515 + 15;
constexpr int kExitX = 717 + 8, kExitY = 10 + 8;
constexpr int kMinimiseX = 682 + 8, kMinimiseY = 10 + 8;
constexpr int kLanguageX = 11 + 40, kLanguageY = 7 + 8;

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The request's text with its %XX escapes decoded.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

::testing::AssertionResult Near(uint32_t pixel, uint32_t expected, int tolerance)
{
    for (int shift : {0, 8, 16})
        if (std::abs(KyrTestChannel(pixel, shift) - KyrTestChannel(expected, shift)) > tolerance)
            return ::testing::AssertionFailure() << std::hex << pixel << " is not " << expected << " (±" << std::dec << tolerance << ")";
    return ::testing::AssertionSuccess();
}

class KyrUcWindowX11Test : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!KyrTestStartLauncherDisplay(m_display, KYR_TEST_ARTIFACT_DIR,
                                         testing::UnitTest::GetInstance()->current_test_info()->name(), m_artifacts, reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(m_input.Open(m_display.Name()));
        ShowBackdrop();

        m_root = KyrTestEnv().RootFolderPath();
        m_install = m_root + "/install";
        KyrUcMakeWindowInstall(m_root, m_install, m_server.Url(""));

        // The login address redirects to the login page, which comes a second late, so the local
        // default page shows meanwhile (and the redirect is not taken for a failed page). The
        // provider's success address redirects too: the end of the external login is its address.
        CKyrTestWebServer::SAnswer late;
        late.m_delaySeconds = 1.0;
        const std::vector<std::string> languages = {"en", "de"};
        ASSERT_TRUE(m_server.SetLanguagePage(languages, "/login", "login-form.html", late));
        for (const std::string& language : languages) {
            CKyrTestWebServer::SAnswer redirect;
            redirect.m_status = 302;
            redirect.m_location = "/" + language + "/login";
            m_server.SetAnswer("/" + language + "/", redirect);
            redirect.m_location = "/" + language + "/provider-done";
            m_server.SetAnswer("/" + language + "/provider-ok", redirect);
            m_server.SetPage("/" + language + "/provider-done", "<html><body>signed in</body></html>");
        }
        ASSERT_TRUE(m_server.SetLanguagePage(languages, "/home/news", "news.html"));
        ASSERT_TRUE(m_server.SetLanguagePage(languages, "/rn", "notes.html"));
        ASSERT_TRUE(m_server.SetLanguagePage(languages, "/home/sysspec", "system.html"));
        ASSERT_TRUE(m_server.SetLanguagePage(languages, "/home/youtube", "video.html"));
    }
    void TearDown() override
    {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (m_x != nullptr)
            XCloseDisplay(m_x);
        if (HasFailure())
            printf("screenshots and logs: %s\n%s\n", m_artifacts.c_str(), Logs().c_str());
    }

    // A window of one colour over the whole screen, below every window the launcher maps later.
    void ShowBackdrop()
    {
        m_x = XOpenDisplay(m_display.Name().c_str());
        ASSERT_NE(m_x, nullptr);
        const Window backdrop = XCreateSimpleWindow(m_x, DefaultRootWindow(m_x), 0, 0, 1024, 768, 0, 0, kBackdrop & 0xffffffu);
        XMapWindow(m_x, backdrop);
        XSync(m_x, False);
    }

    pid_t Spawn(const char* browser = nullptr)
    {
        const pid_t pid = fork();
        if (pid == 0)
            KyrTestExecStart(m_root, m_install, m_display.Name(), browser);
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
    std::string Logs() { return KyrTestLauncherLogs(m_install, m_root + "/state"); }
    bool WaitForLog(const std::string& fragment, int seconds = 60)
    {
        return KyrTestWaitFor([&] { return Logs().find(fragment) != std::string::npos; }, seconds * 10);
    }
    bool WaitForRegistry(const std::string& fragment)
    {
        return KyrTestWaitFor([&] { return Read(m_root + "/registry/HKEY_CURRENT_USER.reg").find(fragment) != std::string::npos; },
                              600);
    }
    // The first request whose path starts with the text.
    bool WaitForRequestStarting(const std::string& start, std::string& path)
    {
        return KyrTestWaitFor(
            [&] {
                for (const CKyrTestWebServer::SRequest& request : m_server.Requests())
                    if (request.m_path.compare(0, start.size(), start) == 0) {
                        path = request.m_path;
                        return true;
                    }
                return false;
            },
            600);
    }
    uint32_t Pixel(const CKyrTestXInput::SGeometry& window, int x, int y) { return m_display.Pixel(window.x + x, window.y + y); }
    // The launcher's message box, found, of its size and drawn (OK at the middle of its bottom edge
    // and the text above it no longer black) in a screenshot of that name; false when it is not.
    bool ShowsBox(const std::string& shot, CKyrTestXInput::SGeometry& box)
    {
        if (!KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, box); }, 600))
            return false;
        EXPECT_EQ(box.width, 346);
        EXPECT_EQ(box.height, 176);
        return KyrTestShotUntil(m_display, m_artifacts, shot,
                                [&] { return Pixel(box, BoxOkX(box), BoxOkY(box)) != 0xff000000u && Pixel(box, 40, 40) != 0xff000000u; });
    }
    static int BoxOkX(const CKyrTestXInput::SGeometry& box) { return box.width / 2; }
    static int BoxOkY(const CKyrTestXInput::SGeometry& box) { return box.height - 8 - 15; }
    // A screenshot in which the page area shows the colour (the skin shades its left, right and
    // bottom edges, so the points keep 18 pixels off them) and the window around it does not.
    bool ShotWithPage(const CKyrTestXInput::SGeometry& window, const std::string& name, uint32_t colour)
    {
        const bool shown = KyrTestShotUntil(m_display, m_artifacts, name, [&] {
            return Pixel(window, kPageLeft + 360, kPageTop + 300) == colour && Pixel(window, kPageLeft + 20, kPageTop) == colour &&
                   Pixel(window, kPageLeft + 700, kPageTop + 385) == colour;
        });
        EXPECT_TRUE(shown) << name << ": " << std::hex << Pixel(window, kPageLeft + 360, kPageTop + 300) << " is not " << colour;
        for (auto [x, y] : {std::pair{kPageLeft + 360, kPageTop - 1}, {kPageLeft - 1, kPageTop + 100}, {kPageLeft + 360, 486},
                            {731, kPageTop + 100}})
            EXPECT_NE(Pixel(window, x, y), colour) << name << ": " << x << "," << y;
        return shown;
    }
    // The skin's background pixel (0xAARRGGBB).
    uint32_t Skin(int x, int y)
    {
        if (m_skin.IsEmpty()) {
            AfxSetResourceHandle(KyrUcResourceModule());
            m_skin.LoadFromResource(KYR_UC_BMP_MAIN_BG);
            AfxSetResourceHandle(nullptr);
        }
        return m_skin.IsEmpty() ? 0 : m_skin.Pixels()[y * m_skin.m_width + x];
    }
    // The border's pixels that are neither clear nor opaque, in the screenshot last taken, against
    // the skin's background over the backdrop (source over, premultiplied).
    void ExpectBorderBlend(const CKyrTestXInput::SGeometry& border)
    {
        Skin(0, 0);
        ASSERT_FALSE(m_skin.IsEmpty()) << "no skin";
        ASSERT_EQ(m_skin.m_width, border.width);
        int checked = 0;
        const std::pair<int, int> points[] = {{2, 300}, {5, 300}, {8, 300}, {382, 2}, {382, 6}, {382, 605}, {760, 200}};
        for (auto [x, y] : points) {
            const uint32_t source = Skin(x, y);
            const int alpha = static_cast<int>(source >> 24);
            if (alpha == 0 || alpha == 255)
                continue;
            uint32_t expected = 0;
            for (int shift : {0, 8, 16}) {
                const int blended = KyrTestChannel(source, shift) * alpha / 255 + KyrTestChannel(kBackdrop, shift) * (255 - alpha) / 255;
                expected |= static_cast<uint32_t>(blended) << shift;
            }
            EXPECT_TRUE(Near(m_display.Pixel(border.x + x, border.y + y), expected, 2)) << x << "," << y << " alpha " << alpha;
            ++checked;
        }
        EXPECT_GE(checked, 3) << "the skin's border has too few half-transparent points here";
    }

    CKyrTestDisplay m_display;
    CKyrTestXInput m_input;
    CKyrTestWebServer m_server{KYR_TEST_PAGES_DIR};
    CKyrUcPixmap m_skin;
    Display* m_x = nullptr;
    std::string m_root;
    std::string m_install;
    std::string m_artifacts;
    std::vector<pid_t> m_children;
};

TEST_F(KyrUcWindowX11Test, PagesInputNotesExternalLoginDragLanguageSecondStartAndExit)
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

    {
        SCOPED_TRACE("the local default page while the login page is on its way");
        ASSERT_TRUE(WaitForLog("HtmlPool activate render > 0"));
        ShotWithPage(window, "1-default", kDefaultColour);
    }
    {
        SCOPED_TRACE("the login page, and the border over the backdrop");
        ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS"));
        ASSERT_TRUE(ShotWithPage(window, "2-login", kLoginColour));
        EXPECT_EQ(Logs().find("HtmlPool activate render > 1"), std::string::npos) << "the trouble page was asked for";
        ExpectBorderBlend(border);
        // While the player logs in, Play and the progress bar are hidden: their places show the skin.
        for (auto [x, y] : {std::pair{327 + 90, 487 + 24}, {434 + 150, 508 + 20}}) {
            ASSERT_EQ(Skin(x + 11, y + 11) >> 24, 0xffu) << "the skin is opaque inside";
            EXPECT_TRUE(Near(Pixel(window, x, y), Skin(x + 11, y + 11), 2)) << x << "," << y;
        }
        // The same as the window layer publishes it, with the English texts.
        const TKyrTestControls controls = KyrTestReadControls(m_input, KYR_TEST_ID_PLAY, kTitle);
        ASSERT_EQ(controls.count(KYR_TEST_ID_PROGRESS), 1u) << "no controls published";
        EXPECT_FALSE(controls.at(KYR_TEST_ID_PLAY).m_shown);
        EXPECT_FALSE(controls.at(KYR_TEST_ID_PROGRESS).m_shown);
        EXPECT_TRUE(controls.at(kLink1Id).m_shown);
        EXPECT_EQ(controls.at(kLink1Id).m_text, "Home");
        EXPECT_EQ(controls.at(kNotesId).m_text, "Release notes");
    }
    {
        SCOPED_TRACE("typed text reaches the page's field");
        ASSERT_TRUE(m_input.ClickAt(kTitle, kPageLeft + 150, kPageTop + 110));
        ASSERT_TRUE(m_input.Type("abc"));
        CKyrTestWebServer::SRequest typed;
        EXPECT_TRUE(m_server.WaitForRequest("/typed?abc", typed, 30.0));
        KyrTestShotUntil(m_display, m_artifacts, "3-typed", [] { return true; });
    }
    {
        SCOPED_TRACE("release notes and back");
        ASSERT_TRUE(m_input.ClickAt(kTitle, kNotesX, kNotesY));
        EXPECT_TRUE(WaitForLog("Switched to context 'kRendNotes'"));
        ShotWithPage(window, "4-notes", kNotesColour);
        EXPECT_TRUE(WaitForRegistry("\"ReleaseNotesVersion\"=dword:00000007")) << "the page's version reached the launcher";
        ASSERT_TRUE(m_input.ClickAt(kTitle, kNotesX, kNotesY));
        EXPECT_TRUE(WaitForLog("Switched to context 'kRendLogin'"));
        ShotWithPage(window, "5-notes-back", kLoginColour);
    }
    {
        SCOPED_TRACE("external login through the provider page");
        ASSERT_TRUE(m_input.ClickAt(kTitle, kPageLeft + 500, kPageTop + 110));
        EXPECT_TRUE(WaitForLog("Request for external login [1]"));
        ShotWithPage(window, "6-provider", kProviderColour);
        ASSERT_TRUE(m_input.ClickAt(kTitle, kPageLeft + 200, kPageTop + 180)); // "Allow"
        CKyrTestWebServer::SRequest back;
        EXPECT_TRUE(m_server.WaitForRequest("/en/provider-ok?code=42", back, 30.0));
        EXPECT_TRUE(WaitForLog("External authorization completed"));
        std::string answer;
        ASSERT_TRUE(WaitForRequestStarting("/answer?", answer));
        answer = Unescape(answer);
        EXPECT_NE(answer.find("\"authData\":\"" + m_server.Url("/en/provider-ok?code=42") + "\""), std::string::npos) << answer;
        EXPECT_NE(answer.find("\"hidden\":false"), std::string::npos) << answer;
        ShotWithPage(window, "7-provider-answered", kLoginColour);
        EXPECT_EQ(Logs().find("HtmlPool activate render > 1"), std::string::npos) << "the trouble page was asked for";
    }
    {
        SCOPED_TRACE("a drag outside the page moves window and border together");
        const CKyrTestXInput::SGeometry before = window;
        KyrTestDragWindow(m_input, before);
        EXPECT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, window) && window.x == before.x + KYR_TEST_DRAG_X &&
                                                window.y == before.y + KYR_TEST_DRAG_Y; },
                                   300))
            << window.x << "," << window.y;
        ASSERT_TRUE(m_input.FindWindow("Layered", border));
        EXPECT_EQ(border.x, window.x - 11);
        EXPECT_EQ(border.y, window.y - 11);
        ShotWithPage(window, "8-dragged", kLoginColour);
        ExpectBorderBlend(border);
    }
    {
        SCOPED_TRACE("the language list switches to German");
        ASSERT_TRUE(m_input.ClickAt(kTitle, kLanguageX, kLanguageY));
        CKyrTestXInput::SGeometry list;
        ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindowOfClass("KyrDropList", list); }, 300));
        KyrTestShotUntil(m_display, m_artifacts, "9-language-list", [] { return true; });
        // The list is sorted: "Deutsch" comes first.
        m_input.MoveTo(list.x + list.width / 2, list.y + 4);
        m_input.Button(true);
        m_input.Button(false);
        CKyrTestWebServer::SRequest german;
        EXPECT_TRUE(m_server.WaitForRequest("/de/", german, 30.0));
        ShotWithPage(window, "10-german", kGermanLoginColour);
        TKyrTestControls controls;
        EXPECT_TRUE(KyrTestWaitFor(
            [&] {
                controls = KyrTestReadControls(m_input, KYR_TEST_ID_PLAY, kTitle);
                return controls.count(kLink1Id) != 0 && controls.at(kLink1Id).m_text == "Startseite";
            },
            300))
            << "the links kept their English texts";
        ASSERT_EQ(controls.count(kNotesId), 1u);
        EXPECT_EQ(controls.at(kNotesId).m_text, "Versionshinweise");
    }
    {
        SCOPED_TRACE("minimised, then a second start restores the first window and ends with 0");
        ASSERT_TRUE(m_input.ClickAt(kTitle, kMinimiseX, kMinimiseY));
        EXPECT_TRUE(KyrTestWaitFor([&] { return !m_input.FindWindow(kTitle, window); }, 300)) << "still shown";
        const pid_t second = Spawn();
        EXPECT_EQ(WaitExit(second, 60), 0);
        EXPECT_NE(Logs().find("Application is already launched!"), std::string::npos);
        EXPECT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, window); }, 300)) << "not restored";
        ShotWithPage(window, "11-restored", kGermanLoginColour);
    }
    {
        SCOPED_TRACE("Exit ends the launcher with 0, and its browser with it");
        std::smatch browser;
        const std::string logs = Logs();
        ASSERT_TRUE(std::regex_search(logs, browser, std::regex("started, pid ([0-9]+)")));
        const pid_t browserPid = std::stoi(browser[1].str());
        ASSERT_TRUE(m_input.ClickAt(kTitle, kExitX, kExitY));
        EXPECT_EQ(WaitExit(first, 60), 0);
        EXPECT_TRUE(KyrTestWaitFor([&] { return kill(browserPid, 0) != 0; }, 100)) << "browser " << browserPid << " left";
        EXPECT_NE(Logs().find("BtnExit"), std::string::npos);
    }
}

// A browser that starts slowly (a stand-in that sleeps 15 s before it runs the real one, longer
// than the launcher waited for it, within the page load time-out): the window shows its spinner
// meanwhile, then the login page, which takes the player's keys. (After 10 s the launcher gave the
// browser up, and the window stayed on its spinner for the whole run.)
TEST_F(KyrUcWindowX11Test, ABrowserThatStartsSlowlyStillBringsTheLoginPage)
{
    KyrUcSetPageLoadTimeout(m_install, 120);
    const std::string slow = m_root + "/slow-browser";
    std::ofstream(slow) << "#!/bin/sh\nsleep 15\nexec '" << KyrWeb::CKyrWebChromeCore::BrowserPath() << "' \"$@\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    ASSERT_GT(Spawn(slow.c_str()), 0);
    CKyrTestXInput::SGeometry window;
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, window); }, 600)) << "no window";
    // The window while the browser sleeps: its controls drawn, the spinner below the page area.
    KyrTestShotUntil(m_display, m_artifacts, "1-waiting", [&] { return Pixel(window, kExitX, kExitY) != 0xff000000u; });
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS", 120));
    ASSERT_TRUE(ShotWithPage(window, "2-login", kLoginColour));
    ASSERT_TRUE(m_input.ClickAt(kTitle, kPageLeft + 150, kPageTop + 110));
    ASSERT_TRUE(m_input.Type("abc"));
    CKyrTestWebServer::SRequest typed;
    EXPECT_TRUE(m_server.WaitForRequest("/typed?abc", typed, 60.0));
    const std::string logs = Logs();
    EXPECT_NE(logs.find("started, pid"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("did not answer"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("HtmlPool activate render > 1"), std::string::npos) << "the trouble page was asked for";
}

// A browser whose process lives and never answers (a stand-in that only sleeps): given up at the
// page load time-out and started again, three times within the minute; then the page area says that
// the launcher cannot show its pages, and why, in place of an endless spinner. Exit still ends the
// launcher with 0, and no stand-in is left.
TEST_F(KyrUcWindowX11Test, ABrowserThatNeverAnswersIsNamedInTheWindow)
{
    KyrUcSetPageLoadTimeout(m_install, 2);
    const std::string mute = m_root + "/mute-browser";
    std::ofstream(mute) << "#!/bin/sh\nexec sleep 600\n";
    fs::permissions(mute, fs::perms::owner_all);
    const pid_t launcher = Spawn(mute.c_str());
    ASSERT_GT(launcher, 0);
    CKyrTestXInput::SGeometry window;
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, window); }, 600)) << "no window";
    const std::string cause = "The web browser did not answer within 2 s of its start, 4 times within a minute";
    ASSERT_TRUE(WaitForLog("The window cannot show its pages: " + cause, 120)) << Logs();
    // The page area says so: the notice's colour where a page would be, and its text in the log.
    EXPECT_TRUE(KyrTestShotUntil(m_display, m_artifacts, "1-cannot", [&] { return Pixel(window, kPageLeft + 20, kPageTop + 20) == 0xff481410u; }))
        << std::hex << Pixel(window, kPageLeft + 20, kPageTop + 20);
    ASSERT_TRUE(m_input.ClickAt(kTitle, kExitX, kExitY));
    EXPECT_EQ(WaitExit(launcher, 60), 0);
    // Each browser given up was ended with its group.
    const std::string logs = Logs();
    const std::regex givenUp("did not answer within 2 s of its start \\(pid ([0-9]+)\\)");
    int browsers = 0;
    for (auto it = std::sregex_iterator(logs.begin(), logs.end(), givenUp); it != std::sregex_iterator(); ++it, ++browsers)
        EXPECT_EQ(KyrTestGroupMembers(std::stoi((*it)[1].str())), 0) << "a browser given up is left: " << (*it)[1].str();
    EXPECT_EQ(browsers, 4) << logs;
}

TEST_F(KyrUcWindowX11Test, WithoutABrowserTheStartErrorBoxShowsAndTheExitCodeIsZero)
{
    const pid_t launcher = Spawn("/nonexistent/browser");
    ASSERT_GT(launcher, 0);
    CKyrTestXInput::SGeometry box;
    EXPECT_TRUE(ShowsBox("1-box", box)) << "no box, or OK or the text still black";
    EXPECT_TRUE(WaitForLog("Cannot initialize web"));
    EXPECT_EQ(waitpid(launcher, nullptr, WNOHANG), 0) << "the launcher waits for the box";
    ASSERT_TRUE(m_input.ClickAt(kTitle, BoxOkX(box), BoxOkY(box)));
    EXPECT_EQ(WaitExit(launcher, 60), 0);
}

// Root's start in a folder that an earlier grant opened to group users: before its main window, a
// box with the warning (the same line the log has, once; the log reaches the folder once the grant
// is made, after the box), then, with OK, the window as always.
TEST_F(KyrUcWindowX11Test, AsRootInAFolderTheGroupMayAlreadyChangeTheWarningShowsFirst)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the warning is root's";
    ASSERT_EQ(KyrGrantGroupModifyTree(m_install, "users"), KYR_GRANT_OK);
    const pid_t launcher = Spawn();
    ASSERT_GT(launcher, 0);
    const std::string line = "Message: Warning: group users may change this folder, start.xml and start itself included, "
                             "so this run as root trusts every member of it; run as root to make the grant, play as a player.";
    CKyrTestXInput::SGeometry box;
    ASSERT_TRUE(ShowsBox("1-warning", box)) << "no box, or OK or the text still black";
    EXPECT_EQ(Logs().find("Starting dialog engine"), std::string::npos) << "the main window came before the warning was read";
    ASSERT_TRUE(m_input.ClickAt(kTitle, BoxOkX(box), BoxOkY(box)));
    ASSERT_TRUE(WaitForLog(line)) << Logs();
    ASSERT_TRUE(WaitForLog("SetState: STATE_WAIT_HTML --> GET_CREDENTIALS")) << Logs();
    CKyrTestXInput::SGeometry window;
    ASSERT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(kTitle, window) && window.width > box.width; }, 600));
    ShotWithPage(window, "2-window", kLoginColour);
    size_t count = 0;
    const std::string logs = Logs();
    for (size_t at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    ASSERT_TRUE(m_input.ClickAt(kTitle, kExitX, kExitY));
    EXPECT_EQ(WaitExit(launcher, 60), 0);
}

} // namespace
