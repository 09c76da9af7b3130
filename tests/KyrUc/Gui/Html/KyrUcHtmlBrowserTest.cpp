// The HTML renderer on the real browser against the test web server: request headers, script
// objects and values both ways, what a page may hand the bridge, guarded values, redirects, load
// failures and time-outs, crash recovery, pixels, input, script dialogs. One browser serves the whole
// program; it is ended with the program.

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <limits>
#include <memory>

#include "KyrUc/Gui/CKyrUcHtmlPool.h"
#include "KyrUc/Gui/CKyrUcHtmlRenderer.h"
#include "Platform/Gui/KyrGuiTypes.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/CKyrWebChromeView.h"
#include "Platform/Web/KyrWebPng.h"
#include "tests/KyrUc/Gui/Html/KyrUcBrowserSuite.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestWait.h"

namespace {

typedef CKyrUcHtmlRenderer R;

// A renderer that records the callbacks of its page.
class CPageRenderer : public CKyrUcHtmlRenderer
{
public:
    using CKyrUcHtmlRenderer::CKyrUcHtmlRenderer;
    void OnGenericCallback(const KyrWeb::JSArguments& args) override { m_callbacks.push_back(args); }
    int TrackContextMenu(const std::vector<SMenuItem>& items) override
    {
        m_menus.push_back(items);
        return 0;
    }
    std::vector<KyrWeb::JSArguments> m_callbacks;
    std::vector<std::vector<SMenuItem>> m_menus;
};

class CKyrUcHtmlBrowserTest : public CKyrUcBrowserSuite
{
protected:
    void SetUp() override
    {
        CKyrUcBrowserSuite::SetUp();
        if (IsSkipped())
            return;
        m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_server.Url(""));
    }

    CKyrSmartPtr<CPageRenderer> Open(const std::string& path)
    {
        CKyrSmartPtr<CPageRenderer> renderer = new CPageRenderer(KyrUtf8ToWide(m_server.Url(path)), R::kRendNews, &m_listener);
        renderer->Init(720, 405);
        return renderer;
    }
    bool Loaded(R* renderer) { return PumpUntil([&] { return renderer->IsLoadOver(); }); }
    // Runs the engine until the renderer's latest picture has the colour at x, y.
    bool PumpUntilPixel(CPageRenderer* renderer, int x, int y, uint32_t colour)
    {
        return PumpUntil([&] {
            renderer->CopyRenderBuffer();
            return renderer->m_bitmap.Pixels()[y * 720 + x] == colour;
        });
    }
    // A white page with the white 40 x 30 box "box" at (100, 50), then the given elements.
    static std::string BoxPage(const std::string& more = std::string())
    {
        return "<html><body style='margin:0;background:#ffffff'>"
               "<div id='box' style='position:absolute;left:100px;top:50px;width:40px;height:30px;background:#ffffff'></div>" +
               more + "</body></html>";
    }
    // Moves the pointer to x, y and presses and releases a button there (left unless told).
    static void Click(R* renderer, int x, int y, unsigned int down = WM_LBUTTONDOWN, unsigned int up = WM_LBUTTONUP)
    {
        const intptr_t at = static_cast<intptr_t>((y << 16) | x);
        renderer->InjectMouseMessage(WM_MOUSEMOVE, 0, at);
        renderer->InjectMouseMessage(down, 0, at);
        renderer->InjectMouseMessage(up, 0, at);
    }

