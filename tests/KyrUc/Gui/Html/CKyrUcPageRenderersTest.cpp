// The page renderers against the recording web engine: the login page's bridge (argument shapes,
// requests and their answers, the headers and saved login its view gets), the external login's
// script, the trouble texts, the logoff sequence and the video commands.

#include <gtest/gtest.h>

#include <limits>

#include "KyrUc/Env/CKyrUcRegistry.h"
#include "KyrUc/Gui/CKyrUcExtLoginRenderer.h"
#include "KyrUc/Gui/CKyrUcLoginRenderer.h"
#include "KyrUc/Gui/CKyrUcLogoutRenderer.h"
#include "KyrUc/Gui/CKyrUcTroubleRenderer.h"
#include "KyrUc/Gui/CKyrUcVideoRenderer.h"
#include "Platform/KyrProtectData.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/KyrUc/Gui/KyrUcGuiTestLang.h"
#include "tests/KyrUc/Gui/Html/KyrUcHtmlTestSupport.h"
#include "tests/Support/CKyrTestEnv.h"
#include "Utils/IKyrEnv.h"

namespace {

using KyrWeb::JSArguments;
using KyrWeb::JSValue;
typedef JSValue::Object O;

// Turns each notification it overrides into one text line in the inherited m_calls, in order of
// arrival, so a test can compare a whole sequence of events with a list of strings. The base class
// adds lines of its own to the same list, such as "state kStateRendering", which is why tests
// clear m_calls before the part they check.
class CRecordingListener : public CKyrTestHtmlListener
{
public:
    // Keeps the first argument as text and drops the rest; a call without arguments is recorded as
    // "callback " with nothing after the blank.
    void OnPageCallback(TRenderer, KyrWeb::JSArguments args) override
    {
        m_calls.push_back("callback " + (args.empty() ? std::string() : KyrWideToUtf8(args[0].toString())));
    }
    // The address is read from the renderer at the moment of the notification, so the line shows
    // which page was loaded when the logoff was declared complete.
    void OnExtLogoffCompleted(TRenderer renderer) override
    {
        m_calls.push_back("logoff completed " + KyrWideToUtf8(renderer->GetLoadedUrl()));
    }
    void OnHtmlStep(TRenderer) override { m_calls.push_back("step"); }
    void OnVideoPosition(TRenderer, int position) override { m_calls.push_back("position " + std::to_string(position)); }
    void OnLoginReply(TRenderer, int loginType, std::string data) override
    {
        m_calls.push_back("login " + std::to_string(loginType) + " " + data);
    }
    // The cancel address and the script may be empty, so they stand in brackets: a request with
    // neither ends in "[] []" and cannot be confused with one where a field was lost.
    void OnExtLoginRequest(TRenderer, SKyrUcExtLoginRequest r) override
    {
        m_calls.push_back("ext login " + std::to_string(r.m_id) + " " + KyrWideToUtf8(r.m_requestUrl) + " " +
                          KyrWideToUtf8(r.m_successUrl) + " [" + KyrWideToUtf8(r.m_cancelUrl) + "] [" +
                          KyrWideToUtf8(r.m_script) + "]");
    }
    void OnExtLogoutRequest(TRenderer, SKyrUcExtLogoutRequest r) override
    {
        m_calls.push_back("ext logout " + std::to_string(r.m_id) + " " + KyrWideToUtf8(r.m_logoutUrl) + " [" +
                          KyrWideToUtf8(r.m_script) + "]");
    }
};

// Shared ground of the page renderer tests. A test starts a renderer, plays the page's part with
// Call and Load, and then reads two records: the listener's m_calls for what the window was told,
// and the view's call list for what the page or the engine was told.
class CKyrUcPageRenderersTest : public ::testing::Test
{
protected:
    // Takes ownership of the raw pointer; the returned smart pointer has to be kept for as long as
    // the test uses the renderer. The url is a fallback for a renderer that has none yet: a logout
    // renderer gets its address in the constructor and keeps it.
    template <class T>
    CKyrSmartPtr<T> Start(T* renderer, const std::wstring& url = L"http://launcher.test/en/")
    {
        CKyrSmartPtr<T> kept(renderer);
        if (kept->m_url.empty())
            kept->m_url = url;
        // Init comes after the address is set because it starts the first load: a loadURL call is
        // already recorded when Start returns.
        kept->Init(720, 405);
        return kept;
    }
    // The recording double behind the renderer's view, which holds the calls, rules, callbacks and
    // objects the renderer gave it.
    CKyrTestWebView* View(CKyrUcHtmlRenderer* renderer) { return m_core.View(renderer->m_view); }
    // Plays a script call from a page: the named function of the named object, with the arguments,
    // coming from the given frame. The default object and frame are ones the login renderer
    // accepts, so a test passes others just to check a refusal.
    void Call(CKyrUcHtmlRenderer* renderer, const std::wstring& name, const JSArguments& args,
              const std::wstring& object = L"orvaneLauncher", const KyrWeb::FrameInfo& frame = KyrTestFrame())
    {
        SKyrTestViewEvents{m_core}.Callback(renderer->m_view, object, name, args, frame);
        // Events are queued in the core and handed out by update, so the renderer has reacted by
        // the time this returns and the test can check the outcome at once.
        m_core.update();
    }
    // The view's calls from the given one on that start with the prefix.
    std::vector<std::string> Calls(CKyrUcHtmlRenderer* renderer, const std::string& prefix, size_t from = 0)
    {
        std::vector<std::string> out;
        const auto& calls = View(renderer)->Calls();
        // rfind with position 0 can match nowhere but at the start of the text, which makes it a
        // prefix test. A start index at or past the end of the list gives an empty result.
        for (size_t i = from; i < calls.size(); ++i)
            if (calls[i].rfind(prefix, 0) == 0)
                out.push_back(calls[i]);
        return out;
    }
    // Plays the engine's report that the address has loaded. It does not navigate by itself: no
    // loadURL is recorded for it, so counts of loadURL show just the renderer's own requests.
    void Load(CKyrUcHtmlRenderer* renderer, const std::string& url)
    {
        m_events.Load(renderer->m_view, url);
        m_core.update();
    }
    // Returns void because ASSERT_TRUE needs that of the function it is used in. A failure leaves
    // this helper but not the test that called it, which goes on with the failure recorded.
    static void StoreBinary(const char* name, const std::string& bytes)
    {
        ASSERT_TRUE(CKyrUcTestInstall::StoreUserBinary(name, bytes));
    }
    // With the terminator the registry value carries.
    static std::string Utf16(const std::wstring& text) { return CKyrUcTestInstall::Utf16(text) + std::string(2, '\0'); }

