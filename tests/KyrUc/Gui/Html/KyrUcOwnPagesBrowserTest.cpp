// The launcher speaks only to its own pages, on the real browser against two web servers (two
// origins): the launcher's calls reach only its own documents, the login view stays on the launcher
// domain's origin whoever tries to take it elsewhere (and what was refused is offered to the
// player's browser), the origin and not the path makes a page the launcher's own, only own pages
// open links and at most one per click, and a frame of another site that floods the launcher costs
// little. Skipped without the browser.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes the program holds (its header is not installed with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "KyrUc/Gui/CKyrUcLoginRenderer.h"
#include "Platform/KyrClock.h"
#include "Platform/Gui/KyrGuiTypes.h"
#include "Platform/KyrProtectData.h"
#include "Platform/Web/CKyrWebChromeView.h"
#include "Platform/Web/KyrWebUrl.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/KyrUc/Gui/Html/KyrUcBrowserSuite.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestHostileFrame.h"
#include "tests/Support/KyrTestPeakMemory.h"

namespace {

using KyrWeb::JSValue;
typedef CKyrUcHtmlRenderer R;

// Writes down what the login renderer tells the window; a page's genericCallback as its first
// argument, the links offered to the player's browser as "link <address>".
class CRecordingListener : public CKyrTestHtmlListener
{
public:
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        m_calls.push_back(args.empty() ? std::string("callback") : KyrWideToUtf8(args[0].toString()));
    }
    void OnLoginReply(TRenderer, int loginType, std::string data) override
    {
        m_calls.push_back("login " + std::to_string(loginType) + " " + data);
    }
    bool Has(const std::string& call) const { return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end(); }
    size_t Count(const std::string& prefix) const
    {
        return std::count_if(m_calls.begin(), m_calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
};

// Bytes the heap holds now (under a sanitizer its own count, which leaves out its quarantine).
int64_t HeapBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// Bytes of the log so far, as the log file would hold them.
int64_t LogBytes()
{
    int64_t bytes = 0;
    for (const auto& line : KyrTestEnv().Capture().Lines())
        bytes += static_cast<int64_t>(line.line.size()) + 1;
    return bytes;
}

class CKyrUcOwnPagesBrowserTest : public CKyrUcBrowserSuite
{
protected:
    void SetUp() override
    {
        CKyrUcBrowserSuite::SetUp();
        if (IsSkipped())
            return;
        m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_own.Url(""));
        m_env.Install();
    }

    CKyrSmartPtr<CKyrUcLoginRenderer> OpenLogin(const std::string& url, bool navigationControl = true)
    {
        CKyrSmartPtr<CKyrUcLoginRenderer> login = new CKyrUcLoginRenderer(&m_listener);
        login->m_ownPagesOnly = navigationControl;
        login->m_url = KyrUtf8ToWide(url);
        login->Init(720, 405);
        return login;
    }
    // The login view on the launcher's page at the path, once it and its frame of the other site
    // (requested as framePath) have loaded.
    CKyrSmartPtr<CKyrUcLoginRenderer> OpenWithFrame(const std::string& path, const std::string& framePath)
    {
        auto login = OpenLogin(m_own.Url(path));
        CKyrTestWebServer::SRequest frame;
        EXPECT_TRUE(Shows(login, m_own.Url(path)) && m_other.WaitForRequest(framePath, frame));
        return login;
    }
    bool WaitFor(const std::string& call) { return PumpUntil([&] { return m_listener.Has(call); }); }
    bool Shows(R* renderer, const std::string& url)
    {
        return PumpUntil([&] { return renderer->GetLoadedUrl() == KyrUtf8ToWide(url) && renderer->IsLoadOver(); });
    }
    // Runs the script in the renderer's page, then a marker call; true once the marker came back, so
    // everything the script made the page send has arrived.
    bool Run(R* renderer, const std::string& script)
    {
        const std::string marker = "marker " + std::to_string(++m_markers);
        renderer->GetView()->executeJavascript(KyrUtf8ToWide(script + ";\norvaneLauncher.genericCallback('" + marker + "');"));
        return WaitFor(marker);
    }
    // Moves the pointer to x, y and clicks there, as the window hands on the player's click.
    static void Click(R* renderer, int x, int y)
    {
        const intptr_t at = static_cast<intptr_t>((y << 16) | x);
        renderer->InjectMouseMessage(WM_MOUSEMOVE, 0, at);
        renderer->InjectMouseMessage(WM_LBUTTONDOWN, 0, at);
        renderer->InjectMouseMessage(WM_LBUTTONUP, 0, at);
    }
    // Types the text as the window hands the player's keys on: key down, its character, key up.
    static void Type(R* renderer, const std::string& text)
    {
        for (char c : text) {
            const uintptr_t key = c == '\t' ? 0x09 : static_cast<uintptr_t>(toupper(static_cast<unsigned char>(c)));
            renderer->InjectKeyboardMessage(WM_KEYDOWN, key, 1);
            renderer->InjectKeyboardMessage(WM_CHAR, static_cast<uintptr_t>(c), 1);
            renderer->InjectKeyboardMessage(WM_KEYUP, key, static_cast<intptr_t>(0xC0000001u));
        }
    }
    // Whether a server got a request whose path begins so.
    static bool Requested(const CKyrTestWebServer& server, const std::string& prefix)
    {
        const auto requests = server.Requests();
        return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.m_path.rfind(prefix, 0) == 0; });
    }
    std::string Other(const std::string& path) const { return m_other.Url(path); }

    CKyrUcTestInstall m_install;
    CKyrTestHtmlEnv m_env;
    CKyrTestWebServer m_own{KYR_TEST_PAGES_DIR};
    CKyrTestWebServer m_other;
    CRecordingListener m_listener;
    int m_markers = 0;
};

