// The page renderers on the real browser against the test web server and the test pages of
// tests/Support/Pages: the login page's bridge both ways, its header and saved login (and that a page
// of another origin in the same view gets neither), what a frame or page of another origin gets from
// the login bridge, the external login's script, the trouble texts and their link, the logoff
// sequence (and that each logoff lets go of its page) and the video commands. Skipped without the
// browser.

#include <gtest/gtest.h>
#include <unistd.h>

#include "KyrUc/Gui/CKyrUcExtLoginRenderer.h"
#include "KyrUc/Gui/CKyrUcHtmlPool.h"
#include "KyrUc/Gui/CKyrUcLoginRenderer.h"
#include "KyrUc/Gui/CKyrUcLogoutRenderer.h"
#include "KyrUc/Gui/CKyrUcTroubleRenderer.h"
#include "KyrUc/Gui/CKyrUcVideoRenderer.h"
#include "Platform/KyrProtectData.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/KyrWebUrl.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestLang.h"
#include "tests/KyrUc/Gui/Html/KyrUcBrowserSuite.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestWait.h"

namespace {

typedef CKyrUcHtmlRenderer R;

// Writes down what the renderers tell the window; a page's genericCallback as its first argument.
class CPageListener : public CKyrTestHtmlListener
{
public:
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        m_calls.push_back(args.empty() ? std::string("callback") : KyrWideToUtf8(args[0].toString()));
    }
    void OnExtLogoffCompleted(TRenderer renderer) override
    {
        m_calls.push_back("logoff completed " + KyrWideToUtf8(renderer->GetLoadedUrl()));
    }
    void OnVideoPosition(TRenderer, int position) override { m_calls.push_back("position " + std::to_string(position)); }
    void OnLoginReply(TRenderer, int loginType, std::string data) override
    {
        m_calls.push_back("login " + std::to_string(loginType) + " " + data);
    }
    void OnExtLoginRequest(TRenderer, SKyrUcExtLoginRequest r) override
    {
        m_calls.push_back("ext login " + std::to_string(r.m_id) + " [" + KyrWideToUtf8(r.m_cancelUrl) + "] [" +
                          KyrWideToUtf8(r.m_script) + "]");
    }
    void OnExtLogoutRequest(TRenderer, SKyrUcExtLogoutRequest r) override
    {
        m_calls.push_back("ext logout " + std::to_string(r.m_id) + " " + KyrWideToUtf8(r.m_logoutUrl));
    }
    bool Has(const std::string& call) const { return std::find(m_calls.begin(), m_calls.end(), call) != m_calls.end(); }
    size_t Count(const std::string& prefix) const
    {
        return std::count_if(m_calls.begin(), m_calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
};

class CKyrUcPageRenderersBrowserTest : public CKyrUcBrowserSuite
{
protected:
    void SetUp() override
    {
        CKyrUcBrowserSuite::SetUp();
        if (IsSkipped())
            return;
        m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_server.Url(""));
        m_env.Install();
    }

    bool WaitFor(const std::string& call) { return PumpUntil([&] { return m_listener.Has(call); }); }
    template <class T>
    CKyrSmartPtr<T> Open(T* renderer, const std::string& url)
    {
        CKyrSmartPtr<T> kept(renderer);
        kept->m_url = KyrUtf8ToWide(url);
        kept->Init(720, 405);
        return kept;
    }
    // Runs the script in the renderer's page, then a marker call; true once the marker came back, so
    // everything the script made the page send has arrived.
    bool Run(R* renderer, const std::string& script)
    {
        const std::string marker = "marker " + std::to_string(++m_markers);
        renderer->GetView()->executeJavascript(KyrUtf8ToWide(script + ";\norvaneLauncher.genericCallback('" + marker + "');"));
        return WaitFor(marker);
    }
    std::string Url(const std::string& path) { return m_server.Url(path); }
    // The pages' console messages, for a failure's report.
    static std::string ScriptMessages()
    {
        std::string text;
        for (const auto& line : KyrTestEnv().Capture().Lines())
            if (line.level >= 1 || line.text.find("Caught JS message") != std::string::npos)
                text += "\n" + line.text;
        return text;
    }
    // The same server under another origin.
    std::string OtherUrl(const std::string& path) { return "http://localhost:" + std::to_string(m_server.Port()) + path; }

    CKyrUcTestInstall m_install;
    CKyrTestHtmlEnv m_env;
    CKyrTestWebServer m_server{KYR_TEST_PAGES_DIR};
    CPageListener m_listener;
    int m_markers = 0;
};

TEST_F(CKyrUcPageRenderersBrowserTest, LoginBridgeBothWays)
{
    std::vector<uint8_t> blob;
    const std::string plain = CKyrUcTestInstall::Utf16(L"pa\"ss</script>w\u00f6rd") + std::string(2, '\0');
    ASSERT_TRUE(KyrProtectData(plain.data(), plain.size(), blob));
    ASSERT_TRUE(CKyrUcTestInstall::StoreUserBinary("SavedPassword", std::string(blob.begin(), blob.end())));
    ASSERT_TRUE(CKyrUcTestInstall::StoreUserBinary("SavedUserName", CKyrUcTestInstall::Utf16(L"player") + std::string(2, '\0')));

    auto login = Open(new CKyrUcLoginRenderer(&m_listener), Url("/login.html"));
    ASSERT_TRUE(WaitFor("saved:{\"login\":\"player\",\"password\":\"pa\\\"ss</script>w\u00f6rd\",\"guid\":\"tag-7\"}"))
        << testing::PrintToString(m_listener.m_calls) << ScriptMessages();
    ASSERT_TRUE(PumpUntil([&] { return login->IsLoadOver(); }));
    CKyrTestWebServer::SRequest request;
    ASSERT_TRUE(m_server.WaitForRequest("/login.html", request));
    EXPECT_EQ(request.m_headers["http-qel-hello-version"], "9");

    // Bad shapes: one line each, no listener call, no answer to the page.
    struct SCase
    {
        const char* script;
        const char* line;
    };
    const SCase cases[] = {
        {"orvaneLauncher.processData()", "processData: invalid number of arguments"},
        {"orvaneLauncher.processData({Data: 'x', LoginType: 1}, 2)", "processData: invalid number of arguments"},
        {"orvaneLauncher.processData('{\"Data\":\"x\"}')", "processData: not an object"},
        {"orvaneLauncher.processData([1, 2])", "processData: not an object"},
        {"orvaneLauncher.processData({LoginType: 1})", "processData: Data is null or not a string"},
        {"orvaneLauncher.processData({Data: 5, LoginType: 1})", "processData: Data is null or not a string"},
        {"orvaneLauncher.processData({Data: 'x'})", "processData: loginType not found or not an integer value"},
        {"orvaneLauncher.processData({Data: 'x', LoginType: '1'})", "processData: loginType not found or not an integer value"},
        {"orvaneLauncher.processData({Data: 'x', LoginType: 1.5})", "processData: loginType not found or not an integer value"},
        {"orvaneLauncher.processData({Data: '', LoginType: 1})", "processData: string of zero size"},
        {"orvaneLauncher.boomerangRedirect()", "boomerangRedirect: invalid number of arguments"},
        {"orvaneLauncher.boomerangRedirect(true)", "boomerangRedirect: not an object"},
        {"orvaneLauncher.boomerangRedirect({url: 'http://p/'})", "boomerangRedirect: `hidden` is null"},
        {"orvaneLauncher.boomerangRedirect({hidden: 'no'})", "boomerangRedirect: `hidden` is not boolean"},
        {"orvaneLauncher.boomerangRedirect({hidden: false, successUrl: 's', cancelUrl: 'c'})",
         "boomerangRedirect: null or not a string"},
        {"orvaneLauncher.boomerangRedirect({hidden: false, url: 'u', successUrl: 's', cancelUrl: null})",
         "boomerangRedirect: null or not a string"},
        {"orvaneLauncher.boomerangRedirect({hidden: false, url: '', successUrl: 's', cancelUrl: 'c'})",
         "boomerangRedirect: a string of zero size"},
        {"orvaneLauncher.boomerangRedirect({hidden: false, url: 'u', successUrl: '', cancelUrl: 'c'})",
         "boomerangRedirect: a string of zero size"},
        {"orvaneLauncher.boomerangRedirect({hidden: false, url: 'u', successUrl: 's', cancelUrl: 'c', script: 3})",
         "boomerangRedirect: script is not null and not a string"},
        {"orvaneLauncher.boomerangRedirect({hidden: true})", "boomerangRedirect: logOutUrl is null or not a string"},
        {"orvaneLauncher.boomerangRedirect({hidden: true, logOutUrl: ''})", "boomerangRedirect: a string of zero size"},
    };
    m_listener.m_calls.clear();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string line = std::string("Bad parameters passed to ") + c.line;
        const int seen = KyrTestEnv().Capture().Count(line);
        ASSERT_TRUE(Run(login, c.script));
        EXPECT_EQ(KyrTestEnv().Capture().Count(line), seen + 1);
    }
    EXPECT_EQ(m_listener.Count("marker"), m_listener.m_calls.size()) << testing::PrintToString(m_listener.m_calls);