    CKyrUcTestInstall m_install;
    CKyrTestHtmlEnv m_env;
    // Declared before m_events, which is built from it; members are initialised in the order of
    // declaration, so the two must not be swapped. Renderers held in a test body are released
    // before any of these members are destroyed.
    CKyrTestWebCore m_core;
    SKyrTestViewEvents m_events{m_core};
    CRecordingListener m_listener;
};

// A complete login request without a script. The tests change one field of it at a time, so that
// field alone can be the cause of a different outcome.
O LoginRequest()
{
    return O{{L"hidden", JSValue(false)},
             {L"url", JSValue(L"http://provider.test/auth")},
             {L"successUrl", JSValue(L"http://launcher.test/ok")},
             {L"cancelUrl", JSValue(L"http://launcher.test/cancel")}};
}

// Works on its own copy, so the caller's object stays as it was and calls can be nested. An
// existing field is replaced, a new one such as "script" is added.
O With(O object, const std::wstring& name, const JSValue& value)
{
    object[name] = value;
    return object;
}

// Also works on a copy. Removing a name that is not there changes nothing.
O Without(O object, const std::wstring& name)
{
    object.erase(name);
    return object;
}

// Goes through a table of malformed calls to both login callbacks. For each, exactly one more
// matching line must appear in the log; after all of them the listener, the view, the pending
// requests and the id counter must be as they were before.
TEST_F(CKyrUcPageRenderersTest, BadArgumentShapesAreLoggedOnceAndChangeNothing)
{
    // With `hidden` true a request is read as a logout and needs logOutUrl; with false, as in
    // LoginRequest, it is read as a login and needs url, successUrl and cancelUrl.
    const O logout{{L"hidden", JSValue(true)}, {L"logOutUrl", JSValue(L"http://provider.test/out")}};
    const O data{{L"Data", JSValue(L"reply")}, {L"LoginType", JSValue(1)}};
    // One malformed call. The line holds just the end of the expected message; the loop puts the
    // prefix of the callback before it.
    struct SCase
    {
        const wchar_t* callback;
        JSArguments args;
        const char* line;
    };
    const char* const pd = "Bad parameters passed to processData: ";
    const char* const br = "Bad parameters passed to boomerangRedirect: ";
    // A missing field and a null one give the same message. LoginType is strict: the text "1" and
    // the number 1.5 are both refused. An empty cancelUrl is not in the table because it is
    // accepted, unlike an empty url, successUrl or logOutUrl; a null cancelUrl is refused.
    std::vector<SCase> cases = {
        {L"processData", {}, "invalid number of arguments"},
        {L"processData", {JSValue(O(data)), JSValue(1)}, "invalid number of arguments"},
        {L"processData", {JSValue(L"{\"Data\":\"x\"}")}, "not an object"},
        {L"processData", {JSValue(Without(data, L"Data"))}, "Data is null or not a string"},
        {L"processData", {JSValue(With(data, L"Data", JSValue(5)))}, "Data is null or not a string"},
        {L"processData", {JSValue(Without(data, L"LoginType"))}, "loginType not found or not an integer value"},
        {L"processData", {JSValue(With(data, L"LoginType", JSValue(L"1")))}, "loginType not found or not an integer value"},
        {L"processData", {JSValue(With(data, L"LoginType", JSValue(1.5)))}, "loginType not found or not an integer value"},
        {L"processData", {JSValue(With(data, L"Data", JSValue(L"")))}, "string of zero size"},
        {L"boomerangRedirect", {}, "invalid number of arguments"},
        {L"boomerangRedirect", {JSValue(true)}, "not an object"},
        {L"boomerangRedirect", {JSValue(Without(LoginRequest(), L"hidden"))}, "`hidden` is null"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"hidden", JSValue()))}, "`hidden` is null"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"hidden", JSValue(0)))}, "`hidden` is not boolean"},
        {L"boomerangRedirect", {JSValue(Without(LoginRequest(), L"url"))}, "null or not a string"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"successUrl", JSValue(3)))}, "null or not a string"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"cancelUrl", JSValue()))}, "null or not a string"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"url", JSValue(L"")))}, "a string of zero size"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"successUrl", JSValue(L"")))}, "a string of zero size"},
        {L"boomerangRedirect", {JSValue(With(LoginRequest(), L"script", JSValue(7)))}, "script is not null and not a string"},
        {L"boomerangRedirect", {JSValue(Without(logout, L"logOutUrl"))}, "logOutUrl is null or not a string"},
        {L"boomerangRedirect", {JSValue(With(logout, L"logOutUrl", JSValue(L"")))}, "a string of zero size"},
        {L"boomerangRedirect", {JSValue(With(logout, L"script", JSValue(true)))}, "script is not null and not a string"},
    };
    // Every address of a request is a web page's: a local file, inline data, script, the browser's
    // own pages or a relative address never reach the window.
    const wchar_t* const notWeb[] = {L"file:///etc/passwd", L"data:text/html,<p>x</p>", L"javascript:alert(1)", L"about:blank",
                                     L"/relative/page", L"//provider.test/auth", L"http:///no-host", L"ftp://provider.test/"};
    // Adds four rows for each of the eight addresses, three for the login fields and one for the
    // logout, so 32 rows join the 23 above. It also shows that cancelUrl, though it may be empty,
    // is held to the same rule once it has a value.
    for (const wchar_t* address : notWeb) {
        for (const wchar_t* field : {L"url", L"successUrl", L"cancelUrl"})
            cases.push_back({L"boomerangRedirect", {JSValue(With(LoginRequest(), field, JSValue(address)))}, "not an http or https address"});
        cases.push_back({L"boomerangRedirect", {JSValue(With(logout, L"logOutUrl", JSValue(address)))}, "not an http or https address"});
    }
    auto login = Start(new CKyrUcLoginRenderer(&m_listener));
    // Starting the renderer already made calls on the view, so the later check compares with this
    // count and not with zero.
    const size_t before = View(login)->Calls().size();
    m_listener.m_calls.clear();
    for (const SCase& c : cases) {
        // The callback is a plain pointer; making one side a std::wstring compares the texts and
        // not the addresses.
        const std::string line = std::string(c.callback == std::wstring(L"processData") ? pd : br) + c.line;
        SCOPED_TRACE(line);
        // Counted before and after because rows share messages: "invalid number of arguments" is
        // expected twice for processData, so a fixed count of 1 would fail on the second row.
        const int seen = KyrTestEnv().Capture().Count(line);
        Call(login, c.callback, c.args);
        EXPECT_EQ(KyrTestEnv().Capture().Count(line), seen + 1);
    }
    EXPECT_TRUE(m_listener.m_calls.empty());
    EXPECT_EQ(View(login)->Calls().size(), before); // the page got no answer
    EXPECT_TRUE(login->m_pendingRequests.empty());
    // A refused request uses up no id; the first accepted one would still get 1.
    EXPECT_EQ(login->m_requestCounter, 0);

    // Without a listener a request is not even looked at.
    auto alone = Start(new CKyrUcLoginRenderer(nullptr));
    // The request is well formed, so the missing listener is the one reason left for ignoring it.
    Call(alone, L"boomerangRedirect", {JSValue(LoginRequest())});
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Listener has not yet been registered, boomerang request ignored"));
    EXPECT_TRUE(alone->m_pendingRequests.empty());
}