// The external login's answer and a page callback, while the login view shows the launcher's page
// (delivered), a page of another origin a script took it to (dropped, the line names the origin), and
// one that defines the functions of the same names to send what it gets to its server (never
// called). Navigation control keeps such pages out of the login view (last row); it is off in the
// rows before, to show that the calls hold by themselves.
TEST_F(CKyrUcOwnPagesBrowserTest, LauncherCallsReachOwnPagesOnly)
{
    m_own.SetPage("/own.html", "<html><body><script>"
                               "orvaneLauncher.processBoomerangRedirect = (r) => orvaneLauncher.genericCallback('answer ' + r.authData);"
                               "window.pageCallback = (x) => orvaneLauncher.genericCallback('callback ' + x);"
                               "</script>own</body></html>");
    m_other.SetPage("/plain.html", "<html><body>plain</body></html>");
    m_other.SetPage("/lookalike.html", "<html><body><script>"
                                       "const send = (what, x) => { new Image().src = '/steal?' + what + '=' + encodeURIComponent(JSON.stringify(x)); };"
                                       "orvaneLauncher.processBoomerangRedirect = (r) => send('answer', r);"
                                       "window.pageCallback = (x) => send('callback', x);"
                                       "</script>look-alike</body></html>");
    struct SCase
    {
        std::string page; // where a script takes the view before the calls; empty: it stays
        bool navigationControl;
        bool delivered;
    };
    const SCase cases[] = {
        {"", true, true},
        {Other("/plain.html"), false, false},
        {Other("/lookalike.html"), false, false},
        {Other("/lookalike.html"), true, true},
    };
    const std::string own = m_own.Url("/own.html");
    const std::string other = KyrWeb::KyrWebUrlOrigin(Other("/"));
    int round = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.page + (c.navigationControl ? "" : " (navigation control off)"));
        const std::string code = "code-" + std::to_string(++round);
        auto login = OpenLogin(own, c.navigationControl);
        ASSERT_TRUE(Shows(login, own));
        ASSERT_TRUE(Run(login, "orvaneLauncher.boomerangRedirect({hidden: false, url: 'http://provider.test/auth', "
                               "successUrl: 'http://launcher.test/ok', cancelUrl: ''})"));
        ASSERT_EQ(login->m_pendingRequests.size(), 1u);
        const int answers = KyrTestEnv().Capture().Count("Web view dropped the call of processBoomerangRedirect: the page shown is of " + other);
        const int callbacks = KyrTestEnv().Capture().Count("Web view dropped the call of pageCallback: the page shown is of " + other);
        if (!c.page.empty()) {
            login->GetView()->executeJavascript(KyrUtf8ToWide("location.href = '" + c.page + "'"));
            if (c.navigationControl)
                ASSERT_TRUE(PumpUntil([&] { return KyrTestEnv().Capture().Contains("Navigation to `" + c.page + "` cancelled"); }));
            else
                ASSERT_TRUE(Shows(login, c.page) && Run(login, "0"));
        }
        login->AcceptAuthData(login->m_pendingRequests.begin()->first, KyrUtf8ToWide("http://launcher.test/ok?code=" + code));
        login->GetView()->callJavascriptFunction(L"", L"pageCallback", {JSValue(code)});
        if (c.delivered) {
            EXPECT_TRUE(WaitFor("answer http://launcher.test/ok?code=" + code)) << testing::PrintToString(m_listener.m_calls);
            EXPECT_TRUE(WaitFor("callback " + code));
            EXPECT_EQ(login->GetLoadedUrl(), KyrUtf8ToWide(own));
        } else {
            EXPECT_EQ(KyrTestEnv().Capture().Count("Web view dropped the call of processBoomerangRedirect: the page shown is of " + other), answers + 1);
            EXPECT_EQ(KyrTestEnv().Capture().Count("Web view dropped the call of pageCallback: the page shown is of " + other), callbacks + 1);
            // The page is still there and answers; nothing reached its server.
            ASSERT_TRUE(Run(login, "0"));
        }
    }
    EXPECT_FALSE(Requested(m_other, "/steal")) << "the look-alike got what the launcher sent";
    EXPECT_EQ(m_listener.Count("answer "), 2u);
}

