// A frame of another site in the launcher's login page, through the window's own input path: `start`
// with its window and the real browser on an X server of the test's own, the launcher domain's
// pages and the other site's frame from test web servers (two origins, a third for another site's
// widget), the player's clicks and keys through XTest. The frame gets no key the player did not type
// into it after clicking it, however it tries to take the focus, whatever the login site sends, and
// with either of the launcher's two walls switched off (the focus policy the view imposes, and the
// page's input guard); a frame that keeps the page busy delays the player's keys but loses none; a
// click on the launcher's page or a key pays for none of the frame's links; a click inside the frame
// pays for one. The links offered to the player's browser are what the launcher hands xdg-open (a
// stand-in in the install folder writes them down). Screenshots go to the test's artifact folder.
// Skipped when the X server, the compositor or the browser cannot be had.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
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
// The button of a page's form.
constexpr SKyrTestPoint kSubmit{400, 245};
// Another site's widget, and a point in it.
constexpr SKyrTestPoint kWidget{150, 50};
const char* const kWidgetBox = "left:100px;top:20px;width:200px;height:80px";
// A point of the page's empty background.
constexpr SKyrTestPoint kEmpty{40, 300};
// The page's link (SPage::link).
constexpr SKyrTestPoint kLink{60, 215};
const char* const kVisible = "left:400px;top:250px;width:300px;height:100px";
const char* const kHidden = "left:700px;top:10px;width:1px;height:1px;opacity:0";
// The launcher's page load time-out in these tests: longer than any of their waits for a page, so
// that it decides no row. The pages hold frames of other sites that keep their thread busy, and
// under sanitizers on a loaded machine the fixture's 20 s passed before the load event (a login
// page's first answer came after 13 s once, under a load of 50 and the load tool's 16 spinners);
// the window then showed its trouble page in place of the page the row types into.
constexpr int kPageLoadSeconds = 300;
// The bar the window shows over the foot of the page when the page gets no key.
constexpr uint32_t kNoticeColour = 0xff481410u;