// Follows a login reply from the page to the listener, then checks which callback names, objects
// and calling pages are heard at all.
TEST_F(CKyrUcPageRenderersTest, LoginReplyReachesTheListenerAsNarrowText)
{
    auto login = Start(new CKyrUcLoginRenderer(&m_listener));
    m_listener.m_calls.clear();
    // The text goes out as UTF-8: the one wide character U+00E9 arrives as the two bytes C3 A9.
    // The extra field x, a null, does not disturb the reading of the other two.
    Call(login, L"processData", {JSValue(O{{L"Data", JSValue(L"0A1B caf\u00e9")}, {L"LoginType", JSValue(2)}, {L"x", JSValue()}})});
    EXPECT_EQ(m_listener.m_calls, (std::vector<std::string>{"login 2 0A1B caf\xC3\xA9"}));
    // Other callbacks of the object, and other objects, do nothing here.
    Call(login, L"unknown", {JSValue(1)});
    Call(login, L"processData", {JSValue(O{{L"Data", JSValue(L"x")}, {L"LoginType", JSValue(1)}})}, L"other");
    EXPECT_EQ(m_listener.m_calls.size(), 1u);

    // Only the launcher's login page, a document of the launcher domain's origin (a frame of it too:
    // documents of one origin script each other), logs in or asks for requests; anyone else is
    // refused by origin: as a caller the view does not hear at all, and, where the view hears other
    // sites' pages (its navigation control off), by the login's own check.
    const struct
    {
        // The refused callers differ from the launcher's origin in one way each: the scheme is
        // https, the host merely begins with the launcher's name, or there is no address and so no
        // origin to name. The accepted ones differ in path alone, which is no part of an origin.
        KyrWeb::FrameInfo frame;
        const char* refusal; // null: taken
    } callers[] = {
        {KyrTestFrame("https://launcher.test/en/login"), "https://launcher.test"},
        {KyrTestFrame("http://launcher.test.elsewhere.test/en/"), "http://launcher.test.elsewhere.test"},
        {KyrTestFrame("", true), "(unknown)"},
        {KyrTestFrame("http://launcher.test/en/frame", false), nullptr},
        {KyrTestFrame("http://launcher.test/en/other"), nullptr},
        {KyrTestFrame("http://launcher.test/elsewhere"), nullptr},
    };
    // Runs all callers through both places of refusal. With the flag on, the view's check refuses
    // the call; with it off, the call gets as far as the login renderer, whose own check must
    // refuse the same callers.
    for (bool navigationControl : {true, false}) {
        login->m_ownPagesOnly = navigationControl;
        for (const auto& c : callers) {
            SCOPED_TRACE(c.frame.url + (navigationControl ? "" : " (navigation control off)"));
            m_listener.m_calls.clear();
            Call(login, L"processData", {JSValue(O{{L"Data", JSValue(L"x")}, {L"LoginType", JSValue(1)}})}, L"orvaneLauncher", c.frame);
            Call(login, L"boomerangRedirect", {JSValue(LoginRequest())}, L"orvaneLauncher", c.frame);
            // An accepted caller leaves two lines, one for the login reply and one for the
            // external login request; a refused caller leaves none.
            EXPECT_EQ(m_listener.m_calls.size(), c.refusal == nullptr ? 2u : 0u);
            if (c.refusal == nullptr)
                continue;
            for (const char* callback : {"processData", "boomerangRedirect"}) {
                // The two checks word their refusals differently, so the text shows which of them
                // acted. Mode, callback and origin together make each line unique, hence the exact
                // count of 1.
                const std::string line = navigationControl ? std::string("Call of ") + callback + " refused: it came from a page of " + c.refusal
                                                           : std::string(callback) + " refused: called by " + c.refusal + ", not by";
                EXPECT_EQ(KyrTestEnv().Capture().Count(line), 1) << line;
            }
        }
    }
}