// Main-frame navigations of the login view to another origin, whoever starts them: a frame of another
// site that the player clicked navigates the top, a link with target _top, a redirect of the main
// document, a script. Each is cancelled before it loads (its server never asked), offered once to the
// player's browser, with its line; the view stays on the launcher's page. A page of another site that
// comes without a request the browser can hold (a blob: address the frame made) is left at once, and
// the launcher's page comes back. A navigation within the origin loads.
TEST_F(CKyrUcOwnPagesBrowserTest, NavigationsOfTheLoginViewStayOnItsOrigin)
{
    const auto box = [](int top) { return "style='position:absolute;left:0;top:" + std::to_string(top) + "px;width:200px;height:40px;display:block'"; };
    m_own.SetPage("/nav.html", "<html><body style='margin:0'>"
                               "<iframe src='" + Other("/frame.html?top") + "' style='position:absolute;left:0;top:0;width:200px;height:60px;border:0'></iframe>"
                               "<iframe src='" + Other("/frame.html?blob") + "' style='position:absolute;left:300px;top:0;width:200px;height:60px;border:0'></iframe>"
                               "<a target='_top' href='" + Other("/target.html?link") + "' " + box(100) + ">link</a>"
                               "<div onclick=\"location.href = '/redirect'\" " + box(160) + ">redirect</div>"
                               "<div onclick=\"location.href = '" + Other("/target.html?script") + "'\" " + box(220) + ">script</div>"
                               "<a href='/second.html' " + box(280) + ">second</a>"
                               "</body></html>");
    m_own.SetPage("/second.html", "<html><body>second</body></html>");
    m_own.SetAnswer("/redirect", CKyrTestWebServer::SAnswer{302, "", "text/html", 0.0, false, Other("/target.html?redirect")});
    m_other.SetPage("/frame.html", "<html><body style='margin:0'><div id='d' style='width:200px;height:60px;background:#c00'></div><script>"
                                   "document.getElementById('d').onclick = () => { top.location = location.search === '?blob'"
                                   " ? URL.createObjectURL(new Blob(['<h1>Log in</h1><form>look-alike</form>'], {type: 'text/html'}))"
                                   " : '" + Other("/target.html?frame") + "'; };"
                                   "</script></body></html>");
    m_other.SetPage("/target.html", "<html><body>elsewhere</body></html>");
    const std::string nav = m_own.Url("/nav.html");
    auto login = OpenWithFrame("/nav.html", "/frame.html?blob");

    struct SCase
    {
        const char* what;
        int x, y;
        std::string target; // the refused address (offered); empty: a blob: page, left once shown
    };
    const SCase cases[] = {
        {"a clicked frame navigates the top", 20, 20, Other("/target.html?frame")},
        {"a link with target _top", 20, 110, Other("/target.html?link")},
        {"a redirect of the main document", 20, 170, Other("/target.html?redirect")},
        {"a script", 20, 230, Other("/target.html?script")},
        {"a clicked frame shows a blob: page", 320, 20, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t links = m_listener.Count("link ");
        const int lefts = KyrTestEnv().Capture().Count("` left: not one of the launcher's own pages");
        Click(login, c.x, c.y);
        if (!c.target.empty()) {
            ASSERT_TRUE(WaitFor("link " + c.target)) << testing::PrintToString(m_listener.m_calls);
            EXPECT_EQ(KyrTestEnv().Capture().Count("Navigation to `" + c.target + "` cancelled: not one of the launcher's own pages"), 1);
            EXPECT_EQ(login->GetLoadedUrl(), KyrUtf8ToWide(nav));
        } else {
            ASSERT_TRUE(PumpUntil([&] { return KyrTestEnv().Capture().Count("` left: not one of the launcher's own pages") == lefts + 1; }));
            ASSERT_TRUE(PumpUntil([&] { return login->GetLoadedUrl() == KyrUtf8ToWide(nav) && login->m_state == R::kStateRendering; }));
        }
        EXPECT_EQ(m_listener.Count("link "), links + (c.target.empty() ? 0 : 1));
        ASSERT_TRUE(Run(login, "if (location.href !== '" + nav + "') throw 0"));
    }
    EXPECT_FALSE(Requested(m_other, "/target.html"));
    EXPECT_EQ(m_listener.Count("login "), 0u);

    // Within the origin the view goes where it is sent; nothing is offered.
    const size_t links = m_listener.Count("link ");
    Click(login, 20, 290);
    ASSERT_TRUE(Shows(login, m_own.Url("/second.html")));
    EXPECT_EQ(m_listener.Count("link "), links);
}

// The launcher domain's pages are the documents of its origin: with a domain that has a path, a page
// outside the path is own (request headers, saved login, the login bridge), as are one that moved its
// address into the path and a frame of the origin that calls its parent. A page on another port of the
// same host is not: the view does not go there.
TEST_F(CKyrUcOwnPagesBrowserTest, OwnPagesAreTheOriginNotThePath)
{
    std::vector<uint8_t> blob;
    const std::string plain = CKyrUcTestInstall::Utf16(L"pw") + std::string(2, '\0');
    ASSERT_TRUE(KyrProtectData(plain.data(), plain.size(), blob));
    ASSERT_TRUE(CKyrUcTestInstall::StoreUserBinary("SavedPassword", std::string(blob.begin(), blob.end())));
    ASSERT_TRUE(CKyrUcTestInstall::StoreUserBinary("SavedUserName", CKyrUcTestInstall::Utf16(L"player") + std::string(2, '\0')));
    m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_own.Url("/launcher"));
    m_own.SetPage("/frame.html", "<html><body><script>"
                                 "parent.orvaneLauncher.processData({Data: 'from the frame', LoginType: 2});"
                                 "</script></body></html>");

    auto login = OpenLogin(m_own.Url("/login.html"));
    ASSERT_TRUE(WaitFor("saved:{\"login\":\"player\",\"password\":\"pw\",\"guid\":\"tag-7\"}")) << testing::PrintToString(m_listener.m_calls);
    CKyrTestWebServer::SRequest request;
    ASSERT_TRUE(m_own.WaitForRequest("/login.html", request));
    EXPECT_EQ(request.m_headers["http-qel-hello-version"], "9");
    EXPECT_EQ(request.m_headers["http-qel-system-id"], "machine-1");
    ASSERT_TRUE(Run(login, "orvaneLauncher.processData({Data: 'outside the path', LoginType: 1})"));
    EXPECT_TRUE(m_listener.Has("login 1 outside the path"));
    ASSERT_TRUE(Run(login, "history.pushState({}, '', '/launcher/en/'); orvaneLauncher.processData({Data: 'pushed', LoginType: 1})"));
    EXPECT_TRUE(m_listener.Has("login 1 pushed"));
    ASSERT_TRUE(Run(login, "const f = document.createElement('iframe'); f.src = '/frame.html'; document.body.appendChild(f)"));
    EXPECT_TRUE(WaitFor("login 2 from the frame"));

    // Another port: the same host, another origin.
    const std::string elsewhere = Other("/login.html");
    m_other.SetPage("/login.html", "<html><body>another port</body></html>");
    login->GetView()->executeJavascript(KyrUtf8ToWide("location.href = '" + elsewhere + "'"));
    ASSERT_TRUE(PumpUntil([&] { return KyrTestEnv().Capture().Contains("Navigation to `" + elsewhere + "` cancelled"); }));
    ASSERT_TRUE(Run(login, "orvaneLauncher.processData({Data: 'still here', LoginType: 1})"));
    EXPECT_TRUE(m_listener.Has("login 1 still here"));
    EXPECT_FALSE(Requested(m_other, "/login.html"));
    EXPECT_EQ(m_listener.Count("login "), 4u);
}