    // The login result, and requests with an empty cancel address and a null or missing script.
    m_listener.m_calls.clear();
    ASSERT_TRUE(Run(login, "orvaneLauncher.processData({Data: '0A1B', LoginType: 2});"
                           "orvaneLauncher.boomerangRedirect({hidden: false, url: 'http://provider.test/auth', "
                           "successUrl: 'http://launcher.test/ok', cancelUrl: '', script: null});"
                           "orvaneLauncher.boomerangRedirect({hidden: false, url: 'http://provider.test/auth', "
                           "successUrl: 'http://launcher.test/ok', cancelUrl: 'http://launcher.test/no'});"
                           "orvaneLauncher.boomerangRedirect({hidden: true, logOutUrl: 'http://provider.test/out'})"));
    EXPECT_TRUE(m_listener.Has("login 2 0A1B"));
    EXPECT_TRUE(m_listener.Has("ext login 1 [] []"));
    EXPECT_TRUE(m_listener.Has("ext login 2 [http://launcher.test/no] []"));
    EXPECT_TRUE(m_listener.Has("ext logout 3 http://provider.test/out"));

    // Answers reach the page's processBoomerangRedirect with the page's own object.
    login->AcceptAuthData(1, L"http://launcher.test/ok?code=5");
    login->CancelLogin(2);
    login->LogoffCompleted(3, L"signed out");
    EXPECT_TRUE(WaitFor("answer:{\"authData\":\"http://launcher.test/ok?code=5\",\"cancelUrl\":\"\",\"hidden\":false,"
                        "\"script\":null,\"successUrl\":\"http://launcher.test/ok\",\"title\":\"Log in\","
                        "\"url\":\"http://provider.test/auth\"}"))
        << testing::PrintToString(m_listener.m_calls);
    EXPECT_TRUE(WaitFor("answer:{\"authData\":false,\"cancelUrl\":\"http://launcher.test/no\",\"hidden\":false,"
                        "\"successUrl\":\"http://launcher.test/ok\",\"url\":\"http://provider.test/auth\"}"))
        << testing::PrintToString(m_listener.m_calls);
    EXPECT_TRUE(WaitFor("answer:{\"authData\":\"signed out\",\"hidden\":true,\"logOutUrl\":\"http://provider.test/out\"}"))
        << testing::PrintToString(m_listener.m_calls);
    // The same id twice: logged, the page hears nothing more.
    login->AcceptAuthData(1, L"http://launcher.test/ok?code=6");
    ASSERT_TRUE(Run(login, "0"));
    EXPECT_EQ(m_listener.Count("answer:"), 3u);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad call to AcceptAuthData: wrong requestId"), 1);

