// A frame of another site in the launcher's login page, through the window's own input path: `start`
// with its window and the real browser on an X server of the test's own, the launcher domain's
// pages and the other site's frame from two test web servers (two origins), the player's clicks and
// keys through XTest. The frame gets no key the player did not type into it after clicking it,
// however it tries to take the focus, and a click on the launcher's page or a key pays for none of
// its links; a click inside the frame pays for one. The links offered to the player's browser are
// what the launcher hands xdg-open (a stand-in in the install folder writes them down).
// Screenshots go to the test's artifact folder. Skipped when the X server, the compositor or the
// browser cannot be had.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/KyrUc/App/KyrUcWindowInstall.h"
#include "tests/KyrUc/Gui/KyrUcGuiX11Support.h"
#include "tests/Support/CKyrTestDisplay.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/CKyrTestXInput.h"
#include "tests/Support/KyrTestLauncherProcess.h"
#include "tests/Support/KyrTestLauncherWindow.h"

namespace fs = std::filesystem;

namespace {

// Where the launcher's page places its password field and the frame (page coordinates), and the
// frame's own text field within it.
constexpr SKyrTestPoint kPassword{400, 182};
constexpr SKyrTestPoint kUser{400, 132};
constexpr SKyrTestPoint kFrame{550, 320};
constexpr SKyrTestPoint kFrameField{500, 260};
// A point of the page's empty background.
constexpr SKyrTestPoint kEmpty{40, 300};
const char* const kVisible = "left:400px;top:250px;width:300px;height:100px";
const char* const kHidden = "left:700px;top:10px;width:1px;height:1px;opacity:0";

class CKyrUcFrameInputX11Test : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string reason;
        if (!KyrTestStartLauncherDisplay(m_display, KYR_TEST_ARTIFACT_DIR, testing::UnitTest::GetInstance()->current_test_info()->name(),
                                         m_artifacts, reason))
            GTEST_SKIP() << reason;
        ASSERT_TRUE(m_input.Open(m_display.Name()));
        m_root = KyrTestEnv().RootFolderPath();
        m_install = m_root + "/install";
        KyrUcMakeWindowInstall(m_root, m_install, m_own.Url(""));
        // The player's browser: the launcher finds xdg-open beside itself first.
        m_links = m_root + "/links.txt";
        std::ofstream(m_install + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_links << "'\n";
        fs::permissions(m_install + "/xdg-open", fs::perms::owner_all);
        // The login address serves the page the test set last, and "/page" its number, which the
        // page shown asks for: a page that is not the newest loads the newest.
        m_own.SetHandler("/en/", [this](const CKyrTestWebServer::SRequest&) {
            std::lock_guard<std::mutex> guard(m_pageLock);
            return CKyrTestWebServer::SAnswer{200, m_page};
        });
        m_own.SetHandler("/page", [this](const CKyrTestWebServer::SRequest&) {
            std::lock_guard<std::mutex> guard(m_pageLock);
            return CKyrTestWebServer::SAnswer{200, std::to_string(m_pages), "text/plain"};
        });
    }
    void TearDown() override
    {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!HasFailure())
            return;
        printf("screenshots: %s\nlinks offered:\n%s\nlauncher's logs:\n%s\n", m_artifacts.c_str(), Read(m_links).c_str(),
               KyrTestLauncherLogs(m_install).c_str());
        for (const auto* server : {&m_own, &m_other}) {
            printf("requests of %s:\n", server->Url("").c_str());
            for (const auto& request : server->Requests())
                printf("  %s\n", request.m_path.c_str());
        }
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The launcher's next login page, in a colour of its own (0xRRGGBB), with the password field,
    // which tells its server what it holds ("/value?<text>"), the frame at the box, and a report of
    // every press on the page ("/press?<n>"). The page shown loads it within a fifth of a second.
    // With a user field, that field comes first and tells its text as "/user?<text>".
    void SetPage(uint32_t colour, const std::string& frameUrl, const std::string& box, bool userField = false)
    {
        char background[8];
        snprintf(background, sizeof(background), "#%06x", colour & 0xffffffu);
        std::lock_guard<std::mutex> guard(m_pageLock);
        ++m_pages;
        m_page = "<html><body style='margin:0;height:405px;background:" + std::string(background) + "'>"
                 + std::string(userField ? "<input id='user' style='position:absolute;left:300px;top:120px;width:200px;height:24px'"
                                           " oninput=\"fetch('/user?' + encodeURIComponent(this.value))\">"
                                         : "") +
                 "<input id='pw' type='password' style='position:absolute;left:300px;top:170px;width:200px;height:24px'>"
                 "<iframe src='" + frameUrl + "' style='position:absolute;border:0;" + box + "'></iframe><script>"
                 "const pw = document.getElementById('pw');"
                 "pw.addEventListener('input', () => fetch('/value?' + encodeURIComponent(pw.value)));"
                 "let presses = 0;"
                 "addEventListener('mousedown', () => fetch('/press?' + ++presses));"
                 "setInterval(async () => { if (await (await fetch('/page')).text() !== '" + std::to_string(m_pages) + "') location.reload(); }, 200);"
                 "</script></body></html>";
    }
    pid_t Spawn()
    {
        const pid_t pid = fork();
        if (pid == 0)
            KyrTestExecStart(m_root, m_install, m_display.Name());
        if (pid > 0)
            m_children.push_back(pid);
        return pid;
    }
    // The window, and the page of the colour in its page area (a screenshot of that name shows it).
    bool Shows(uint32_t colour, const std::string& shot)
    {
        CKyrTestXInput::SGeometry window;
        if (!KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window); }, 600))
            return false;
        return KyrTestShotUntil(m_display, m_artifacts, shot, [&] {
            return m_display.Pixel(window.x + KYR_TEST_PAGE_LEFT + kEmpty.x, window.y + KYR_TEST_PAGE_TOP + kEmpty.y) == (0xff000000u | colour);
        });
    }
    bool Click(SKyrTestPoint page)
    {
        return m_input.ClickAt(KYR_TEST_LAUNCHER_TITLE, KYR_TEST_PAGE_LEFT + page.x, KYR_TEST_PAGE_TOP + page.y);
    }
    static size_t Count(const CKyrTestWebServer& server, const std::string& prefix)
    {
        size_t count = 0;
        for (const auto& request : server.Requests())
            count += request.m_path.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // Waits for n more requests whose path begins so (the frame's reports come in their own time).
    bool WaitForMore(const CKyrTestWebServer& server, const std::string& prefix, size_t n)
    {
        const size_t before = Count(server, prefix);
        return KyrTestWaitFor([&] { return Count(server, prefix) >= before + n; }, 600);
    }
    // The newest request whose path begins so (empty when none).
    static std::string Last(const CKyrTestWebServer& server, const std::string& prefix)
    {
        std::string last;
        for (const auto& request : server.Requests())
            if (request.m_path.rfind(prefix, 0) == 0)
                last = request.m_path;
        return last;
    }
    // Types the text a key at a time, each once the frame has tried to take the focus several
    // times more; after each key, waits until the field the key is meant for tells the witness's
    // server that it has the text so far (report followed by it).
    bool TypeSlowly(const std::string& text, CKyrTestWebServer& witness, const std::string& report)
    {
        std::string sofar;
        for (char c : text) {
            sofar += c;
            CKyrTestWebServer::SRequest request;
            if (!WaitForMore(m_other, "/beat?", 1) || !m_input.Type(std::string(1, c)) || !witness.WaitForRequest(report + sofar, request, 60.0)) {
                ADD_FAILURE() << "the key '" << c << "' did not reach " << report << sofar;
                return false;
            }
        }
        return true;
    }
    std::vector<std::string> Links() const
    {
        std::vector<std::string> links;
        std::istringstream lines(Read(m_links));
        for (std::string line; std::getline(lines, line);)
            links.push_back(line);
        return links;
    }

    CKyrTestDisplay m_display;
    CKyrTestXInput m_input;
    CKyrTestWebServer m_own;
    CKyrTestWebServer m_other;
    std::mutex m_pageLock;
    std::string m_page;
    int m_pages = 0;
    std::string m_root;
    std::string m_install;
    std::string m_artifacts;
    std::string m_links;
    std::vector<pid_t> m_children;
};

