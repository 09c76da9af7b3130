// The HTML renderer against the recording web engine: its load states, time-outs and failures, the
// view it builds (script objects, header rules), crash recovery, callbacks, the edit menu, pixels,
// input and the URL comparisons.

#include <gtest/gtest.h>

#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "Platform/Gui/KyrGuiTypes.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

typedef CKyrUcHtmlRenderer R;

// A renderer whose edit menu is answered by the test and whose hooks are recorded.
class CTestRenderer : public CKyrUcHtmlRenderer
{
public:
    using CKyrUcHtmlRenderer::CKyrUcHtmlRenderer;
    void AddHeaderRules(KyrWeb::HeaderDefinition& definition) override
    {
        if (m_helloVersion != nullptr)
            definition["Http-Qel-Hello-Version"] = m_helloVersion;
    }
    void OnGenericCallback(const KyrWeb::JSArguments& args) override { m_hooks.push_back("generic " + std::to_string(args.size())); }
    void OnJsCallback(const std::wstring& callback, const KyrWeb::JSArguments&, const KyrWeb::FrameInfo&) override
    {
        m_hooks.push_back("js " + KyrWideToUtf8(callback));
    }
    int TrackContextMenu(const std::vector<SMenuItem>& items) override
    {
        m_menus.push_back(items);
        return m_menuAnswer;
    }
    const char* m_helloVersion = nullptr;
    std::vector<std::string> m_hooks;
    std::vector<std::vector<SMenuItem>> m_menus;
    int m_menuAnswer = 0;
};

class CKyrUcHtmlRendererTest : public ::testing::Test
{
protected:
    // A renderer for the page, initialised at 720 x 405 (its load started when the page is set).
    CKyrSmartPtr<CTestRenderer> Make(const std::wstring& url, int context = R::kRendNews)
    {
        CKyrSmartPtr<CTestRenderer> renderer = new CTestRenderer(url, context, &m_listener);
        renderer->Init(720, 405);
        return renderer;
    }
    CKyrTestWebView* View(R* renderer) { return m_core.View(renderer->m_view); }
    std::vector<std::string> ViewCalls(R* renderer, const std::string& prefix)
    {
        std::vector<std::string> calls;
        for (const std::string& call : View(renderer)->Calls()) {
            if (call.rfind(prefix, 0) == 0)
                calls.push_back(call);
        }
        return calls;
    }

    CKyrTestHtmlEnv m_env;
    CKyrTestWebCore m_core;
    SKyrTestViewEvents m_events{m_core};
    CKyrTestHtmlListener m_listener;
};