    // The same view on a page of another origin: no saved login, and no hello header. (Navigation
    // control keeps such a page out of the login view; it is off here to show that the values hold
    // by themselves.)
    m_listener.m_calls.clear();
    login->m_ownPagesOnly = false;
    login->GetView()->setNavigationControl(false);
    login->m_url = KyrUtf8ToWide(OtherUrl("/login.html?other"));
    login->StartLoad();
    EXPECT_TRUE(WaitFor("saved:{\"login\":null,\"password\":null,\"guid\":\"tag-7\"}"))
        << testing::PrintToString(m_listener.m_calls);
    ASSERT_TRUE(m_server.WaitForRequest("/login.html?other", request));
    EXPECT_EQ(request.m_headers.count("http-qel-hello-version"), 0u);
    // And back on the launcher's own page it has them again.
    m_listener.m_calls.clear();
    login->m_url = KyrUtf8ToWide(Url("/login.html?again"));
    login->StartLoad();
    EXPECT_EQ(m_listener.Count("saved:"), 0u);
    EXPECT_TRUE(WaitFor("saved:{\"login\":\"player\",\"password\":\"pa\\\"ss</script>w\u00f6rd\",\"guid\":\"tag-7\"}"))
        << testing::PrintToString(m_listener.m_calls);
}