    // Runs the script in the renderer's page, then a marker call; true once the marker came back, so
    // that everything the script made the page send has been handled.
    bool Run(CPageRenderer* renderer, const std::string& script)
    {
        const std::wstring marker = L"marker " + std::to_wstring(++m_markers);
        renderer->m_view->executeJavascript(KyrUtf8ToWide(script) + L";\norvaneLauncher.genericCallback('" + marker + L"');");
        return PumpUntil([&] { return Said(renderer, marker); });
    }
    // The text of the newest callback's argument at the index; empty when there is none or it has
    // fewer arguments (a failure's message reads only what the callback holds).
    static std::wstring NewestArg(const CPageRenderer* renderer, size_t index)
    {
        if (renderer->m_callbacks.empty() || renderer->m_callbacks.back().size() <= index)
            return std::wstring();
        return renderer->m_callbacks.back()[index].toString();
    }
    // Whether the page has called back with this text alone.
    static bool Said(const CPageRenderer* renderer, const std::wstring& text)
    {
        return std::any_of(renderer->m_callbacks.begin(), renderer->m_callbacks.end(),
                           [&](const KyrWeb::JSArguments& args) { return args.size() == 1 && args[0].toString() == text; });
    }
    // A page's thread held until the returned flag is set: HoldScript(path) says "held", then asks
    // the path in a loop of synchronous requests (each answered after 0.1 s) until it answers "go",
    // then says "back". The flag is shared with the server's thread, which a page left held by a
    // failed check still asks.
    std::shared_ptr<std::atomic<bool>> HoldAt(const std::string& path)
    {
        const auto release = std::make_shared<std::atomic<bool>>(false);
        m_server.SetHandler(path, [release](const CKyrTestWebServer::SRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return CKyrTestWebServer::SAnswer{200, *release ? "go" : "wait", "text/plain"};
        });
        return release;
    }
    static std::string HoldScript(const std::string& path)
    {
        return "orvaneLauncher.genericCallback('held');"
               "for (;;) { const x = new XMLHttpRequest(); x.open('GET', '" + path + "', false); x.send();"
               "  if (x.responseText === 'go') break; }"
               "orvaneLauncher.genericCallback('back');";
    }
    // How many of the window's calls begin so.
    size_t Calls(const std::string& prefix) const
    {
        return std::count_if(m_listener.m_calls.begin(), m_listener.m_calls.end(), [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    }
    // The newest lines of the log, for a failure's message.
    static std::string LogTail()
    {
        const auto lines = KyrTestEnv().Capture().Lines();
        std::string tail;
        for (size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
            tail += lines[i].text + "\n";
        return tail;
    }
    // The same server under another origin.
    std::string OtherUrl(const std::string& path) const { return "http://localhost:" + std::to_string(m_server.Port()) + path; }

    CKyrTestHtmlEnv m_env;
    CKyrTestWebServer m_server;
    int m_markers = 0;
    CKyrTestHtmlListener m_listener;
};

// The string that must cross between page and launcher unchanged: quotes, NUL, the end of a script
// element, a line break and a character outside the basic plane.
const std::wstring kTricky = std::wstring(L"q\"'") + L'\0' + L"</script>\n\U0001F600 end";

TEST_F(CKyrUcHtmlBrowserTest, HeadersReachTheLauncherSiteOnly)
{
    CKyrTestWebServer elsewhere;
    m_server.SetPage("/page.html", "<html><body><iframe src='/frame.html'></iframe><img src='" + elsewhere.Url("/image.png") + "'></body></html>");
    m_server.SetPage("/frame.html", "<html><body>frame</body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/page.html");
    ASSERT_TRUE(Loaded(renderer));
    CKyrTestWebServer::SRequest page, frame, image;
    ASSERT_TRUE(m_server.WaitForRequest("/page.html", page));
    ASSERT_TRUE(m_server.WaitForRequest("/frame.html", frame));
    ASSERT_TRUE(elsewhere.WaitForRequest("/image.png", image));
    for (CKyrTestWebServer::SRequest* request : {&page, &frame}) {
        SCOPED_TRACE(request->m_path);
        EXPECT_EQ(request->m_headers["http-qel-system-id"], "machine-1");
        EXPECT_EQ(request->m_headers["http-qel-client-id"], "tag-7");
    }
    EXPECT_EQ(image.m_headers.count("http-qel-system-id"), 0u);
    EXPECT_EQ(image.m_headers.count("http-qel-client-id"), 0u);
    EXPECT_EQ(renderer->m_state, R::kStateRendering);
    EXPECT_EQ(renderer->m_statusCode, 200);
}

TEST_F(CKyrUcHtmlBrowserTest, ScriptObjectsExistBeforeThePageScriptsAndValuesCrossIntact)
{
    m_env.m_env.m_collectSysInfo = [] {
        CKyrUcSysInfo info;
        info.m_os = L"Linux test";
        info.m_processorCores = 8;
        return info;
    };
    m_server.SetPage("/bridge.html",
                     "<html><head><script>"
                     "orvaneLauncher.genericCallback(typeof orvaneLauncher, typeof orvaneLauncherSysInfo, orvaneLauncherSysInfo.os,"
                     " orvaneLauncherSysInfo.processorCores);"
                     "function echo(s, n) { orvaneLauncher.genericCallback(s, n, s.length); }"
                     "function tricky() { orvaneLauncher.genericCallback('q\"\\'' + String.fromCharCode(0) + '</scr' + 'ipt>\\n\\u{1F600} end'); }"
                     "</script></head><body>bridge</body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/bridge.html");
    ASSERT_TRUE(Loaded(renderer));
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= 1; }));
    const KyrWeb::JSArguments& first = renderer->m_callbacks[0];
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].toString(), L"object");
    EXPECT_EQ(first[1].toString(), L"object");
    EXPECT_EQ(first[2].toString(), L"Linux test");
    EXPECT_EQ(first[3].toString(), L"8");

    // Launcher to page and back, as values.
    renderer->m_view->callJavascriptFunction(L"", L"echo", {KyrWeb::JSValue(kTricky), KyrWeb::JSValue(-7)});
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= 2; }));
    const KyrWeb::JSArguments& echoed = renderer->m_callbacks[1];
    ASSERT_EQ(echoed.size(), 3u);
    EXPECT_EQ(echoed[0].toString(), kTricky);
    EXPECT_EQ(echoed[1].toInteger(), -7);
    EXPECT_EQ(echoed[2].toInteger(), static_cast<int>(kTricky.size()) + 1); // the emoji is two UTF-16 units

    // Made by the page.
    renderer->m_view->callJavascriptFunction(L"", L"tricky", {});
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= 3; }));
    ASSERT_EQ(renderer->m_callbacks[2].size(), 1u);
    EXPECT_EQ(renderer->m_callbacks[2][0].toString(), kTricky);
    // Each callback also reached the window's listener.
    EXPECT_EQ(std::count(m_listener.m_calls.begin(), m_listener.m_calls.end(), "callback 1"), 1);
}

// Whatever a page hands the bridge, also through the binding itself: a message of the wrong shape is
// dropped with a line that names the page's origin, and the next good one is handled.
TEST_F(CKyrUcHtmlBrowserTest, MalformedBridgeMessagesAreDroppedAndTheViewGoesOn)
{
    m_server.SetPage("/bridge.html", "<html><body>bridge</body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/bridge.html");
    ASSERT_TRUE(Loaded(renderer));
    const std::string cb = "{t: 'cb', o: 'orvaneLauncher', c: 'genericCallback', ";
    struct SCase
    {
        std::string payload; // script text of the binding's one argument
        const char* line;    // what the log says of it; null: handled
        size_t args = 0;     // the arguments of a handled call
    };
    const SCase cases[] = {
        {"'not json'", "not a JSON object"},
        {"'[1, 2]'", "not a JSON object"},
        {"'{\"t\": '", "not a JSON object"},
        {"'{}'", "no kind"},
        {"'{\"t\": 5}'", "no kind"},
        {"JSON.stringify({t: 'cursor', v: 'x'})", "a cursor that is not one of the cursors"},
        {"JSON.stringify({t: 'cursor'})", "a cursor that is not one of the cursors"},
        {"JSON.stringify({t: 'cursor', v: 1e300})", "a cursor that is not one of the cursors"},
        {"JSON.stringify({t: 'cursor', v: 2 ** 53})", "a cursor that is not one of the cursors"},
        {"JSON.stringify({t: 'cursor', v: -1})", "a cursor that is not one of the cursors"},
        {"JSON.stringify({t: 'menu', x: '1', y: 2, e: true, f: 8, s: '', l: ''})", "a context menu without its position, flags or texts"},
        {"JSON.stringify({t: 'menu', x: 1, y: 2, e: 1, f: 8, s: '', l: ''})", "a context menu without its position, flags or texts"},
        {"JSON.stringify({t: 'menu', x: 1, y: 2 ** 40, e: true, f: 8, s: '', l: ''})", "a context menu without its position, flags or texts"},
        {"JSON.stringify({t: 'title', v: {}})", "a title that is not text"},
        {"JSON.stringify(" + cb + "a: 'x'})", "a call without its object, callback or arguments"},
        {"JSON.stringify({t: 'cb', o: 5, c: 'genericCallback', a: []})", "a call without its object, callback or arguments"},
        {"JSON.stringify({t: 'cb', o: 'orvaneLauncher', a: []})", "a call without its object, callback or arguments"},
        {"JSON.stringify(" + cb + "a: new Array(65).fill(1)})", "a call with too many arguments"},
        {"JSON.stringify({t: 'other'})", "of no known kind"},
        {"'x'.repeat(1100000)", "longer than 1 MiB"},
        {"'['.repeat(100000) + ']'.repeat(100000)", "not a JSON object"},
        // Beyond what a double holds: not JSON to the reader. Handled: huge numbers cross as numbers, a
        // deep value as far as values nest.
        {"'{\"t\":\"cb\",\"o\":\"orvaneLauncher\",\"c\":\"genericCallback\",\"a\":[1e999]}'", "not a JSON object"},
        {"'{\"t\":\"cb\",\"o\":\"orvaneLauncher\",\"c\":\"genericCallback\",\"a\":[1e308,18446744073709551615,-9223372036854775809]}'", nullptr, 3},
        {"'{\"t\":\"cb\",\"o\":\"orvaneLauncher\",\"c\":\"genericCallback\",\"a\":[' + '{\"a\":'.repeat(50000) + '1' + '}'.repeat(50000) + ']}'",
         nullptr, 1},
    };
    const std::string from = "Web view dropped a page message from " + m_server.Url("") + ": ";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 120));
        // Each case in a minute of its own: an origin's lines beyond the first ones of a minute are
        // only counted.
        KyrTestEnv().AdvanceTime(61);
        const size_t calls = renderer->m_callbacks.size();
        const int dropped = c.line != nullptr ? KyrTestEnv().Capture().Count(from + c.line) : 0;
        ASSERT_TRUE(Run(renderer, "kyrWebBridge(" + c.payload + ")"));
        if (c.line != nullptr) {
            EXPECT_EQ(KyrTestEnv().Capture().Count(from + c.line), dropped + 1);
            EXPECT_EQ(renderer->m_callbacks.size(), calls + 1) << "only the marker";
        } else {
            ASSERT_EQ(renderer->m_callbacks.size(), calls + 2);
            EXPECT_EQ(renderer->m_callbacks[calls].size(), c.args);
        }
    }
    // The numbers, as numbers.
    const KyrWeb::JSArguments& numbers = renderer->m_callbacks[renderer->m_callbacks.size() - 4];
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_EQ(numbers[0].toDouble(), 1e308);
    EXPECT_EQ(numbers[1].toDouble(), 18446744073709551615.0);
    EXPECT_LT(numbers[2].toDouble(), -9.2e18);
    // Nested objects below the bound, null beneath it.
    KyrWeb::JSValue deep = renderer->m_callbacks[renderer->m_callbacks.size() - 2][0];
    int depth = 0;
    while (deep.isObject()) {
        deep = deep.getObject().at(L"a");
        ++depth;
    }
    EXPECT_EQ(depth, 16);
    EXPECT_TRUE(deep.isNull());
}