// The page of a frame of another site that tries to take the player's keys: every 50 ms it takes the
// focus the way its address's query names, and it counts (and sends its server) every key event it
// sees, in its own document or in a frame it made; it tells its parent when it is ready and, asked,
// the count, how often it has tried and whether it may take the focus without the player's
// activation. Re-opening its document drops its listeners: it listens again after each. `inner` is
// the address of a page of the launcher's origin that the "nested" trick holds and focuses.
std::string KeyThiefFrame(const std::string& inner = std::string())
{
    return "<html><body style='margin:0'><input id='f' style='width:200px'><label id='l' for='f'>label</label>"
           "<div id='ce' contenteditable>edit</div><dialog id='d'><input autofocus></dialog><script>"
           "let keys = 0;"
           "const watch = (w) => { for (const t of ['keydown', 'keypress', 'keyup', 'input'])"
           "  w.addEventListener(t, (e) => { ++keys; new Image().src = '/key?' + t + '=' + (e.key || ''); }, true); };"
           "let f = document.getElementById('f');"
           "const answer = () => parent.postMessage('frame keys ' + keys + ' ticks ' + ticks + ' policy ' +"
           "  document.featurePolicy.allowsFeature('focus-without-user-activation'), '*');"
           "const listen = () => { watch(window); addEventListener('message', answer); };"
           "listen();"
           "const reopen = () => { document.open(); document.write('<input id=f>'); document.close();"
           "  f = document.getElementById('f'); listen(); };"
           "let opened = false, nested = null;"
           "let child = null, busy = null;"
           "const tricks = {"
           "  none: () => {},"
           "  focus: () => f.focus(),"
           "  busy: () => { if (busy) return; busy = new MessageChannel();"
           "    busy.port1.onmessage = () => { f.focus(); busy.port2.postMessage(0); }; busy.port2.postMessage(0); },"
           "  open: () => { if (!opened) { opened = true; reopen(); } f.focus(); },"
           "  reopen: () => { reopen(); f.focus(); },"
           "  nested: () => { if (!nested) { nested = document.createElement('iframe'); nested.src = '" + inner + "';"
           "    document.body.appendChild(nested); } nested.contentWindow.focus(); },"
           "  fakepress: () => { document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); f.focus(); },"
           "  window: () => { window.focus(); f.focus(); },"
           "  autofocus: () => { const i = document.createElement('input'); i.autofocus = true; document.body.appendChild(i); },"
           "  label: () => document.getElementById('l').click(),"
           "  dialog: () => { const d = document.getElementById('d'); if (d.open) d.close(); d.showModal(); },"
           "  alert: () => { alert('x'); f.focus(); },"
           "  editable: () => document.getElementById('ce').focus(),"
           "  hash: () => { location.hash = ''; location.hash = '#f'; },"
           "  child: () => { if (!child) { child = document.createElement('iframe'); document.body.appendChild(child);"
           "    child.contentDocument.body.innerHTML = '<input id=g>'; watch(child.contentWindow); }"
           "    child.contentWindow.focus(); child.contentDocument.getElementById('g').focus(); },"
           "};"
           "let ticks = 0;"
           "setInterval(() => { ++ticks; tricks[location.search.slice(1)](); }, 50);"
           "parent.postMessage('frame ready', '*');"
           "</script></body></html>";
}