TEST_F(CKyrUcHtmlRendererTest, LoadStatesFollowTheResponses)
{
    enum EStep { RESPONSE, FINISH, RESTART };
    struct SStep {
        EStep kind;
        std::string url;
        int status;
    };
    struct Case {
        const char* name;
        std::wstring page;
        std::vector<SStep> steps;
        int state;
        int status;
        bool over;
    } cases[] = {
        {"good page", L"http://launcher.test/en/", {{RESPONSE, "http://launcher.test/en/", 200}, {FINISH, "", 0}}, R::kStateRendering, 200, true},
        {"404 fails and is over", L"http://launcher.test/x", {{RESPONSE, "http://launcher.test/x", 404}}, R::kStateFailed, 404, true},
        {"404 then 200 of the same load", L"http://launcher.test/x",
         {{RESPONSE, "http://launcher.test/x", 404}, {RESPONSE, "http://launcher.test/y", 200}}, R::kStateSuccess, 200, false},
        {"404 is not left by the load event", L"http://launcher.test/x", {{RESPONSE, "http://launcher.test/x", 404}, {FINISH, "", 0}}, R::kStateFailed, 404, true},
        {"status 0 for an upper-case local file", L"FILE:///C:/KYR/DEFAULT.HTML", {{RESPONSE, "FILE:///C:/KYR/DEFAULT.HTML", 0}, {FINISH, "", 0}}, R::kStateRendering, 0, true},
        {"status 0 over http stays loading", L"http://launcher.test/", {{RESPONSE, "http://launcher.test/", 0}, {FINISH, "", 0}}, R::kStateLoading, 0, false},
        {"status 100 only stays loading", L"http://launcher.test/", {{RESPONSE, "http://launcher.test/", 100}, {FINISH, "", 0}}, R::kStateLoading, 100, false},
        {"a rendered page fails on a later error", L"http://launcher.test/",
         {{RESPONSE, "http://launcher.test/", 200}, {FINISH, "", 0}, {RESPONSE, "http://launcher.test/", 500}}, R::kStateFailed, 500, true},
        {"a new load leaves rendering", L"http://launcher.test/", {{RESPONSE, "http://launcher.test/", 200}, {FINISH, "", 0}, {RESTART, "", 0}},
         R::kStateLoading, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrSmartPtr<CTestRenderer> renderer = Make(c.page);
        ASSERT_EQ(renderer->m_state, R::kStateLoading);
        for (const SStep& step : c.steps) {
            if (step.kind == RESPONSE)
                m_events.Response(renderer->m_view, step.url, step.status);
            else if (step.kind == FINISH)
                m_events.Finish(renderer->m_view);
            m_core.update();
            if (step.kind == RESTART)
                renderer->StartLoad();
        }
        EXPECT_EQ(R::StateName(renderer->m_state), R::StateName(c.state));
        EXPECT_EQ(renderer->m_statusCode, c.status);
        EXPECT_EQ(renderer->IsLoadOver(), c.over);
    }
}

TEST_F(CKyrUcHtmlRendererTest, EmptyPageCompletesWithoutTheEngine)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
    EXPECT_EQ(renderer->m_state, R::kStateIdle);
    m_core.ClearCalls();
    renderer->StartLoad();
    EXPECT_EQ(renderer->m_state, R::kStateRendering);
    EXPECT_EQ(renderer->m_statusCode, 200);
    EXPECT_EQ(m_listener.m_calls, (std::vector<std::string>{"state kStateLoading", "state kStateRendering"}));
    EXPECT_TRUE(m_core.Calls().empty());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("State transition: kStateSuccess -> kStateRendering"));
}

TEST_F(CKyrUcHtmlRendererTest, SecondLoadStopsTheFirst)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/a");
    renderer->m_url = L"http://launcher.test/b";
    renderer->StartLoad();
    EXPECT_EQ(ViewCalls(renderer, "loadURL"), (std::vector<std::string>{"loadURL(http://launcher.test/a)", "loadURL(http://launcher.test/b)"}));
    const std::vector<std::string>& calls = View(renderer)->Calls();
    EXPECT_EQ(calls[calls.size() - 2], "stop()");
    EXPECT_EQ(KyrTestEnv().Capture().Count("Cancelling pending request"), 1);
}

TEST_F(CKyrUcHtmlRendererTest, BadStatesAreRefused)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
    KyrTestEnv().Capture().Clear();
    renderer->SetState(8);
    renderer->SetState(-1);
    renderer->SetState(R::kStateIdle);
    EXPECT_EQ(renderer->m_state, R::kStateIdle);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Attempt to set BAD STATE: 8"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Attempt to set BAD STATE: -1"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 2u);
    renderer->SetState(R::kStateInvalid);
    EXPECT_EQ(KyrTestEnv().Capture().Lines().back().level, KYR_LOG_WARNING);
}

// A silent server: the load times out on the environment's clock and tells the listener; a late
// good answer still brings the page up.
TEST_F(CKyrUcHtmlRendererTest, LoadTimesOutAndRecoversOnALateAnswer)
{
    for (int setting : {0, 4}) {
        SCOPED_TRACE(setting);
        m_env.m_env.m_pageLoadTimeout = setting;
        const double limit = setting > 0 ? setting : 15;
        m_listener.m_calls.clear();
        CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/slow");
        const double start = KyrTestEnv().GetTime();
        KyrTestEnv().SetTime(start + limit - 0.5);
        renderer->CheckLoadTimeout(KyrNow());
        EXPECT_EQ(renderer->m_state, R::kStateLoading);
        KyrTestEnv().SetTime(start + limit);
        renderer->CheckLoadTimeout(KyrNow());
        EXPECT_EQ(renderer->m_state, R::kStateTimeout);
        EXPECT_TRUE(renderer->IsLoadOver());
        EXPECT_EQ(m_listener.m_calls.back(), "state kStateTimeout");
        KyrTestEnv().AdvanceTime(100);
        renderer->CheckLoadTimeout(KyrNow());
        EXPECT_EQ(std::count(m_listener.m_calls.begin(), m_listener.m_calls.end(), "state kStateTimeout"), 1);

        m_events.Load(renderer->m_view, "http://launcher.test/slow");
        m_core.update();
        EXPECT_EQ(renderer->m_state, R::kStateRendering);
    }
}

