// The HTML view pool against the recording web engine: lazy views, promotion of the queue's front,
// pages that fail, never answer or cannot get a view, and stopping.

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "KyrUc/Gui/CKyrUcHtmlPool.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

typedef CKyrUcHtmlRenderer R;

class CKyrUcHtmlPoolTest : public ::testing::Test
{
protected:
    CKyrUcHtmlPoolTest()
    {
        m_pool.Start(720, 405);
        for (int context : {R::kRendDefault, R::kRendNews, R::kRendLogin}) {
            const std::wstring url = context == R::kRendDefault ? L"file:///kyr/default.html" : L"http://launcher.test/" + std::to_wstring(context);
            m_renderers[context] = new R(url, context, &m_listener);
            m_pool.AddRenderer(m_renderers[context]);
        }
    }
    ~CKyrUcHtmlPoolTest() override { m_pool.Clear(); }

    KyrWeb::WebView* ViewOf(int context) { return m_renderers[context]->m_view; }
    // What the view of the context was asked of showing (focus) and hiding (unfocus), in order.
    std::vector<std::string> Shows(int context)
    {
        std::vector<std::string> shows;
        for (const std::string& call : m_core.View(ViewOf(context))->Calls()) {
            if (call == "focus()" || call == "unfocus()")
                shows.push_back(call);
        }
        return shows;
    }
    void LoadOk(int context)
    {
        const bool local = context == R::kRendDefault;
        m_events.Response(ViewOf(context), KyrWideToUtf8(m_renderers[context]->m_url), local ? 0 : 200);
        m_events.Finish(ViewOf(context));
        m_core.update();
    }

    CKyrTestHtmlEnv m_env;
    CKyrTestWebCore m_core;
    SKyrTestViewEvents m_events{m_core};
    CKyrTestHtmlListener m_listener;
    CKyrSmartPtr<R> m_renderers[9];
    CKyrUcHtmlPool m_pool;
};

TEST_F(CKyrUcHtmlPoolTest, DefaultPageFirstThenTheRequestedOne)
{
    EXPECT_EQ(m_core.Views().size(), 0u); // Start came before the renderers: none initialised
    m_pool.Activate(R::kRendDefault);
    ASSERT_NE(ViewOf(R::kRendDefault), nullptr);
    EXPECT_FALSE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), nullptr);
    LoadOk(R::kRendDefault);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendDefault]);

    // Login displayed, then news: default and news are queued; default (loaded) is promoted and only
    // then does news get its view.
    m_pool.Activate(R::kRendLogin);
    EXPECT_FALSE(m_pool.Update()); // default was displayed already: it just leaves the queue
    ASSERT_NE(ViewOf(R::kRendLogin), nullptr);
    LoadOk(R::kRendLogin);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendLogin]);

    KyrTestEnv().Capture().Clear();
    m_pool.Activate(R::kRendNews);
    const auto lines = KyrTestEnv().Capture().Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "HtmlPool activate render > 2");
    EXPECT_EQ(lines[1].text, "HtmlPool activate render > 0");
    EXPECT_EQ(ViewOf(R::kRendNews), nullptr);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendDefault]);
    ASSERT_NE(ViewOf(R::kRendNews), nullptr);
    EXPECT_FALSE(m_pool.Update());
    LoadOk(R::kRendNews);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendNews]);
    // Each page left is hidden once, and shown again when it is displayed again; a new view is shown
    // from its opening.
    EXPECT_EQ(Shows(R::kRendDefault), (std::vector<std::string>{"unfocus()", "focus()", "unfocus()"}));
    EXPECT_EQ(Shows(R::kRendLogin), (std::vector<std::string>{"unfocus()"}));
    EXPECT_TRUE(Shows(R::kRendNews).empty());

    // The displayed page repaints: Update copies it and asks for a repaint.
    m_core.View(ViewOf(R::kRendNews))->Paint({0, 0, 4, 4}, 0x000000FF);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_FALSE(m_pool.Update());
}