// Follows requests through their whole life: the page asks, the renderer gives the request an id,
// keeps it as pending and tells the listener; the answer comes back under that id, goes to the
// page and removes the request. An id that has been answered is unknown from then on.
TEST_F(CKyrUcPageRenderersTest, RequestsGetIdsAndTheirAnswersReachThePageOnce)
{
    auto login = Start(new CKyrUcLoginRenderer(&m_listener));
    // Only queued here; the update inside Load delivers it. The title is needed later, as the
    // answer to an accepted login carries it.
    m_core.Post(login->m_view, [](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onReceiveTitle(v, L"Log in", L""); });
    Load(login, "http://launcher.test/en/");
    m_listener.m_calls.clear();
    // An empty cancelUrl and a null script are both valid and reach the listener as empty texts,
    // the same as if no script had been given.
    Call(login, L"boomerangRedirect", {JSValue(With(With(LoginRequest(), L"cancelUrl", JSValue(L"")), L"script", JSValue()))});
    Call(login, L"boomerangRedirect", {JSValue(LoginRequest())});
    Call(login, L"boomerangRedirect", {JSValue(With(LoginRequest(), L"script", JSValue(L"fill();")))});
    Call(login, L"boomerangRedirect",
         {JSValue(O{{L"hidden", JSValue(true)}, {L"logOutUrl", JSValue(L"http://provider.test/out")}, {L"script", JSValue(L"bye();")}})});
    // Logins and logouts draw their ids from one counter, in order of arrival: three logins get 1
    // to 3 and the logout gets 4.
    EXPECT_EQ(m_listener.m_calls,
              (std::vector<std::string>{
                  "ext login 1 http://provider.test/auth http://launcher.test/ok [] []",
                  "ext login 2 http://provider.test/auth http://launcher.test/ok [http://launcher.test/cancel] []",
                  "ext login 3 http://provider.test/auth http://launcher.test/ok [http://launcher.test/cancel] [fill();]",
                  "ext logout 4 http://provider.test/out [bye();]"}));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Request for external login [3]: requestUrl=http://provider.test/auth, "
                                                "successUrl=http://launcher.test/ok, cancelUrl=http://launcher.test/cancel, script=fill();"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Request for external logout [4]: logoutUrl=http://provider.test/out, script=bye();"));

    const size_t from = View(login)->Calls().size();
    // The first three calls answer requests 2, 3 and 4. The next three use ids 2, 2 and 4 again,
    // which are no longer pending, so they log a line each and send nothing to the page.
    login->AcceptAuthData(2, L"http://launcher.test/ok?code=5");
    login->CancelLogin(3);
    login->LogoffCompleted(4, L"http://provider.test/bye");
    login->AcceptAuthData(2, L"http://launcher.test/ok?code=6");
    login->CancelLogin(2);
    login->LogoffCompleted(4, L"again");
    const std::string f = "callJavascriptFunction(orvaneLauncher,processBoomerangRedirect,";
    // The page gets its own request back with authData added: the final address for an accepted
    // login or a finished logoff, false for a cancelled login. The title comes with the accepted
    // login alone, and script is there just for requests that had one.
    EXPECT_EQ(Calls(login, "callJavascriptFunction", from),
              (std::vector<std::string>{
                  f + "{authData:\"http://launcher.test/ok?code=5\",cancelUrl:\"http://launcher.test/cancel\",hidden:false,"
                      "successUrl:\"http://launcher.test/ok\",title:\"Log in\",url:\"http://provider.test/auth\"})",
                  f + "{authData:false,cancelUrl:\"http://launcher.test/cancel\",hidden:false,script:\"fill();\","
                      "successUrl:\"http://launcher.test/ok\",url:\"http://provider.test/auth\"})",
                  f + "{authData:\"http://provider.test/bye\",hidden:true,logOutUrl:\"http://provider.test/out\",script:\"bye();\"})"}));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad call to AcceptAuthData: wrong requestId"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad call to CancelLogin: wrong requestId"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad call to LogoffCompleted: wrong requestId<4>"), 1);
    EXPECT_EQ(login->m_pendingRequests.size(), 1u); // request 1 was never answered
    // Ids go on from the last one.
    Call(login, L"boomerangRedirect", {JSValue(LoginRequest())});
    EXPECT_EQ(login->m_requestCounter, 5);
    // https is as good as http; a page that never has its requests answered makes the oldest go.
    for (int i = 0; i < 20; ++i)
        Call(login, L"boomerangRedirect", {JSValue(With(LoginRequest(), L"url", JSValue(L"https://provider.test/auth")))});
    // Five ids were given before the loop and twenty in it, although most of those requests cannot
    // be pending any more: the counter does not go back when requests are answered or dropped.
    EXPECT_EQ(login->m_requestCounter, 25);
    EXPECT_EQ(login->m_pendingRequests.size(), CKyrUcLoginRenderer::MAX_PENDING_REQUESTS);
    // The lowest id left must be the start of an unbroken run up to 25. This holds for limits up
    // to 21, the number of ids from 5 to 25; with a higher limit the answered ids 2 to 4 would
    // leave a gap and the formula would no longer fit.
    EXPECT_EQ(login->m_pendingRequests.begin()->first, 25 - static_cast<int>(CKyrUcLoginRenderer::MAX_PENDING_REQUESTS) + 1);
    // Request 1 had been waiting since the start of the test, so it is the oldest and goes first.
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Request [1] forgotten"));
}