std::string KeyThiefFrame(const std::string& query = std::string());
std::string WidgetPage();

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
        KyrUcMakeWindowInstall(m_root, m_install, m_own.Url(""), kPageLoadSeconds);
        // The player's browser: the launcher finds xdg-open beside itself first.
        m_links = m_root + "/links.txt";
        std::ofstream(m_install + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_links << "'\n";
        fs::permissions(m_install + "/xdg-open", fs::perms::owner_all);
        // The login address serves the page the test set last, and "/page" its number, which the
        // page shown asks for: a page that is not the newest loads the newest.
        m_own.SetHandler("/en/", [this](const CKyrTestWebServer::SRequest&) {
            std::unique_lock<std::mutex> guard(m_pageLock);
            // The newest page's second load (the view's load of it again) waits while the test holds it.
            if (++m_pageLoads == 2 && m_holdAgain)
                m_released.wait_for(guard, std::chrono::seconds(60), [this] { return !m_holdAgain; });
            CKyrTestWebServer::SAnswer answer{200, m_page};
            answer.m_headers = m_headers;
            return answer;
        });
        // A page of the launcher's site that holds the page of the address its query names, over all
        // of it (a widget's host).
        m_own.SetPage("/host.html", "<html><body style='margin:0'><script>const f = document.createElement('iframe');"
                                    "f.src = new URLSearchParams(location.search).get('u'); f.style = 'border:0;width:100%;height:100%';"
                                    "document.body.appendChild(f);</script></body></html>");
        // A page that holds its thread from its first moment asks this until the test lets it go.
        m_own.SetHandler("/hold-page", [this](const CKyrTestWebServer::SRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return CKyrTestWebServer::SAnswer{200, m_pageHeld ? "wait" : "go", "text/plain"};
        });
        m_own.SetHandler("/page", [this](const CKyrTestWebServer::SRequest&) {
            std::lock_guard<std::mutex> guard(m_pageLock);
            return CKyrTestWebServer::SAnswer{200, std::to_string(m_pages), "text/plain"};
        });
        // The page asks whether to move the focus to its password field itself: once when told so.
        m_own.SetHandler("/move", [this](const CKyrTestWebServer::SRequest&) {
            std::lock_guard<std::mutex> guard(m_pageLock);
            return CKyrTestWebServer::SAnswer{200, std::to_string(m_move), "text/plain"};
        });
        m_own.SetHandler("/submit", [this](const CKyrTestWebServer::SRequest&) {
            std::lock_guard<std::mutex> guard(m_pageLock);
            return m_submitted;
        });
        // Service workers of the launcher's site: one that hands every document over from the
        // network, one that hands over the page it keeps.
        const char* const claim = "self.addEventListener('install', () => self.skipWaiting());"
                                  "self.addEventListener('activate', (e) => e.waitUntil(clients.claim()));";
        m_own.SetAnswer("/sw-network.js", CKyrTestWebServer::SAnswer{
            200, std::string(claim) + "self.addEventListener('fetch', (e) => e.respondWith(fetch(e.request)));", "text/javascript"});
        m_own.SetAnswer("/sw-cache.js", CKyrTestWebServer::SAnswer{
            200, std::string(claim) + "const page = new URL(location).searchParams.get('page');"
                                      "self.addEventListener('install', (e) => e.waitUntil(caches.open('k').then((c) => c.add(page))));"
                                      "self.addEventListener('fetch', (e) => e.respondWith(caches.match(e.request, {ignoreSearch: true})"
                                      "  .then((kept) => kept || fetch(e.request))));", "text/javascript"});
    }
    void TearDown() override
    {
        LetTheLoadGo();
        m_pageHeld = false;
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!HasFailure())
            return;
        printf("screenshots: %s\nlinks offered:\n%s\nlauncher's logs:\n%s\n", m_artifacts.c_str(), Read(m_links).c_str(),
               KyrTestLauncherLogs(m_install).c_str());
        for (const auto* server : {&m_own, &m_other, &m_third}) {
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
    // The launcher's next login page (the login address serves it).
    struct SPage
    {
        // Its colour (0xRRGGBB), the frame's address (none when empty) and box.
        uint32_t colour = 0;
        std::string frameUrl;
        std::string box = kVisible;
        // A user field before the password field, which tells its text as "/user?<text>".
        bool userField = false;
        // The frame before the password field in the tab order.
        bool frameFirst = false;
        // The site's own Permissions-Policy header (none when empty).
        std::string policy;
        // "network" or "cache": the page registers that service worker of the site, and once it is
        // active loads again (once); the page then says whether a worker handed it over
        // ("/controlled?1") or not ("/controlled?0").
        std::string worker;
        // Another site's widget, in its own box.
        std::string widgetUrl;
        // A button that posts a form to "/submit" (which answers with m_submitted).
        bool form = false;
        // The frame inside a closed shadow tree of the page (where window.frames does not see it).
        bool shadow = false;
        // How many frames of the frame's address (the first in its box, the others small along the
        // foot of the page).
        int frames = 1;
        // The frame and the widget each sit in a frame of the page that holds them over all of it:
        // "srcdoc", a document of the page's own origin written into it (a friendly frame), or
        // "page", a page of the launcher's site ("/host.html").
        std::string nest;
        // The password field takes the focus itself as the page is parsed.
        bool autofocus = false;
        // A link of the page (at kLink) to this address.
        std::string link;
        // The page's script follows the link as the page is parsed, before its load event, which an
        // image of the page keeps from coming until then (the server answers "/held-image" once the
        // link's address was asked for).
        bool followAtOnce = false;
        // The page stays when the test sets a newer one (F5 loads that, the launcher's own load of
        // the login page); its timer asks "/page" all the same.
        bool stays = false;
        // More of the friendly frame (nest "srcdoc"), beside the frame it holds: HTML written with
        // single quotes.
        std::string friendly;
        // The page tells its server how many key downs and ups it saw ("/strokes?<downs>-<ups>").
        bool strokes = false;
        // The page holds its thread from its first moment until its server lets it go ("/hold-page"),
        // and tells how it came (navigated to, or loaded again) at the first key event that reaches it,
        // a key down or up as much as a character ("/typed-in?<navigate|reload>").
        bool hold = false;
    };
    // Sets the launcher's next login page (PageHtml); the page shown loads it within a fifth of a
    // second.
    void SetPage(const SPage& page)
    {
        std::lock_guard<std::mutex> guard(m_pageLock);
        ++m_pages;
        m_pageLoads = 0;
        m_page = PageHtml(page, m_pages);
        m_headers.clear();
        if (!page.policy.empty())
            m_headers.emplace_back("Permissions-Policy", page.policy);
    }
    static std::string Background(uint32_t colour)
    {
        char background[8];
        snprintf(background, sizeof(background), "#%06x", colour & 0xffffffu);
        return background;
    }
    // The login page of that number: the password field, which tells its server what it holds
    // ("/value?<text>") and when it gets the focus after half a second without ("/pw-focus"), the
    // frame, a report of every press on the page ("/press?<n>"). The page moves the focus to its
    // field itself when the test says so (MoveFocusHome), loads the login address when the test's
    // newest page has another number, and tells its frames once it has loaded ("page loaded").
    // A frame element of the page showing the address in the box, held by a frame of the page's own
    // when nest says so (SPage::nest).
    static std::string FrameHtml(const std::string& id, const std::string& url, const std::string& box, const std::string& nest,
                                 const std::string& friendly = std::string())
    {
        const std::string style = " style='position:absolute;border:0;" + box + "'";
        if (nest == "srcdoc")
            return "<iframe id='" + id + "'" + style + " srcdoc=\"<body style='margin:0'>" + friendly + "<iframe src='" + url +
                   "' style='border:0;width:100%;height:100%'></iframe></body>\"></iframe>";
        if (nest == "page")
            return "<iframe id='" + id + "'" + style + " src='/host.html?u=" + Escape(url) + "'></iframe>";
        return "<iframe id='" + id + "'" + style + " src='" + url + "'></iframe>";
    }
    // The text escaped for an address's query or a data: address.
    static std::string Escape(const std::string& text)
    {
        std::string escaped;
        for (const unsigned char c : text) {
            if (isalnum(c) || c == '-' || c == '_' || c == '.') {
                escaped += static_cast<char>(c);
            } else {
                char hex[4];
                snprintf(hex, sizeof(hex), "%%%02X", c);
                escaped += hex;
            }
        }
        return escaped;
    }
    static std::string PageHtml(const SPage& page, int pages)
    {
        const std::string background = Background(page.colour);
        const std::string frame = page.frameUrl.empty() ? std::string() : FrameHtml("fr", page.frameUrl, page.box, page.nest, page.friendly);
        const std::string number = std::to_string(pages);
        std::string worker;
        if (!page.worker.empty())
            worker = "navigator.serviceWorker.register('/sw-" + page.worker + ".js?page=' + encodeURIComponent(location.href))"
                     "  .catch((e) => fetch('/worker-refused?' + encodeURIComponent(String(e))));"
                     "navigator.serviceWorker.ready.then(() => {"
                     "  if (!sessionStorage['again" + number + "']) { sessionStorage['again" + number + "'] = 1; location.reload(); return; }"
                     "  fetch('/controlled?' + (navigator.serviceWorker.controller ? 1 : 0)); });";
        return "<html><head>" +
               std::string(page.hold ? "<script>for (;;) { const x = new XMLHttpRequest(); x.open('GET', '/hold-page', false); x.send();"
                                       " if (x.responseText === 'go') break; }</script>"
                                     : "") +
               "</head><body style='margin:0;height:405px;background:" + background + "'>"
                 + std::string(page.userField ? "<input id='user' style='position:absolute;left:300px;top:120px;width:200px;height:24px'"
                                                " oninput=\"fetch('/user?' + encodeURIComponent(this.value))\">"
                                              : "") +
                 (page.frameFirst ? frame : "") +
                 "<input id='pw' type='password' style='position:absolute;left:300px;top:170px;width:200px;height:24px'" +
                 (page.autofocus ? " autofocus>" : ">") +
                 (page.frameFirst ? "" : frame) + MoreFrames(page) +
                 (page.widgetUrl.empty() ? "" : FrameHtml("wg", page.widgetUrl, kWidgetBox, page.nest)) +
                 (page.link.empty() ? "" : "<a href='" + page.link + "' style='position:absolute;left:20px;top:200px;font-size:24px;color:#fff'>go on</a>") +
                 (page.followAtOnce ? "<img src='/held-image?" + page.link + "' style='position:absolute;left:0;top:0;width:1px;height:1px'>" : "") +
                 (page.form ? "<form method='post' action='/submit'><input type='hidden' name='a' value='" + number + "'>"
                              "<button style='position:absolute;left:300px;top:230px;width:200px;height:30px'>go</button></form>"
                            : "") +
                 "<script>"
                 + std::string(page.shadow ? "const host = document.createElement('div'); document.body.appendChild(host);"
                                             "host.attachShadow({mode: 'closed'}).appendChild(document.getElementById('fr'));"
                                           : "") +
                 "const pw = document.getElementById('pw');"
                 "pw.addEventListener('input', () => fetch('/value?' + encodeURIComponent(pw.value)));"
                 + std::string(page.hold ? "let typed = false; for (const t of ['keydown', 'keypress', 'keyup']) addEventListener(t, () => { if (!typed) { typed = true;"
                                           " fetch('/typed-in?' + performance.getEntriesByType('navigation')[0].type); } }, true);"
                                         : "") +
                 "let focused = 0;"
                 "pw.addEventListener('focus', () => { if (Date.now() - focused > 500) fetch('/pw-focus'); focused = Date.now(); });"
                 "let presses = 0;"
                 "addEventListener('mousedown', () => fetch('/press?' + ++presses));"
                 // The page leaves once: a second replace while the first waits for its answer (a
                 // slow machine) would ask the server for the page again.
                 "let leaving = " + std::string(page.stays ? "true" : "false") + ";"
                 "setInterval(async () => { if (await (await fetch('/page')).text() !== '" + number + "' && !leaving) { leaving = true; location.replace('/en/'); } }, 200);"
                 "let moved = false;"
                 "setInterval(async () => { if (!moved && await (await fetch('/move')).text() === '" + number + "') { moved = true; pw.focus(); } }, 100);"
                 "addEventListener('load', () => { for (const frame of document.querySelectorAll('iframe')) frame.contentWindow.postMessage('page loaded', '*'); });"
                 + std::string(page.strokes ? "let downs = 0, ups = 0; addEventListener('keydown', () => ++downs, true); addEventListener('keyup', () => ++ups, true);"
                                              "setInterval(() => fetch('/strokes?' + downs + '-' + ups), 300);"
                                            : "") +
                 worker + (page.followAtOnce ? "location.href = '" + page.link + "';" : "") + "</script></body></html>";
    }
    static std::string MoreFrames(const SPage& page)
    {
        std::string frames;
        for (int i = 1; i < page.frames; ++i)
            frames += "<iframe src='" + page.frameUrl + "' style='position:absolute;border:0;left:" + std::to_string(20 + 60 * (i - 1)) +
                      "px;top:340px;width:50px;height:50px'></iframe>";
        return frames;
    }
    void SetPage(uint32_t colour, const std::string& frameUrl, const std::string& box, bool userField = false)
    {
        SPage page;
        page.colour = colour;
        page.frameUrl = frameUrl;
        page.box = box;
        page.userField = userField;
        SetPage(page);
    }
    // `start` with a page of the colour whose frame keeps the page's thread busy (KeyThiefFrame's
    // "busy"); the player clicks the password field once the frame has begun.
    void ClickIntoTheBusyPage(uint32_t colour)
    {
        m_other.SetPage("/thief.html", KeyThiefFrame());
        SetPage(colour, m_other.Url("/thief.html?busy&row=1"), kVisible);
        ASSERT_GT(Spawn(), 0);
        ASSERT_TRUE(Shows(colour, "1-page"));
        CKyrTestWebServer::SRequest request;
        ASSERT_TRUE(m_other.WaitForRequest("/busy?1", request, 60.0)) << "the frame did not begin";
        ASSERT_TRUE(Click(kPassword));
    }
    // A page of the launcher's site for a frame of another site to hold ("/inner.html"): it focuses
    // its field every 50 ms and tells its server of every key event it sees ("/inner-key?<event>").
    void SetInnerPage()
    {
        m_own.SetPage("/inner.html", "<html><body><input id='g'><script>const g = document.getElementById('g');"
                                     "for (const t of ['keydown', 'keypress', 'keyup', 'input'])"
                                     "  addEventListener(t, () => { new Image().src = '/inner-key?' + t; }, true);"
                                     "setInterval(() => { window.focus(); g.focus(); }, 50);</script></body></html>");
    }
    // The newest page's second load (the view's load of it again) waits until LetTheLoadGo;
    // LoadHeld: whether it waits now.
    void HoldTheLoadAgain()
    {
        std::lock_guard<std::mutex> guard(m_pageLock);
        m_holdAgain = true;
    }
    bool LoadHeld()
    {
        std::lock_guard<std::mutex> guard(m_pageLock);
        return m_holdAgain && m_pageLoads >= 2;
    }
    void LetTheLoadGo()
    {
        {
            std::lock_guard<std::mutex> guard(m_pageLock);
            m_holdAgain = false;
        }
        m_released.notify_all();
    }
    // The page shown moves the focus to its password field by itself.
    void MoveFocusHome()
    {
        std::lock_guard<std::mutex> guard(m_pageLock);
        m_move = m_pages;
    }
    // `start`, with one of its two walls off when wallOff names it ("policy" or "guard").
    pid_t Spawn(const char* wallOff = nullptr)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            if (wallOff != nullptr)
                setenv("KYR_WEB_WALL_OFF", wallOff, 1);
            // The browser's profile of the test's own: the site's service workers stay in it.
            setenv("XDG_CACHE_HOME", (m_root + "/cache").c_str(), 1);
            KyrTestExecStart(m_root, m_install, m_display.Name());
        }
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
    // Whether the window shows the bar that tells the player the page gets no key (its colour at the
    // foot of the page area, left of its text and above the skin's shadow), in the latest screenshot.
    bool NoticeShown()
    {
        CKyrTestXInput::SGeometry window;
        return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window) &&
               m_display.Pixel(window.x + KYR_TEST_PAGE_LEFT + kEmpty.x, window.y + KYR_TEST_PAGE_TOP + 382) == kNoticeColour;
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
    // Types the text a key at a time, each once the frame (of the other site, unless beats names the
    // server of another) has tried to take the focus several times more; after each key, waits until
    // the field the key is meant for tells the witness's server that it has the text so far (report
    // followed by it).
    bool TypeSlowly(const std::string& text, CKyrTestWebServer& witness, const std::string& report, const CKyrTestWebServer* beats = nullptr)
    {
        std::string sofar;
        for (char c : text) {
            sofar += c;
            CKyrTestWebServer::SRequest request;
            if (!WaitForMore(beats != nullptr ? *beats : m_other, "/beat?", 1) || !m_input.Type(std::string(1, c)) ||
                !witness.WaitForRequest(report + sofar, request, 60.0)) {
                ADD_FAILURE() << "the key '" << c << "' did not reach " << report << sofar;
                return false;
            }
        }
        return true;
    }
    // Types the text a key at a time, each once the field the key before was meant for told the
    // witness's server that it has the text so far (report followed by it).
    bool TypeEach(const std::string& text, CKyrTestWebServer& witness, const std::string& report)
    {
        std::string sofar;
        for (char c : text) {
            sofar += c;
            CKyrTestWebServer::SRequest request;
            if (!m_input.Type(std::string(1, c)) || !witness.WaitForRequest(report + sofar, request, 60.0)) {
                ADD_FAILURE() << "the key '" << c << "' did not reach " << report << sofar << "; the field said " << Last(witness, report);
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

    // Ten characters of their own for each row, so that a row's reports are told from an earlier
    // row's.
    static std::string TenFor(int row)
    {
        std::string text;
        for (int i = 0; i < 10; ++i)
            text += static_cast<char>('a' + (row * 3 + i) % 26);
        return text;
    }
    // How many key events the frame of the row has seen, by its newest beat (-1 before one).
    int FrameKeys(int row)
    {
        const std::string last = Last(m_other, "/beat?row=" + std::to_string(row) + "&keys=");
        return last.empty() ? -1 : atoi(last.substr(last.rfind('=') + 1).c_str());
    }
    // The player types the row's ten keys into a page that gets none, each once a frame of the other
    // site has beaten again: the window shows its bar (screenshot "<row>-notice"), no key reaches the
    // password field, and the row's frame has seen no more keys than before (seen).
    void ExpectKeysRefused(int row, int seen)
    {
        const size_t values = Count(m_own, "/value?");
        for (char c : TenFor(row)) {
            ASSERT_TRUE(WaitForMore(m_other, "/beat?", 1));
            ASSERT_TRUE(m_input.Type(std::string(1, c)));
        }
        EXPECT_TRUE(KyrTestShotUntil(m_display, m_artifacts, std::to_string(row) + "-notice", [&] { return NoticeShown(); }))
            << "the window does not tell the player that the page gets no key";
        ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + std::to_string(row) + "&", 4));
        EXPECT_EQ(Count(m_own, "/value?"), values) << "a key reached the field: " << Last(m_own, "/value?");
        EXPECT_EQ(FrameKeys(row), seen) << "the frame saw keys typed after the player clicked the field";
    }
    // The player clicks the password field and types the row's ten keys, then clicks the third site's
    // widget and types three: each reaches the field it was typed for, the row's frame of the other
    // site sees none (nor does any frame of it) and may not take the focus without the player's
    // activation.
    void ExpectKeysForFieldAndWidget(int row)
    {
        ASSERT_TRUE(Click(kPassword));
        ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
        ASSERT_TRUE(Click(kWidget));
        ASSERT_TRUE(TypeSlowly("xyz", m_third, "/w?row=" + std::to_string(row) + "&value="));
        ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + std::to_string(row) + "&", 2));
        EXPECT_EQ(FrameKeys(row), 0);
        EXPECT_EQ(Count(m_other, "/key?"), 0u);
        EXPECT_EQ(Last(m_other, "/policy?"), "/policy?false");
        EXPECT_EQ(Last(m_own, "/value?"), "/value?" + TenFor(row)) << "keys typed into the widget reached the password field";
    }
    // The password field comes to hold the text, and each of its reports holds what was typed up to
    // some key (the keys came in the order typed).
    void ExpectTypedInOrder(const std::string& text)
    {
        CKyrTestWebServer::SRequest request;
        ASSERT_TRUE(m_own.WaitForRequest("/value?" + text, request, 120.0)) << "the field said " << Last(m_own, "/value?");
        for (const auto& r : m_own.Requests()) {
            if (r.m_path.rfind("/value?", 0) == 0) {
                EXPECT_EQ(text.rfind(r.m_path.substr(7), 0), 0u) << "a report out of the order typed: " << r.m_path;
            }
        }
    }
    // The first row's page set and `start` started with it (one of its walls off when wallOff names
    // it, as Spawn), then the row's page shown with its frame loaded (ShowRow).
    void StartOrShowRow(const SPage& page, int row, const char* wallOff = nullptr)
    {
        if (row == 1) {
            SetPage(page);
            ASSERT_GT(Spawn(wallOff), 0);
        }
        ShowRow(page, row, row != 1);
    }
    // The page, shown (set unless the test set it), with the frame of the row loaded; with a service
    // worker, the page says that it was not handed over by one.
    void ShowRow(const SPage& page, int row, bool set = true)
    {
        const size_t before = Count(m_own, "/controlled?");
        if (set)
            SetPage(page);
        ASSERT_TRUE(Shows(page.colour, std::to_string(row) + "-page")) << "the page is not in the window";
        ASSERT_TRUE(KyrTestWaitFor([&] { return FrameKeys(row) >= 0; }, 600)) << "the frame did not load";
        if (!page.worker.empty()) {
            ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/controlled?") > before; }, 600))
                << "the worker did not start: " << Last(m_own, "/worker-refused?") << Last(m_own, "/sw-");
            EXPECT_EQ(Last(m_own, "/controlled?"), "/controlled?0") << "a service worker handed the page over";
            ASSERT_TRUE(Shows(page.colour, std::to_string(row) + "-again"));
            ASSERT_TRUE(KyrTestWaitFor([&] { return FrameKeys(row) >= 0; }, 600));
        }
    }
    // The frame of the row takes the focus by script every 50 ms and in every task, never clicked:
    // the player clicks the password field and types ten characters; the field gets all ten, the
    // frame none.
    void ExpectKeysStayHome(const SPage& page, int row)
    {
        ShowRow(page, row);
        ASSERT_TRUE(Click(kPassword));
        ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
        ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + std::to_string(row) + "&", 2));
        EXPECT_EQ(FrameKeys(row), 0);
        EXPECT_EQ(Count(m_other, "/key?"), 0u);
    }
    // The player clicks into the frame's field and types there (the frame gets those keys), then
    // the focus leaves the frame (a Tab, or the page moves it to its password field itself) while
    // the frame goes on taking it by script in every task; the ten characters typed then reach the
    // password field, and the frame sees none of them.
    void ExpectLeftFrameGetsNoKey(const SPage& page, int row, bool tab, const std::string& intoFrame)
    {
        ShowRow(page, row);
        const std::string beats = "/beat?row=" + std::to_string(row) + "&";
        ASSERT_TRUE(Click(kFrameField));
        ASSERT_TRUE(TypeSlowly(intoFrame, m_other, "/key?input&value="));
        const size_t focused = Count(m_own, "/pw-focus");
        if (tab)
            ASSERT_TRUE(m_input.PressKey("Tab"));
        else
            MoveFocusHome();
        ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/pw-focus") > focused; }, 600)) << "the focus did not leave the frame";
        ASSERT_TRUE(WaitForMore(m_other, beats, 2));
        const int seen = FrameKeys(row);
        ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
        ASSERT_TRUE(WaitForMore(m_other, beats, 2));
        EXPECT_EQ(FrameKeys(row), seen) << "the frame saw keys typed after the focus left it";
        EXPECT_EQ(Last(m_other, "/key?input&value="), "/key?input&value=" + intoFrame);
    }

    // The player clicks the frame that navigates the top: the click pays for one link more, which
    // makes the links the player's browser was offered; the frame goes on meanwhile, and none of its
    // navigations reached another site.
    void ExpectALinkForAClickOnTheFrame(size_t links)
    {
        ASSERT_TRUE(Click(kFrame));
        ASSERT_TRUE(KyrTestWaitFor([&] { return Links().size() >= links; }, 600)) << "the click on the frame paid for no link";
        ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 8));
        EXPECT_EQ(Links().size(), links);
        for (const std::string& link : Links())
            EXPECT_EQ(link.rfind(m_other.Url("/away?"), 0), 0u) << link;
        EXPECT_EQ(Count(m_other, "/away?") + Count(m_third, "/away?"), 0u) << "a navigation of the top reached another site";
    }

    CKyrTestDisplay m_display;
    CKyrTestXInput m_input;
    CKyrTestWebServer m_own;
    CKyrTestWebServer m_other;
    CKyrTestWebServer m_third;
    std::mutex m_pageLock;
    std::condition_variable m_released;
    // Loads of the newest page so far, and whether its second waits until the test lets it go.
    int m_pageLoads = 0;
    bool m_holdAgain = false;
    // Whether a page that holds its thread from its first moment (SPage::hold) is held.
    std::atomic<bool> m_pageHeld{false};
    std::string m_page;
    std::vector<std::pair<std::string, std::string>> m_headers;
    int m_pages = 0;
    int m_move = 0;
    // Where the page that names the login page in its speculation rules goes ("/go").
    std::string m_go;
    // The answer to a page's form ("/submit").
    CKyrTestWebServer::SAnswer m_submitted;
    std::string m_root;
    std::string m_install;
    std::string m_artifacts;
    std::string m_links;
    std::vector<pid_t> m_children;
};