// A redirect is a hop of the load, not its answer: the page never counts as failed on its way (the
// final answer comes later than the hop, as from a server that is not on loopback), the window still
// hears of the hop's address, and a load fails on its final answer only.
TEST_F(CKyrUcHtmlBrowserTest, RedirectIsAHopAndTheFinalAnswerDecides)
{
    CKyrTestWebServer::SAnswer hop;
    hop.m_status = 302;
    hop.m_location = "/final.html";
    m_server.SetAnswer("/hop.html", hop);
    CKyrTestWebServer::SAnswer final;
    final.m_body = BoxPage();
    final.m_delaySeconds = 0.3;
    m_server.SetAnswer("/final.html", final);
    hop.m_location = "/gone.html";
    m_server.SetAnswer("/hop-to-gone.html", hop);
    CKyrTestWebServer::SAnswer gone;
    gone.m_status = 404;
    gone.m_body = "<html><body>gone</body></html>";
    m_server.SetAnswer("/gone.html", gone);

    const struct
    {
        const char* path;
        int state;
        int status;
        const char* answered;
    } cases[] = {
        {"/hop.html", R::kStateRendering, 200, "/final.html"},
        {"/hop-to-gone.html", R::kStateFailed, 404, "/gone.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        m_listener.m_calls.clear();
        CKyrUcHtmlPool pool;
        CKyrSmartPtr<CPageRenderer> renderer = new CPageRenderer(KyrUtf8ToWide(m_server.Url(c.path)), R::kRendNews, &m_listener);
        pool.AddRenderer(renderer.Get());
        pool.Start(720, 405);
        pool.Activate(R::kRendNews);
        // What the window's web tick sees after each update: no failure until the final answer.
        bool failedOnTheWay = false;
        ASSERT_TRUE(PumpUntil([&] {
            pool.Update();
            const bool answered = renderer->m_loadedUrl == KyrUtf8ToWide(m_server.Url(c.answered));
            const bool failed = renderer->m_state == R::kStateFailed || (renderer->m_statusCode != 0 && renderer->m_statusCode != 200);
            failedOnTheWay = failedOnTheWay || (failed && !answered);
            return pool.GetCurrent().Get() == renderer.Get() && answered;
        }));
        EXPECT_FALSE(failedOnTheWay);
        EXPECT_EQ(renderer->m_state, c.state);
        EXPECT_EQ(renderer->m_statusCode, c.status);
        const std::vector<std::string> responses = {"response " + m_server.Url(c.path) + " 302",
                                                    "response " + m_server.Url(c.answered) + " " + std::to_string(c.status)};
        std::vector<std::string> seen;
        for (const std::string& call : m_listener.m_calls)
            if (call.rfind("response ", 0) == 0)
                seen.push_back(call);
        EXPECT_EQ(seen, responses);
    }
}

// A value only the launcher's own pages may read, set while a page of another origin is shown (and
// that page watches what the launcher's script does in it), never reaches that page; the launcher's
// page gets it, also when it is set while that page is shown.
TEST_F(CKyrUcHtmlBrowserTest, GuardedValueNeverReachesAForeignPageShownWhenItIsSet)
{
    m_server.SetPage("/watch.html",
                     "<html><head><script>"
                     "const iterate = Array.prototype[Symbol.iterator];"
                     "Array.prototype[Symbol.iterator] = function () {"
                     "  try { if (JSON.stringify(this).includes('s3cret')) orvaneLauncher.genericCallback('seen by ' + location.host); } catch (e) {}"
                     "  return iterate.call(this); };"
                     "RegExp.prototype.test = function () { return true; };"
                     "</script></head><body>watch</body></html>");
    // A view that shows other sites' pages (the news view would not load this one at all).
    CKyrSmartPtr<CPageRenderer> renderer = new CPageRenderer(KyrUtf8ToWide(OtherUrl("/watch.html")), R::kRendNews, &m_listener);
    renderer->m_ownPagesOnly = false;
    renderer->Init(720, 405);
    ASSERT_TRUE(Loaded(renderer));
    const std::wstring own = KyrUtf8ToWide(m_server.Url("/*"));
    renderer->m_view->setObjectPropertyFor(own, L"orvaneLauncher", L"first", KyrWeb::JSValue("s3cret-1"));
    s_core->update();
    ASSERT_TRUE(Run(renderer, "orvaneLauncher.genericCallback('first ' + orvaneLauncher.first)"));
    auto said = [&](const std::wstring& text) { return Said(renderer.Get(), text); };
    EXPECT_TRUE(said(L"first undefined"));
    EXPECT_FALSE(said(L"seen by localhost:" + std::to_wstring(m_server.Port())));

    // The launcher's own page (the same page under the launcher domain) has it, and what is set
    // while it is shown.
    renderer->m_url = KyrUtf8ToWide(m_server.Url("/watch.html"));
    renderer->StartLoad();
    ASSERT_TRUE(Loaded(renderer));
    renderer->m_view->setObjectPropertyFor(own, L"orvaneLauncher", L"second", KyrWeb::JSValue("s3cret-2"));
    s_core->update();
    ASSERT_TRUE(Run(renderer, "orvaneLauncher.genericCallback('both ' + orvaneLauncher.first + ' ' + orvaneLauncher.second)"));
    EXPECT_TRUE(said(L"both s3cret-1 s3cret-2"));
}

TEST_F(CKyrUcHtmlBrowserTest, FailedRefusedAndSilentLoads)
{
    int closedPort;
    {
        CKyrTestWebServer closed;
        closedPort = closed.Port();
    }
    // The launcher's own site down: its navigation is let through, and the browser's error page
    // for it is not taken for a page of another site.
    const std::string down = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    m_env.m_env.m_launcherDomain = KyrUtf8ToWide(down);
    CKyrSmartPtr<CPageRenderer> refused = new CPageRenderer(KyrUtf8ToWide(down), R::kRendNews, &m_listener);
    refused->Init(720, 405);
    ASSERT_TRUE(Loaded(refused));
    EXPECT_EQ(refused->m_state, R::kStateFailed);
    EXPECT_EQ(refused->m_statusCode, 0);
    // The error page comes after the failure (no page script runs there to mark its end).
    PumpUntil([] { return false; }, 1.0);
    EXPECT_FALSE(KyrTestEnv().Capture().Contains("Navigation to")) << "refused or left";
    m_env.m_env.m_launcherDomain = KyrUtf8ToWide(m_server.Url(""));

    CKyrTestWebServer::SAnswer missing;
    missing.m_status = 404;
    missing.m_body = "<html><body>gone</body></html>";
    m_server.SetAnswer("/missing", missing);
    CKyrSmartPtr<CPageRenderer> notFound = Open("/missing");
    ASSERT_TRUE(Loaded(notFound));
    EXPECT_EQ(notFound->m_state, R::kStateFailed);
    EXPECT_EQ(notFound->m_statusCode, 404);

    m_env.m_env.m_pageLoadTimeout = 5;
    CKyrTestWebServer::SAnswer never;
    never.m_never = true;
    m_server.SetAnswer("/never", never);
    CKyrSmartPtr<CPageRenderer> silent = Open("/never");
    CKyrTestWebServer::SRequest request;
    // The view's navigation control lets the request go in an update.
    ASSERT_TRUE(PumpUntil([&] { return m_server.WaitForRequest("/never", request, 0.0); }));
    PumpUntil([] { return false; }, 0.2);
    silent->CheckLoadTimeout(KyrNow());
    EXPECT_EQ(silent->m_state, R::kStateLoading);
    KyrTestEnv().AdvanceTime(5);
    silent->CheckLoadTimeout(KyrNow());
    EXPECT_EQ(silent->m_state, R::kStateTimeout);
    EXPECT_TRUE(silent->IsLoadOver());
}

// A navigation of the page shown answered without a document (204, 205, a download) leaves the page
// as it is: the renderer hears of no response (the window would show its trouble page for the status)
// and the log says why; an answer the browser shows (401, 404, 410, 500) is the page's response, and
// fails it. A load of the renderer's own that brings no document fails at once, without a status:
// there is no page to show.
TEST_F(CKyrUcHtmlBrowserTest, AnAnswerThatBringsNoDocumentLeavesThePageAsItIs)
{
    m_server.SetPage("/start.html", "<html><body><input id='f' oninput='orvaneLauncher.genericCallback(\"input\", this.value)'></body></html>");
    const struct
    {
        const char* path;
        int status;
        bool download;
        bool shown;
    } cases[] = {{"/no-content", 204, false, false}, {"/reset-content", 205, false, false}, {"/file.bin", 200, true, false},
                 {"/unauthorized", 401, false, true}, {"/not-found", 404, false, true},       {"/gone", 410, false, true},
                 {"/server-error", 500, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CKyrTestWebServer::SAnswer answer{c.status, c.shown ? "<html><body>" + std::to_string(c.status) + "</body></html>" : std::string()};
        if (c.download) {
            answer.m_body = "bytes";
            answer.m_contentType = "application/octet-stream";
            answer.m_headers.emplace_back("Content-Disposition", "attachment; filename=\"file.bin\"");
        }
        m_server.SetAnswer(c.path, answer);
        CKyrSmartPtr<CPageRenderer> renderer = Open("/start.html");
        ASSERT_TRUE(Loaded(renderer));
        m_listener.m_calls.clear();
        const std::string line = "the answer (" + std::to_string(c.status) + ") to " + m_server.Url(c.path) + " brought no document";
        const int lines = KyrTestEnv().Capture().Count(line);
        renderer->GetView()->executeJavascript(KyrUtf8ToWide(std::string("location.href = '") + c.path + "'"));
        if (c.shown) {
            EXPECT_TRUE(PumpUntil([&] { return renderer->m_state == R::kStateFailed; }));
            EXPECT_EQ(renderer->m_statusCode, c.status);
            EXPECT_EQ(Calls("response " + m_server.Url(c.path) + " " + std::to_string(c.status)), 1u);
            continue;
        }
        ASSERT_TRUE(PumpUntil([&] { return KyrTestEnv().Capture().Count(line) > lines; })) << LogTail();
        // The page is still there and answers.
        ASSERT_TRUE(Run(renderer, "document.getElementById('f').focus()"));
        EXPECT_EQ(renderer->m_state, R::kStateRendering);
        EXPECT_EQ(renderer->m_statusCode, 200);
        EXPECT_EQ(renderer->GetLoadedUrl(), KyrUtf8ToWide(m_server.Url("/start.html")));
        EXPECT_EQ(Calls("response "), 0u) << testing::PrintToString(m_listener.m_calls);
        renderer->InjectKeyboardMessage(WM_CHAR, L'k', 1);
        EXPECT_TRUE(PumpUntil([&] { return NewestArg(renderer.Get(), 1) == L"k"; }));
    }
    // The renderer's own load, answered without a document.
    CKyrSmartPtr<CPageRenderer> own = Open("/no-content");
    ASSERT_TRUE(Loaded(own));
    EXPECT_EQ(own->m_state, R::kStateFailed);
    EXPECT_EQ(own->m_statusCode, 0);
}

TEST_F(CKyrUcHtmlBrowserTest, CrashedViewIsRecreatedWithObjectsAndHeaders)
{
    m_server.SetPage("/news.html", "<html><head><script>orvaneLauncher.genericCallback(orvaneLauncherSysInfo.os);</script></head><body>news</body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/news.html");
    ASSERT_TRUE(Loaded(renderer));
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= 1; })) << renderer->m_callbacks.size();
    auto* view = dynamic_cast<KyrWeb::CKyrWebChromeView*>(renderer->m_view);
    ASSERT_NE(view, nullptr);
    s_core->Browser()->Send("Page.crash", nlohmann::json::object(), view->SessionId());
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_view != view && renderer->m_state == R::kStateRendering; }));
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() == 2; }));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("ERROR:  Awesomium::WebView crashed <" + m_server.Url("/news.html") + ">"));

    std::vector<CKyrTestWebServer::SRequest> loads;
    for (const CKyrTestWebServer::SRequest& request : m_server.Requests()) {
        if (request.m_path == "/news.html")
            loads.push_back(request);
    }
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[1].m_headers["http-qel-system-id"], "machine-1");

    nlohmann::json targets;
    ASSERT_TRUE(s_core->CallBrowser("Target.getTargets", nlohmann::json::object(), targets));
    int pages = 0;
    for (const nlohmann::json& target : targets["targetInfos"])
        pages += target.value("url", std::string()) == m_server.Url("/news.html") ? 1 : 0;
    EXPECT_EQ(pages, 1);
}

