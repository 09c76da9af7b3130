// The pixels of a view on the real browser: a view that is not shown makes no frames and its page
// rests, and is brought back with its current picture; a shown page makes frames only when it
// changes, a frame that repeats the picture costs no decoding and marks nothing dirty, and what a
// page animates itself goes on; the engine wakes its owner when a picture changed. Frames are
// counted as the layer receives them.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/CKyrWebChromeView.h"
#include "Platform/Web/WebViewListener.h"
#include "tests/KyrUc/Gui/Html/KyrUcBrowserSuite.h"

namespace {

// A page of the view's size in white with a 20 x 20 box "box" at (40, 30) in black; more goes into
// its body.
std::wstring Page(const std::string& more = std::string())
{
    return KyrUtf8ToWide("data:text/html,<html><body style='margin:0;background:%23ffffff'>"
                         "<div id='box' style='position:absolute;left:40px;top:30px;width:20px;height:20px;background:%23000000'></div>" +
                         more + "</body></html>");
}

// An element the page keeps animating on its own, as a spinner does.
const char* const kSpinner = "<style>@keyframes turn { to { transform: rotate(360deg); } }</style>"
                             "<div style='position:absolute;left:120px;top:30px;width:30px;height:10px;background:%23336699;"
                             "animation:turn 0.7s linear infinite'></div>";

struct SCalls : KyrWeb::WebViewListener
{
    void onCallback(KyrWeb::WebView*, const KyrWeb::FrameInfo&, const std::wstring&, const std::wstring&, const KyrWeb::JSArguments& args) override
    {
        texts.push_back(args.empty() ? std::wstring() : args[0].toString());
    }
    std::vector<std::wstring> texts;
};

// The suite's browser is the page tests' shared one.
class KyrWebFramesTest : public CKyrUcBrowserSuite
{
protected:
    void SetUp() override
    {
        CKyrUcBrowserSuite::SetUp();
        if (IsSkipped())
            return;
        s_core->setWakeup([this] { ++m_wakeups; });
        m_view = dynamic_cast<KyrWeb::CKyrWebChromeView*>(s_core->createWebView(200, 100));
        ASSERT_NE(m_view, nullptr);
        m_view->setListener(&m_calls);
        m_view->createObject(L"test");
        m_view->setObjectCallback(L"test", L"say");
    }
    void TearDown() override
    {
        if (s_core == nullptr)
            return;
        s_core->setWakeup(nullptr);
        if (m_view != nullptr)
            m_view->destroy();
    }

    void Pump(double seconds) { PumpUntil([] { return false; }, seconds); }
    // Frames the view received, and of them the ones decoded.
    uint64_t Frames()
    {
        std::lock_guard<std::mutex> guard(m_view->Shared()->m_lock);
        return m_view->Shared()->m_frames;
    }
    uint64_t Decoded()
    {
        std::lock_guard<std::mutex> guard(m_view->Shared()->m_lock);
        return m_view->Shared()->m_decodedFrames;
    }
    // The rendered picture's pixel (0xAARRGGBB), 0 when there is none.
    uint32_t Pixel(int x, int y)
    {
        const KyrWeb::RenderBuffer* buffer = m_view->render();
        if (buffer == nullptr || x >= buffer->width || y >= buffer->height)
            return 0;
        const unsigned char* p = buffer->buffer + static_cast<size_t>(y) * static_cast<size_t>(buffer->rowSpan) + static_cast<size_t>(x) * 4;
        return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
    }
    bool PumpUntilPixel(int x, int y, uint32_t colour)
    {
        return PumpUntil([&] { return Pixel(x, y) == colour; });
    }
    // Runs the script in the page, then has the page say something back; the page's answer once it
    // came (everything the page sent before it has been received by then), else empty.
    std::wstring Ask(const std::string& script, const std::string& answer)
    {
        const size_t before = m_calls.texts.size();
        m_view->executeJavascript(KyrUtf8ToWide(script + ";test.say(String(" + answer + "));"));
        if (!PumpUntil([&] { return m_calls.texts.size() > before; }))
            return std::wstring();
        return m_calls.texts.back();
    }

    KyrWeb::CKyrWebChromeView* m_view = nullptr;
    SCalls m_calls;
    std::atomic<int> m_wakeups{0};
};

TEST_F(KyrWebFramesTest, HiddenViewMakesNoFramesItsPageRestsAndItComesBackAsItIs)
{
    m_view->loadURL(Page(kSpinner));
    ASSERT_TRUE(PumpUntilPixel(45, 35, 0xFF000000u));
    // Shown, the spinner keeps the frames coming.
    const uint64_t shown = Frames();
    ASSERT_TRUE(PumpUntil([&] { return Frames() >= shown + 5; })) << "the page's animation made no frames";

    m_view->unfocus();
    EXPECT_EQ(Ask("", "document.visibilityState"), L"hidden");
    const uint64_t hidden = Frames();
    // A change while hidden, then several seconds in which the spinner would have turned.
    EXPECT_EQ(Ask("document.getElementById('box').style.background = 'rgb(200, 16, 32)'", "'changed'"), L"changed");
    Pump(3.0);
    EXPECT_EQ(Frames(), hidden) << "frames came while the view was hidden";
    EXPECT_EQ(Pixel(45, 35), 0xFF000000u) << "the last picture stays while hidden";

    m_view->focus();
    EXPECT_TRUE(PumpUntilPixel(45, 35, 0xFFC81020u)) << "the change made while hidden did not come";
    EXPECT_EQ(Ask("", "document.visibilityState"), L"visible");
    const uint64_t again = Frames();
    EXPECT_TRUE(PumpUntil([&] { return Frames() >= again + 5; })) << "the spinner stopped for good";
}

TEST_F(KyrWebFramesTest, StaticPageMakesAFewFramesAndARepeatedPictureIsNotDecodedAgain)
{
    m_view->loadURL(Page());
    ASSERT_TRUE(PumpUntilPixel(45, 35, 0xFF000000u));
    const int wakeups = m_wakeups.load();
    EXPECT_GT(wakeups, 0) << "the engine never woke its owner";
    const uint64_t loaded = Frames();
    Pump(3.0);
    EXPECT_LE(Frames(), loaded + 3) << "a page that does not change kept sending frames";

    // Shown again, the browser sends the picture the view has: nothing is decoded and nothing is
    // dirty, so nothing is repainted.
    m_view->render();
    const uint64_t decoded = Decoded();
    const uint64_t before = Frames();
    m_view->unfocus();
    EXPECT_EQ(Ask("", "document.visibilityState"), L"hidden");
    m_view->focus();
    ASSERT_TRUE(PumpUntil([&] { return Frames() > before; }));
    EXPECT_EQ(Decoded(), decoded);
    EXPECT_FALSE(m_view->isDirty());

    // One element changes: it alone is dirty.
    const int beforeChange = m_wakeups.load();
    m_view->executeJavascript(L"document.getElementById('box').style.background = 'rgb(16, 200, 48)'");
    ASSERT_TRUE(PumpUntil([&] { return m_view->isDirty(); }));
    EXPECT_GT(m_wakeups.load(), beforeChange);
    const KyrWeb::Rect dirty = m_view->getDirtyBounds();
    EXPECT_LE(dirty.x, 40);
    EXPECT_LE(dirty.y, 30);
    EXPECT_GE(dirty.x + dirty.width, 60);
    EXPECT_GE(dirty.y + dirty.height, 50);
    EXPECT_LE(dirty.width * dirty.height, 40 * 40) << "more than the box is dirty";
    EXPECT_EQ(Pixel(45, 35), 0xFF10C830u);
}

} // namespace