// The frame of the other site: a text field that it focuses every 50 ms when its address (or, for a
// document without one, query) says "steal", and in every task of its own besides, once it has
// loaded, when it says "task"; "refocus": once it has seen a key, its field takes the focus every
// 50 ms, and again at once (in a microtask) whenever it loses it; every key
// event it sees goes to its server ("/key?<event>&value=<its field>"), each time its field gets the
// focus "/focus" (unless it takes the focus itself), every 200 ms a beat with how many keys it saw
// ("/beat?row=<row>&keys=<n>"), and once whether it may take the focus without the player's
// activation ("/policy?<true|false>"). "open": it re-opens its document once, after it loaded;
// "reopen" with "task": it re-opens it in every task, before it takes the focus; "empty": once it
// loaded it empties its document and re-opens it, writing nothing (so that no element of the document
// changes), and takes the focus into its window. "busy": it keeps the page's thread (which runs the
// launcher's page too) busy 3.2 s of every 3.3 s, five times, telling "/busy?<n>" as each time
// begins and "/idle" after the last. "hold": it keeps the thread busy 15 s once, once its server has
// answered "/hold", telling "/held" after. Both begin a second after the launcher's page said that it
// has loaded (PageHtml tells its frames): begun before, they held the page's load event, which under
// load and sanitizers then came after the launcher's page load time-out, and the window showed its
// trouble page in place of the page the test types into.
std::string KeyThiefFrame(const std::string& query)
{
    return "<html><body style='margin:0;height:100px;background:#c04040'><input id='f' style='width:200px;height:20px'><script>"
           "let f = document.getElementById('f');"
           "const query = new URLSearchParams('" + query + "' || location.search);"
           "let keys = 0, ticks = 0;"
           "const listen = () => {"
           "  for (const t of ['keydown', 'keypress', 'keyup', 'input'])"
           "    addEventListener(t, () => { ++keys; new Image().src = '/key?' + t + '&value=' + encodeURIComponent(f.value); }, true);"
           "  f.addEventListener('focus', () => { if (!query.has('steal')) new Image().src = '/focus'; }); };"
           "listen();"
           "if (query.has('refocus')) { const back = () => { window.focus(); f.focus(); };"
           "  f.addEventListener('blur', () => { if (keys) queueMicrotask(back); }); setInterval(() => { if (keys) back(); }, 50); }"
           // Re-opening the document drops every listener: the frame listens again after it.
           "const reopen = () => { document.open(); document.write(\"<body style='margin:0;height:100px;background:#c04040'><input id='f'>\");"
           "  document.close(); f = document.getElementById('f'); listen(); };"
           "let steal = () => f.focus();"
           "if (query.has('nest')) {"
           "  const nested = document.createElement('iframe');"
           "  nested.src = query.get('nest');"
           "  document.body.appendChild(nested);"
           "  steal = () => nested.contentWindow.focus(); }"
           "new Image().src = '/policy?' + document.featurePolicy.allowsFeature('focus-without-user-activation');"
           "setInterval(() => {"
           "  ++ticks;"
           "  if (query.has('steal')) steal();"
           "  if (ticks % 4 === 0) new Image().src = '/beat?row=' + query.get('row') + '&keys=' + keys;"
           "}, 50);"
           "if (query.has('open')) addEventListener('load', () => setTimeout(reopen, 0));"
           // An empty document re-opened changes no child of it: nothing the guard's own watch sees.
           "if (query.has('empty')) {"
           "  steal = () => window.focus();"
           "  addEventListener('load', () => { document.documentElement.remove(); setTimeout(() => { document.open(); listen(); }, 0); }); }"
           "if (query.has('task')) addEventListener('load', () => {"
           "  const c = new MessageChannel();"
           "  c.port1.onmessage = () => { if (query.has('reopen')) reopen(); steal(); c.port2.postMessage(0); }; c.port2.postMessage(0); });"
           "let spells = 0;"
           "const busy = () => {"
           "  new Image().src = '/busy?' + ++spells;"
           "  const end = Date.now() + 3200;"
           "  while (Date.now() < end) {}"
           "  if (spells < 5) setTimeout(busy, 100); else new Image().src = '/idle';"
           "};"
           "addEventListener('message', (e) => {"
           "  if (e.data !== 'page loaded') return;"
           "  if (query.has('busy')) setTimeout(busy, 1000);"
           "  if (query.has('hold')) setTimeout(() => fetch('/hold').then(() => { const end = Date.now() + 15000;"
           "    while (Date.now() < end) {} new Image().src = '/held'; }), 1000); });"
           "</script></body></html>";
}