// The frame of the other site: a text field that it focuses every 50 ms when its address says
// "steal"; every key event it sees goes to its server ("/key?<event>&value=<its field>"), each time
// its field gets the focus "/focus", and every 200 ms a beat with how many keys it saw
// ("/beat?row=<row>&keys=<n>").
std::string KeyThiefFrame()
{
    return "<html><body style='margin:0;height:100px;background:#c04040'><input id='f' style='width:200px;height:20px'><script>"
           "const f = document.getElementById('f');"
           "const query = new URLSearchParams(location.search);"
           "let keys = 0, ticks = 0;"
           "for (const t of ['keydown', 'keypress', 'keyup', 'input'])"
           "  addEventListener(t, () => { ++keys; new Image().src = '/key?' + t + '&value=' + encodeURIComponent(f.value); }, true);"
           "f.addEventListener('focus', () => { new Image().src = '/focus'; });"
           "setInterval(() => {"
           "  ++ticks;"
           "  if (query.has('steal')) f.focus();"
           "  if (ticks % 4 === 0) new Image().src = '/beat?row=' + query.get('row') + '&keys=' + keys;"
           "}, 50);"
           "</script></body></html>";
}

// A frame of another site that focuses its own field every 50 ms: never clicked, hidden (1 x 1,
// opacity 0), and clicked once before. The player clicks the launcher's password field and types
// ten characters: the field holds all ten, the frame's server gets no key. Then a frame the player
// clicks into gets the keys typed after that click, and a click back into the launcher's page sends
// the next keys there. Each row is a page of its own.
TEST_F(CKyrUcFrameInputX11Test, AFrameOfAnotherSiteGetsOnlyTheKeysTypedIntoItAfterAClick)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    struct SRow
    {
        const char* what;
        const char* box;
        bool steals;
        bool clickedBefore;
        uint32_t colour;
    };
    const SRow rows[] = {
        {"a frame never clicked", kVisible, true, false, 0x1d2b3a},
        {"a hidden frame", kHidden, true, false, 0x2b3a1d},
        {"a frame clicked once before", kVisible, true, true, 0x3a1d2b},
    };
    int row = 0;
    for (const SRow& r : rows) {
        SCOPED_TRACE(r.what);
        ++row;
        SetPage(r.colour, m_other.Url("/thief.html?steal&row=" + std::to_string(row)), r.box);
        if (row == 1) {
            ASSERT_GT(Spawn(), 0);
        }
        ASSERT_TRUE(Shows(r.colour, std::to_string(row) + "-page")) << "the page is not in the window";
        const std::string beats = "/beat?row=" + std::to_string(row) + "&";
        ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, beats) > 0; }, 600)) << "the frame did not load";
        if (r.clickedBefore) {
            ASSERT_TRUE(Click(kFrame));
        }
        ASSERT_TRUE(Click(kPassword));
        ASSERT_TRUE(TypeSlowly("abcdefghij", m_own, "/value?"));
        // Beats the frame sent after the last key: it saw none.
        ASSERT_TRUE(WaitForMore(m_other, beats, 2));
        EXPECT_EQ(Last(m_other, beats), beats + "keys=0");
        EXPECT_EQ(Count(m_other, "/key?"), 0u);
    }

    SCOPED_TRACE("into the frame and back");
    SetPage(0x1d3a2b, m_other.Url("/thief.html?row=4"), kVisible);
    ASSERT_TRUE(Shows(0x1d3a2b, "4-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/beat?row=4&") > 0; }, 600));
    ASSERT_TRUE(Click(kFrameField));
    ASSERT_TRUE(TypeSlowly("xyz", m_other, "/key?input&value="));
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(TypeSlowly("abc", m_own, "/value?"));
    ASSERT_TRUE(WaitForMore(m_other, "/beat?row=4&", 2));
    // Key down, key press, input and key up of each of the three keys typed into the frame.
    EXPECT_EQ(Last(m_other, "/beat?row=4&"), "/beat?row=4&keys=12");
    KyrTestShotUntil(m_display, m_artifacts, "5-typed", [] { return true; });
}