// Checks what the login view is given at its start and for which addresses. The saved values must
// be in the registry before Start, as the renderer hands them over while it is being initialised.
TEST_F(CKyrUcPageRenderersTest, TheViewGetsTheHelloHeaderAndTheSavedLoginOnlyForTheLauncherDomain)
{
    std::vector<uint8_t> blob;
    // The quote, the blank and the letter outside ASCII check that the password comes through
    // unchanged, with the terminator removed.
    const std::string plain = Utf16(L"pa\"ss w\u00f6rd");
    ASSERT_TRUE(KyrProtectData(plain.data(), plain.size(), blob));
    // The password is stored in protected form, the user name below as plain UTF-16 text, so the
    // renderer has to read the two in different ways.
    StoreBinary("SavedPassword", std::string(blob.begin(), blob.end()));
    StoreBinary("SavedUserName", Utf16(L"player"));

    auto login = Start(new CKyrUcLoginRenderer(&m_listener));
    CKyrTestWebView* view = View(login);
    // The rule name links two tables: this one holds the headers, and the rewrite rules say for
    // which address pattern they are sent. If the names differed, the pattern would point to no
    // headers.
    const KyrWeb::HeaderDefinition& headers = view->m_headerDefinitions.at("extraHeadersRule");
    EXPECT_EQ(headers.at("Http-Qel-Hello-Version"), "9");
    EXPECT_EQ(view->m_rewriteRules.at(L"http://launcher.test/*"), "extraHeadersRule");
    // The comparison covers the order of the names too, so a callback added or moved in the
    // renderer has to be changed here as well.
    EXPECT_EQ(view->m_callbacks.at(L"orvaneLauncher"),
              (std::vector<std::wstring>{L"genericCallback", L"processData", L"boomerangRedirect", L"onUIReady"}));
    const auto& shared = view->m_objects.at(L"orvaneLauncher");
    // The guid depends on the environment's client id: with that cleared, as in
    // WithoutSavedLoginNothingIsGiven, the object has no guid property.
    EXPECT_EQ(shared.at(L"guid"), JSValue("tag-7"));
    // Not on the object every document of the view sees.
    EXPECT_EQ(shared.count(L"oldLogin"), 0u);
    EXPECT_EQ(shared.count(L"oldPassword"), 0u);
    // These properties are kept by address pattern, so the saved login is tied to pages under the
    // launcher domain.
    const auto& own = view->m_patternProperties.at(L"http://launcher.test/*").at(L"orvaneLauncher");
    EXPECT_EQ(own.at(L"oldLogin"), JSValue("player"));
    EXPECT_EQ(own.at(L"oldPassword"), JSValue(L"pa\"ss w\u00f6rd"));
    // A second entry would mean that something is handed to pages of another pattern as well.
    EXPECT_EQ(view->m_patternProperties.size(), 1u);

    // Other renderers send no hello version.
    auto news = Start(new CKyrUcHtmlRenderer(CKyrUcHtmlRenderer::kRendNews, &m_listener));
    // at throws if the rule is missing, so this also shows that the news view does have the header
    // rule and lacks just this one header.
    EXPECT_EQ(View(news)->m_headerDefinitions.at("extraHeadersRule").count("Http-Qel-Hello-Version"), 0u);
}

TEST_F(CKyrUcPageRenderersTest, WithoutSavedLoginNothingIsGiven)
{
    m_env.m_env.m_clientId.clear();
    // Installed again after the change and before Start, so the renderer is initialised with the
    // environment that has no client id.
    m_env.Install();
    auto login = Start(new CKyrUcLoginRenderer(&m_listener));
    EXPECT_TRUE(View(login)->m_patternProperties.empty());
    EXPECT_EQ(View(login)->m_objects.at(L"orvaneLauncher").count(L"guid"), 0u);
}

TEST_F(CKyrUcPageRenderersTest, ExternalLoginScriptRunsOnEveryLoadInsteadOfTellingTheListener)
{
    // The plain pointer is there to set the script before Start takes ownership and begins the
    // load. From Start on, withScript owns the object.
    auto ext = new CKyrUcExtLoginRenderer(&m_listener);
    ext->m_script = L"document.forms[0].submit();";
    auto withScript = Start(ext, L"http://provider.test/auth");
    Load(withScript, "http://provider.test/auth");
    // Moves the renderer to a second page of the provider: the new address is set, StartLoad asks
    // for it, and Load then reports it as loaded.
    withScript->m_url = L"http://provider.test/step2";
    withScript->StartLoad();
    Load(withScript, "http://provider.test/step2");
    // Two pages were loaded, so the script must have run twice. With a script set, the listener is
    // not told that the page is rendering; the second half shows the opposite for a renderer
    // without one.
    EXPECT_EQ(Calls(withScript, "executeJavascript"),
              (std::vector<std::string>(2, "executeJavascript(document.forms[0].submit();)")));
    EXPECT_EQ(std::count(m_listener.m_calls.begin(), m_listener.m_calls.end(), "state kStateRendering"), 0);

    m_listener.m_calls.clear();
    auto plain = Start(new CKyrUcExtLoginRenderer(&m_listener), L"http://provider.test/auth");
    Load(plain, "http://provider.test/auth");
    EXPECT_TRUE(Calls(plain, "executeJavascript").empty());
    EXPECT_EQ(m_listener.m_calls.back(), "state kStateRendering");
}

// Adds the language texts the trouble page shows. As a member of the derived fixture, m_lang is
// set up after the install and environment of the base and removed before them.
class CKyrUcTroubleRendererTest : public CKyrUcPageRenderersTest
{
protected:
    // Some texts are awkward on purpose: one body has its markup as entities, which must come out
    // as real tags, and the torrent texts hold more conversions than there are values to fill in.
    CKyrTestGuiLang m_lang{{{1033, "en", "English"}},
                           {{"ERR_NO_CONNECTION_CAPTION", "No connection"},
                            {"ERR_NO_CONNECTION_BODY", "Check the &lt;b&gt;network&lt;/b&gt;."},
                            {"ERR_SERVER_ERROR_CAPTION", "Server error"},
                            {"ERR_SERVER_ERROR_BODY", "Try later."},
                            {"ERR_BLOCKER_APP_CAPTION", "%s blocks the launcher"},
                            {"ERR_BLOCKER_APP_TEXT", "Close %s, then retry."},
                            {"ERR_TORRENT_CAPTION", "%d%s%s"},
                            {"ERR_TORRENT_BODY", "Sharing: %s %ls %i %%"},
                            {"ERR_CALLBACK_TEXT", "Retry"}}};
};