// The login bridge answers the launcher's own login page only. A frame of another origin inside it
// (which has none of the launcher's objects and speaks through the binding itself) and a page of
// another origin the view went to are refused, each call with a line naming the origin, and the
// window hears nothing; the launcher's page still logs in. (Navigation control keeps other origins'
// pages out of the login view; it is off here to show that the bridge refuses them by itself.)
TEST_F(CKyrUcPageRenderersBrowserTest, HostileFramesAndPagesGetNothingFromTheLoginBridge)
{
    // The launcher's page runs what it is given in its frame and reports the frame's answer.
    m_server.SetPage("/host.html", "<html><body><script>"
                                   "addEventListener('message', (e) => orvaneLauncher.genericCallback(String(e.data)));"
                                   "</script><iframe src='" + OtherUrl("/frame.html") + "'></iframe></body></html>");
    m_server.SetPage("/frame.html", "<html><body><script>"
                                    "addEventListener('message', (e) => { new Function(e.data)();"
                                    " parent.postMessage('frame ran, objects: ' + typeof orvaneLauncher, '*'); });"
                                    "</script></body></html>");
    m_server.SetPage("/elsewhere.html", "<html><body>elsewhere</body></html>");
    auto* loginPage = new CKyrUcLoginRenderer(&m_listener);
    loginPage->m_ownPagesOnly = false;
    auto login = Open(loginPage, Url("/host.html"));
    ASSERT_TRUE(PumpUntil([&] { return login->IsLoadOver(); }));
    CKyrTestWebServer::SRequest frameRequest;
    ASSERT_TRUE(m_server.WaitForRequest("/frame.html", frameRequest));

    const auto raw = [](const std::string& object, const std::string& callback, const std::string& argument) {
        return "kyrWebBridge(JSON.stringify({t: 'cb', o: '" + object + "', c: '" + callback + "', a: [" + argument + "]}))";
    };
    const std::string reply = "{Data: '0A1B', LoginType: 0}";
    const std::string logout = "{hidden: true, logOutUrl: '" + OtherUrl("/out") + "'}";
    const std::string other = KyrWeb::KyrWebUrlOrigin(OtherUrl("/"));
    const std::string frameOf = "refused: it came from a frame of " + other;
    const std::string calledBy = "called by " + other + ", not by the launcher's login page";
    struct SCase
    {
        bool inFrame; // else in the page the view went to
        std::string script;
        std::string line;
    };
    const SCase cases[] = {
        {true, raw("orvaneLauncher", "processData", reply), "Call of processData " + frameOf},
        {true, raw("orvaneLauncher", "boomerangRedirect", logout), "Call of boomerangRedirect " + frameOf},
        {true, raw("orvaneLauncher", "genericCallback", "'x'"), "Call of genericCallback " + frameOf},
        {true, raw("orvaneLauncherAdmin", "processData", reply), "refused a call of orvaneLauncherAdmin.processData from " + other},
        {false, "orvaneLauncher.processData(" + reply + ")", "processData refused: " + calledBy},
        {false, "orvaneLauncher.boomerangRedirect(" + logout + ")", "boomerangRedirect refused: " + calledBy},
        {false, raw("orvaneLauncher", "processData", reply), "processData refused: " + calledBy},
        {false, raw("orvaneLauncherAdmin", "processData", reply), "refused a call of orvaneLauncherAdmin.processData from " + other},
    };
    m_listener.m_calls.clear();
    int refused = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.script);
        if (!c.inFrame && login->GetLoadedUrl() != KyrUtf8ToWide(OtherUrl("/elsewhere.html"))) {
            // A script navigation (as a link or a redirect would) to a page of another origin.
            login->GetView()->executeJavascript(KyrUtf8ToWide("location.href = '" + OtherUrl("/elsewhere.html") + "'"));
            ASSERT_TRUE(PumpUntil([&] { return login->GetLoadedUrl() == KyrUtf8ToWide(OtherUrl("/elsewhere.html")) && login->IsLoadOver(); }));
        }
        const int seen = KyrTestEnv().Capture().Count(c.line);
        if (c.inFrame) {
            const size_t ran = m_listener.Count("frame ran");
            login->GetView()->executeJavascript(KyrUtf8ToWide("frames[0].postMessage(" + nlohmann::json(c.script).dump() + ", '*')"));
            ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("frame ran") == ran + 1; })) << ScriptMessages();
            EXPECT_EQ(m_listener.m_calls.back(), "frame ran, objects: undefined");
        } else {
            ASSERT_TRUE(Run(login, c.script));
        }
        EXPECT_EQ(KyrTestEnv().Capture().Count(c.line), seen + 1);
        refused += KyrTestEnv().Capture().Count(c.line) - seen;
    }
    EXPECT_EQ(m_listener.Count("login "), 0u);
    EXPECT_EQ(m_listener.Count("ext "), 0u);
    EXPECT_TRUE(login->m_pendingRequests.empty());
    EXPECT_EQ(refused, static_cast<int>(std::size(cases)));

    // The launcher's own page, in the same view, logs in.
    login->m_url = KyrUtf8ToWide(Url("/login.html"));
    login->StartLoad();
    ASSERT_TRUE(PumpUntil([&] { return login->IsLoadOver() && m_listener.Count("saved:") > 0; }));
    ASSERT_TRUE(Run(login, "orvaneLauncher.processData(" + reply + ")"));
    EXPECT_TRUE(m_listener.Has("login 0 0A1B"));
}

