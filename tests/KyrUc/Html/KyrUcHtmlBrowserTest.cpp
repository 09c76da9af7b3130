// The HTML renderer on the real browser against the test web server: request headers, script
// objects and values both ways, load failures and time-outs, crash recovery, pixels, input, script
// dialogs. One browser serves the whole program; it is ended with the program.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KyrUc/Gui/CKyrUcHtmlPool.h"
#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "Platform/Gui/KyrGuiTypes.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/KyrWebPng.h"
#include "tests/KyrUc/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"

namespace {

typedef CKyrUcHtmlRenderer R;

// A renderer that records the callbacks of its page.
class CPageRenderer : public CKyrUcHtmlRenderer
{
public:
    using CKyrUcHtmlRenderer::CKyrUcHtmlRenderer;
    void OnGenericCallback(const KyrWeb::JSArguments& args) override { m_callbacks.push_back(args); }
    std::vector<KyrWeb::JSArguments> m_callbacks;
};

class CKyrUcHtmlBrowserTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (access(KyrWeb::CKyrWebChromeCore::BrowserPath().c_str(), X_OK) != 0)
            return;
        s_core = new KyrWeb::CKyrWebChromeCore(KyrWeb::WebCoreConfig());
    }
    static void TearDownTestSuite()
    {
        delete s_core;
        s_core = nullptr;
    }
    void SetUp() override
    {
        if (s_core == nullptr)
            GTEST_SKIP() << "no browser at " << KyrWeb::CKyrWebChromeCore::BrowserPath();
        m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_server.Url(""));
    }

    // Runs the engine's update until the condition holds; false after the seconds.
    bool PumpUntil(const std::function<bool()>& condition, double seconds = 30.0)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            s_core->update();
            if (condition())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            usleep(2000);
        }
    }
    CKyrSmartPtr<CPageRenderer> Open(const std::string& path)
    {
        CKyrSmartPtr<CPageRenderer> renderer = new CPageRenderer(KyrUtf8ToWide(m_server.Url(path)), R::kRendNews, &m_listener);
        renderer->Init(720, 405);
        return renderer;
    }
    bool Loaded(R* renderer) { return PumpUntil([&] { return renderer->IsLoadOver(); }); }

    static KyrWeb::CKyrWebChromeCore* s_core;
    CKyrTestHtmlEnv m_env;
    CKyrTestWebServer m_server;
    CKyrTestHtmlListener m_listener;
};
KyrWeb::CKyrWebChromeCore* CKyrUcHtmlBrowserTest::s_core = nullptr;

TEST_F(CKyrUcHtmlBrowserTest, PageLoads)
{
    m_server.SetPage("/a.html", "<html><head><title>T</title></head><body style='background:#102030'>x</body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/a.html");
    ASSERT_TRUE(Loaded(renderer));
    EXPECT_EQ(renderer->m_state, R::kStateRendering);
    EXPECT_EQ(renderer->m_statusCode, 200);
    EXPECT_TRUE(PumpUntil([&] { return renderer->GetTitle() == L"T"; }));
    ASSERT_TRUE(PumpUntil([&] { return renderer->CopyRenderBuffer(); }));
    EXPECT_EQ(renderer->m_bitmap.Pixels()[100 * 720 + 300], 0xFF102030u);
}

} // namespace