// Checks which texts each kind of trouble gets, how the detected program names are put into them,
// and when the page receives the result.
TEST_F(CKyrUcTroubleRendererTest, KindsChooseTheLanguageTextsAndNameTheDetectedPrograms)
{
    // The fixture's detection: category 3 finds two programs, category 2 none, then one.
    std::map<int, std::wstring> detected{{3, L"Shield, Guard.exe"}};
    auto trouble = Start(new CKyrUcTroubleRenderer(L"file:///install/KyrTools/Launcher/trouble.html", &m_listener));
    std::vector<int> asked;
    // Replaces the detection of running programs. It captures by reference, so the later change of
    // detected[2] is seen by the next SetError, and asked records which categories were looked up
    // and in which order.
    trouble->m_detectBlockers = [&](int category) {
        asked.push_back(category);
        return detected[category];
    };
    // The ending expected for the two kinds that name programs. Its label is the text
    // ERR_CALLBACK_TEXT, and a click calls genericCallback with 0.
    const std::wstring link = std::wstring(L"<br><br><br>&#9654; <a href=\"javascript: void(0);\"onClick=\"orvaneLauncher."
                                           L"genericCallback(0);\"style=\"font-size: 12pt;\">Retry</a>");
    struct SCase
    {
        int kind;
        std::wstring caption, body;
    };
    // Names replace the first %s and no other: with none detected, "%d%s%s" becomes "%d%s". In the
    // body the empty name leaves two blanks in a row, and %% becomes a single percent sign. The
    // kinds 4 and -1 follow one that had texts, so they also show that an unknown kind clears the
    // old ones.
    const SCase cases[] = {
        {0, L"No connection", L"Check the <b>network</b>."},
        {1, L"Server error", L"Try later."},
        {2, L"Shield, Guard.exe blocks the launcher", L"Close Shield, Guard.exe, then retry." + link},
        // Nothing detected: the names are empty and the link still ends the body; a translation's
        // extra conversions are shown as written.
        {3, L"%d%s", L"Sharing:  %ls %i %" + link},
        {4, L"", L""},
        {-1, L"", L""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.kind);
        trouble->SetError(c.kind);
        EXPECT_EQ(trouble->m_caption, c.caption);
        EXPECT_EQ(trouble->m_body, c.body);
    }
    // Kind 2 looks up category 3 and kind 3 looks up category 2, so the numbers cross over. The
    // other kinds look up nothing.
    EXPECT_EQ(asked, (std::vector<int>{3, 2}));
    detected[2] = L"Share";
    trouble->SetError(3);
    // The same caption as above, now with one program found: "%d%s%s" becomes "%dShare%s".
    EXPECT_EQ(trouble->m_caption, L"%dShare%s");

    // The page gets the texts when its document is ready.
    trouble->SetError(1);
    m_core.Post(trouble->m_view, [](KyrWeb::WebViewListener& l, KyrWeb::WebView* v) { l.onDOMReady(v); });
    m_core.update();
    // Exactly one call, with the texts of the last SetError: the earlier ones were made before the
    // document was ready and sent nothing to the page.
    EXPECT_EQ(Calls(trouble, "callJavascriptFunction"),
              (std::vector<std::string>{"callJavascriptFunction(,SetContent,\"Server error\",\"Try later.\")"}));
}

// The full logoff with a script: load the provider's page, run the script, wait for it to report
// an address through genericCallback, load that address, and report completion once it has loaded.
TEST_F(CKyrUcPageRenderersTest, LogoutRunsItsScriptFollowsTheReportedAddressAndThenCompletes)
{
    auto logout = Start(new CKyrUcLogoutRenderer(L"http://provider.test/out", L"logout();", 4, &m_listener));
    // The address given to the constructor is loaded, not the default of Start.
    EXPECT_EQ(Calls(logout, "loadURL"), (std::vector<std::string>{"loadURL(http://provider.test/out)"}));
    Load(logout, "http://provider.test/out");
    EXPECT_EQ(Calls(logout, "executeJavascript"), (std::vector<std::string>{"executeJavascript(logout();)"}));
    Call(logout, L"genericCallback", {JSValue(L"http://provider.test/done")});
    // The flag is set when the address is reported, before it has loaded. It makes the next
    // finished load count as the end of the logoff and keeps the script from running again.
    EXPECT_TRUE(logout->m_logoutDone);
    EXPECT_EQ(Calls(logout, "loadURL").back(), "loadURL(http://provider.test/done)");
    // Being sent to the last address is not enough: the listener is told after that page has
    // loaded.
    EXPECT_EQ(std::count(m_listener.m_calls.begin(), m_listener.m_calls.end(), "logoff completed http://provider.test/done"), 0);
    Load(logout, "http://provider.test/done");
    EXPECT_EQ(m_listener.m_calls.back(), "logoff completed http://provider.test/done");
    // The number of the page's request, still known at the end so that the answer can be given
    // under it.
    EXPECT_EQ(logout->m_requestId, 4);
    EXPECT_EQ(Calls(logout, "executeJavascript").size(), 1u); // the script ran once
    // The window also heard the callback.
    EXPECT_NE(std::find(m_listener.m_calls.begin(), m_listener.m_calls.end(), "callback http://provider.test/done"),
              m_listener.m_calls.end());
}