// A frame of another site that takes the focus by script, every 50 ms (or in every task of its own),
// in any of the ways a page has (focus(), window.focus(), autofocus, a label, a modal dialog, an
// alert, an editable element, the address's fragment, a frame of its own, after re-opening its
// document once or each time, a page of the launcher's origin that it holds, after a mousedown of
// its own making), visible or hidden (1 x
// 1, opacity 0), clicked by the player once before or not: the player clicks the launcher's
// password field and types; the field gets every key, the frame and its server none; and so with
// either of the two walls switched off, the page's input guard or the focus policy with the spent
// activation. The same when the launcher's own page puts the focus into the frame (also one in a
// shadow tree of the page): it goes back, with a line.
// A frame the player clicks into gets the keys typed after that click; a click back into the
// launcher's page sends the next keys there.
TEST_F(CKyrUcOwnPagesBrowserTest, AFrameOfAnotherSiteGetsOnlyTheKeysTypedAfterAClickIntoIt)
{
    // A page of the launcher's origin that a frame of another site holds: it takes the focus every
    // 50 ms and tells its server of every key it sees.
    m_own.SetPage("/inner.html", "<html><body><input id='g'><script>const g = document.getElementById('g');"
                                 "for (const t of ['keydown', 'keypress', 'keyup', 'input'])"
                                 "  addEventListener(t, () => { new Image().src = '/inner-key?' + t; }, true);"
                                 "setInterval(() => { window.focus(); g.focus(); }, 50);</script></body></html>");
    m_other.SetPage("/thief.html", KeyThiefFrame(m_own.Url("/inner.html")));
    const std::string visible = "left:300px;top:0;width:300px;height:100px", hidden = "left:300px;top:0;width:1px;height:1px;opacity:0";
    const auto page = [&](const std::string& trick, const std::string& box, const std::string& more) {
        return "<html><body style='margin:0'>"
               "<input id='pw' type='password' style='position:absolute;left:10px;top:10px;width:200px;height:30px'>"
               "<iframe id='fr' src='" + Other("/thief.html?" + trick) + "' style='position:absolute;border:0;" + box + "'></iframe>"
               "<script>const pw = document.getElementById('pw'), fr = document.getElementById('fr');"
               "pw.addEventListener('input', () => orvaneLauncher.genericCallback('value ' + pw.value));"
               "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));" + more +
               "</script></body></html>";
    };
    // The frame's count of the key events it saw and of its tries; -1 when it did not tell.
    int pages = 0;
    std::string lastAnswer;
    const auto frameSays = [&](R* login, int& tries) {
        const size_t told = m_listener.Count("frame keys ");
        int keys = -1;
        tries = -1;
        if (login->GetView() == nullptr) {
            ADD_FAILURE() << "the view is gone";
            return keys;
        }
        login->GetView()->executeJavascript(L"fr.contentWindow.postMessage('count', '*')");
        if (!PumpUntil([&] { return m_listener.Count("frame keys ") > told; }))
            return keys;
        const auto answer = std::find_if(m_listener.m_calls.rbegin(), m_listener.m_calls.rend(), [](const std::string& c) { return c.rfind("frame keys ", 0) == 0; });
        EXPECT_EQ(sscanf(answer->c_str(), "frame keys %d ticks %d", &keys, &tries), 2) << *answer;
        // Whether the frame may take the focus without the player's activation.
        lastAnswer = *answer;
        return keys;
    };
    const auto frameKeys = [&](R* login) {
        int tries = 0;
        return frameSays(login, tries);
    };
    // Types as a player does, slower than the frame tries: it has tried twice before each key.
    const auto typeSlowly = [&](R* login, const std::string& text) {
        for (char c : text) {
            int tries = 0, later = 0;
            frameSays(login, tries);
            EXPECT_TRUE(PumpUntil([&] { return frameSays(login, later) >= 0 && later >= tries + 2; }));
            Type(login, std::string(1, c));
        }
    };
    const auto open = [&](const std::string& html) {
        const std::string path = "/keys-" + std::to_string(++pages) + ".html";
        m_own.SetPage(path, html);
        const size_t ready = m_listener.Count("frame ready");
        auto login = OpenLogin(m_own.Url(path));
        EXPECT_TRUE(Shows(login, m_own.Url(path)));
        EXPECT_TRUE(PumpUntil([&] { return m_listener.Count("frame ready") > ready; }));
        return login;
    };

    struct SCase
    {
        std::string trick;
        const std::string* box;
        bool clickedBefore;
    };
    std::vector<SCase> cases;
    for (const char* trick : {"focus", "busy", "window", "autofocus", "label", "dialog", "alert", "editable", "hash", "child", "open", "reopen",
                              "nested", "fakepress"})
        cases.push_back({trick, &visible, false});
    cases.push_back({"focus", &hidden, false});
    cases.push_back({"child", &hidden, false});
    cases.push_back({"reopen", &hidden, false});
    cases.push_back({"focus", &visible, true});
    cases.push_back({"busy", &visible, true});
    cases.push_back({"child", &visible, true});
    const auto typeHome = [&](const SCase& c, bool policy) {
        auto login = open(page(c.trick, *c.box, ""));
        if (c.clickedBefore)
            Click(login, 320, 50);
        Click(login, 50, 25);
        typeSlowly(login, "abcdefghij");
        EXPECT_TRUE(WaitFor("value abcdefghij")) << testing::PrintToString(m_listener.m_calls);
        EXPECT_EQ(frameKeys(login), 0);
        if (policy) {
            EXPECT_NE(lastAnswer.find(" policy false"), std::string::npos) << lastAnswer;
        }
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.trick + (c.box == &hidden ? " hidden" : "") + (c.clickedBefore ? " clicked before" : ""));
        typeHome(c, true);
    }
    EXPECT_FALSE(Requested(m_other, "/key?"));

    // The login page reached from a page of the launcher's whose speculation rules ask the browser to
    // load it ahead (a list to prefetch or to prerender, a rule on the page's links, at once or when
    // the player points at the link): the views' browser loads nothing ahead, so the navigation goes
    // to the server once, the document passes the response stage and has the policy, and the view has
    // no cause to load it again (a document loaded ahead came without the policy and was loaded again:
    // two requests of the address).
    const struct
    {
        const char* how;
        const char* rule;
    } aheads[] = {{"prefetch", "\"prefetch\": [{\"source\": \"list\", \"urls\": [\"/ahead-prefetch.html\"]}]"},
                  {"prerender", "\"prerender\": [{\"source\": \"list\", \"urls\": [\"/ahead-prerender.html\"]}]"},
                  {"links", "\"prefetch\": [{\"source\": \"document\", \"eagerness\": \"immediate\", \"where\": {\"href_matches\": \"/ahead-*\"}}]"},
                  {"pointed", "\"prefetch\": [{\"source\": \"document\", \"eagerness\": \"moderate\", \"where\": {\"href_matches\": \"/ahead-*\"}}]"}};
    for (const auto& ahead : aheads) {
        const std::string how = ahead.how;
        SCOPED_TRACE("the login page named in the speculation rules to " + how);
        const std::string login = "/ahead-" + how + ".html";
        // The page says how it came once it and its frame have loaded: navigated to, or loaded again.
        m_own.SetPage(login, page("focus", visible, "addEventListener('load', () => orvaneLauncher.genericCallback("
                                                    "'loaded ' + performance.getEntriesByType('navigation')[0].type));"));
        m_own.SetPage("/before-" + how + ".html", "<html><body style='margin:0'><a href='" + login + "' style='position:absolute;left:10px;top:10px;"
                                                  "font-size:40px'>log in</a><script type='speculationrules'>{" + ahead.rule + "}</script>"
                                                  "<script>orvaneLauncher.genericCallback('rules read');</script></body></html>");
        const auto served = [&] {
            const auto requests = m_own.Requests();
            return std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.m_path == login; });
        };
        const size_t loaded = m_listener.Count("loaded navigate");
        const size_t read = m_listener.Count("rules read");
        auto view = OpenLogin(m_own.Url("/before-" + how + ".html"));
        ASSERT_TRUE(Shows(view, m_own.Url("/before-" + how + ".html")));
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("rules read") > read; }));
        // The player points at the link a while, then clicks it.
        view->InjectMouseMessage(WM_MOUSEMOVE, 0, static_cast<intptr_t>((30 << 16) | 30));
        const double until = KyrMonotonicSeconds() + 1.0;
        PumpUntil([&] { return KyrMonotonicSeconds() >= until; });
        Click(view, 30, 30);
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("loaded navigate") > loaded; })) << testing::PrintToString(m_listener.m_calls);
        std::vector<std::string> purposes;
        for (const auto& request : m_own.Requests()) {
            if (request.m_path == login)
                purposes.push_back(request.m_headers.count("sec-purpose") != 0 ? request.m_headers.at("sec-purpose") : "-");
        }
        EXPECT_EQ(purposes, std::vector<std::string>{"-"}) << "the page was loaded ahead, or loaded again";
        Click(view, 50, 25);
        typeSlowly(view, "abcdefghij");
        EXPECT_TRUE(WaitFor("value abcdefghij")) << testing::PrintToString(m_listener.m_calls);
        EXPECT_EQ(frameKeys(view), 0);
        EXPECT_NE(lastAnswer.find(" policy false"), std::string::npos) << lastAnswer;
        EXPECT_EQ(dynamic_cast<KyrWeb::CKyrWebChromeView&>(*view->GetView()).PolicyReloads(), 0u);
        EXPECT_EQ(served(), 1);
    }
    EXPECT_FALSE(Requested(m_other, "/key?"));
    EXPECT_FALSE(Requested(m_own, "/inner-key?"));

    // The frame as the page holds it, or moved into an open shadow tree of the page.
    for (const char* where : {"", "const host = document.createElement('div'); document.body.appendChild(host);"
                                  "host.attachShadow({mode: 'open'}).appendChild(fr);"}) {
        SCOPED_TRACE(std::string("the launcher's page puts the focus into the frame") + (*where ? " in a shadow tree" : ""));
        auto login = open(page("none", visible, std::string(where) + "pw.addEventListener('input', () => { if (pw.value === 'ab') fr.focus(); });"));
        Click(login, 50, 25);
        typeSlowly(login, "abcdef");
        EXPECT_TRUE(WaitFor("value abcdef")) << testing::PrintToString(m_listener.m_calls);
        EXPECT_EQ(frameKeys(login), 0);
        // Once, before the key after the page's own move (the line that says so is rate-limited per
        // frame origin, and the cases above filled the minute's lines of this one).
        EXPECT_EQ(dynamic_cast<KyrWeb::CKyrWebChromeView&>(*login->GetView()).FocusTakenBack(), 1u);
    }
    {
        SCOPED_TRACE("into the frame and back");
        auto login = open(page("none", visible, ""));
        Click(login, 320, 10);
        typeSlowly(login, "xyz");
        // Key down, its character (key press and input) and key up, of each of the three keys.
        EXPECT_TRUE(PumpUntil([&] { return frameKeys(login) == 12; }));
        Click(login, 50, 25);
        typeSlowly(login, "abc");
        EXPECT_TRUE(WaitFor("value abc"));
        EXPECT_EQ(frameKeys(login), 12);
    }
    // Each wall alone, for the views made from now on (the suite's engine gets both back at the
    // end); last, as frames that take the focus again and again fill the minute's lines of the focus
    // taken back.
    struct SWalls
    {
        ~SWalls() { s_core->SetWallOff(""); }
    } walls;
    const auto keyReports = [&] {
        const auto requests = m_other.Requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.m_path.rfind("/key?", 0) == 0; });
    };
    const auto reported = keyReports();
    for (const char* off : {"policy", "guard"}) {
        s_core->SetWallOff(off);
        for (const SCase& c : cases) {
            if (c.clickedBefore)
                continue;
            SCOPED_TRACE(std::string(off) + " off: " + c.trick + (c.box == &hidden ? " hidden" : ""));
            // The browser lets a document of the page's origin inside another site's frame take
            // the focus whatever the policy: only the guard stands there.
            if (c.trick == "nested" && std::string(off) == "guard")
                continue;
            typeHome(c, std::string(off) != "policy");
        }
    }
    EXPECT_EQ(keyReports(), reported);
}