// Only the displayed page makes frames, and only while the window shows it; a page waiting in the
// queue keeps making them, so that its picture is ready when it is displayed; a renderer doing work
// of its own (a logoff) is never shown.
TEST_F(CKyrUcHtmlPoolTest, OnlyTheDisplayedPageIsShownWhileTheWindowIs)
{
    CKyrSmartPtr<R> logout = new R(L"http://ext.test/logoff", R::kRendExtLogoff, &m_listener);
    m_pool.AddExtraRenderer(logout, true);
    m_pool.Activate(R::kRendDefault);
    LoadOk(R::kRendDefault);
    EXPECT_TRUE(m_pool.Update());
    m_pool.Activate(R::kRendLogin);
    m_pool.Update();
    m_pool.Update();
    EXPECT_TRUE(Shows(R::kRendDefault).empty());
    EXPECT_TRUE(Shows(R::kRendLogin).empty()) << "the queued page was hidden";

    // Minimised: the displayed page is hidden too, and shown again with the window, its picture
    // copied as soon as one comes.
    m_pool.Update(false);
    m_pool.Update(false);
    EXPECT_EQ(Shows(R::kRendDefault), (std::vector<std::string>{"unfocus()"}));
    m_core.View(ViewOf(R::kRendDefault))->Paint({0, 0, 2, 2}, 0x102030FF);
    EXPECT_TRUE(m_pool.Update(true));
    EXPECT_EQ(Shows(R::kRendDefault), (std::vector<std::string>{"unfocus()", "focus()"}));
    EXPECT_EQ(m_renderers[R::kRendDefault]->m_bitmap.Pixels()[0], 0xFF302010u);
    EXPECT_TRUE(Shows(R::kRendLogin).empty());
    const std::vector<std::string>& logoutCalls = m_core.View(logout->m_view)->Calls();
    EXPECT_EQ(std::count(logoutCalls.begin(), logoutCalls.end(), "unfocus()"), 1);
    EXPECT_EQ(std::count(logoutCalls.begin(), logoutCalls.end(), "focus()"), 0);
}

// A page activated by the listener while the pool makes a view (the window asks for the next page
// when the first one starts loading) comes after the page being made: the window ends on it, not on
// the default page.
TEST_F(CKyrUcHtmlPoolTest, PageActivatedWhileAViewIsMadeComesAfterIt)
{
    struct CActivating : CKyrTestHtmlListener
    {
        void OnHtmlStateChanged(TRenderer renderer) override
        {
            if (pool != nullptr && renderer->m_context == R::kRendDefault && renderer->m_state == R::kStateLoading)
                std::exchange(pool, nullptr)->Activate(R::kRendNews);
        }
        CKyrUcHtmlPool* pool = nullptr;
    } activating;
    activating.pool = &m_pool;
    m_renderers[R::kRendDefault]->m_listener = &activating;
    m_pool.Activate(R::kRendDefault);
    ASSERT_EQ(m_pool.m_queue.size(), 3u);
    EXPECT_EQ(m_pool.m_queue.back(), m_renderers[R::kRendNews]);
    LoadOk(R::kRendDefault);
    while (m_pool.WouldMove())
        m_pool.Update();
    ASSERT_NE(ViewOf(R::kRendNews), nullptr);
    LoadOk(R::kRendNews);
    while (m_pool.WouldMove())
        m_pool.Update();
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendNews]);
    EXPECT_TRUE(m_pool.m_queue.empty());
}

TEST_F(CKyrUcHtmlPoolTest, ReactivatingTheDisplayedPageChangesNothing)
{
    m_pool.Activate(R::kRendDefault);
    LoadOk(R::kRendDefault);
    EXPECT_TRUE(m_pool.Update());
    m_pool.Activate(R::kRendDefault);
    EXPECT_EQ(m_pool.m_queue.size(), 1u);
    EXPECT_FALSE(m_pool.Update());
    EXPECT_TRUE(m_pool.m_queue.empty());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendDefault]);
    m_pool.Activate(7); // no renderer for it: only the default page is queued
    EXPECT_EQ(m_pool.m_queue.size(), 1u);
}

TEST_F(CKyrUcHtmlPoolTest, FailedPagesAreShownAndSilentOnesTimeOut)
{
    m_env.m_env.m_pageLoadTimeout = 10;
    m_pool.Activate(R::kRendDefault);
    LoadOk(R::kRendDefault);
    m_pool.Update();

    // A news page that never answers holds the login page queued behind it until its time-out.
    m_pool.Activate(R::kRendNews);
    m_pool.Update();
    m_pool.Activate(R::kRendLogin);
    KyrTestEnv().AdvanceTime(9);
    m_pool.Update();
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendDefault]);
    EXPECT_EQ(ViewOf(R::kRendLogin), nullptr);
    KyrTestEnv().AdvanceTime(1);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendNews]);
    EXPECT_EQ(m_renderers[R::kRendNews]->m_state, R::kStateTimeout);
    m_pool.Update(); // default, queued again by the login activation
    ASSERT_NE(ViewOf(R::kRendLogin), nullptr);

    // Login's server refuses: failed with status 0, displayed at once.
    m_events.Fail(ViewOf(R::kRendLogin), "http://launcher.test/4");
    m_core.update();
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendLogin]);
    EXPECT_EQ(m_renderers[R::kRendLogin]->m_state, R::kStateFailed);
}