// With no script there is nothing to wait for, so the first loaded page already ends the logoff.
TEST_F(CKyrUcPageRenderersTest, LogoutWithoutScriptCompletesWithTheFirstPage)
{
    auto logout = Start(new CKyrUcLogoutRenderer(L"http://provider.test/out", L"", 2, &m_listener));
    Load(logout, "http://provider.test/out");
    EXPECT_TRUE(Calls(logout, "executeJavascript").empty());
    EXPECT_EQ(m_listener.m_calls.back(), "logoff completed http://provider.test/out");
}

// Checks the logout callback with an early, a missing, a surplus, a wrongly typed and an empty
// argument.
TEST_F(CKyrUcPageRenderersTest, LogoutCallbackShapes)
{
    auto logout = Start(new CKyrUcLogoutRenderer(L"http://provider.test/out", L"logout();", 4, &m_listener));
    // Still loading: an address is kept for later, not loaded.
    Call(logout, L"genericCallback", {JSValue(L"http://provider.test/early")});
    EXPECT_EQ(logout->m_url, L"http://provider.test/early");
    // The one load is that of Start; the early address changed m_url without starting another.
    EXPECT_EQ(Calls(logout, "loadURL").size(), 1u);
    Load(logout, "http://provider.test/out");

    // A fresh renderer, as the first one already has an address reported to it.
    auto second = Start(new CKyrUcLogoutRenderer(L"http://provider.test/out", L"logout();", 5, &m_listener));
    Load(second, "http://provider.test/out");
    const size_t loads = Calls(second, "loadURL").size();
    // No or two arguments: ignored without a line; a number: logged, nothing changes.
    Call(second, L"genericCallback", {});
    Call(second, L"genericCallback", {JSValue(L"a"), JSValue(L"b")});
    Call(second, L"genericCallback", {JSValue(5)});
    // Of the three calls just made, the one with the number is the one that logs; the count of
    // arguments is not worth a line here.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad parameters passed to logout callback: not a string"), 1);
    EXPECT_FALSE(second->m_logoutDone);
    // An empty address marks the logoff done and loads nothing, so nothing completes.
    m_listener.m_calls.clear();
    Call(second, L"genericCallback", {JSValue(L"")});
    EXPECT_TRUE(second->m_logoutDone);
    EXPECT_EQ(Calls(second, "loadURL").size(), loads);
    // Looks at all recorded lines, as other notifications such as the callback itself may well be
    // among them.
    for (const std::string& call : m_listener.m_calls)
        EXPECT_EQ(call.rfind("logoff completed", 0), std::string::npos) << call;
}

// The views that show other sites' pages load web pages only, whatever a page hands them; a logoff
// that cannot go on is over, and so is one that takes too long.
TEST_F(CKyrUcPageRenderersTest, ExternalViewsLoadOnlyWebPagesAndAStuckLogoffEnds)
{
    // The refusal comes before the engine is asked: no loadURL is recorded, the renderer goes to
    // the failed state and the listener hears of it.
    auto ext = Start(new CKyrUcExtLoginRenderer(&m_listener), L"file:///etc/passwd");
    EXPECT_TRUE(Calls(ext, "loadURL").empty());
    EXPECT_EQ(ext->m_state, CKyrUcHtmlRenderer::kStateFailed);
    EXPECT_EQ(m_listener.m_calls.back(), "state kStateFailed");
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Navigation to `file:///etc/passwd` cancelled: not an http or https address"));

    auto logout = Start(new CKyrUcLogoutRenderer(L"http://provider.test/out", L"logout();", 4, &m_listener));
    Load(logout, "http://provider.test/out");
    EXPECT_FALSE(logout->IsFinished(KyrNow()));
    Call(logout, L"genericCallback", {JSValue(L"data:text/html,<script>x()</script>")});
    // The one load is the first page; the reported address is refused. The renderer then fails and
    // counts as finished at once, without waiting for the time limit.
    EXPECT_EQ(Calls(logout, "loadURL").size(), 1u);
    EXPECT_EQ(logout->m_state, CKyrUcHtmlRenderer::kStateFailed);
    EXPECT_TRUE(logout->IsFinished(KyrNow()));

    auto slow = Start(new CKyrUcLogoutRenderer(L"http://provider.test/out", L"logout();", 5, &m_listener));
    Load(slow, "http://provider.test/out");
    // The limit is inclusive: one second short of LOGOUT_SECONDS the logoff still runs, at
    // LOGOUT_SECONDS it is over. The time is passed in, so the test need not wait.
    EXPECT_FALSE(slow->IsFinished(KyrNow() + CKyrUcLogoutRenderer::LOGOUT_SECONDS - 1));
    EXPECT_TRUE(slow->IsFinished(KyrNow() + CKyrUcLogoutRenderer::LOGOUT_SECONDS));
}