TEST_F(CKyrUcHtmlRendererTest, NoAnswerFailsAtOnce)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://127.0.0.1:1/");
    m_events.Fail(renderer->m_view, "http://127.0.0.1:1/");
    m_core.update();
    EXPECT_EQ(renderer->m_state, R::kStateFailed);
    EXPECT_EQ(renderer->m_statusCode, 0);
    EXPECT_TRUE(renderer->IsLoadOver());
    EXPECT_EQ(m_listener.m_calls.back(), "state kStateFailed");
    // Nothing is left to time out.
    KyrTestEnv().AdvanceTime(60);
    renderer->CheckLoadTimeout(KyrNow());
    EXPECT_EQ(renderer->m_state, R::kStateFailed);
}

TEST_F(CKyrUcHtmlRendererTest, ViewGetsScriptObjectsHeadersAndListener)
{
    struct Case {
        std::string machine, client;
        const char* hello;
        std::string definition;
    } cases[] = {
        {"machine-1", "tag-7", nullptr, "setHeaderDefinition(extraHeadersRule,Http-Qel-Client-Id=tag-7,Http-Qel-System-Id=machine-1)"},
        {"", "tag-7", nullptr, "setHeaderDefinition(extraHeadersRule,Http-Qel-Client-Id=tag-7)"},
        {"machine-1", "", "", "setHeaderDefinition(extraHeadersRule,Http-Qel-System-Id=machine-1)"},
        {"", "", "3.1", "setHeaderDefinition(extraHeadersRule,Http-Qel-Hello-Version=3.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition);
        m_env.m_env.m_machineId = c.machine;
        m_env.m_env.m_clientId = c.client;
        CKyrSmartPtr<CTestRenderer> renderer = new CTestRenderer(L"http://launcher.test/en/", R::kRendLogin, &m_listener);
        renderer->m_helloVersion = c.hello;
        renderer->Init(720, 405);
        EXPECT_EQ(ViewCalls(renderer, "setHeaderDefinition"), std::vector<std::string>{c.definition});
        EXPECT_EQ(ViewCalls(renderer, "addHeaderRewriteRule"), std::vector<std::string>{"addHeaderRewriteRule(http://launcher.test/*,extraHeadersRule)"});
    }

    m_env.m_env.m_collectSysInfo = [] {
        CKyrUcSysInfo info;
        info.m_os = L"Linux 6.1";
        info.m_totalMemory = 17179869184LL;
        info.m_objectGUID = -5;
        return info;
    };
    m_core.ClearCalls();
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/en/");
    const std::vector<std::string> calls = m_core.Calls(true);
    const std::vector<std::string> head(calls.begin(), calls.begin() + 6);
    const std::string v = std::to_string(View(renderer)->m_id) + ":";
    EXPECT_EQ(head, (std::vector<std::string>{"createWebView(720,405)", v + "setTransparent(0)", v + "createObject(orvaneLauncher)",
                                              v + "setObjectCallback(orvaneLauncher,genericCallback)", v + "createObject(orvaneLauncherSysInfo)",
                                              v + "setObjectProperty(orvaneLauncherSysInfo,os,\"Linux 6.1\")"}));
    const std::vector<std::string> properties = ViewCalls(renderer, "setObjectProperty");
    ASSERT_EQ(properties.size(), 19u);
    EXPECT_EQ(properties[12], "setObjectProperty(orvaneLauncherSysInfo,totalMemory,\"17179869184\")");
    EXPECT_EQ(properties[18], "setObjectProperty(orvaneLauncherSysInfo,objectGUID,\"-5\")");
    // One update after the objects, then rules, listener and the load.
    EXPECT_EQ(calls[6 + 18], "update");
    EXPECT_EQ(calls.back(), v + "loadURL(http://launcher.test/en/)");
    EXPECT_EQ(calls[calls.size() - 2], v + "setListener(set)");
}

TEST_F(CKyrUcHtmlRendererTest, CrashedViewIsClosedAndReplaced)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/en/home/news");
    m_events.Load(renderer->m_view, "http://launcher.test/en/home/news");
    m_core.update();
    KyrWeb::WebView* crashed = renderer->m_view;
    m_core.ClearCalls();
    m_events.Crash(crashed);
    m_core.update();

    const std::vector<std::string> calls = m_core.Calls();
    const auto destroyed = std::find(calls.begin(), calls.end(), "1:destroy()");
    const auto created = std::find(calls.begin(), calls.end(), "createWebView(720,405)");
    ASSERT_NE(destroyed, calls.end());
    ASSERT_NE(created, calls.end());
    EXPECT_LT(destroyed, created);
    EXPECT_NE(std::find(calls.begin(), destroyed, "1:setListener(null)"), destroyed);
    EXPECT_EQ(m_core.LiveViews(), 1u);

    CKyrTestWebView* fresh = View(renderer);
    ASSERT_NE(fresh, m_core.View(crashed));
    EXPECT_EQ(fresh->m_objects.size(), 2u);
    EXPECT_EQ(fresh->m_callbacks[L"orvaneLauncher"], std::vector<std::wstring>{L"genericCallback"});
    EXPECT_EQ(fresh->m_rewriteRules[L"http://launcher.test/*"], "extraHeadersRule");
    EXPECT_EQ(fresh->getListener(), renderer.Get());
    EXPECT_EQ(fresh->Calls().back(), "loadURL(http://launcher.test/en/home/news)");
    EXPECT_EQ(renderer->m_state, R::kStateLoading);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("ERROR:  Awesomium::WebView crashed <http://launcher.test/en/home/news>"));
}