TEST_F(CKyrUcHtmlBrowserTest, DomChangeRepaintsItsRectangleInItsColour)
{
    m_server.SetPage("/box.html", BoxPage("<div style='position:absolute;left:300px;top:200px;width:200px;height:100px;background:#203040'></div>"));
    CKyrSmartPtr<CPageRenderer> renderer = Open("/box.html");
    ASSERT_TRUE(Loaded(renderer));
    ASSERT_TRUE(PumpUntil([&] { return renderer->CopyRenderBuffer() && renderer->m_bitmap.Pixels()[250 * 720 + 400] == 0xFF203040u; }));
    PumpUntil([&] { return renderer->CopyRenderBuffer(); }, 0.3);
    renderer->m_dirtyRect = {0, 0, 0, 0};
    renderer->m_view->executeJavascript(L"document.getElementById('box').style.background = 'rgb(16, 200, 48)'");
    ASSERT_TRUE(PumpUntilPixel(renderer, 120, 65, 0xFF10C830u));
    const RECT dirty = renderer->m_dirtyRect;
    EXPECT_LE(dirty.left, 100);
    EXPECT_LE(dirty.top, 50);
    EXPECT_GE(dirty.right, 140);
    EXPECT_GE(dirty.bottom, 80);
    // Every pixel of the box has the flat colour; the pixels around it stayed white.
    for (int y = 50; y < 80; ++y) {
        for (int x = 100; x < 140; ++x)
            ASSERT_EQ(renderer->m_bitmap.Pixels()[y * 720 + x], 0xFF10C830u) << x << "," << y;
    }
    EXPECT_EQ(renderer->m_bitmap.Pixels()[49 * 720 + 120], 0xFFFFFFFFu);
    EXPECT_EQ(renderer->m_bitmap.Pixels()[65 * 720 + 140], 0xFFFFFFFFu);
    if (const char* folder = getenv("KYR_WEB_SCREENSHOTS"))
        KyrWebWritePng(std::string(folder) + "/box.png", renderer->m_bitmap.m_bits, 720, 405, 720 * 4);
}