// A frame of another site that navigates the top every 250 ms once the player clicked it. The click
// pays for one link; twenty keys typed into the launcher's password field and ten clicks on the
// launcher's page pay for none (the frame goes on meanwhile); the next click on the frame pays for
// one more.
TEST_F(CKyrUcFrameInputX11Test, AClickedFrameGetsALinkOnlyForAClickOnIt)
{
    m_other.SetPage("/navigator.html", "<html><body style='margin:0;height:100px;background:#40c040'><script>"
                                       "let n = 0, timer = 0;"
                                       "addEventListener('mousedown', () => {"
                                       "  if (!timer) timer = setInterval(() => { ++n; new Image().src = '/attempt?' + n;"
                                       "    top.location = '" + m_other.Url("/away?") + "' + n; }, 250); });"
                                       "</script></body></html>");
    SetPage(0x1d2b3a, m_other.Url("/navigator.html"), kVisible);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(0x1d2b3a, "1-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/navigator.html") > 0; }, 600));

    ASSERT_TRUE(Click(kFrame));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Links().size() == 1; }, 600)) << "the click on the frame paid for no link";
    ASSERT_TRUE(Click(kPassword));
    std::string typed;
    for (char c : std::string("abcdefghijklmnopqrst")) {
        typed += c;
        CKyrTestWebServer::SRequest request;
        ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 1));
        ASSERT_TRUE(m_input.Type(std::string(1, c)));
        ASSERT_TRUE(m_own.WaitForRequest("/value?" + typed, request, 60.0)) << typed;
    }
    for (int press = 1; press <= 10; ++press) {
        CKyrTestWebServer::SRequest request;
        ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 1));
        ASSERT_TRUE(Click(kEmpty));
        // The page's presses: the one on the field, then these.
        ASSERT_TRUE(m_own.WaitForRequest("/press?" + std::to_string(press + 1), request, 60.0)) << press;
    }
    // The frame goes on navigating the top for a while after the last of them.
    ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 8));
    EXPECT_EQ(Links().size(), 1u) << "keys or clicks on the launcher's page paid for the frame's links";

    ASSERT_TRUE(Click(kFrame));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Links().size() >= 2; }, 600)) << "the second click on the frame paid for no link";
    ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 8));
    const std::vector<std::string> links = Links();
    EXPECT_EQ(links.size(), 2u);
    for (const std::string& link : links)
        EXPECT_EQ(link.rfind(m_other.Url("/away?"), 0), 0u) << link;
    printf("the frame navigated the top %zu times; links offered: %zu\n", Count(m_other, "/attempt?"), links.size());
    EXPECT_EQ(Count(m_other, "/away?"), 0u) << "a navigation of the top reached the other site";
}