TEST_F(CKyrUcHtmlRendererTest, CallbacksReachTheHooksAndTheListener)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
    KyrWeb::WebView* view = renderer->m_view;
    const KyrWeb::JSArguments two = {KyrWeb::JSValue("a"), KyrWeb::JSValue(2)};
    renderer->onCallback(view, KyrTestFrame(), L"other", L"genericCallback", two);
    EXPECT_TRUE(renderer->m_hooks.empty());
    m_listener.m_calls.clear();
    renderer->onCallback(view, KyrTestFrame(), L"orvaneLauncher", L"genericCallback", two);
    renderer->onCallback(view, KyrTestFrame(), L"orvaneLauncher", L"LoginReply", two);
    EXPECT_EQ(renderer->m_hooks, (std::vector<std::string>{"generic 2", "js LoginReply"}));
    EXPECT_EQ(m_listener.m_calls, std::vector<std::string>{"callback 2"});

    // Who may call: documents of the launcher's origin (the path is no boundary), in the main frame
    // or a sub-frame; any main document of a view that shows other sites by design (the external
    // login), none of another origin in a view of the launcher's pages (the news).
    CKyrSmartPtr<CTestRenderer> provider = Make(L"", R::kRendExtLogin);
    const struct
    {
        KyrWeb::FrameInfo frame;
        bool takenByNews;
        bool takenByProvider;
    } callers[] = {
        {KyrTestFrame("http://launcher.test/elsewhere/page"), true, true},
        {KyrTestFrame("http://launcher.test:80/en/frame", false), true, true},
        {KyrTestFrame("https://elsewhere.test/page"), false, true},
        {KyrTestFrame("", true), false, true},
        {KyrTestFrame("https://launcher.test/en/"), false, true},
        {KyrTestFrame("http://launcher.test:8080/en/"), false, true},
        {KyrTestFrame("http://elsewhere.test/ad", false), false, false},
        {KyrTestFrame("http://launcher.test.elsewhere.test/ad", false), false, false},
        {KyrTestFrame("", false), false, false},
    };
    for (const auto& c : callers) {
        for (CTestRenderer* page : {renderer.Get(), provider.Get()}) {
            const bool taken = page == renderer.Get() ? c.takenByNews : c.takenByProvider;
            SCOPED_TRACE(c.frame.url + (c.frame.isMain ? " main" : " sub") + (page == renderer.Get() ? " in the news" : " in the provider's view"));
            page->m_hooks.clear();
            m_listener.m_calls.clear();
            const int refusals = KyrTestEnv().Capture().Count("Call of genericCallback refused");
            page->onCallback(page->m_view, c.frame, L"orvaneLauncher", L"genericCallback", two);
            page->onCallback(page->m_view, c.frame, L"orvaneLauncher", L"LoginReply", two);
            EXPECT_EQ(page->m_hooks.size(), taken ? 2u : 0u);
            EXPECT_EQ(m_listener.m_calls.size(), taken ? 1u : 0u);
            EXPECT_EQ(KyrTestEnv().Capture().Count("Call of genericCallback refused"), refusals + (taken ? 0 : 1));
        }
    }
}