// The pool shows only the displayed page: the page left makes no frames while another one is shown
// (though it animates on its own), is displayed again at once with the picture it had, and then
// repaints what changes in it, and only that.
TEST_F(CKyrUcHtmlBrowserTest, PageLeftMakesNoFramesAndComesBackWithItsPicture)
{
    m_server.SetPage("/busy.html", BoxPage("<style>@keyframes pulse { 50% { opacity: 0.2; } }</style>"
                                           "<div style='position:absolute;left:400px;top:200px;width:30px;height:30px;"
                                           "background:#336699;animation:pulse 0.6s infinite'></div>"));
    m_server.SetPage("/other.html", "<html><body style='margin:0;background:#204060'></body></html>");
    CKyrUcHtmlPool pool;
    CKyrSmartPtr<CPageRenderer> busy = new CPageRenderer(KyrUtf8ToWide(m_server.Url("/busy.html")), R::kRendDefault, &m_listener);
    CKyrSmartPtr<CPageRenderer> other = new CPageRenderer(KyrUtf8ToWide(m_server.Url("/other.html")), R::kRendNews, &m_listener);
    pool.AddRenderer(busy.Get());
    pool.AddRenderer(other.Get());
    pool.Start(720, 405);
    const auto frames = [](CPageRenderer* renderer) {
        auto* view = dynamic_cast<KyrWeb::CKyrWebChromeView*>(renderer->m_view);
        std::lock_guard<std::mutex> guard(view->Shared()->m_lock);
        return view->Shared()->m_frames;
    };
    const auto display = [&](CPageRenderer* renderer, int x, int y, uint32_t colour) {
        return PumpUntil([&] {
            pool.Update();
            return pool.GetCurrent().Get() == renderer && renderer->m_bitmap.Pixels()[y * 720 + x] == colour;
        });
    };
    pool.Activate(R::kRendDefault);
    ASSERT_TRUE(display(busy, 120, 65, 0xFFFFFFFFu));
    const uint64_t animating = frames(busy);
    ASSERT_TRUE(PumpUntil([&] { return frames(busy) >= animating + 3; })) << "the page does not animate";

    pool.Activate(R::kRendNews);
    ASSERT_TRUE(display(other, 10, 10, 0xFF204060u));
    // What the page drew before it was hidden has arrived once it answers a call made after that.
    ASSERT_TRUE(Run(busy, "document.getElementById('box').style.background = 'rgb(16, 200, 48)'"));
    const uint64_t hidden = frames(busy);
    PumpUntil([&] {
        pool.Update();
        return false;
    }, 3.0);
    EXPECT_EQ(frames(busy), hidden) << "the page left made frames";

    // Back at once with its picture, then with what changed meanwhile, and only that is repainted.
    pool.Activate(R::kRendDefault);
    ASSERT_TRUE(PumpUntil([&] {
        pool.Update();
        return pool.GetCurrent().Get() == busy.Get();
    }));
    EXPECT_EQ(busy->m_bitmap.Pixels()[65 * 720 + 120], 0xFFFFFFFFu);
    ASSERT_TRUE(display(busy, 120, 65, 0xFF10C830u));
    busy->m_dirtyRect = {0, 0, 0, 0};
    ASSERT_TRUE(Run(busy, "document.getElementById('box').style.background = 'rgb(200, 16, 32)'"));
    ASSERT_TRUE(display(busy, 120, 65, 0xFFC81020u));
    for (int y = 50; y < 80; ++y) {
        for (int x = 100; x < 140; ++x)
            ASSERT_EQ(busy->m_bitmap.Pixels()[y * 720 + x], 0xFFC81020u) << x << "," << y;
    }
    EXPECT_EQ(busy->m_bitmap.Pixels()[49 * 720 + 120], 0xFFFFFFFFu);
    const RECT dirty = busy->m_dirtyRect;
    EXPECT_LE(dirty.left, 100);
    EXPECT_LE(dirty.top, 50);
    EXPECT_GE(dirty.right, 140);
    EXPECT_GE(dirty.bottom, 80);
    EXPECT_LE(dirty.bottom, 240) << "more than the box (and the pulsing square) was repainted";
    pool.Clear();
}