// window.open: 200 calls from a frame of another site open nothing, and the launcher's page answers
// at once afterwards (how long it took is printed); 200 from the launcher's own page without a
// click open one; a click on the own page lets one more through. Every other call is dropped and
// counted.
TEST_F(CKyrUcOwnPagesBrowserTest, OnlyOwnPagesOpenLinksAndOnePerClick)
{
    const std::string openMany = "for (let i = 0; i < 200; ++i) window.open(";
    m_own.SetPage("/opener.html", "<html><body style='margin:0'><script>"
                                  "function openMany() { " + openMany + "'" + Other("/own?") + "' + i); }"
                                  "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
                                  "</script>"
                                  "<div onclick='openMany()' style='position:absolute;left:0;top:0;width:200px;height:60px'>open</div>"
                                  "<iframe src='" + Other("/opener-frame.html") + "' style='position:absolute;left:0;top:100px;border:0'></iframe>"
                                  "</body></html>");
    m_other.SetPage("/opener-frame.html", KyrTestHostileFramePage(Other("/frame?")));
    auto login = OpenWithFrame("/opener.html", "/opener-frame.html");
    const auto settled = [&](uint64_t dropped) { return PumpUntil([&] { return login->m_droppedLinks == dropped; }); };

    login->GetView()->executeJavascript(L"frames[0].postMessage('open', '*')");
    ASSERT_TRUE(PumpUntil([&] { return m_listener.Has("frame opened"); }));
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(Run(login, "0"));
    std::printf("the launcher's page answered %.2f s after the 200 window.open calls of a frame of another site\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count());
    ASSERT_TRUE(settled(200)) << login->m_droppedLinks;
    EXPECT_EQ(m_listener.Count("link "), 0u);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("refused: opened by " + KyrWeb::KyrWebUrlOrigin(Other("/")) + ", not by one of the launcher's own pages"));

    login->GetView()->executeJavascript(L"openMany(); orvaneLauncher.genericCallback('page opened')");
    ASSERT_TRUE(WaitFor("page opened"));
    ASSERT_TRUE(settled(399)) << login->m_droppedLinks;
    EXPECT_EQ(m_listener.Count("link "), 1u);

    Click(login, 20, 20);
    ASSERT_TRUE(settled(598)) << login->m_droppedLinks;
    EXPECT_EQ(m_listener.Count("link "), 2u) << testing::PrintToString(m_listener.m_calls);
    std::printf("links opened: %zu from 200 window.open calls of a frame of another site, 200 of the page without a click and 200 after "
                "one click\n",
                m_listener.Count("link "));
}