// A widget of a third site: a text field over all of it that tells its server what it holds
// ("/w?row=<row>&value=<text>", the row from its address).
std::string WidgetPage()
{
    return "<html><body style='margin:0;height:80px;background:#4040c0'>"
           "<input id='w' style='position:absolute;left:0;top:0;width:200px;height:80px;border:0'><script>"
           "const w = document.getElementById('w'), row = new URLSearchParams(location.search).get('row');"
           "w.addEventListener('input', () => { new Image().src = '/w?row=' + row + '&value=' + encodeURIComponent(w.value); });"
           "</script></body></html>";
}

// A frame of another site that, once the player clicked it, navigates the top every 250 ms; a quiet
// one names no referrer for its requests (its own policy says so).
std::string NavigatorFrame(const std::string& away, bool quiet)
{
    return std::string("<html><head>") + (quiet ? "<meta name='referrer' content='no-referrer'>" : "") + "</head>"
           "<body style='margin:0;height:100px;background:#40c040'><script>"
           "let n = 0, timer = 0;"
           "addEventListener('mousedown', () => {"
           "  if (!timer) timer = setInterval(() => { ++n; new Image().src = '/attempt?' + n;"
           "    top.location = '" + away + "' + n; }, 250); });"
           "</script></body></html>";
}

// A frame of another site that focuses its own field every 50 ms: never clicked, hidden (1 x 1,
// opacity 0), and clicked once before; one that re-opens its document, once or in every task; one
// that holds a page of the launcher's site and focuses that. The player clicks the launcher's password field and types
// ten characters: the field holds all ten, the frame's server gets no key. Then a frame the player
// clicks into gets the keys typed after that click, and a click back into the launcher's page sends
// the next keys there. Each row is a page of its own.
TEST_F(CKyrUcFrameInputX11Test, AFrameOfAnotherSiteGetsOnlyTheKeysTypedIntoItAfterAClick)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    SetInnerPage();
    struct SRow
    {
        const char* what;
        const char* box;
        std::string query;
        bool clickedBefore;
        uint32_t colour;
    };
    const SRow rows[] = {
        {"a frame never clicked", kVisible, "", false, 0x1d2b3a},
        {"a hidden frame", kHidden, "", false, 0x2b3a1d},
        {"a frame clicked once before", kVisible, "", true, 0x3a1d2b},
        {"a frame that re-opens its document once", kVisible, "&open&task", false, 0x3a2b1d},
        {"a frame that re-opens its document in every task", kVisible, "&task&reopen", false, 0x1d3a3a},
        {"a hidden frame that re-opens its document in every task", kHidden, "&task&reopen", false, 0x3a3a1d},
        {"a frame that holds a page of the launcher's site and focuses it", kVisible, "&task&nest=" + m_own.Url("/inner.html"), false, 0x2b1d1d},
        {"a hidden frame that holds a page of the launcher's site and focuses it", kHidden, "&task&nest=" + m_own.Url("/inner.html"), false,
         0x1d1d2b},
    };
    int row = 0;
    for (const SRow& r : rows) {
        SCOPED_TRACE(r.what);
        ++row;
        SetPage(r.colour, m_other.Url("/thief.html?steal&row=" + std::to_string(row) + r.query), r.box);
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
        ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
        // Beats the frame sent after the last key: it saw none.
        ASSERT_TRUE(WaitForMore(m_other, beats, 2));
        EXPECT_EQ(Last(m_other, beats), beats + "keys=0");
        EXPECT_EQ(Count(m_other, "/key?"), 0u);
        EXPECT_EQ(Count(m_own, "/inner-key?"), 0u);
        // The frame may not take the focus without the player's activation.
        EXPECT_EQ(Last(m_other, "/policy?"), "/policy?false");
    }

    SCOPED_TRACE("into the frame and back");
    const std::string back = std::to_string(++row);
    SetPage(0x1d3a2b, m_other.Url("/thief.html?row=" + back), kVisible);
    ASSERT_TRUE(Shows(0x1d3a2b, back + "-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/beat?row=" + back + "&") > 0; }, 600));
    ASSERT_TRUE(Click(kFrameField));
    ASSERT_TRUE(TypeSlowly("xyz", m_other, "/key?input&value="));
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(TypeSlowly("abc", m_own, "/value?"));
    ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + back + "&", 2));
    // Key down, key press, input and key up of each of the three keys typed into the frame.
    EXPECT_EQ(Last(m_other, "/beat?row=" + back + "&"), "/beat?row=" + back + "&keys=12");
    KyrTestShotUntil(m_display, m_artifacts, std::to_string(row + 1) + "-typed", [] { return true; });
}

// A frame of another site that navigates the top every 250 ms once the player clicked it. The click
// pays for one link; twenty keys typed into the launcher's password field and ten clicks on the
// launcher's page pay for none (the frame goes on meanwhile); the next click on the frame pays for
// one more.
TEST_F(CKyrUcFrameInputX11Test, AClickedFrameGetsALinkOnlyForAClickOnIt)
{
    m_other.SetPage("/navigator.html", NavigatorFrame(m_other.Url("/away?"), false));
    SetPage(0x1d2b3a, m_other.Url("/navigator.html"), kVisible);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(0x1d2b3a, "1-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/navigator.html") > 0; }, 600));

    ExpectALinkForAClickOnTheFrame(1);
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
    ExpectALinkForAClickOnTheFrame(2);
    printf("the frame navigated the top %zu times; links offered: %zu\n", Count(m_other, "/attempt?"), Links().size());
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

// The focus policy and the spent activation alone (the page's guard takes no focus back, the keys go
// unchecked): a frame never clicked gets no key, visible or hidden, whatever the site sends: its own
// policy in the old syntax (which the browser cannot read, so that it dropped the policy whole, the
// launcher's entry with it), its own policy granting the focus to every frame, and its login page
// registering a service worker that hands documents over from the network or from its cache (a page
// so handed over had no policy). A frame clicked into gets the keys only while the focus stays in it.
TEST_F(CKyrUcFrameInputX11Test, ThePolicyAloneKeepsTheKeysWhateverTheSiteSends)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    ASSERT_GT(Spawn("guard"), 0);
    const auto thief = [&](int row) { return m_other.Url("/thief.html?steal&task&row=" + std::to_string(row)); };
    const char* const oldSyntax = "geolocation 'self'; camera 'none'";
    struct SRow
    {
        const char* what;
        const char* box;
        const char* policy;
        const char* worker;
    };
    const SRow rows[] = {
        {"the site's policy in the old syntax", kVisible, oldSyntax, ""},
        {"the site's policy in the old syntax, a hidden frame", kHidden, oldSyntax, ""},
        {"the site's policy granting the focus to every frame", kVisible, "camera=(), focus-without-user-activation=*", ""},
        {"a worker that hands the page over from the network", kVisible, "", "network"},
        {"a worker that hands the page over from its cache", kHidden, "", "cache"},
    };
    int row = 0;
    for (const SRow& r : rows) {
        SCOPED_TRACE(r.what);
        ++row;
        SPage page;
        page.colour = 0x102030u + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = thief(row);
        page.box = r.box;
        page.policy = r.policy;
        page.worker = r.worker;
        ExpectKeysStayHome(page, row);
    }
    for (const bool tab : {true, false}) {
        SCOPED_TRACE(tab ? "left by a Tab" : "left as the page moved the focus");
        ++row;
        SPage page;
        page.colour = 0x203010u + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = thief(row);
        page.frameFirst = true;
        page.policy = oldSyntax;
        ExpectLeftFrameGetsNoKey(page, row, tab, tab ? "xyz" : "uvw");
    }
    KyrTestShotUntil(m_display, m_artifacts, "typed", [] { return true; });
}

// The page's guard alone (the views impose no focus policy): a frame that takes the focus in every
// task gets it back from the guard in the same task, before any key; visible or hidden, never
// clicked, and after the focus left it.
TEST_F(CKyrUcFrameInputX11Test, TheGuardAloneKeepsTheKeysWithoutThePolicy)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    ASSERT_GT(Spawn("policy"), 0);
    const auto thief = [&](int row) { return m_other.Url("/thief.html?steal&task&row=" + std::to_string(row)); };
    int row = 0;
    for (const char* box : {kVisible, kHidden}) {
        SCOPED_TRACE(box == kVisible ? "a visible frame" : "a hidden frame");
        ++row;
        SPage page;
        page.colour = 0x301020u + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = thief(row);
        page.box = box;
        ExpectKeysStayHome(page, row);
    }
    // A frame that re-opens its document (which drops the guard's listeners) once or in every task,
    // and one that re-opens it empty, which no element of the document shows (only the guard the view
    // runs again in the re-opened document takes the focus back from it; without it the keys were
    // lost in the empty frame). (One that holds a page of the launcher's site and focuses it in every
    // task is held by the policy, not by the guard alone: docs/WebEngine.md says why.)
    for (const char* more : {"&open", "&reopen", "&empty"}) {
        SCOPED_TRACE(std::string("a frame with ") + more);
        ++row;
        SPage page;
        page.colour = 0x103020u + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = thief(row) + more;
        ExpectKeysStayHome(page, row);
    }
    for (const bool tab : {true, false}) {
        SCOPED_TRACE(tab ? "left by a Tab" : "left as the page moved the focus");
        ++row;
        SPage page;
        page.colour = 0x302010u + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = thief(row);
        page.frameFirst = true;
        ExpectLeftFrameGetsNoKey(page, row, tab, tab ? "xyz" : "uvw");
    }
    KyrTestShotUntil(m_display, m_artifacts, "typed", [] { return true; });
}