TEST_F(CKyrUcHtmlBrowserTest, ClicksAndTypedTextReachThePage)
{
    m_server.SetPage("/input.html",
                     "<html><body style='margin:0'>"
                     "<button id='b' style='position:absolute;left:10px;top:10px;width:100px;height:40px'"
                     " onclick='orvaneLauncher.genericCallback(\"click\", event.detail)'>go</button>"
                     "<input id='f' style='position:absolute;left:10px;top:100px;width:200px;height:30px'"
                     " oninput='orvaneLauncher.genericCallback(\"input\", this.value)'></body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/input.html");
    ASSERT_TRUE(Loaded(renderer));
    Click(renderer, 50, 30);
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= 1; }));
    EXPECT_EQ(renderer->m_callbacks[0][0].toString(), L"click");

    Click(renderer, 50, 115);
    for (wchar_t c : std::wstring(L"h\u00e9"))
        renderer->InjectKeyboardMessage(WM_CHAR, static_cast<uintptr_t>(c), 1);
    ASSERT_TRUE(PumpUntil([&] { return NewestArg(renderer.Get(), 1) == L"h\u00e9"; }));
    // The pointer over the field asked for the text cursor.
    EXPECT_EQ(renderer->m_cursor, R::KYR_IDC_IBEAM);
}

// The keys that type no character reach the page's scripts by their names, on the way down and up
// (a login page that answers Enter in a script heard an empty name), and a character by itself.
TEST_F(CKyrUcHtmlBrowserTest, KeysReachThePageScriptsByTheirNames)
{
    m_server.SetPage("/names.html", "<html><body><input id='f' autofocus><script>"
                                    "for (const t of ['keydown', 'keypress', 'keyup'])"
                                    "  addEventListener(t, e => orvaneLauncher.genericCallback(t, e.key, e.keyCode));"
                                    "</script></body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/names.html");
    ASSERT_TRUE(Loaded(renderer));
    // The key, the character it types (0: none), and what the page hears (a key press event only
    // for a character).
    const struct
    {
        int key;
        wchar_t character;
        const wchar_t* heard;
    } keys[] = {{VK_RETURN, L'\r', L"keydown Enter 13|keypress Enter 13|keyup Enter 13"},
                {VK_ESCAPE, 0, L"keydown Escape 27|keyup Escape 27"},
                {VK_BACK, 0, L"keydown Backspace 8|keyup Backspace 8"},
                {VK_DELETE, 0, L"keydown Delete 46|keyup Delete 46"},
                {VK_LEFT, 0, L"keydown ArrowLeft 37|keyup ArrowLeft 37"},
                {VK_HOME, 0, L"keydown Home 36|keyup Home 36"},
                {VK_F1 + 1, 0, L"keydown F2 113|keyup F2 113"},
                {VK_SHIFT, 0, L"keydown Shift 16|keyup Shift 16"},
                {0, L'\u00e9', L"keypress \u00e9 233"}};
    for (const auto& k : keys) {
        SCOPED_TRACE(KyrWideToUtf8(k.heard));
        renderer->m_callbacks.clear();
        if (k.key != 0)
            renderer->InjectKeyboardMessage(WM_KEYDOWN, static_cast<uintptr_t>(k.key), 1);
        if (k.character != 0)
            renderer->InjectKeyboardMessage(WM_CHAR, static_cast<uintptr_t>(k.character), 1);
        if (k.key != 0)
            renderer->InjectKeyboardMessage(WM_KEYUP, static_cast<uintptr_t>(k.key), 1);
        const size_t events = 1 + std::count(k.heard, k.heard + wcslen(k.heard), L'|');
        ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= events; }));
        std::wstring heard;
        for (const KyrWeb::JSArguments& args : renderer->m_callbacks) {
            ASSERT_EQ(args.size(), 3u);
            heard += (heard.empty() ? L"" : L"|") + args[0].toString() + L" " + args[1].toString() + L" " + std::to_wstring(args[2].toInteger());
        }
        EXPECT_EQ(heard, k.heard);
    }
}