// The launcher's own pages are the launcher domain's origin, whatever its path, case or default port.
TEST_F(CKyrUcHtmlRendererTest, OwnPagesAreTheLauncherDomainsOrigin)
{
    m_env.m_env.m_launcherDomain = L"HTTP://Launcher.Test:80/base";
    EXPECT_EQ(KyrUcOwnPagesPattern(m_env.m_env), L"http://launcher.test/*");
    const struct
    {
        const char* url;
        bool own;
    } cases[] = {
        {"http://launcher.test/base/en/", true},
        {"http://launcher.test/elsewhere", true},
        {"http://launcher.test", true},
        {"http://user@launcher.test/x", true},
        {"https://launcher.test/base/", false},
        {"http://launcher.test:8080/base/", false},
        {"http://launcher.test.elsewhere.test/base/", false},
        {"http://elsewhere.test/http://launcher.test/base/", false},
        {"blob:http://launcher.test/5d2c", false},
        {"file:///base/default.html", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(KyrUcIsOwnPage(c.url), c.own);
    }
    // Without a usable domain nothing is own, and no header rule is made.
    for (const wchar_t* domain : {L"", L"launcher.test", L"http://laun*cher.test", L"ftp://launcher.test"}) {
        SCOPED_TRACE(KyrWideToUtf8(domain));
        m_env.m_env.m_launcherDomain = domain;
        EXPECT_EQ(KyrUcOwnPagesPattern(m_env.m_env), L"");
        EXPECT_FALSE(KyrUcIsOwnPage("http://launcher.test/"));
        EXPECT_FALSE(KyrUcIsOwnPage("http://laun*cher.test/"));
        CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
        EXPECT_TRUE(View(renderer)->m_rewriteRules.empty());
    }
}

// The views of the launcher domain's pages stay on them; the views that show other sites by design,
// and the local pages, do not ask. A refused navigation: the renderer's own load fails, a page's is
// offered to the player's browser (one per click, else one per 2 s), a page already shown brings the
// renderer's page back.
TEST_F(CKyrUcHtmlRendererTest, NavigationControlAndRefusedNavigations)
{
    const struct
    {
        int context;
        bool control;
    } views[] = {{R::kRendLogin, true},     {R::kRendNews, true},       {R::kRendNotes, true},   {R::kRendSysSpec, true}, {R::kRendDefault, false},
                 {R::kRendTrouble, false}, {R::kRendExtLogin, false}, {R::kRendVideo, false}, {R::kRendExtLogoff, false}};
    for (const auto& v : views) {
        SCOPED_TRACE(v.context);
        EXPECT_EQ(View(Make(L"", v.context))->m_navigationControl, v.control);
    }
    // Without a launcher domain there is nothing to stay on.
    m_env.m_env.m_launcherDomain.clear();
    EXPECT_FALSE(View(Make(L"", R::kRendLogin))->m_navigationControl);
    m_env.m_env.m_launcherDomain = L"http://launcher.test";

    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/en/");
    KyrWeb::WebView* view = renderer->m_view;
    EXPECT_TRUE(renderer->isOwnDocument(view, "http://launcher.test/other/"));
    EXPECT_FALSE(renderer->isOwnDocument(view, "http://elsewhere.test/"));
    EXPECT_FALSE(renderer->isOwnDocument(nullptr, "http://launcher.test/other/"));
    // Its own load redirected elsewhere: failed, nothing offered.
    m_listener.m_calls.clear();
    renderer->onRefuseNavigation(view, "http://elsewhere.test/landing", false, "");
    EXPECT_EQ(renderer->m_state, R::kStateFailed);
    EXPECT_EQ(m_listener.m_calls, std::vector<std::string>{"state kStateFailed"});

    m_events.Load(view, "http://launcher.test/en/");
    m_core.update();
    ASSERT_EQ(renderer->m_state, R::kStateRendering);
    // Refused navigations, in this order: what the launcher's page started is offered on a click or
    // key press of the player, else one per 2 s; what a page of another site started only on a click
    // inside a frame of its origin (the view's hit test names the documents the click landed in,
    // innermost first): not on a key press, a click on the launcher's page or one inside a frame of
    // a third site. A navigation the browser names no starter for gets none, whatever the click.
    // Each gesture pays for one link.
    const std::string own = "http://launcher.test", ads = "http://ads.test";
    enum EGesture { kNone, kKey, kClick };
    const std::vector<std::string> onOwn = {own}, intoAds = {ads, own}, intoThird = {"http://third.test", own},
                                   intoAdsInner = {"http://inner.test", ads, own};
    const struct
    {
        double later; // seconds since the row before
        EGesture gesture; // the player's, before the navigation
        std::vector<std::string> clicked; // where a click landed
        const char* url;
        std::string initiator;
        bool offered;
    } cases[] = {
        {0, kNone, {}, "http://elsewhere.test/1", own, true},
        {0, kNone, {}, "http://elsewhere.test/2", own, false},
        {0, kClick, onOwn, "http://elsewhere.test/3", own, true},
        {0, kKey, {}, "http://elsewhere.test/4", own, true},
        {0, kNone, {}, "http://elsewhere.test/5", ads, false},
        {0, kKey, {}, "http://elsewhere.test/6", ads, false},
        {0, kClick, onOwn, "http://elsewhere.test/7", ads, false},
        {0, kClick, intoThird, "http://elsewhere.test/8", ads, false},
        {0, kClick, intoAds, "http://elsewhere.test/9", ads, true},
        {0, kNone, {}, "http://elsewhere.test/10", ads, false},
        {0, kClick, intoAdsInner, "http://elsewhere.test/11", ads, true},
        {0, kClick, intoAds, "http://elsewhere.test/12", "", false},
        {0, kClick, onOwn, "http://elsewhere.test/13", "", false},
        {R::LINK_SECONDS, kNone, {}, "http://elsewhere.test/14", own, true},
        {0, kClick, onOwn, "javascript:alert(1)", own, false},
        {0, kNone, {}, "http://elsewhere.test/15", own, true},
        {0, kNone, {}, "http://elsewhere.test/16", ads, false},
        {R::GESTURE_SECONDS, kClick, intoAds, "http://elsewhere.test/17", ads, true},
        {R::GESTURE_SECONDS, kClick, intoAds, "", "", false},
        {R::GESTURE_SECONDS, kNone, {}, "http://elsewhere.test/18", ads, false},
    };
    uint64_t dropped = renderer->m_droppedLinks;
    int navigations = 1, byAds = 0; // the renderer's own load's, above
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        KyrTestEnv().AdvanceTime(c.later);
        if (c.gesture == kClick) {
            View(renderer)->m_pressedOrigins = c.clicked;
            renderer->InjectMouseMessage(WM_LBUTTONDOWN, 0, 0);
        } else if (c.gesture == kKey) {
            renderer->InjectKeyboardMessage(WM_KEYDOWN, 'A', 0);
        }
        if (*c.url == '\0')
            continue;
        m_listener.m_calls.clear();
        renderer->onRefuseNavigation(view, c.url, false, c.initiator);
        EXPECT_EQ(m_listener.m_calls, c.offered ? std::vector<std::string>{std::string("link ") + c.url} : std::vector<std::string>{});
        EXPECT_EQ(renderer->m_droppedLinks, dropped += c.offered ? 0 : 1);
        navigations += std::string(c.url).rfind("http://elsewhere.test/", 0) == 0 ? 1 : 0;
        byAds += c.initiator == ads ? 1 : 0;
    }
    EXPECT_EQ(renderer->m_state, R::kStateRendering);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Navigation to `http://elsewhere.test/"), navigations);
    EXPECT_EQ(KyrTestEnv().Capture().Count("cancelled: not one of the launcher's own pages (started by http://ads.test)"), byAds);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("not offered to the player's browser: not started by one of the launcher's own pages: one link per click inside its frame"));

    // Left once shown: the renderer's page loads again; nothing is offered.
    m_listener.m_calls.clear();
    renderer->onRefuseNavigation(view, "blob:http://elsewhere.test/5d2c", true, "");
    EXPECT_EQ(m_listener.m_calls, std::vector<std::string>{"state kStateLoading"});
    EXPECT_EQ(View(renderer)->Calls().back(), "loadURL(http://launcher.test/en/)");
}

// A window a page opened reaches the player's browser only from the launcher's own documents, at most
// one per click or per 2 s, and only as a web address.
TEST_F(CKyrUcHtmlRendererTest, OpenedWindowsOfOwnPagesOnly)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/en/");
    KyrWeb::WebView* view = renderer->m_view;
    const struct
    {
        const char* url;
        const wchar_t* source;
        bool click; // the player clicked just before
        bool offered;
    } cases[] = {
        {"http://shop.test/a", L"http://launcher.test/en/", false, true},
        {"http://shop.test/b", L"http://launcher.test/en/", false, false},
        {"http://shop.test/c", L"http://ads.test/frame", true, false},
        {"http://shop.test/d", L"", true, false},
        {"file:///etc/passwd", L"http://launcher.test/en/", true, false},
        {"http://shop.test/e", L"http://launcher.test/en/frame", true, true},
        {"http://shop.test/f", L"http://launcher.test/en/", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        m_listener.m_calls.clear();
        if (c.click)
            renderer->InjectKeyboardMessage(WM_KEYDOWN, 'A', 0);
        renderer->onOpenExternalLink(view, c.url, c.source);
        EXPECT_EQ(m_listener.m_calls, c.offered ? std::vector<std::string>{std::string("link ") + c.url} : std::vector<std::string>{});
    }
    EXPECT_EQ(renderer->m_droppedLinks, 5u);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("External link `http://shop.test/c` refused: opened by http://ads.test, not by one of the launcher's own pages"));
}