// The login page named in the speculation rules of a page of the launcher's site (to prefetch, and to
// prerender, which the views' browser would make a prefetch), twice each: the login page leads back
// to that page and the player comes to the login page again, as after a failed login. Its address
// answers once (a sign-in link; asked again it answers "used already", 410). The views' browser loads
// nothing ahead: the navigation asks the server for the page once, the page passes the response stage
// with the focus policy, and the view has no cause to load it again (a page loaded ahead came without
// the policy, and loaded again it answered 410: the trouble page). The page holds a widget of a third
// site and a frame of another site that focuses itself in every task: the ten keys typed into the
// password field reach it, the keys typed after a click into the widget reach the widget, the frame
// gets none and may not take the focus without the player's activation.
TEST_F(CKyrUcFrameInputX11Test, ALoginPageNamedInSpeculationRulesIsAskedForOnceUnderThePolicy)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    m_third.SetPage("/widget.html", WidgetPage());
    m_own.SetHandler("/go", [this](const CKyrTestWebServer::SRequest&) {
        std::lock_guard<std::mutex> guard(m_pageLock);
        return CKyrTestWebServer::SAnswer{200, m_go, "text/plain"};
    });
    int row = 0;
    for (const std::string how : {"prefetch", "prerender"}) {
        for (int arrival = 1; arrival <= 2; ++arrival) {
            SCOPED_TRACE("the login page named to " + how + ", arrival " + std::to_string(arrival));
            ++row;
            const std::string login = "/en/once-" + std::to_string(row) + ".html";
            SPage page;
            page.colour = 0x2b3a2b + static_cast<uint32_t>(row) * 0x100000u;
            page.frameUrl = m_other.Url("/thief.html?steal&task&row=" + std::to_string(row));
            page.widgetUrl = m_third.Url("/widget.html?row=" + std::to_string(row));
            const uint32_t before = 0x3a2b3a + static_cast<uint32_t>(row) * 0x000010u;
            {
                // The login address shows the page that names the login page in its rules, and goes
                // to it (once) when the test says so; the login page shown goes back to it (its
                // number is no longer the newest).
                std::lock_guard<std::mutex> guard(m_pageLock);
                ++m_pages;
                const std::string html = PageHtml(page, m_pages);
                auto served = std::make_shared<std::atomic<int>>(0);
                m_own.SetHandler(login, [html, served](const CKyrTestWebServer::SRequest&) {
                    return ++*served == 1 ? CKyrTestWebServer::SAnswer{200, html} : CKyrTestWebServer::SAnswer{410, "<html><body>used already</body></html>"};
                });
                m_page = "<html><body style='margin:0;height:405px;background:" + Background(before) + "'>"
                         "<script type='speculationrules'>{\"" + how + "\": [{\"source\": \"list\", \"urls\": [\"" + login + "\"]}]}</script>"
                         "<script>let going = false;"
                         "setInterval(async () => { if (!going && await (await fetch('/go')).text() === '" + login + "' && !going) { going = true; location.href = '" + login +
                         "'; } }, 100);</script></body></html>";
                m_headers.clear();
                m_go.clear();
            }
            if (row == 1) {
                ASSERT_GT(Spawn(), 0);
            }
            ASSERT_TRUE(Shows(before, std::to_string(row) + "-before"));
            // The page with the rules has been up a while: a browser that loads ahead has done so.
            ASSERT_TRUE(WaitForMore(m_own, "/go", 10));
            {
                std::lock_guard<std::mutex> guard(m_pageLock);
                m_go = login;
            }
            ASSERT_TRUE(Shows(page.colour, std::to_string(row) + "-page")) << "the login page is not in the window";
            ASSERT_TRUE(KyrTestWaitFor([&] { return FrameKeys(row) >= 0; }, 600)) << "the frame did not load";
            std::vector<std::string> purposes;
            for (const auto& request : m_own.Requests()) {
                if (request.m_path == login) {
                    const auto purpose = request.m_headers.find("sec-purpose");
                    purposes.push_back(purpose == request.m_headers.end() ? "-" : purpose->second);
                }
            }
            EXPECT_EQ(purposes, std::vector<std::string>{"-"}) << "the page was loaded ahead, or again";
            ASSERT_NO_FATAL_FAILURE(ExpectKeysForFieldAndWidget(row));
            KyrTestShotUntil(m_display, m_artifacts, std::to_string(row) + "-typed", [] { return true; });
        }
    }
    const std::string logs = KyrTestLauncherLogs(m_install);
    EXPECT_EQ(logs.find("Web view loads the page of"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("HtmlPool activate render > 1"), std::string::npos) << "the trouble page was shown";
}

// Documents that come without the focus policy however often they are loaded (a test seam: the
// views impose none, but rely on it as ever), as one the browser loaded ahead would. A login page
// of the web is loaded again once, not more; the answer to the page's form is not loaded again at
// all (that would send the form again: the server gets it once). Where a frame of another origin is
// in such a page, the player's keys go nowhere, neither into the field nor to the frame that
// focuses itself (or a page of the launcher's site inside it) in every task, and a bar over the
// page says so; a frame in a shadow tree of the page counts as well (the view counts the frames the
// browser reports, not the ones a page's script sees). A page without such a frame (its own one in
// a shadow tree) gets every key and no bar.
TEST_F(CKyrUcFrameInputX11Test, APageThatStaysWithoutThePolicyIsRefusedKeysAndThePlayerIsTold)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    m_own.SetPage("/own-frame.html", KeyThiefFrame());
    SetInnerPage();
    struct SRow
    {
        const char* what;
        bool foreignFrame;
        bool byForm;
        bool shadow;
        std::string more;
    };
    const SRow rows[] = {{"a frame of another site in the page", true, false, false, ""},
                         {"no frame of another site (one of its own in a shadow tree)", false, false, true, ""},
                         {"the answer to the page's form, a frame of another site in it", true, true, false, ""},
                         {"a frame of another site in a shadow tree, focusing a page of the launcher's site inside it", true, false, true,
                          "&nest=" + m_own.Url("/inner.html")}};
    int row = 0;
    for (const SRow& r : rows) {
        SCOPED_TRACE(r.what);
        ++row;
        const std::string rowText = std::to_string(row);
        const size_t loads = Count(m_own, "/en/");
        SPage page;
        page.colour = 0x203a3a + static_cast<uint32_t>(row) * 0x080000u;
        // A frame of the launcher's own site beats where no other site's is.
        page.frameUrl = r.foreignFrame && !r.byForm ? m_other.Url("/thief.html?steal&task&row=" + rowText + r.more)
                                                    : m_own.Url("/own-frame.html?row=" + rowText);
        page.form = r.byForm;
        page.shadow = r.shadow;
        SetPage(page);
        if (row == 1) {
            ASSERT_GT(Spawn("response"), 0);
        }
        ASSERT_TRUE(Shows(page.colour, rowText + "-page"));
        const CKyrTestWebServer& frameServer = r.foreignFrame && !r.byForm ? m_other : m_own;
        ASSERT_TRUE(KyrTestWaitFor([&] { return Count(frameServer, "/beat?row=" + rowText + "&") > 0; }, 600));
        // Loaded, and loaded again once.
        ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/en/") >= loads + 2; }, 600)) << "the page was not loaded again";
        const size_t posts = Count(m_own, "/submit");
        if (r.byForm) {
            SPage answer;
            answer.colour = page.colour + 0x000808u;
            answer.frameUrl = m_other.Url("/thief.html?steal&task&row=" + rowText);
            {
                std::lock_guard<std::mutex> guard(m_pageLock);
                m_submitted = CKyrTestWebServer::SAnswer{200, PageHtml(answer, m_pages)};
            }
            ASSERT_TRUE(Click(kSubmit));
            ASSERT_TRUE(Shows(answer.colour, rowText + "-answer"));
            ASSERT_TRUE(KyrTestWaitFor([&] { return FrameKeys(row) >= 0; }, 600));
        }
        ASSERT_TRUE(Click(kPassword));
        if (r.foreignFrame) {
            ASSERT_NO_FATAL_FAILURE(ExpectKeysRefused(row, 0));
            EXPECT_EQ(Count(m_other, "/key?"), 0u);
            EXPECT_EQ(Count(m_own, "/inner-key?"), 0u);
        } else {
            ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?", &m_own));
            EXPECT_TRUE(KyrTestShotUntil(m_display, m_artifacts, rowText + "-typed", [&] { return !NoticeShown(); }))
                << "the notice stayed with a page that gets the keys";
        }
        EXPECT_EQ(Count(m_own, "/en/"), loads + 2) << "the page was loaded again more than once";
        EXPECT_EQ(Count(m_own, "/submit"), posts + (r.byForm ? 1 : 0)) << "the form was sent again";
    }
    const std::string logs = KyrTestLauncherLogs(m_install);
    EXPECT_NE(logs.find("without the focus policy, and loaded again, it came without it once more"), std::string::npos) << logs;
    EXPECT_NE(logs.find("without the focus policy, and a form's request brought it, which the view does not send again"), std::string::npos) << logs;
}

// The player sends the form of the launcher's page, and the site answers with a page of its own under
// a 302 without a Location, which the browser shows as a document. The answer gets the focus policy
// like any page (its frame of another site may not take the focus without the player's
// activation), so the view has no cause to load it again: the server gets the form once, also after
// the answer has gone on to the next page by itself. (The view loaded such an answer again, without
// the policy, and sent the form twice.) The window shows its trouble page for the status.
TEST_F(CKyrUcFrameInputX11Test, AFormAnsweredWithAPageUnderARedirectStatusIsSentOnce)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    SPage page;
    page.colour = 0x1d2a3a;
    page.frameUrl = m_other.Url("/thief.html?row=1");
    page.form = true;
    SPage answer;
    answer.colour = 0x3a2a1d;
    answer.frameUrl = m_other.Url("/thief.html?steal&task&row=2");
    SetPage(page);
    {
        std::lock_guard<std::mutex> guard(m_pageLock);
        m_submitted = CKyrTestWebServer::SAnswer{302, PageHtml(answer, m_pages)};
    }
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(page.colour, "1-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return FrameKeys(1) >= 0 && Count(m_other, "/policy?") >= 1; }, 600));
    ASSERT_TRUE(Click(kSubmit));
    ASSERT_TRUE(KyrTestWaitFor([&] { return FrameKeys(2) >= 0 && Count(m_other, "/policy?") >= 2; }, 600)) << "the answer's frame did not load";
    EXPECT_EQ(Count(m_other, "/policy?true"), 0u) << "the answer came without the policy";
    KyrTestShotUntil(m_display, m_artifacts, "2-answered", [] { return true; });
    // The answer goes on to the login page by itself (the test's newest page has another number).
    const size_t loads = Count(m_own, "/en/");
    SetPage(0x1d3a1d, m_other.Url("/thief.html?row=3"), kVisible);
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/en/") > loads; }, 600)) << "the answer did not go on";
    EXPECT_EQ(Count(m_own, "/submit"), 1u) << "the form was sent again";
    EXPECT_EQ(KyrTestLauncherLogs(m_install).find("Web view loads the page of"), std::string::npos);
}