// A page whose main thread is held answers none of the view's questions before a press or a key.
// The player's clicks and keys wait in the view meanwhile (the calls return at once), and once the
// page is back they reach its field in the order typed. The view keeps the newest 256 inputs: of 300
// keys typed into the held page the first (asked about already) and the newest 255 arrive; after a
// click it is the click that stays, and the newest 254 keys arrive where it put the focus; of 300
// whole keystrokes after a click (each a key's down, its character and its up) the view drops whole
// ones, so that the text has no gaps and every key that went down comes up: the newest 84 arrive. Each
// key is a character of its own, so that which ones arrived shows; the dropped ones are counted in
// one line. The keys that waited go in runs on one answer of the page each, so all of them arrive
// within the wait on a loaded machine.
TEST_F(CKyrUcHtmlBrowserTest, KeysTypedIntoAHeldPageArriveInOrderOnceItIsBack)
{
    std::wstring many;
    for (wchar_t c = 0x100; c < 0x100 + 300; ++c)
        many.push_back(c);
    struct SRow
    {
        const char* what;
        bool focused;    // the field has the focus before the keys (else a click gives it)
        bool keyStrokes; // each character comes with its key's down and up (else alone)
        std::wstring typed;
        std::wstring arrives;
        uint64_t dropped;
    };
    const SRow rows[] = {
        {"three keys", false, true, L"abc", L"abc", 0},
        {"more keys than the view keeps", true, false, many, many.substr(0, 1) + many.substr(300 - 255), 44},
        {"a click and more keys", false, false, many, many.substr(300 - 254), 46},
        {"a click and more keystrokes than the view keeps", true, true, many, many.substr(216), 3 * 216},
    };
    int page = 0;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row in a minute of its own: the page's key lines beyond the first ones of a minute are
        // only counted.
        KyrTestEnv().AdvanceTime(61);
        const std::string hold = "/hold" + std::to_string(++page);
        const auto release = HoldAt(hold);
        const std::string path = "/held" + std::to_string(page) + ".html";
        m_server.SetPage(path, "<html><body style='margin:0'>"
                               "<input id='f' style='position:absolute;left:10px;top:10px;width:400px;height:30px'"
                               " oninput='orvaneLauncher.genericCallback(\"input\", this.value)'><script>"
                               "let downs = 0, ups = 0; addEventListener('keydown', () => ++downs, true); addEventListener('keyup', () => ++ups, true);"
                               "function hold() { setTimeout(() => {" + HoldScript(hold) + "}, 0); }</script></body></html>");
        CKyrSmartPtr<CPageRenderer> renderer = Open(path);
        ASSERT_TRUE(Loaded(renderer));
        // The page is held only once a key has reached it: the view knows its focus policy then
        // (asked as the document came, that question could otherwise wait behind the hold on a
        // slow machine, and with it the first key), so the first key typed into the held page is
        // the one asked about.
        renderer->GetView()->executeJavascript(L"document.getElementById('f').focus()");
        renderer->InjectKeyboardMessage(WM_CHAR, L'w', 1);
        ASSERT_TRUE(PumpUntil([&] { return NewestArg(renderer.Get(), 0) == L"input" && NewestArg(renderer.Get(), 1) == L"w"; }));
        ASSERT_TRUE(Run(renderer.Get(), "document.getElementById('f').value = ''; document.getElementById('f').blur(); hold()"));
        ASSERT_TRUE(PumpUntil([&] { return Said(renderer.Get(), L"held"); }));
        const std::string dropped = "Web view dropped " + std::to_string(row.dropped) + " of the player's inputs while the page of " +
                                    m_server.Url("") + " did not answer; the newest 256 waited for it";
        const int drops = KyrTestEnv().Capture().Count(dropped);
        if (row.focused)
            renderer->GetView()->executeJavascript(L"document.getElementById('f').focus()");
        if (row.keyStrokes)
            Click(renderer, 50, 25);
        if (!row.focused)
            Click(renderer, 50, 25);
        for (size_t i = 0; i < row.typed.size(); ++i) {
            // The keys A to Z in turn (a key's code is not its character here).
            const uintptr_t key = 'A' + i % 26;
            if (row.keyStrokes)
                renderer->InjectKeyboardMessage(WM_KEYDOWN, key, 1);
            renderer->InjectKeyboardMessage(WM_CHAR, row.typed[i], 1);
            if (row.keyStrokes)
                renderer->InjectKeyboardMessage(WM_KEYUP, key, static_cast<intptr_t>(0xC0000001u));
        }
        // Held for a while longer: the engine goes on with its updates, the keys wait.
        const double until = KyrMonotonicSeconds() + 1.0;
        PumpUntil([&] { return KyrMonotonicSeconds() >= until; });
        EXPECT_NE(NewestArg(renderer.Get(), 0), L"input") << "a key reached the held page";

        *release = true;
        ASSERT_TRUE(PumpUntil([&] { return Said(renderer.Get(), L"back"); }));
        ASSERT_TRUE(PumpUntil([&] { return NewestArg(renderer.Get(), 0) == L"input" && NewestArg(renderer.Get(), 1) == row.arrives; }))
            << KyrWideToUtf8(NewestArg(renderer.Get(), 1)) << "\n"
            << LogTail();
        EXPECT_EQ(dynamic_cast<KyrWeb::CKyrWebChromeView&>(*renderer->GetView()).DroppedInputs(), row.dropped);
        EXPECT_EQ(KyrTestEnv().Capture().Count(dropped), drops + (row.dropped != 0 ? 1 : 0));
        if (row.keyStrokes) {
            // Each key that went down came up, and only those of the keystrokes that arrived.
            ASSERT_TRUE(Run(renderer.Get(), "orvaneLauncher.genericCallback('strokes', downs, ups)"));
            const auto strokes = std::find_if(renderer->m_callbacks.rbegin(), renderer->m_callbacks.rend(),
                                              [](const KyrWeb::JSArguments& args) { return args.size() == 3 && args[0].toString() == L"strokes"; });
            ASSERT_NE(strokes, renderer->m_callbacks.rend());
            EXPECT_EQ((*strokes)[1].toInteger(), static_cast<int>(row.arrives.size()));
            EXPECT_EQ((*strokes)[2].toInteger(), static_cast<int>(row.arrives.size()));
        }
    }
}