TEST_F(CKyrUcHtmlRendererTest, EventsOfOtherViewsAreIgnored)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"http://launcher.test/");
    KyrWeb::WebView* other = m_core.createWebView(10, 10);
    renderer->onBeginLoading(other, "http://elsewhere/", L"", 404, L"");
    renderer->onFinishLoading(other);
    renderer->onChangeCursor(other, KyrWeb::CURSOR_HAND);
    EXPECT_EQ(renderer->m_state, R::kStateLoading);
    EXPECT_EQ(renderer->m_cursor, R::KYR_IDC_ARROW);

    const std::pair<KyrWeb::CursorType, int> cursors[] = {{KyrWeb::CURSOR_CROSS, 32515}, {KyrWeb::CURSOR_HAND, 32649}, {KyrWeb::CURSOR_IBEAM, 32513},
                                                          {KyrWeb::CURSOR_WAIT, 32514}, {KyrWeb::CURSOR_MOVE, 32512}};
    for (const auto& [cursor, id] : cursors) {
        renderer->onChangeCursor(renderer->m_view, cursor);
        EXPECT_EQ(renderer->m_cursor, id);
        EXPECT_EQ(m_listener.m_calls.back(), "cursor " + std::to_string(id));
    }
    other->destroy();
}

TEST_F(CKyrUcHtmlRendererTest, EditMenuOnlyForEditableElements)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
    renderer->m_menuAnswer = R::KYR_MENU_COPY;
    renderer->onShowContextMenu(renderer->m_view, 5, 5, KyrWeb::MEDIA_TYPE_NONE, 0, "", "", "", "", L"", false, KyrWeb::EDIT_CAN_COPY);
    renderer->ShowContextMenu(KyrWeb::EDIT_CAN_UNDO | KyrWeb::EDIT_CAN_DELETE);
    EXPECT_TRUE(renderer->m_menus.empty());

    renderer->onShowContextMenu(renderer->m_view, 5, 5, KyrWeb::MEDIA_TYPE_NONE, 0, "", "", "", "", L"", true, KyrWeb::EDIT_CAN_COPY);
    ASSERT_EQ(renderer->m_menus.size(), 1u);
    const std::vector<R::SMenuItem>& items = renderer->m_menus[0];
    ASSERT_EQ(items.size(), 5u);
    const int commands[] = {1, 2, 3, 0, 4};
    const bool grayed[] = {true, false, true, false, true};
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].m_command, commands[i]);
        EXPECT_EQ(items[i].m_grayed, grayed[i]);
    }
    EXPECT_EQ(View(renderer)->Calls().back(), "copy()");
}