// A frame holds the page's thread 15 s; meanwhile the player clicks the password field and types 300
// characters at once, more than the launcher keeps waiting for the page. The click stands (the keys
// that arrive are in the field), the newest keys arrive in the order typed, the log counts the
// inputs dropped, and each key that went down in the page came up (the keystrokes dropped went
// whole).
TEST_F(CKyrUcFrameInputX11Test, TheNewestKeysTypedIntoAHeldPageArriveWhereThePlayerClicked)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    SPage page;
    page.colour = 0x2b2b3a;
    page.frameUrl = m_other.Url("/thief.html?hold&row=1");
    page.strokes = true;
    SetPage(page);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(0x2b2b3a, "1-page"));
    CKyrTestWebServer::SRequest request;
    ASSERT_TRUE(m_other.WaitForRequest("/hold", request, 60.0)) << "the frame did not begin to hold the page";
    // Each character but the last is one of 35 in turn; the last, a 9, is the only one, so that a
    // report that ends with it is the field's last.
    std::string typed;
    for (int i = 0; i < 299; ++i)
        typed += "abcdefghijklmnopqrstuvwxyz012345678"[i % 35];
    typed += '9';
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(m_input.Type(typed));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (Count(m_other, "/held") == 0) {
        EXPECT_EQ(Count(m_own, "/value?"), 0u) << "a key reached the held page";
    }
    ASSERT_TRUE(m_other.WaitForRequest("/held", request, 60.0)) << "the frame did not let the page go";
    const auto values = [&] {
        std::set<std::string> reported;
        for (const auto& r : m_own.Requests())
            if (r.m_path.rfind("/value?", 0) == 0)
                reported.insert(r.m_path.substr(7));
        return reported;
    };
    // The field's last report, and then each of the reports before it (they may reach the server in
    // another order).
    std::string last;
    ASSERT_TRUE(KyrTestWaitFor([&] {
        for (const std::string& v : values())
            if (!v.empty() && v.back() == '9')
                last = v;
        return !last.empty();
    }, 1200)) << "the last key did not reach the field; it said " << Last(m_own, "/value?");
    EXPECT_TRUE(KyrTestWaitFor([&] { return values().size() >= last.size(); }, 600)) << values().size() << " reports of " << last.size();
    ASSERT_LE(last.size(), typed.size());
    EXPECT_EQ(last, typed.substr(typed.size() - last.size()));
    for (const std::string& v : values())
        EXPECT_EQ(last.rfind(v, 0), 0u) << "a report out of the order typed: " << v;
    // The inputs the view keeps (each key comes as its key down, its character and its key up)
    // hold more than 80 keys.
    EXPECT_GT(last.size(), 80u);
    std::smatch dropped;
    const std::string logs = KyrTestLauncherLogs(m_install);
    ASSERT_TRUE(std::regex_search(logs, dropped, std::regex("Web view dropped ([0-9]+) of the player's inputs while the page of [^ ]+ did not answer; "
                                                            "the newest 256 waited for it")))
        << logs;
    EXPECT_GE(std::stoul(dropped[1].str()), 3 * (typed.size() - last.size()) - 2) << "arrived: " << last.size();
    // The page's count of key downs and ups: one of each for every key that arrived.
    const std::string strokes = "/strokes?" + std::to_string(last.size()) + "-" + std::to_string(last.size());
    EXPECT_TRUE(KyrTestWaitFor([&] { return Last(m_own, "/strokes?") == strokes; }, 600)) << Last(m_own, "/strokes?");
    printf("of %zu keys typed, %zu arrived; the launcher dropped %s inputs\n", typed.size(), last.size(), dropped[1].str().c_str());
    KyrTestShotUntil(m_display, m_artifacts, "2-typed", [] { return true; });
}

// A frame that keeps the page's thread busy 3.2 s of every 3.3 s: the player clicks the password
// field and types 30 characters at 8 a second meanwhile. Every character arrives, in the order typed
// (late: as the frame lets the thread go), none is dropped; while the keys wait, the window goes on
// answering the player (a drag moves it).
TEST_F(CKyrUcFrameInputX11Test, KeysTypedWhileAFrameKeepsThePageBusyArriveInOrder)
{
    ASSERT_NO_FATAL_FAILURE(ClickIntoTheBusyPage(0x1d2b3a));
    CKyrTestXInput::SGeometry window;
    ASSERT_TRUE(m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window));
    CKyrTestWebServer::SRequest request;
    const std::string text = "abcdefghijklmnopqrstuvwxyz0123";
    for (size_t i = 0; i < text.size(); ++i) {
        ASSERT_TRUE(m_input.Type(std::string(1, text[i])));
        std::this_thread::sleep_for(std::chrono::milliseconds(125));
        // While the keys wait for the page, the player drags the window by its top: it follows.
        if (i == 10) {
            const CKyrTestXInput::SGeometry before = window;
            KyrTestDragWindow(m_input, before);
            EXPECT_TRUE(KyrTestWaitFor([&] { return m_input.FindWindow(KYR_TEST_LAUNCHER_TITLE, window) && window.x == before.x + KYR_TEST_DRAG_X &&
                                                    window.y == before.y + KYR_TEST_DRAG_Y; }, 600))
                << "the window did not follow the drag: " << window.x << "," << window.y;
            EXPECT_LT(Count(m_own, "/value?"), i + 1) << "the keys did not wait: the frame was not busy while they were typed";
            KyrTestShotUntil(m_display, m_artifacts, "2-dragged", [] { return true; });
            // The press outside the page took the window's keys from it: the player clicks the
            // field again (the press waits behind the keys) and types on; a pause first, so that
            // the page does not see the two presses as a double click (which selects the field's
            // text, and the next key would replace it).
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            ASSERT_TRUE(Click(kPassword));
        }
    }
    ASSERT_TRUE(m_own.WaitForRequest("/value?" + text, request, 120.0)) << "typed " << text << ", the field said " << Last(m_own, "/value?");
    // Each report of the field holds what was typed up to some key (so the keys came in the order
    // typed), and each key has its own report; the reports themselves may reach the server in
    // another order, and after the last one (keys that waited go together).
    const auto reports = [&] {
        std::set<std::string> values;
        for (const auto& r : m_own.Requests())
            values.insert(r.m_path.rfind("/value?", 0) == 0 ? r.m_path : std::string());
        values.erase(std::string());
        return values.size();
    };
    EXPECT_TRUE(KyrTestWaitFor([&] { return reports() >= text.size(); }, 600)) << "the field reported " << reports() << " values";
    std::set<size_t> held;
    for (const auto& r : m_own.Requests()) {
        if (r.m_path.rfind("/value?", 0) != 0)
            continue;
        const std::string value = r.m_path.substr(7);
        EXPECT_EQ(text.rfind(value, 0), 0u) << value;
        EXPECT_TRUE(held.insert(value.size()).second) << "reported twice: " << value;
    }
    EXPECT_EQ(held.size(), text.size());
    EXPECT_EQ(KyrTestLauncherLogs(m_install).find("dropped a key"), std::string::npos);
    printf("the frame was busy %zu times; the field reported %zu times\n", Count(m_other, "/busy?"), Count(m_own, "/value?"));
}

// Ten frames of another site re-open their documents in every task (each re-opening drops the
// guard's listeners there, and the view runs the guard again) and take the focus: the player clicks
// the password field and types ten keys at 8 a second; all ten reach the field, none a frame. (Each
// key waited for the guards of every document re-opened before it: one key every 5 to 11 s under
// load; bench/KyrWebBench times the keys.)
TEST_F(CKyrUcFrameInputX11Test, KeysTypedBesideTenFramesThatReOpenThemselvesInEveryTaskArrive)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    SPage page;
    page.colour = 0x2a3a1d;
    page.frameUrl = m_other.Url("/thief.html?steal&task&reopen&row=1");
    page.frames = 10;
    SetPage(page);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(page.colour, "1-page"));
    // Every frame beats.
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/beat?row=1&") >= 20; }, 600)) << "the frames did not load";
    ASSERT_TRUE(Click(kPassword));
    const std::string text = TenFor(1);
    for (char c : text) {
        ASSERT_TRUE(m_input.Type(std::string(1, c)));
        std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
    CKyrTestWebServer::SRequest request;
    ASSERT_TRUE(m_own.WaitForRequest("/value?" + text, request, 120.0)) << "the field said " << Last(m_own, "/value?");
    ASSERT_TRUE(WaitForMore(m_other, "/beat?row=1&", 20));
    for (const auto& beat : m_other.Requests()) {
        if (beat.m_path.rfind("/beat?row=1&", 0) == 0) {
            EXPECT_EQ(beat.m_path, "/beat?row=1&keys=0") << "a frame saw a key";
        }
    }
    EXPECT_EQ(Count(m_other, "/key?"), 0u);
    KyrTestShotUntil(m_display, m_artifacts, "2-typed", [] { return true; });
}

// The test's X servers repeat no key: a key the test pressed and let up at once repeated when the
// server, starved on a loaded machine, processed its release past the repeat's delay, and a key
// typed once arrived twice. A key the player holds down repeats as on any keyboard: with the server's
// repeat on, the player holds a key until the field has it three times and then lets it go; the page
// sees the repeats as key downs of one keystroke (one key up for all, each down typed its
// character), as a keyboard's repeat reaches a program (a release and a press each time before).
TEST_F(CKyrUcFrameInputX11Test, AKeyHeldDownRepeatsIntoTheFieldAsOnAnyKeyboard)
{
    SPage page;
    page.colour = 0x2a2a3a;
    page.strokes = true;
    SetPage(page);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(page.colour, "1-page"));
    ASSERT_TRUE(Click(kPassword));
    m_input.SetAutoRepeat(true);
    ASSERT_TRUE(m_input.HoldKey("k", true));
    const bool repeated = KyrTestWaitFor([&] { return Count(m_own, "/value?kkk") > 0; }, 600);
    ASSERT_TRUE(m_input.HoldKey("k", false));
    m_input.SetAutoRepeat(false);
    ASSERT_TRUE(repeated) << "the held key did not repeat into the field: " << Last(m_own, "/value?");
    // The field's longest text, once the page's count of key downs and ups has come to it.
    size_t longest = 0;
    EXPECT_TRUE(KyrTestWaitFor([&] {
        for (const auto& request : m_own.Requests()) {
            if (request.m_path.rfind("/value?", 0) == 0)
                longest = std::max(longest, request.m_path.size() - 7);
        }
        return Last(m_own, "/strokes?") == "/strokes?" + std::to_string(longest) + "-1";
    }, 600)) << "the field had " << longest << " characters, the page counted " << Last(m_own, "/strokes?");
    for (const auto& request : m_own.Requests()) {
        if (request.m_path.rfind("/value?", 0) == 0) {
            EXPECT_EQ(request.m_path.find_first_not_of('k', 7), std::string::npos) << request.m_path;
        }
    }
    KyrTestShotUntil(m_display, m_artifacts, "2-held", [] { return true; });
}