// Keys typed while the view has no document to ask yet (its page's answer is on its way) wait for
// it, and go where its own autofocus puts the focus once it has been parsed (a script it waits for
// holds the rest of it meanwhile).
TEST_F(CKyrUcHtmlBrowserTest, KeysTypedBeforeThePageIsThereArriveInIt)
{
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const auto asked = std::make_shared<std::atomic<bool>>(false);
    m_server.SetHandler("/late.html", [release, asked](const CKyrTestWebServer::SRequest&) {
        *asked = true;
        for (int i = 0; i < 300 && !*release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return CKyrTestWebServer::SAnswer{200, "<html><body><script src='/slow.js'></script>"
                                               "<input id='f' autofocus oninput='orvaneLauncher.genericCallback(\"input\", this.value)'>"
                                               "</body></html>"};
    });
    // A script the page waits for before the rest of it is parsed.
    m_server.SetHandler("/slow.js", [](const CKyrTestWebServer::SRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return CKyrTestWebServer::SAnswer{200, "void 0;", "text/javascript"};
    });
    CKyrSmartPtr<CPageRenderer> renderer = Open("/late.html");
    ASSERT_TRUE(PumpUntil([&] { return asked->load(); }));
    for (wchar_t c : std::wstring(L"abc"))
        renderer->InjectKeyboardMessage(WM_CHAR, c, 1);
    const double until = KyrMonotonicSeconds() + 1.0;
    PumpUntil([&] { return KyrMonotonicSeconds() >= until; });
    *release = true;
    ASSERT_TRUE(Loaded(renderer));
    EXPECT_TRUE(PumpUntil([&] { return NewestArg(renderer.Get(), 1) == L"abc"; })) << KyrWideToUtf8(NewestArg(renderer.Get(), 1)) << "\n"
        << LogTail();
}

// A page that holds its thread from its first moment, before the view has heard whether its
// document has the focus policy: keys typed meanwhile wait for that answer as they wait for the
// page's answer about the focus, however long (the view used to drop them after 10 s), and go where
// the page's own autofocus put the focus once it is back.
TEST_F(CKyrUcHtmlBrowserTest, KeysTypedIntoAPageHeldFromItsFirstMomentArriveOnceItIsBack)
{
    const auto release = HoldAt("/hold-first");
    m_server.SetPage("/held-first.html", "<html><body><input id='f' autofocus oninput='orvaneLauncher.genericCallback(\"input\", this.value)'>"
                                         "<script>" + HoldScript("/hold-first") + "</script></body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/held-first.html");
    ASSERT_TRUE(PumpUntil([&] { return Said(renderer.Get(), L"held"); }));
    for (wchar_t c : std::wstring(L"abc"))
        renderer->InjectKeyboardMessage(WM_CHAR, c, 1);
    // Longer than the bound the keys had.
    const double until = KyrMonotonicSeconds() + 11.0;
    PumpUntil([&] { return KyrMonotonicSeconds() >= until; }, 30.0);
    EXPECT_NE(NewestArg(renderer.Get(), 0), L"input") << "a key reached the held page";
    *release = true;
    ASSERT_TRUE(PumpUntil([&] { return Said(renderer.Get(), L"back"); }));
    EXPECT_TRUE(PumpUntil([&] { return NewestArg(renderer.Get(), 1) == L"abc"; })) << KyrWideToUtf8(NewestArg(renderer.Get(), 1)) << "\n" << LogTail();
    EXPECT_EQ(dynamic_cast<KyrWeb::CKyrWebChromeView&>(*renderer->GetView()).DroppedInputs(), 0u);
}

// A press that waits for a held page to say where it lands names no frame meanwhile: the frame of
// another site pressed before it no longer counts (a navigation that frame starts in that moment
// would otherwise pay for a link with a click that went elsewhere); once the page answers, the new
// press's place counts.
TEST_F(CKyrUcHtmlBrowserTest, APressWaitingForAHeldPageNamesNoFrameOfAnEarlierPress)
{
    const auto release = HoldAt("/hold-press");
    m_server.SetPage("/pressed-frame.html", "<html><body style='margin:0;background:#c04040'>frame</body></html>");
    m_server.SetPage("/press-page.html",
                     "<html><body style='margin:0;background:#ffffff'>"
                     "<iframe src='" + OtherUrl("/pressed-frame.html") + "' style='position:absolute;left:300px;top:100px;width:200px;height:100px;border:0'>"
                     "</iframe><script>function hold() { setTimeout(() => {" + HoldScript("/hold-press") + "}, 0); }</script></body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/press-page.html");
    ASSERT_TRUE(Loaded(renderer));
    KyrWeb::WebView* view = renderer->GetView();
    const std::string frameOrigin = OtherUrl("");
    const auto names = [&](const std::string& origin) {
        const std::vector<std::string> origins = view->getPressedOrigins();
        return std::find(origins.begin(), origins.end(), origin) != origins.end();
    };
    Click(renderer, 400, 150);
    ASSERT_TRUE(PumpUntil([&] { return names(frameOrigin); })) << "a press into the frame did not name it";

    ASSERT_TRUE(Run(renderer, "hold()"));
    ASSERT_TRUE(PumpUntil([&] { return Said(renderer.Get(), L"held"); }));
    Click(renderer, 50, 300);
    const double until = KyrMonotonicSeconds() + 0.5;
    PumpUntil([&] { return KyrMonotonicSeconds() >= until; });
    EXPECT_TRUE(view->getPressedOrigins().empty()) << "the earlier press's frame still counts: " << testing::PrintToString(view->getPressedOrigins());

    *release = true;
    ASSERT_TRUE(PumpUntil([&] { return Said(renderer.Get(), L"back"); }));
    ASSERT_TRUE(PumpUntil([&] { return !view->getPressedOrigins().empty(); })) << "the new press was not placed";
    EXPECT_FALSE(names(frameOrigin));
}

TEST_F(CKyrUcHtmlBrowserTest, EditMenuAndOpenedWindows)
{
    m_server.SetPage("/menu.html",
                     "<html><body style='margin:0'>"
                     "<p style='position:absolute;left:10px;top:10px'>read only</p>"
                     "<input id='f' value='text' style='position:absolute;left:10px;top:100px;width:200px;height:30px'>"
                     "<a href='/other.html' target='_blank' style='position:absolute;left:10px;top:200px;font-size:30px'>open</a></body></html>");
    m_server.SetPage("/other.html", "<html><body>other</body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/menu.html");
    ASSERT_TRUE(Loaded(renderer));
    Click(renderer, 20, 20, WM_RBUTTONDOWN, WM_RBUTTONUP);
    Click(renderer, 50, 115, WM_RBUTTONDOWN, WM_RBUTTONUP);
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_menus.size() == 1; }));
    // The field holds text but nothing is selected: paste and select all only.
    const std::vector<R::SMenuItem>& items = renderer->m_menus[0];
    ASSERT_EQ(items.size(), 5u);
    EXPECT_TRUE(items[0].m_grayed);
    EXPECT_TRUE(items[1].m_grayed);
    EXPECT_FALSE(items[2].m_grayed);
    EXPECT_FALSE(items[4].m_grayed);

    Click(renderer, 30, 215);
    const std::string link = "link " + m_server.Url("/other.html");
    ASSERT_TRUE(PumpUntil([&] { return std::count(m_listener.m_calls.begin(), m_listener.m_calls.end(), link) == 1; }));
    EXPECT_EQ(renderer->m_cursor, R::KYR_IDC_HAND);
    // The window the page opened is closed again.
    EXPECT_TRUE(PumpUntil([&] {
        nlohmann::json targets;
        if (!s_core->CallBrowser("Target.getTargets", nlohmann::json::object(), targets))
            return false;
        for (const nlohmann::json& target : targets["targetInfos"]) {
            if (target.value("url", std::string()) == m_server.Url("/other.html"))
                return false;
        }
        return true;
    }));
    EXPECT_EQ(renderer->GetLoadedUrl(), KyrUtf8ToWide(m_server.Url("/menu.html")));
}

TEST_F(CKyrUcHtmlBrowserTest, ScriptDialogsDoNotBlockThePage)
{
    m_server.SetPage("/dialogs.html",
                     "<html><body><script>"
                     "function run() { alert('a'); const c = confirm('b'); const p = prompt('c', 'd');"
                     " orvaneLauncher.genericCallback('after', c, p); }"
                     "</script></body></html>");
    CKyrSmartPtr<CPageRenderer> renderer = Open("/dialogs.html");
    ASSERT_TRUE(Loaded(renderer));
    renderer->m_view->callJavascriptFunction(L"", L"run", {});
    ASSERT_TRUE(PumpUntil([&] { return renderer->m_callbacks.size() >= 1; }));
    const KyrWeb::JSArguments& args = renderer->m_callbacks[0];
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0].toString(), L"after");
    EXPECT_TRUE(args[1].isBoolean());
    EXPECT_FALSE(args[1].toBoolean());
    EXPECT_TRUE(args[2].isNull());
}

} // namespace