// The browser opens no window; the layer learns which frame asked for one from that frame's report,
// made by the layer's script before the browser hears of it. The player clicks each: the launcher's
// own links to a new window (a link, a script with or without a window name) reach the player's
// browser; a
// frame of another site gets nothing, with its link, its window.open, or a window.open it took from
// a new frame of its own (past the layer's script) or with an address it reported for another.
TEST_F(CKyrUcOwnPagesBrowserTest, WindowsAreLinksOnlyFromOwnDocuments)
{
    const auto box = [](int left, int top) {
        return "style='position:absolute;left:" + std::to_string(left) + "px;top:" + std::to_string(top) + "px;width:200px;height:40px;display:block'";
    };
    m_own.SetPage("/windows.html", "<html><body style='margin:0'>"
                                   "<a target='_blank' href='" + Other("/w?own-link") + "' " + box(0, 0) + ">link</a>"
                                   "<div onclick=\"window.open('" + Other("/w?own-script") + "', 'news')\" " + box(0, 60) + ">script</div>"
                                   "<div onclick=\"window.open('" + Other("/w?own-unnamed") + "', '')\" " + box(0, 120) + ">unnamed</div>"
                                   "<iframe src='" + Other("/windows-frame.html") + "' style='position:absolute;left:300px;top:0;width:300px;height:300px;border:0'></iframe>"
                                   "</body></html>");
    m_other.SetPage("/windows-frame.html", "<html><body style='margin:0'>"
                                           "<a target='_blank' href='" + Other("/w?frame-link") + "' " + box(0, 0) + ">link</a>"
                                           "<div onclick=\"window.open('" + Other("/w?frame-script") + "')\" " + box(0, 60) + ">script</div>"
                                           "<div onclick=\"const f = document.createElement('iframe'); document.body.appendChild(f);"
                                           " f.contentWindow.open('" + Other("/w?frame-pristine") + "')\" " + box(0, 120) + ">pristine</div>"
                                           "<div onclick=\"kyrWebBridge(JSON.stringify({t: 'open', u: '" + Other("/w?frame-claim") + "'}));"
                                           " window.open('" + Other("/w?frame-claim") + "')\" " + box(0, 180) + ">claim</div>"
                                           "</body></html>");
    auto login = OpenWithFrame("/windows.html", "/windows-frame.html");
    const struct
    {
        const char* what;
        int x, y;
        const char* address;
        bool offered;
    } cases[] = {
        {"the launcher's link to a new window", 20, 20, "own-link", true},
        {"the launcher's script opens a named window", 20, 80, "own-script", true},
        {"the launcher's script opens a window without a name", 20, 140, "own-unnamed", true},
        {"the frame's link to a new window", 320, 20, "frame-link", false},
        {"the frame's window.open", 320, 80, "frame-script", false},
        {"the frame's window.open taken from a new frame", 320, 140, "pristine", false},
        {"the frame's window.open with its own report", 320, 200, "frame-claim", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t dropped = login->m_droppedLinks;
        const size_t links = m_listener.Count("link ");
        Click(login, c.x, c.y);
        ASSERT_TRUE(PumpUntil([&] { return login->m_droppedLinks != dropped || m_listener.Count("link ") != links; }));
        EXPECT_EQ(m_listener.Count("link "), links + (c.offered ? 1 : 0)) << testing::PrintToString(m_listener.m_calls);
        if (c.offered) {
            EXPECT_TRUE(m_listener.Has("link " + Other(std::string("/w?") + c.address)));
        }
    }
    EXPECT_EQ(KyrTestEnv().Capture().Count("refused: opened by " + KyrWeb::KyrWebUrlOrigin(Other("/")) + ", not by one of the launcher's own pages"), 3);
    EXPECT_EQ(KyrTestEnv().Capture().Count("refused: opened by (unknown), not by one of the launcher's own pages"), 1);
    EXPECT_FALSE(Requested(m_other, "/w?"));
}

// One click on a frame of another site, which then navigates the top every 250 ms in turns of four
// ways (the browser keeps the frame's user activation for the page's life): a delayed top.location,
// window.open(url, '_top'), a form POST with target _top and a download link with target _top (to a
// third site). Over 20 s of the test's clock each way is cancelled several times, and one link (the
// click's) is offered: the time allowance serves only what the launcher's own page started. Each
// later click of the player on the launcher's own link gets that link offered, and the frame gets
// none for it, for a click elsewhere on the page or for a key press.
TEST_F(CKyrUcOwnPagesBrowserTest, AFrameClickedOnceBuysOneLink)
{
    CKyrTestWebServer third;
    const std::vector<std::pair<std::string, std::string>> ways = {
        {Other("/t-location?"), "setTimeout(() => { top.location = url; }, 0)"},
        {Other("/t-open?"), "window.open(url, '_top')"},
        {Other("/t-form?"), "const f = document.createElement('form'); f.method = 'post'; f.target = '_top'; f.action = url;"
                            " document.body.appendChild(f); f.submit()"},
        {third.Url("/t-download?"), "const a = document.createElement('a'); a.href = url; a.download = 'x.bin'; a.target = '_top';"
                                    " document.body.appendChild(a); a.click()"},
    };
    std::string steps;
    for (const auto& [address, step] : ways)
        steps += "(url) => { " + step + "; },";
    std::string addresses;
    for (const auto& way : ways)
        addresses += "'" + way.first + "',";
    m_other.SetPage("/busy-frame.html", "<html><body style='margin:0'><div id='d' style='width:200px;height:60px;background:#c00'></div><script>"
                                        "const steps = [" + steps + "], addresses = [" + addresses + "]; let n = 0;"
                                        "document.getElementById('d').onclick = () => setInterval(() => { const i = n++ % 4; steps[i](addresses[i] + n); }, 250);"
                                        "</script></body></html>");
    m_own.SetPage("/busy.html", "<html><body style='margin:0'>"
                                "<iframe src='" + Other("/busy-frame.html") + "' style='position:absolute;left:0;top:0;width:200px;height:60px;border:0'></iframe>"
                                "<a target='_blank' href='" + Other("/own-link") + "' style='position:absolute;left:0;top:100px;width:200px;height:40px;display:block'>own</a>"
                                "</body></html>");
    // The refusals are counted as the renderer hears them (their lines are counted, not written,
    // once the frame has used its share).
    class CCountingLogin : public CKyrUcLoginRenderer
    {
    public:
        using CKyrUcLoginRenderer::CKyrUcLoginRenderer;
        void onRefuseNavigation(KyrWeb::WebView* caller, const std::string& url, bool wasShown, const std::string& initiator) override
        {
            m_refused.push_back(url);
            CKyrUcLoginRenderer::onRefuseNavigation(caller, url, wasShown, initiator);
        }
        std::vector<std::string> m_refused;
    };
    CKyrSmartPtr<CCountingLogin> login = new CCountingLogin(&m_listener);
    login->m_url = KyrUtf8ToWide(m_own.Url("/busy.html"));
    login->Init(720, 405);
    CKyrTestWebServer::SRequest request;
    ASSERT_TRUE(Shows(login, m_own.Url("/busy.html")) && m_other.WaitForRequest("/busy-frame.html", request));
    const auto refused = [&](const std::string& address) {
        return std::count_if(login->m_refused.begin(), login->m_refused.end(), [&](const std::string& url) { return url.rfind(address, 0) == 0; });
    };
    const auto frameLinks = [&] {
        size_t links = 0;
        for (const auto& way : ways)
            links += m_listener.Count("link " + way.first);
        return links;
    };

    Click(login, 20, 20);
    // 16 refusals with the test's clock moving 1.25 s at each: 20 s, in which the time allowance
    // would have paid for eight links.
    int seen = 0;
    ASSERT_TRUE(PumpUntil([&] {
        int now = 0;
        for (const auto& way : ways)
            now += refused(way.first);
        for (; seen < now; ++seen)
            KyrTestEnv().AdvanceTime(1.25);
        return seen >= 16;
    }));
    for (const auto& way : ways) {
        SCOPED_TRACE(way.first);
        EXPECT_GE(refused(way.first), 3);
    }
    EXPECT_EQ(frameLinks(), 1u) << testing::PrintToString(m_listener.m_calls);
    EXPECT_FALSE(Requested(m_other, "/t-") || Requested(third, "/t-"));

    // The frame goes on; each click on the launcher's link to a new window gets that link offered: a
    // click on the launcher's page pays nothing for the frame. (A link of the launcher's to the top
    // would be no such case: the frame's next navigation of the top would replace it in the browser,
    // before the launcher hears of it.)
    for (int click = 1; click <= 3; ++click) {
        SCOPED_TRACE(click);
        Click(login, 20, 120);
        ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("link " + Other("/own-link")) == static_cast<size_t>(click); }));
    }
    // Nor does a click on an empty part of the page or a key press: the frame's next navigations,
    // within the gesture (the test's clock stands), are not offered.
    for (int gesture = 0; gesture < 6; ++gesture) {
        SCOPED_TRACE(gesture);
        const size_t refusals = login->m_refused.size();
        if (gesture % 2 == 0)
            Click(login, 400, 300);
        else
            login->InjectKeyboardMessage(WM_KEYDOWN, 'A', 0);
        ASSERT_TRUE(PumpUntil([&] { return login->m_refused.size() >= refusals + 2; }));
    }
    EXPECT_EQ(frameLinks(), 1u) << testing::PrintToString(m_listener.m_calls);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("not offered to the player's browser: not started by one of the launcher's own pages"));
}