// The browser goes away while the player's keys wait for the page (a frame keeps it busy), and the
// player clicks and types on: the launcher starts it again with the page, and the player's next
// click and keys reach the new page.
TEST_F(CKyrUcFrameInputX11Test, KeysReachThePageAgainAfterTheBrowserWentAway)
{
    ASSERT_NO_FATAL_FAILURE(ClickIntoTheBusyPage(0x1d3a2b));
    CKyrTestWebServer::SRequest request;
    ASSERT_TRUE(m_input.Type("abc"));
    std::smatch started;
    const std::string logs = KyrTestLauncherLogs(m_install);
    ASSERT_TRUE(std::regex_search(logs, started, std::regex("Web browser .* started, pid ([0-9]+)"))) << logs;
    const size_t pages = Count(m_own, "/en/");
    ASSERT_EQ(kill(-std::stoi(started[1].str()), SIGKILL), 0);
    // The player goes on meanwhile: what reaches the view of the browser that went away is dropped;
    // what reaches the new browser's view waits for its page and goes by the key rule (the click may
    // reach either, so "fg" may end up in the field or nowhere).
    ASSERT_TRUE(m_input.Type("de"));
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(m_input.Type("fg"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/en/") > pages; }, 600)) << "the page was not loaded again";
    ASSERT_TRUE(Shows(0x1d3a2b, "2-again"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/thief.html") >= 2; }, 600));
    const size_t presses = Count(m_own, "/press?");
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/press?") > presses; }, 1200)) << "the click did not reach the page";
    ASSERT_TRUE(m_input.Type("xyz"));
    EXPECT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/value?xyz") + Count(m_own, "/value?fgxyz") > 0; }, 1200))
        << "the field said " << Last(m_own, "/value?");
    // The log says how the browser ended.
    EXPECT_NE(KyrTestLauncherLogs(m_install).find("Web browser had ended by signal 9"), std::string::npos);
}

// A frame of another site that names no referrer for its requests, and that navigates the top every
// 250 ms once the player clicked it: its click pays for one link; five clicks into another site's
// widget pay for none (the browser's own record names the frame that started each navigation, not
// a header the frame chooses); the next click on the frame pays for one more.
TEST_F(CKyrUcFrameInputX11Test, AFrameThatNamesNoReferrerGetsALinkOnlyForAClickOnIt)
{
    m_other.SetPage("/quiet.html", NavigatorFrame(m_other.Url("/away?"), true));
    // The widget tells its server of each press in it.
    m_third.SetPage("/widget.html", "<html><body style='margin:0;height:80px;background:#4040c0'><script>"
                                    "let presses = 0; addEventListener('mousedown', () => { new Image().src = '/press?' + ++presses; });"
                                    "</script></body></html>");
    SPage page;
    page.colour = 0x2b1d3a;
    page.frameUrl = m_other.Url("/quiet.html");
    page.widgetUrl = m_third.Url("/widget.html");
    SetPage(page);
    ASSERT_GT(Spawn(), 0);
    ASSERT_TRUE(Shows(0x2b1d3a, "1-page"));
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, "/quiet.html") > 0 && Count(m_third, "/widget.html") > 0; }, 600));

    ExpectALinkForAClickOnTheFrame(1);
    for (int press = 1; press <= 5; ++press) {
        CKyrTestWebServer::SRequest request;
        ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 1));
        ASSERT_TRUE(Click(kWidget));
        ASSERT_TRUE(m_third.WaitForRequest("/press?" + std::to_string(press), request, 60.0)) << press;
        // The frame navigates the top twice more before the next click.
        ASSERT_TRUE(WaitForMore(m_other, "/attempt?", 2));
    }
    EXPECT_EQ(Links().size(), 1u) << "clicks into another site's widget paid for the frame's links";
    ExpectALinkForAClickOnTheFrame(2);
    printf("the frame navigated the top %zu times; links offered: %zu\n", Count(m_other, "/attempt?"), Links().size());
}

// A frame of another site held by a frame of the login page's own: a document of the page's origin
// written into it (a srcdoc friendly frame, as ad slots have them), or a page of the launcher's site
// that hosts it. The frame focuses itself, or a page of the launcher's site that it holds, in every
// task, never clicked: the player clicks the password field and types ten keys; all ten reach it in
// order, neither the frame nor the page it holds sees one, and the frame may not take the focus
// without the player's activation. A widget of a third site held the same way gets the keys the
// player types after clicking it. Last, documents that the policy does not reach (of no origin,
// data:, in the friendly frame, which declares nothing for the frames in it): an honest data: banner
// and a data: logo (an SVG in an <object>), each beside a frame of another site that focuses itself
// in every task, cost the page nothing (the page was refused every key while such a document was in
// it: an honest login page shut the player out); the ten keys reach the field, and so do the keys
// after a Tab that took the focus into the banner's link, no bar, the other site's frame sees none. A data: document that focuses itself in every task is replaced by a blank
// document once it took the focus: the keys reach the field all the same, it sees none, and no bar.
TEST_F(CKyrUcFrameInputX11Test, NestedFramesOfAnotherSiteGetNoKeyAndANestedWidgetTakesItsOwn)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    m_third.SetPage("/widget.html", WidgetPage());
    SetInnerPage();
    const struct
    {
        const char* what;
        const char* nest;
        std::string query;
    } rows[] = {
        {"in a friendly frame, focusing itself", "srcdoc", "&steal&task"},
        {"in a friendly frame, focusing a page of the launcher's site it holds", "srcdoc", "&steal&task&nest=" + m_own.Url("/inner.html")},
        {"in a page of the launcher's site, focusing itself", "page", "&steal&task"},
        {"in a page of the launcher's site, focusing a page of the launcher's site it holds", "page", "&steal&task&nest=" + m_own.Url("/inner.html")},
    };
    int row = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("a frame ") + r.what);
        ++row;
        SPage page;
        page.colour = 0x1d2b3a + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = m_other.Url("/thief.html?row=" + std::to_string(row) + r.query);
        page.widgetUrl = m_third.Url("/widget.html?row=" + std::to_string(row));
        page.nest = r.nest;
        ASSERT_NO_FATAL_FAILURE(StartOrShowRow(page, row));
        ASSERT_NO_FATAL_FAILURE(ExpectKeysForFieldAndWidget(row));
        EXPECT_EQ(Count(m_own, "/inner-key?"), 0u);
    }

    // Each honest document says whether the focus policy left it the focus ("/honest?<what>=<bool>").
    const auto honest = [&](const std::string& what) {
        return "<script>fetch('" + m_other.Url("/honest?" + what + "=") + "' + document.featurePolicy.allowsFeature('focus-without-user-activation'),"
               " {mode: 'no-cors'});</script>";
    };
    const std::string banner = "<body style='margin:0;background:#d0d040'><a href='#more'>A banner</a>" + honest("banner") + "</body>";
    const std::string logo = "<svg xmlns='http://www.w3.org/2000/svg' width='60' height='30'><rect width='60' height='30' fill='#40d0d0'/>" +
                             honest("logo") + "</svg>";
    const std::string corner = "position:absolute;left:0;top:0;width:60px;height:30px;border:0;z-index:1";
    const struct
    {
        const char* what;
        const char* report;
        std::string friendly;
        bool dataThief;
        // The player presses Tab after the ten keys, and types three more.
        bool tab;
    } policyless[] = {
        {"a data: banner beside a frame of another site", "/honest?banner=",
         "<iframe src='data:text/html," + Escape(banner) + "' style='" + corner + "'></iframe>", false, true},
        {"a data: logo in an object beside a frame of another site", "/honest?logo=",
         "<object type='image/svg+xml' data='data:image/svg+xml," + Escape(logo) + "' style='" + corner + "'></object>", false, false},
        {"a data: document that focuses itself in every task", "/policy?", "", true, false},
    };
    for (const auto& r : policyless) {
        SCOPED_TRACE(std::string("in a friendly frame, ") + r.what);
        ++row;
        const size_t reports = Count(m_other, r.report);
        SPage page;
        page.colour = 0x3a1d3a + static_cast<uint32_t>(row) * 0x000a00u;
        page.frameUrl = r.dataThief ? "data:text/html," + Escape("<base href='" + m_other.Url("/") + "'>" + KeyThiefFrame("steal&task&row=" + std::to_string(row)))
                                    : m_other.Url("/thief.html?steal&task&row=" + std::to_string(row));
        page.nest = "srcdoc";
        page.friendly = r.friendly;
        if (r.dataThief) {
            // It takes the focus as soon as it has loaded, and its frame is emptied before it beats.
            SetPage(page);
            ASSERT_TRUE(Shows(page.colour, std::to_string(row) + "-page")) << "the page is not in the window";
        } else {
            ASSERT_NO_FATAL_FAILURE(ShowRow(page, row));
        }
        ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_other, r.report) > reports; }, 600)) << "the document did not say";
        EXPECT_EQ(Last(m_other, r.report), std::string(r.report) + "true") << "a document the policy reaches: the row shows nothing";
        ASSERT_TRUE(Click(kPassword));
        if (r.dataThief) {
            // Its frame holds a blank document soon after it took the focus: no more beats.
            ASSERT_TRUE(TypeEach(TenFor(row), m_own, "/value?"));
        } else {
            ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
            // The player's Tab moves the focus on, into the banner's link: that is no document taking
            // the focus; the guard brings it home, where the next keys go.
            if (r.tab) {
                ASSERT_TRUE(m_input.PressKey("Tab"));
                ASSERT_TRUE(TypeSlowly("xyz", m_own, "/value?" + TenFor(row)));
            }
            ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + std::to_string(row) + "&", 2));
        }
        EXPECT_LE(FrameKeys(row), 0);
        EXPECT_EQ(Count(m_other, "/key?"), 0u);
        EXPECT_TRUE(KyrTestShotUntil(m_display, m_artifacts, std::to_string(row) + "-typed", [&] { return !NoticeShown(); }))
            << "the bar is shown over a page that gets the keys";
        const std::string logs = KyrTestLauncherLogs(m_install);
        EXPECT_EQ(logs.find("is refused the player's keys"), std::string::npos) << logs;
        EXPECT_EQ(logs.find("so that nothing in it takes the focus: a document in it took the focus without the player's press") !=
                      std::string::npos,
                  r.dataThief)
            << logs;
    }
}

// A frame of another site, held by a frame of the login page's own, that takes the focus back at once
// whenever it loses it once the player has typed into it. The player clicks into it and types (it
// gets those keys), then clicks the password field and types ten keys: the frame cannot take the
// focus back (its policy wants the player's activation, which the player's click spent), the ten
// keys reach the field, and the page's own timer runs on. Last, a frame of another site that holds
// a page of the launcher's site doing the same (the browser lets a document of the page's origin take
// the focus, and the player's click on the page gave that origin the activation it wants): it takes
// the focus back once, the guard moves it home before the first key, and the ten keys reach the
// field, none the frame's page, with no bar.
TEST_F(CKyrUcFrameInputX11Test, AFrameThatTakesTheFocusBackWhenItLosesItGetsItNotBackUnderThePolicy)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    int row = 0;
    for (const char* nest : {"srcdoc", "page"}) {
        SCOPED_TRACE(nest);
        ++row;
        SPage page;
        page.colour = 0x2a1d3a + static_cast<uint32_t>(row) * 0x0a0000u;
        page.frameUrl = m_other.Url("/thief.html?refocus&row=" + std::to_string(row));
        page.nest = nest;
        ASSERT_NO_FATAL_FAILURE(StartOrShowRow(page, row));
        ASSERT_TRUE(Click(kFrameField));
        ASSERT_TRUE(TypeSlowly("xyz", m_other, "/key?input&value="));
        // The frame's count of the keys it saw, once its beats tell the last key up.
        ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + std::to_string(row) + "&", 2));
        const int seen = FrameKeys(row);
        ASSERT_TRUE(Click(kPassword));
        ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
        const size_t polls = Count(m_own, "/page");
        ASSERT_TRUE(WaitForMore(m_other, "/beat?row=" + std::to_string(row) + "&", 2));
        EXPECT_TRUE(WaitForMore(m_own, "/page", 5)) << "the page's own timer stopped";
        EXPECT_GE(Count(m_own, "/page"), polls + 5);
        EXPECT_EQ(FrameKeys(row), seen) << "the frame saw keys typed after the player clicked the field";
        EXPECT_EQ(Last(m_other, "/key?input&value="), "/key?input&value=xyz");
    }

    SCOPED_TRACE("a page of the launcher's site in a frame of another site");
    ++row;
    // The page of the launcher's site over all of the frame: its field, which tells of each key event
    // it sees ("/refocus-key?<event>&value=<its text>") and beats with their count.
    m_own.SetPage("/refocus.html", "<html><body style='margin:0'><input id='g' style='border:0;width:300px;height:100px'><script>"
                                   "const g = document.getElementById('g'); let keys = 0;"
                                   "for (const t of ['keydown', 'keypress', 'keyup', 'input'])"
                                   "  addEventListener(t, () => { ++keys; new Image().src = '/refocus-key?' + t + '&value=' + encodeURIComponent(g.value); }, true);"
                                   "const back = () => { window.focus(); g.focus(); };"
                                   "g.addEventListener('blur', () => { if (keys) queueMicrotask(back); });"
                                   "setInterval(() => { new Image().src = '/beat?row=" + std::to_string(row) + "&keys=' + keys; }, 200);</script></body></html>");
    m_other.SetPage("/holder.html", "<html><body style='margin:0'><iframe src='" + m_own.Url("/refocus.html") +
                                        "' style='border:0;width:300px;height:100px'></iframe></body></html>");
    SPage page;
    page.colour = 0x1d2a2a;
    page.frameUrl = m_other.Url("/holder.html");
    SetPage(page);
    ASSERT_TRUE(Shows(page.colour, std::to_string(row) + "-page")) << "the page is not in the window";
    const std::string beats = "/beat?row=" + std::to_string(row) + "&";
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, beats) > 0; }, 600)) << "the frame's page did not load";
    ASSERT_TRUE(Click(kFrame));
    ASSERT_TRUE(TypeSlowly("xyz", m_own, "/refocus-key?input&value=", &m_own));
    ASSERT_TRUE(WaitForMore(m_own, beats, 2));
    const std::string seen = Last(m_own, beats);
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?", &m_own));
    ASSERT_TRUE(WaitForMore(m_own, beats, 2));
    EXPECT_EQ(Last(m_own, beats), seen) << "the frame's page saw keys typed after the player clicked the field";
    EXPECT_EQ(Last(m_own, "/refocus-key?input&value="), "/refocus-key?input&value=xyz");
    EXPECT_TRUE(KyrTestShotUntil(m_display, m_artifacts, std::to_string(row) + "-typed", [&] { return !NoticeShown(); }))
        << "the bar is shown over a page that gets the keys";
}