TEST_F(CKyrUcHtmlPoolTest, ViewThatCannotBeMadeBlocksTheQueue)
{
    m_core.m_failCreate = true;
    m_pool.Activate(R::kRendNews);
    EXPECT_EQ(m_renderers[R::kRendDefault]->m_state, R::kStateInvalid);
    KyrTestEnv().AdvanceTime(100);
    EXPECT_FALSE(m_pool.Update());
    EXPECT_EQ(m_pool.m_queue.size(), 2u);
    EXPECT_EQ(m_renderers[R::kRendNews]->m_state, R::kStateInvalid);
}

// An engine that is starting makes the renderer at the queue's front wait for its view (the pool
// asks it nothing that would wait for the start); one that cannot start says why; once the engine
// is up, the next step makes the view and loads the page. A view that went with the browser comes
// back the same way, and loads its page again.
TEST_F(CKyrUcHtmlPoolTest, RenderersWaitForTheEngineToStartAndGetTheirViewsOnceItIsUp)
{
    m_core.m_viewsState = KyrWeb::WebCore::VIEWS_STARTING;
    m_pool.Activate(R::kRendLogin);
    EXPECT_TRUE(m_renderers[R::kRendDefault]->m_waitsForView);
    EXPECT_FALSE(m_pool.Update());
    EXPECT_EQ(m_core.Views().size(), 0u);
    EXPECT_EQ(m_pool.m_engineTrouble, "");

    m_core.m_viewsState = KyrWeb::WebCore::VIEWS_FAILED;
    m_core.m_viewsWhy = "The web browser did not answer within 15 s of its start, 4 times within a minute";
    EXPECT_FALSE(m_pool.Update());
    EXPECT_EQ(m_core.Views().size(), 0u);
    EXPECT_EQ(m_pool.m_engineTrouble, m_core.m_viewsWhy);

    m_core.m_viewsState = KyrWeb::WebCore::VIEWS_READY;
    EXPECT_FALSE(m_pool.Update());
    EXPECT_EQ(m_pool.m_engineTrouble, "");
    ASSERT_NE(ViewOf(R::kRendDefault), nullptr);
    EXPECT_FALSE(m_renderers[R::kRendDefault]->m_waitsForView);
    EXPECT_EQ(m_renderers[R::kRendDefault]->m_state, R::kStateLoading);
    LoadOk(R::kRendDefault);
    EXPECT_TRUE(m_pool.Update());
    ASSERT_NE(ViewOf(R::kRendLogin), nullptr);
    LoadOk(R::kRendLogin);
    EXPECT_TRUE(m_pool.Update());
    EXPECT_EQ(m_pool.GetCurrent(), m_renderers[R::kRendLogin]);

    // The browser went away and is starting again: the login page's view comes back once it is up.
    KyrWeb::WebView* crashed = ViewOf(R::kRendLogin);
    m_core.m_viewsState = KyrWeb::WebCore::VIEWS_STARTING;
    m_events.Crash(crashed);
    m_core.update();
    EXPECT_EQ(ViewOf(R::kRendLogin), nullptr);
    EXPECT_TRUE(m_renderers[R::kRendLogin]->m_waitsForView);
    m_pool.Update();
    EXPECT_EQ(ViewOf(R::kRendLogin), nullptr);
    m_core.m_viewsState = KyrWeb::WebCore::VIEWS_READY;
    m_pool.Update();
    ASSERT_NE(ViewOf(R::kRendLogin), nullptr);
    EXPECT_NE(ViewOf(R::kRendLogin), crashed);
    EXPECT_EQ(m_renderers[R::kRendLogin]->m_state, R::kStateLoading);
    EXPECT_EQ(m_core.View(ViewOf(R::kRendLogin))->Calls().back(), "loadURL(http://launcher.test/4)");
}

TEST_F(CKyrUcHtmlPoolTest, StopAndExtraRenderers)
{
    CKyrSmartPtr<R> logout = new R(L"http://ext.test/logoff", R::kRendExtLogoff, &m_listener);
    m_pool.AddExtraRenderer(logout, true);
    EXPECT_NE(logout->m_view, nullptr);
    EXPECT_TRUE(m_pool.m_queue.empty());
    m_pool.Activate(R::kRendDefault);
    LoadOk(R::kRendDefault);
    m_pool.Update();

    const int updates = m_core.m_updates;
    m_pool.Stop();
    EXPECT_EQ(m_pool.GetCurrent(), nullptr);
    EXPECT_FALSE(m_pool.m_started);
    EXPECT_EQ(m_core.m_updates, updates + 2);
    m_pool.Stop();
    EXPECT_EQ(m_core.m_updates, updates + 2);
    EXPECT_EQ(m_pool.m_renderers.size(), 3u);
    EXPECT_EQ(m_pool.m_extraRenderers.size(), 1u);
}

} // namespace