TEST_F(CKyrUcPageRenderersBrowserTest, ExternalLoginScriptRunsOnEveryLoad)
{
    auto* ext = new CKyrUcExtLoginRenderer(&m_listener);
    ext->m_script = L"orvaneLauncher.genericCallback('ran ' + location.pathname + location.search)";
    auto withScript = Open(ext, Url("/provider.html"));
    ASSERT_TRUE(WaitFor("ran /provider.html")) << testing::PrintToString(m_listener.m_calls);
    withScript->m_url = KyrUtf8ToWide(Url("/provider.html?step=2"));
    withScript->StartLoad();
    ASSERT_TRUE(WaitFor("ran /provider.html?step=2")) << testing::PrintToString(m_listener.m_calls);
    EXPECT_EQ(m_listener.Count("state kStateRendering"), 0u);

    m_listener.m_calls.clear();
    auto plain = Open(new CKyrUcExtLoginRenderer(&m_listener), Url("/provider.html?plain"));
    EXPECT_TRUE(WaitFor("state kStateRendering"));
    EXPECT_EQ(m_listener.Count("ran "), 0u);
}

TEST_F(CKyrUcPageRenderersBrowserTest, TroubleTextsReachThePageAndItsLinkCallsBack)
{
    CKyrTestGuiLang lang{{{1033, "en", "English"}},
                         {{"ERR_NO_CONNECTION_CAPTION", "No connection"},
                          {"ERR_NO_CONNECTION_BODY", "Check the &lt;b&gt;network&lt;/b&gt;."},
                          {"ERR_SERVER_ERROR_CAPTION", "Server error"},
                          {"ERR_SERVER_ERROR_BODY", "Try later."},
                          {"ERR_BLOCKER_APP_CAPTION", "%s blocks the launcher"},
                          {"ERR_BLOCKER_APP_TEXT", "Close %s."},
                          {"ERR_TORRENT_CAPTION", "%d%s%s"},
                          {"ERR_TORRENT_BODY", "Sharing: %s"},
                          {"ERR_CALLBACK_TEXT", "Retry"}}};
    // The local page, as the window loads it: a file of the install folder.
    auto trouble = Open(new CKyrUcTroubleRenderer(L"", &m_listener), "file://" + std::string(KYR_TEST_PAGES_DIR) + "/trouble.html");
    const std::map<int, std::wstring> detected{{3, L"Shield, Guard.exe"}};
    trouble->m_detectBlockers = [&](int category) {
        auto found = detected.find(category);
        return found != detected.end() ? found->second : std::wstring();
    };
    struct SCase
    {
        int kind;
        std::string content; // what SetContent received, as JSON [caption, body]
    };
    // The page reports the texts as the launcher sent them (not as the document parsed them).
    const std::string sent = std::string("<br><br><br>&#9654; <a href=\\\"javascript: void(0);\\\"onClick=\\\"orvaneLauncher.") +
                             "genericCallback(0);\\\"style=\\\"font-size: 12pt;\\\">Retry</a>";
    const SCase cases[] = {
        {0, "[\"No connection\",\"Check the <b>network</b>.\"]"},
        {1, "[\"Server error\",\"Try later.\"]"},
        {2, "[\"Shield, Guard.exe blocks the launcher\",\"Close Shield, Guard.exe." + sent + "\"]"},
        {3, "[\"%d%s\",\"Sharing: " + sent + "\"]"},
        {9, "[\"\",\"\"]"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.kind);
        m_listener.m_calls.clear();
        trouble->SetError(c.kind);
        trouble->StartLoad();
        EXPECT_TRUE(WaitFor("content:" + c.content)) << testing::PrintToString(m_listener.m_calls);
    }
    // The link of kind 3 (shown last but one) calls back with the number 0.
    trouble->SetError(3);
    trouble->StartLoad();
    ASSERT_TRUE(PumpUntil([&] { return m_listener.Count("content:[\"%d%s\"") == 1; }));
    ASSERT_TRUE(Run(trouble, "document.querySelector('#body a').click()"));
    EXPECT_TRUE(m_listener.Has("0")) << testing::PrintToString(m_listener.m_calls);
}