TEST_F(CKyrUcHtmlRendererTest, MouseMessagesBecomeViewInput)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
    const size_t before = View(renderer)->Calls().size();
    renderer->InjectMouseMessage(WM_MOUSEMOVE, 0, static_cast<intptr_t>((0xFFFEu << 16) | 30u));
    renderer->InjectMouseMessage(WM_LBUTTONDBLCLK, 0, 0);
    renderer->InjectMouseMessage(WM_RBUTTONDOWN, 0, 0);
    renderer->InjectMouseMessage(WM_MBUTTONUP, 0, 0);
    renderer->InjectMouseMessage(WM_MOUSEWHEEL, static_cast<uintptr_t>(0xFF88u << 16), 0);
    renderer->InjectMouseMessage(WM_RBUTTONDBLCLK, 0, 0);
    renderer->InjectKeyboardMessage(WM_CHAR, 'x', 1);
    const std::vector<std::string> calls(View(renderer)->Calls().begin() + static_cast<long>(before), View(renderer)->Calls().end());
    EXPECT_EQ(calls, (std::vector<std::string>{"injectMouseMove(30,-2)", "injectMouseDown(0)", "injectMouseUp(0)", "injectMouseDown(0)",
                                               "injectMouseUp(0)", "injectMouseDown(2)", "injectMouseUp(1)", "injectMouseWheel(-120,0)",
                                               "injectKeyboardEvent(2,0,120,0)"}));
}