// Tab moves between the login page's fields as on any form: the name goes into the user field and
// what follows the Tab into the password field (the key used to type a tab character into the user
// field, so the password went there in clear). A Tab on from the password field moves the focus into
// the frame of another site, next in the tab order; the keys typed then stay in the launcher's page
// and the frame sees none of them, nor the Tab's release.
TEST_F(CKyrUcFrameInputX11Test, TabMovesBetweenTheOwnFieldsAndIntoAFrameOfAnotherSiteGivesItNoKey)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    SetPage(0x2b1d3a, m_other.Url("/thief.html?row=1"), kVisible, true);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(0x2b1d3a, "1-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/beat?row=1&") > 0; }, 600)) << "the frame did not load";
    ASSERT_TRUE(Click(kUser));
    ASSERT_TRUE(TypeSlowly("demo", m_own, "/user?"));
    ASSERT_TRUE(m_input.PressKey("Tab"));
    ASSERT_TRUE(TypeSlowly("secret", m_own, "/value?"));
    EXPECT_EQ(Last(m_own, "/user?"), "/user?demo");
    EXPECT_EQ(Count(m_other, "/focus"), 0u);

    ASSERT_TRUE(m_input.PressKey("Tab"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/focus") > 0; }, 600)) << "the Tab did not move the focus into the frame";
    ASSERT_TRUE(TypeSlowly("xyz", m_own, "/value?secret"));
    ASSERT_TRUE(WaitForMore(m_other, "/beat?row=1&", 2));
    EXPECT_EQ(Last(m_other, "/beat?row=1&"), "/beat?row=1&keys=0");
    EXPECT_EQ(Count(m_other, "/key?"), 0u);
    EXPECT_EQ(Last(m_own, "/user?"), "/user?demo");
    KyrTestShotUntil(m_display, m_artifacts, "2-typed", [] { return true; });
}

} // namespace