TEST_F(CKyrUcPageRenderersBrowserTest, LogoutFollowsTheReportedAddress)
{
    m_server.SetPage("/signed-out.html", "<html><body>bye</body></html>");
    auto logout = Open(new CKyrUcLogoutRenderer(L"", L"orvaneLauncher.genericCallback(document.getElementById('next').href)", 7,
                                                &m_listener),
                       Url("/logout.html"));
    ASSERT_TRUE(WaitFor("logoff completed " + Url("/signed-out.html"))) << testing::PrintToString(m_listener.m_calls);
    EXPECT_EQ(logout->m_requestId, 7);
    EXPECT_EQ(m_listener.Count("logoff completed"), 1u);

    // Without a script the first page completes the logoff.
    m_listener.m_calls.clear();
    auto plain = Open(new CKyrUcLogoutRenderer(L"", L"", 8, &m_listener), Url("/logout.html?plain"));
    ASSERT_TRUE(WaitFor("logoff completed " + Url("/logout.html?plain")))
        << testing::PrintToString(m_listener.m_calls) << ScriptMessages();

    // An empty address: done, nothing loads, nothing completes; a number is logged.
    m_listener.m_calls.clear();
    auto empty = Open(new CKyrUcLogoutRenderer(L"", L"orvaneLauncher.genericCallback(5); orvaneLauncher.genericCallback('')", 9,
                                               &m_listener),
                      Url("/logout.html?empty"));
    ASSERT_TRUE(PumpUntil([&] { return empty->m_logoutDone; }));
    ASSERT_TRUE(Run(empty, "0"));
    EXPECT_EQ(m_listener.Count("logoff completed"), 0u);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad parameters passed to logout callback: not a string"), 1);
    size_t pages = 0;
    for (const auto& r : m_server.Requests())
        pages += r.m_path.rfind("/logout.html?empty", 0) == 0 || r.m_path == "/" ? 1 : 0;
    EXPECT_EQ(pages, 1u);
}