TEST_F(CKyrUcHtmlRendererTest, RenderBufferCopiesAndGrowsTheDirtyRectangle)
{
    CKyrSmartPtr<CTestRenderer> renderer = Make(L"");
    EXPECT_FALSE(renderer->CopyRenderBuffer());
    View(renderer)->Paint({10, 20, 30, 40}, 0x112233FF);
    EXPECT_TRUE(renderer->CopyRenderBuffer());
    EXPECT_TRUE(renderer->m_dirty);
    EXPECT_EQ(renderer->m_dirtyRect.left, 10);
    EXPECT_EQ(renderer->m_dirtyRect.bottom, 60);
    EXPECT_EQ(renderer->m_bitmap.Pixels()[25 * 720 + 15], 0xFF332211u);
    EXPECT_EQ(renderer->m_bitmap.Pixels()[0], 0xFFFFFFFFu);

    View(renderer)->Paint({700, 0, 100, 5}, 0x00FF00FF);
    EXPECT_TRUE(renderer->CopyRenderBuffer());
    EXPECT_EQ(renderer->m_dirtyRect.left, 10);
    EXPECT_EQ(renderer->m_dirtyRect.top, 0);
    EXPECT_EQ(renderer->m_dirtyRect.right, 720);
    EXPECT_EQ(renderer->m_dirtyRect.bottom, 60);
    EXPECT_FALSE(renderer->CopyRenderBuffer());
}

TEST(CKyrUcHtmlRendererUrls, Comparisons)
{
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        wchar_t cut;
        bool match;
    } cases[] = {
        {L"C:\\Kyr\\KyrTools\\Launcher\\Default.html#top", L"file:///c:/kyr/kyrtools/launcher/default.html", L'#', true},
        {L"file:///c:/a.html?x=1", L"FILE:///C:/A.HTML", L'?', true},
        {L"file:///c:/a.html?x=1", L"file:///c:/a.html", L'#', false},
        {L"http://Launcher.Test/en/#news", L"HTTP://launcher.test/en/", L'#', true},
        {L"http://launcher.test/en/", L"http://launcher.test/de/", L'#', false},
        {L"", L"file:///", L'#', true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(KyrWideToUtf8(c.a));
        EXPECT_EQ(R::UrlsMatch(c.a, c.b, c.cut), c.match);
        EXPECT_EQ(R::UrlsMatch(c.b, c.a, c.cut), c.match);
    }
    EXPECT_FALSE(R::IsRemoteUrl(L"FILE:///C:/x.html"));
    EXPECT_TRUE(R::IsRemoteUrl(L"http://launcher.test/"));
    EXPECT_TRUE(R::IsRemoteUrl(L"file://server/share"));
}

// Without a web core or with a view the engine refuses, the renderer stays invalid and never loads.
TEST(CKyrUcHtmlRendererNoEngine, StaysInvalid)
{
    CKyrTestHtmlEnv env;
    CKyrSmartPtr<R> renderer = new R(L"http://launcher.test/", R::kRendNews, nullptr);
    renderer->Init(720, 405);
    EXPECT_EQ(renderer->m_state, R::kStateInvalid);
    CKyrTestWebCore core;
    core.m_failCreate = true;
    renderer->Init(720, 405);
    EXPECT_EQ(renderer->m_state, R::kStateInvalid);
    renderer->Init(0, 405);
    EXPECT_EQ(core.Calls().size(), 1u);
}

} // namespace