// Commands to the video page are kept as pending flags until the page reports its first duration,
// which is taken as the sign that it is ready. FlushCommands then sends what is pending and clears
// it.
TEST_F(CKyrUcPageRenderersTest, VideoCommandsWaitForTheFirstDurationAndGoOutInTheFixedOrder)
{
    auto video = Start(new CKyrUcVideoRenderer(&m_listener), L"http://launcher.test/en/home/youtube");
    EXPECT_EQ(View(video)->m_callbacks.at(L"orvaneLauncher"),
              (std::vector<std::wstring>{L"genericCallback", L"processVideoDuration", L"processVideoEvent",
                                         L"processVideoPosition"}));
    // The window's start of the video, and a pause and seek besides, all before the page is ready.
    video->m_volume = 0.66;
    // Each value has its own flag; setting the value alone sends nothing. The flags survive the
    // flushes made before the page is ready, otherwise the commands would be lost.
    video->m_volumePending = true;
    video->FlushCommands();
    video->m_playPending = true;
    video->FlushCommands();
    video->m_seekPosition = 30.5;
    video->m_seekPending = true;
    video->m_pausePending = true;
    video->FlushCommands();
    EXPECT_TRUE(Calls(video, "callJavascriptFunction").empty());
    Call(video, L"processVideoDuration", {JSValue(120)});
    const std::string f = "callJavascriptFunction(orvaneLauncher,";
    // The order is play, pause, volume, seek, whatever the order in which they were asked for:
    // here volume came first, then play, then seek and pause. The volume 0.66 is sent as 66, the
    // seek position as it is.
    EXPECT_EQ(Calls(video, "callJavascriptFunction"),
              (std::vector<std::string>{f + "playVideo)", f + "pauseVideo)", f + "setVolume,66)", f + "seekTo,30.5)"}));
    // A second duration only updates it.
    Call(video, L"processVideoDuration", {JSValue(240)});
    // The flags were cleared by the first sending, so a further duration finds nothing to repeat.
    EXPECT_EQ(Calls(video, "callJavascriptFunction").size(), 4u);
    EXPECT_EQ(video->m_duration, 240);
    // Ready: each flush sends at once; the volume in whole percent, truncated.
    video->m_volume = 0.999;
    video->m_volumePending = true;
    video->FlushCommands();
    // 0.999 gives 99.9 percent and is sent as 99, not rounded up to 100.
    EXPECT_EQ(Calls(video, "callJavascriptFunction").back(), f + "setVolume,99)");
    // Cleared by the sending, so the next flush does not send the volume again.
    EXPECT_FALSE(video->m_volumePending);
}

// The position goes to the listener as the whole quotient of position and duration: 90 of 120
// gives 0, 240 of 120 gives 2. The test covers the callbacks' names, their argument counts and the
// extreme values.
TEST_F(CKyrUcPageRenderersTest, VideoPositionEventsAndNames)
{
    auto video = Start(new CKyrUcVideoRenderer(&m_listener), L"http://launcher.test/en/home/youtube");
    m_listener.m_calls.clear();
    // With no duration yet there is nothing to divide by; the listener still gets a report, with
    // 0.
    Call(video, L"processVideoPosition", {JSValue(90)}); // duration still 0
    Call(video, L"processVideoDuration", {JSValue(120)});
    Call(video, L"processVideoPosition", {JSValue(90)});
    Call(video, L"processVideoPosition", {JSValue(240)});
    Call(video, L"processVideoEvent", {JSValue(L"ended"), JSValue(3)});
    // Names in other letter case are not the page's callbacks.
    Call(video, L"ProcessVideoEvent", {});
    // Had this been taken as the page's callback, the duration would be 5 and the check for 120
    // below would fail.
    Call(video, L"PROCESSVIDEODURATION", {JSValue(5)});
    // This call and the next have the wrong number of arguments: each logs a line, the duration
    // stays as it was and no position is reported.
    Call(video, L"processVideoDuration", {});
    Call(video, L"processVideoPosition", {JSValue(1), JSValue(2)});
    EXPECT_EQ(m_listener.m_calls, (std::vector<std::string>{"position 0", "position 0", "position 2", "step"}));
    EXPECT_EQ(video->m_duration, 120);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad parameters passed to processVideoDuration: invalid number of arguments"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad parameters passed to processVideoPosition: invalid number of arguments"), 1);

    // What the page reports, in a fresh page each: a duration of 0 or below is no duration (and no
    // readiness); the position divides in 64 bits and is held to 0..100.
    constexpr int lowest = std::numeric_limits<int>::min();
    constexpr int highest = std::numeric_limits<int>::max();
    // A pair of values as the page sends them, whether the page then counts as ready, and the
    // position the listener is told. Text is read as a number, so "60" and "90" give 1. The number
    // 1e300 does not fit an int: as a duration it is refused, as a position it is reported as 0.
    // The highest int over 1 is cut to 100.
    const struct
    {
        JSValue duration;
        JSValue position;
        bool ready;
        int reported;
    } rows[] = {
        {JSValue(120), JSValue(90), true, 0},          {JSValue(120), JSValue(240), true, 2},
        {JSValue(0), JSValue(90), false, 0},           {JSValue(-1), JSValue(lowest), false, 0},
        {JSValue(lowest), JSValue(lowest), false, 0},  {JSValue(1), JSValue(highest), true, 100},
        {JSValue(highest), JSValue(highest), true, 1}, {JSValue(1), JSValue(-1), true, 0},
        {JSValue(1), JSValue(lowest), true, 0},        {JSValue(1), JSValue(1e300), true, 0},
        {JSValue(1e300), JSValue(5), false, 0},        {JSValue(L"60"), JSValue(L"90"), true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(KyrWideToUtf8(row.duration.toString()) + " " + KyrWideToUtf8(row.position.toString()));
        // A new renderer for each row, as readiness and duration would otherwise carry over from
        // the row before.
        auto page = Start(new CKyrUcVideoRenderer(&m_listener), L"http://launcher.test/en/home/youtube");
        m_listener.m_calls.clear();
        Call(page, L"processVideoDuration", {row.duration});
        Call(page, L"processVideoPosition", {row.position});
        EXPECT_EQ(page->m_pageReady, row.ready);
        // One report per row even where the duration was refused; in those rows the position is 0.
        EXPECT_EQ(m_listener.m_calls, std::vector<std::string>{"position " + std::to_string(row.reported)});
    }
    // Four rows have a refused duration: 0, -1, the lowest int and 1e300.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Bad parameters passed to processVideoDuration: duration"), 4);

    // Without a listener both callbacks stop with a line of their own, told apart by the name of
    // the callback in it.
    auto alone = Start(new CKyrUcVideoRenderer(nullptr), L"http://launcher.test/en/home/youtube");
    Call(alone, L"processVideoPosition", {});
    Call(alone, L"processVideoEvent", {});
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Listener has not yet been registered, processVideoPosition exitting"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Listener has not yet been registered, processVideoEvent exiting"));
}

} // namespace