// Each logoff's page goes once the logoff completed, or failed: after twenty of them the browser
// holds the login page only. An address the logoff page hands back that is not a web page is not
// loaded, and that logoff is over too.
TEST_F(CKyrUcPageRenderersBrowserTest, EachLogoffLetsGoOfItsPage)
{
    m_server.SetPage("/signed-out.html", "<html><body>bye</body></html>");
    auto login = Open(new CKyrUcLoginRenderer(&m_listener), Url("/login.html"));
    ASSERT_TRUE(PumpUntil([&] { return login->IsLoadOver(); }));
    CKyrUcHtmlPool pool;
    pool.Start(720, 405);
    const auto pages = [&] {
        nlohmann::json targets;
        int count = 0;
        if (!s_core->CallBrowser("Target.getTargets", nlohmann::json::object(), targets))
            return -1;
        for (const nlohmann::json& target : targets["targetInfos"])
            count += target.value("type", std::string()) == "page" && target.value("attached", false) ? 1 : 0;
        return count;
    };
    const auto settled = [&](int expected) {
        return PumpUntil([&] {
            pool.Update();
            return pool.m_extraRenderers.empty() && pages() == expected;
        });
    };
    ASSERT_TRUE(settled(1));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const std::string address = Url("/logout.html?n=" + std::to_string(i));
        pool.AddExtraRenderer(new CKyrUcLogoutRenderer(KyrUtf8ToWide(address), L"orvaneLauncher.genericCallback(document.getElementById('next').href)",
                                                       i, &m_listener),
                              true);
        ASSERT_TRUE(WaitFor("logoff completed " + Url("/signed-out.html"))) << testing::PrintToString(m_listener.m_calls);
        m_listener.m_calls.clear();
        ASSERT_TRUE(settled(1)) << pages() << " pages";
    }

    pool.AddExtraRenderer(new CKyrUcLogoutRenderer(KyrUtf8ToWide(Url("/logout.html?file")), L"orvaneLauncher.genericCallback('file:///etc/passwd')",
                                                   21, &m_listener),
                          true);
    ASSERT_TRUE(settled(1));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Navigation to `file:///etc/passwd` cancelled: not an http or https address"));
    EXPECT_EQ(m_listener.Count("logoff completed"), 0u);
    EXPECT_EQ(m_listener.Count("response file:"), 0u);
}

TEST_F(CKyrUcPageRenderersBrowserTest, VideoCommandsAfterTheFirstDuration)
{
    auto video = Open(new CKyrUcVideoRenderer(&m_listener), Url("/video.html"));
    ASSERT_TRUE(PumpUntil([&] { return video->IsLoadOver(); }));
    video->m_volume = 0.66;
    video->m_volumePending = true;
    video->FlushCommands();
    video->m_playPending = true;
    video->FlushCommands();
    ASSERT_TRUE(Run(video, "0"));
    EXPECT_EQ(m_listener.Count("video:"), 0u);
    m_listener.m_calls.clear();
    ASSERT_TRUE(Run(video, "orvaneLauncher.processVideoDuration(120)"));
    ASSERT_TRUE(Run(video, "orvaneLauncher.processVideoDuration(240); orvaneLauncher.processVideoPosition(90)"));
    std::vector<std::string> seen;
    for (const std::string& call : m_listener.m_calls)
        if (call.rfind("video:", 0) == 0 || call.rfind("position", 0) == 0)
            seen.push_back(call);
    EXPECT_EQ(seen, (std::vector<std::string>{"video:[\"playVideo\"]", "video:[\"setVolume\",66]", "position 0"}))
        << ScriptMessages();
}

} // namespace