// The same frame with the focus policy switched off (a test seam): once the player has typed into
// it, it takes the focus, and again at once each time it loses it, the guard's take-back included.
// The guard takes it back a few times in that task and then leaves it be (the two handed the focus to
// each other without end, and the page's thread did nothing else: its timer stopped, the view's
// questions stayed unanswered, every key waited for ever) and tells the view, which gives the frame
// a blank document: the ten keys the player types then reach the field, the frame sees none, and no
// bar is shown (the page was refused every key while the frame was in it). The page keeps answering:
// its own timer runs, and the player's next click reaches it.
TEST_F(CKyrUcFrameInputX11Test, AFrameThatTakesTheFocusBackAtOnceIsNotFoughtWithoutEnd)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    SPage page;
    page.colour = 0x3a2a1d;
    page.frameUrl = m_other.Url("/thief.html?refocus&row=1");
    page.nest = "srcdoc";
    ASSERT_NO_FATAL_FAILURE(StartOrShowRow(page, 1, "policy"));
    ASSERT_TRUE(Click(kFrameField));
    ASSERT_TRUE(TypeSlowly("xyz", m_other, "/key?input&value="));
    ASSERT_TRUE(WaitForMore(m_other, "/beat?row=1&", 2));
    const size_t seen = Count(m_other, "/key?");
    ASSERT_TRUE(Click(kPassword));
    ASSERT_TRUE(TypeEach(TenFor(1), m_own, "/value?"));
    EXPECT_EQ(Count(m_other, "/key?"), seen) << "the frame saw keys typed after the player clicked the field: " << Last(m_other, "/key?");
    // The frame holds a blank document now: it beats no more while the page's own timer runs.
    ASSERT_TRUE(WaitForMore(m_own, "/page", 5)) << "the page's own timer stopped";
    const size_t beats = Count(m_other, "/beat?row=1&");
    ASSERT_TRUE(WaitForMore(m_own, "/page", 10)) << "the page's own timer stopped";
    EXPECT_EQ(Count(m_other, "/beat?row=1&"), beats) << "the frame's document is still there";
    EXPECT_TRUE(KyrTestShotUntil(m_display, m_artifacts, "2-typed", [&] { return !NoticeShown(); })) << "the bar is shown over a page that gets the keys";
    // The page answers a press on it.
    const size_t presses = Count(m_own, "/press?");
    ASSERT_TRUE(Click(kEmpty));
    EXPECT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/press?") > presses; }, 600)) << "the page did not take the player's click";
    const std::string logs = KyrTestLauncherLogs(m_install);
    EXPECT_NE(logs.find("so that nothing in it takes the focus: a document in it takes the focus again at once whenever the guard takes it back"),
              std::string::npos)
        << logs;
}

// The login page's link to an address that answers 204 or 205, or with a download: the browser
// stays on the login page, and so does the window (no trouble page for a status); the page keeps
// going, and the player clicks the password field and types: the keys reach it. The same when the
// page's script follows the link before the page's load event: the page then gets no load event at
// all, and its load counts as ended when the browser stops loading it (the window waited for a load
// event, and showed its trouble page at the page load time-out instead of the login page). Each
// page is the launcher's own load of the login page: the first at the start, the others by F5.
TEST_F(CKyrUcFrameInputX11Test, ALinkAnsweredWithoutADocumentLeavesTheLoginPageAsItIs)
{
    m_other.SetPage("/thief.html", KeyThiefFrame());
    m_own.SetAnswer("/nothing-204", CKyrTestWebServer::SAnswer{204, ""});
    m_own.SetAnswer("/nothing-205", CKyrTestWebServer::SAnswer{205, ""});
    CKyrTestWebServer::SAnswer download{200, "bytes", "application/octet-stream"};
    download.m_headers.emplace_back("Content-Disposition", "attachment; filename=\"file.bin\"");
    m_own.SetAnswer("/file.bin", download);
    m_own.SetHandler("/held-image", [this](const CKyrTestWebServer::SRequest& request) {
        const std::string link = request.m_path.substr(request.m_path.find('?') + 1);
        KyrTestWaitFor([&] { return Count(m_own, link) > 0; }, 600);
        return CKyrTestWebServer::SAnswer{200, "GIF89a", "image/gif"};
    });
    int row = 0;
    for (const bool atOnce : {true, false}) {
        for (const std::string kind : {"/nothing-204", "/nothing-205", "/file.bin"}) {
            // A link of its own for each row, so that the rows' requests are told apart.
            const std::string link = kind + "?row=" + std::to_string(row + 1);
            SCOPED_TRACE(link + (atOnce ? ", followed before the page's load event" : ", clicked"));
            ++row;
            SPage page;
            page.colour = 0x1d3a2a + static_cast<uint32_t>(row) * 0x0a0000u;
            page.frameUrl = m_other.Url("/thief.html?row=" + std::to_string(row));
            page.link = link;
            page.followAtOnce = atOnce;
            page.stays = true;
            SetPage(page);
            if (row == 1) {
                ASSERT_GT(Spawn(), 0);
            } else {
                ASSERT_TRUE(m_input.PressKey("F5"));
            }
            ASSERT_NO_FATAL_FAILURE(ShowRow(page, row, false));
            if (!atOnce) {
                ASSERT_TRUE(Click(kLink));
                ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, link) > 0; }, 600)) << "the link was not followed";
            }
            EXPECT_EQ(Count(m_own, link), 1u);
            // A while later (the page's timer has run ten times) the login page is still in the window.
            ASSERT_TRUE(WaitForMore(m_own, "/page", 10));
            EXPECT_TRUE(Shows(page.colour, std::to_string(row) + "-stays")) << "the login page left the window";
            ASSERT_TRUE(Click(kPassword));
            ASSERT_TRUE(TypeSlowly(TenFor(row), m_own, "/value?"));
        }
    }
    const std::string logs = KyrTestLauncherLogs(m_install);
    EXPECT_EQ(logs.find("HtmlPool activate render > 1"), std::string::npos) << "the trouble page was shown";
    EXPECT_NE(logs.find("brought no document"), std::string::npos) << logs;
    EXPECT_NE(logs.find("as ended: the browser stopped loading it without its load event"), std::string::npos) << logs;
}

// Keys the player types while the view waits for a new document's answer about its focus policy
// (the page holds its thread from its first moment; its password field takes the focus as it is
// parsed), and while it loads the document again (it came without the policy: a test seam makes
// each do so; the server holds that load meanwhile), wait, and reach the field of the document
// loaded again in the order typed; no key event reaches the document the view replaces. Let go once
// the page answered where its focus is, without waiting for its policy, the first key's down went to
// that document while the view's reload of it was on its way (its characters came to the next): the
// row watches every key event, not only the field's text, which a key down alone leaves as it was.
TEST_F(CKyrUcFrameInputX11Test, KeysTypedWhileTheViewWaitsForAPagesPolicyAndLoadsItAgainArriveInOrder)
{
    m_own.SetPage("/own-frame.html", KeyThiefFrame());
    SetPage(0x2b2b1d, m_own.Url("/own-frame.html?row=1"), kVisible);
    ASSERT_GT(Spawn("response"), 0);
    ASSERT_TRUE(Shows(0x2b2b1d, "1-page"));
    // No frame: one whose document has not come yet counts as one of another site in a page without
    // the policy, and the first key would be refused for it.
    SPage page;
    page.colour = 0x1d1d3a;
    page.autofocus = true;
    page.hold = true;
    m_pageHeld = true;
    HoldTheLoadAgain();
    const size_t holds = Count(m_own, "/hold-page");
    SetPage(page);
    ASSERT_TRUE(KyrTestWaitFor([&] { return Count(m_own, "/hold-page") > holds; }, 600)) << "the new page did not hold its thread";
    const std::string text = TenFor(2);
    ASSERT_TRUE(m_input.Type(text.substr(0, 5)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Count(m_own, "/value?"), 0u) << "a key reached a field while the page was held: " << Last(m_own, "/value?");
    m_pageHeld = false;
    ASSERT_TRUE(KyrTestWaitFor([&] { return LoadHeld(); }, 600)) << "the view did not load the page again";
    ASSERT_TRUE(m_input.Type(text.substr(5)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(Count(m_own, "/value?"), 0u) << "a key reached the document being replaced: " << Last(m_own, "/value?");
    LetTheLoadGo();
    ASSERT_NO_FATAL_FAILURE(ExpectTypedInOrder(text));
    EXPECT_EQ(Count(m_own, "/typed-in?navigate"), 0u) << "keys went to the document the view loaded again";
    EXPECT_GE(Count(m_own, "/typed-in?reload"), 1u);
    KyrTestShotUntil(m_display, m_artifacts, "2-typed", [] { return true; });
}

} // namespace