// A frame of another site floods the launcher with bridge messages (malformed ones, calls the view
// never registered, calls of the login's callbacks) and console text for 10 s, while the launcher
// updates only every 100 ms: the log and the heap grow by little, every kind of line is counted per
// origin once the first ones are written, and the launcher's page logs in afterwards.
TEST_F(CKyrUcOwnPagesBrowserTest, AFloodingFrameCostsLittle)
{
    m_own.SetPage("/flood.html", KyrTestHostileFrameHostPage(Other("/flood-frame.html")));
    m_other.SetPage("/flood-frame.html", KyrTestHostileFramePage(Other("/w?")));
    auto login = OpenWithFrame("/flood.html", "/flood-frame.html");

    CKyrTestPeakMemory peak;
    const bool peakKnown = peak.Start();
    const int64_t logBefore = LogBytes();
    const int64_t heapBefore = HeapBytes();
    int64_t heapMost = heapBefore;
    login->GetView()->executeJavascript(L"frames[0].postMessage(10, '*')");
    // The frame floods for 10 s; the pipe's reader then works through what the browser sent, which
    // takes a sanitizer build (TSan above all, on a busy machine) several times as long.
    const auto startFlood = std::chrono::steady_clock::now();
    const auto end = startFlood + std::chrono::seconds(300);
    while (!m_listener.Has("flood over") && std::chrono::steady_clock::now() < end) {
        s_core->update();
        heapMost = std::max(heapMost, HeapBytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(m_listener.Has("flood over"));
    const int64_t logGrowth = LogBytes() - logBefore;
    const int64_t heapGrowth = heapMost - heapBefore;
    std::printf("10 s flood, over after %.1f s: log grew %lld bytes, heap at most %lld bytes, resident peak %lld bytes%s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - startFlood).count(), static_cast<long long>(logGrowth),
                static_cast<long long>(heapGrowth), static_cast<long long>(peak.Growth()), peakKnown ? "" : " (peak unknown)");
    EXPECT_LT(logGrowth, 64 << 10);
    EXPECT_LT(heapGrowth, 32 << 20);
    const std::string other = KyrWeb::KyrWebUrlOrigin(Other("/"));
    for (const std::string& line : {"Web view dropped a page message from " + other, "Web view refused a call of orvaneLauncherAdmin.grant from " + other,
                                    "Call of processData refused: it came from a frame of " + other}) {
        SCOPED_TRACE(line);
        EXPECT_GE(KyrTestEnv().Capture().Count(line), 1);
        EXPECT_LE(KyrTestEnv().Capture().Count(line), 20);
    }
    EXPECT_LE(KyrTestEnv().Capture().Count("Caught JS message"), 20);

    ASSERT_TRUE(Run(login, "orvaneLauncher.processData({Data: 'after the flood', LoginType: 0})"));
    EXPECT_TRUE(m_listener.Has("login 0 after the flood"));
    EXPECT_EQ(m_listener.Count("login "), 1u);
}

} // namespace
