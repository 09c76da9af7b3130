// The application object over a fake shell: the single-instance decision, the texts for the web
// engine, the web engine run by the launcher's renderer child, the folder grant of a user who is
// no administrator, and the words of root's warning.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "KyrUc/App/CKyrUcSharedPid.h"
#include "KyrUc/App/CKyrUcWinApp.h"
#include "Platform/KyrUnicode.h"
#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/WebView.h"
#include "Platform/Web/WebViewListener.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestWebServer.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestWait.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

// Stands in for the desktop: a case fills m_windows beforehand, and the fake records what the
// application raises or shows. A window's handle is the address of its entry in m_windows, so the
// vector must not change once a handle has been given out.
class CFakeShell : public IKyrUcShell
{
public:
    // Top-level windows: class and title.
    std::vector<std::pair<std::wstring, std::wstring>> m_windows;
    std::vector<std::wstring> m_messages;
    std::vector<TWindow> m_raised;

    // An empty class name matches a window of any class, while the title must be equal in full.
    // The first match in list order wins.
    TWindow FindTopWindow(const std::wstring& className, const std::wstring& title) override
    {
        for (auto& window : m_windows) {
            if ((className.empty() || window.first == className) && window.second == title)
                return &window;
        }
        return nullptr;
    }
    void RestoreAndRaise(TWindow window) override { m_raised.push_back(window); }
    // Answers at once with OK, so a case never blocks on a message.
    int MessageBox(const std::wstring& text) override
    {
        m_messages.push_back(text);
        return RESULT_OK;
    }
    int RunDialog(const SKyrUcSessionInfo&) override { return 0; }
};

class CKyrUcWinAppTest : public ::testing::Test
{
protected:
    // Gives each case a runtime folder under the test's root that only the owner may enter. The
    // permissions are set explicitly because those of a newly created folder depend on the umask.
    void SetUp() override
    {
        const std::string runtime = KyrTestEnv().RootFolderPath() + "/run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        setenv("KYR_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override
    {
        // A case may have made its application's environment the current one, so the test
        // program's own is put back for whatever runs next.
        KyrSetEnv(&KyrTestEnv());
        unsetenv("KYR_RUNTIME_DIR");
    }
};

// Each row builds a fresh application, sets up the competing lock or windows, and then compares
// the decision, the raised window and the message. Locks are local to the loop body, so a row's
// lock is gone before the next row starts.
TEST_F(CKyrUcWinAppTest, AlreadyLaunchedDecision)
{
    struct SCase
    {
        const char* name;
        bool otherHoldsLock;
        bool forceSingleInstance;
        std::vector<std::pair<std::wstring, std::wstring>> windows;
        bool stop;
        int raisedWindow; // index into windows, -1 none
        bool message;
        // A launcher of another runtime folder or user updates the same install folder.
        bool otherUpdatesFolder = false;
    };
    // The first row has the game's window open and still goes on, because that window counts only
    // with the forced single instance. In the fourth row the window at index 0 has the wrong
    // title, so index 1 must be raised.
    const SCase cases[] = {
        {"nobody else runs", false, false, {{L"CryENGINE", L"Emberfall"}}, false, -1, false},
        {"forced single instance, no game window", false, true, {{L"CryENGINE", L"Other"}}, false, -1, false},
        {"forced single instance, the game's window is open", false, true, {{L"CryENGINE", L"Emberfall"}}, true, 0, false},
        {"another launcher holds the lock, its window is found", true, false,
         {{L"Other", L"Other"}, {L"KyrUcDialog", L"Emberfall"}}, true, 1, false},
        {"another launcher holds the lock, no window", true, false, {}, true, -1, true},
        {"another launcher updates the install folder", false, false, {}, true, -1, true, true},
    };
    CKyrUcTestInstall install;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto shell = std::make_unique<CFakeShell>();
        // The application takes ownership of the shell below, so this reference is the test's only
        // way to the records and is valid just as long as app lives.
        CFakeShell& fake = *shell;
        fake.m_windows = c.windows;
        CKyrUcWinApp app(std::move(shell));
        ASSERT_TRUE(app.CreateEnv(install.ProgramPath(), L"\"" + install.ProgramPath() + L"\""));
        app.m_env->m_forceSingleInstance = c.forceSingleInstance;
        // A second mutex object of the same name in this process plays the other launcher. It has
        // to exist before the check and live past it.
        CKyrSmartPtr<CKyrMtMutex> other;
        if (c.otherHoldsLock)
            other = new CKyrMtMutex(CKyrUcWinApp::MUTEX_NAME, true);
        // Takes the update lock in the install folder without touching the mutex, so the folder
        // lock alone must lead to the stop.
        CKyrFileLock otherFolderLock;
        if (c.otherUpdatesFolder) {
            ASSERT_TRUE(otherFolderLock.TryLock(app.m_env->m_rootFolder + L"/KyrTools/KyrUpdate.lock"));
        }
        CKyrSmartPtr<CKyrMtMutex> holder;
        CKyrFileLock folderLock;
        EXPECT_EQ(app.CheckAlreadyLaunched(holder, folderLock), c.stop);
        // The holder is filled in even when the answer is to stop.
        EXPECT_TRUE(holder);
        // A wrong count ends the test here, so the access to element 0 below is reached only when
        // there is one.
        ASSERT_EQ(fake.m_raised.size(), c.raisedWindow >= 0 ? 1u : 0u);
        if (c.raisedWindow >= 0) {
            // Compares addresses, not titles, so a different entry with equal text would not pass.
            EXPECT_EQ(fake.m_raised[0], &fake.m_windows[c.raisedWindow]);
        }
        ASSERT_EQ(fake.m_messages.size(), c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(fake.m_messages[0], L"Der Launcher l\u00e4uft bereits."); // the default language
        }
    }
}

TEST_F(CKyrUcWinAppTest, UserAgentNamesTheSystemRelease)
{
    CKyrUcWinApp app(std::make_unique<CFakeShell>());
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(app.BuildUserAgent(),
              std::string("Mozilla/5.0 (Linux ") + names.release + ") Awesomium/1.6 KyrLauncher/31.2191");
    // A set proxy comes back unchanged, and an unset one gives an empty text.
    app.m_proxy = "auto";
    EXPECT_EQ(app.GetProxyText(), "auto");
    app.m_proxy.reset();
    EXPECT_EQ(app.GetProxyText(), "");
}

TEST_F(CKyrUcWinAppTest, AUserWhoIsNoAdministratorOnlyLogsIt)
{
    if (!KyrTestCanActAsNobody())
        GTEST_SKIP() << "acting as user nobody needs root";
    std::string lines;
    // The function runs as user nobody and hands its text back through lines, since the log it
    // captures has to be read where it was written.
    ASSERT_TRUE(KyrTestRunAsNobody(
        [] {
            // Drops lines captured earlier; the comparison below is for equality, so any
            // additional line would fail the test.
            KyrTestEnv().Capture().Clear();
            CKyrUcWinApp app(std::make_unique<CFakeShell>());
            std::string failure;
            SKyrPathCount leftOpen;
            (void)app.GrantFolderAccess(failure, leftOpen);
            std::string text;
            for (const auto& line : KyrTestEnv().Capture().Lines())
                text += line.text + "\n";
            return text;
        },
        lines));
    EXPECT_EQ(lines, "User not an admin, access tokens cannot be modified\n");
}

// Root's warning names everyone who may change the folder: everyone alone where everyone may, else
// each group and user, by name, or by number where no account holds the id.
TEST_F(CKyrUcWinAppTest, RootsWarningNamesEveryoneWhoMayChangeTheFolder)
{
    const struct group* users = getgrnam("users");
    if (users == nullptr)
        GTEST_SKIP() << "no group \"users\" on this system";
    const std::string tail = " may change this folder, start.xml and start itself included, so this run as root trusts ";
    const std::string end = "; run as root to make the grant, play as a player.";
    // Has to be an id without an account, because the expected warning shows it as a number.
    const uid_t noAccount = KYR_TEST_MEMBER.m_uid;
    const struct passwd* account = getpwuid(KYR_TEST_NOBODY);
    if (account == nullptr)
        GTEST_SKIP() << "no account holds uid " << KYR_TEST_NOBODY;
    // Copied because getpwuid returns static storage that a later lookup may overwrite.
    const std::string nobodysName = account->pw_name;
    struct SCase
    {
        const char* name;
        bool others;
        std::vector<uid_t> users;
        std::vector<gid_t> groups;
        std::string warning;
    };
    // The third row passes a group as well, yet the text must name only "every local user". The
    // last row has two groups, which turns the ending into "those groups" and joins the names with
    // a comma and a final "and".
    const SCase cases[] = {
        {"nobody", false, {}, {}, ""},
        {"the group", false, {}, {users->gr_gid}, "Warning: group users" + tail + "every member of it" + end},
        {"everyone, and the group", true, {}, {users->gr_gid},
         "Warning: every local user" + tail + "every one of them" + end},
        {"the group and a user of no account", false, {noAccount}, {users->gr_gid},
         "Warning: group users and user " + std::to_string(noAccount) + tail +
             "each of them and every member of that group" + end},
        {"two groups and a user of an account", false, {KYR_TEST_NOBODY}, {users->gr_gid, 0},
         "Warning: group users, group root and user " + nobodysName + tail +
             "each of them and every member of those groups" + end},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        SKyrFolderSharing who;
        who.m_others = c.others;
        who.m_users = c.users;
        who.m_groups = c.groups;
        EXPECT_EQ(CKyrUcWinApp::TrustWarning(who), c.warning);
    }
}

// Records what the page tells the launcher.
struct SPageEvents : KyrWeb::WebViewListener
{
    // Keeps the HTTP status, which stays 0 if loading never begins.
    void onBeginLoading(KyrWeb::WebView*, const std::string&, const std::wstring&, int statusCode, const std::wstring&) override
    {
        m_status = statusCode;
    }
    void onFinishLoading(KyrWeb::WebView*) override { m_finished = true; }
    // Writes a call as object.callback(first argument,number of arguments). For
    // genericCallback('from the page', 2) the result ends in "(from the page,2)", where the 2 is
    // the argument count and not the second argument's value.
    void onCallback(KyrWeb::WebView*, const KyrWeb::FrameInfo&, const std::wstring& objectName, const std::wstring& callbackName,
                    const KyrWeb::JSArguments& args) override
    {
        m_calls.push_back(objectName + L"." + callbackName + L"(" + (args.empty() ? L"" : args[0].toString()) + L"," +
                          std::to_wstring(args.size()) + L")");
    }
    int m_status = 0;
    bool m_finished = false;
    std::vector<std::wstring> m_calls;
};

// Compares whole arguments, so a flag with "=value" appended does not match the bare flag.
bool Contains(const std::vector<std::string>& args, const std::string& value)
{
    return std::find(args.begin(), args.end(), value) != args.end();
}

// Loads a page from a local server through the real engine, checks that the page's call reaches
// the listener, then inspects the process tree and its end.
TEST_F(CKyrUcWinAppTest, WithoutSingleProcessTheRendererChildRunsTheBrowser)
{
    if (access(KyrWeb::CKyrWebChromeCore::BrowserPath().c_str(), X_OK) != 0)
        GTEST_SKIP() << "no browser at " << KyrWeb::CKyrWebChromeCore::BrowserPath();
    // The launcher's program in a folder of its own; this process stands for its master.
    const std::string install = KyrTestEnv().RootFolderPath() + "/install";
    ASSERT_TRUE(KyrUpdToolCopyLauncher(install));
    // Created and given this process's id before the core exists, and so before a child can be
    // started.
    CKyrSmartPtr<CKyrUcSharedPid> sharedPid = new CKyrUcSharedPid();
    ASSERT_TRUE(sharedPid->Create());
    sharedPid->SetPid(static_cast<uint32_t>(getpid()));

    CKyrTestWebServer server;
    server.SetPage("/page.html", "<html><head><script>orvaneLauncher.genericCallback('from the page', 2);</script></head>"
                                 "<body>child</body></html>");

    CKyrUcWinApp app(std::make_unique<CFakeShell>());
    app.ConfigureWebCore();
    // This and the settings below follow ConfigureWebCore, so that it cannot replace them, and
    // precede KyrWebCreateCore, which receives the finished configuration.
    app.m_webCoreConfig.setForceSingleProcess(false);
    // "self" in the launcher; this test program is not the launcher.
    app.m_webCoreConfig.setChildProcessPath(KyrUtf8ToWide(install + "/" KYR_UPD_TOOL_START_FILE));
    app.m_webCoreConfig.setUserDataPath(KyrUtf8ToWide(KyrTestEnv().RootFolderPath() + "/webdata"));
    app.m_webCore.reset(KyrWeb::KyrWebCreateCore(app.m_webCoreConfig));
    ASSERT_NE(app.m_webCore, nullptr);
    // The concrete type is needed for BrowserPid further down.
    auto* core = static_cast<KyrWeb::CKyrWebChromeCore*>(app.m_webCore.get());

    SPageEvents events;
    KyrWeb::WebView* view = core->createWebView(320, 200);
    ASSERT_NE(view, nullptr);
    // The view gets only a pointer, so events is declared before it and the view is destroyed
    // before events goes out of scope.
    view->setListener(&events);
    // The object and its callback are registered before loading because the script in the page's
    // head calls them as soon as it runs.
    view->createObject(L"orvaneLauncher");
    view->setObjectCallback(L"orvaneLauncher", L"genericCallback");
    view->loadURL(KyrUtf8ToWide(server.Url("/page.html")));
    EXPECT_TRUE(KyrTestWaitUntil(
        [&] {
            // Every poll runs the engine's update, so that events can arrive during the wait. Both
            // conditions are needed, since the script's call and the end of loading are separate
            // events.
            core->update();
            return events.m_finished && !events.m_calls.empty();
        },
        30.0));
    EXPECT_EQ(events.m_status, 200);
    // Comparing the whole list also proves that the call arrived exactly once.
    EXPECT_EQ(events.m_calls, std::vector<std::wstring>{L"orvaneLauncher.genericCallback(from the page,2)"});

    // The engine started the renderer child, and the child the browser, both in one process group.
    const int child = core->BrowserPid();
    // The id is negated for the kill at the end; with 0 that call would signal the test's own
    // process group, so the test must stop here.
    ASSERT_GT(child, 0);
    const std::vector<std::string> childArgs = KyrTestProcessArguments(child);
    // Guards the four index accesses below.
    ASSERT_GE(childArgs.size(), 4u);
    EXPECT_EQ(childArgs[0], install + "/" KYR_UPD_TOOL_START_FILE);
    EXPECT_EQ(childArgs[1], "--type=renderer");
    EXPECT_EQ(childArgs[2], "--kyr-web-browser");
    EXPECT_EQ(childArgs[3], KyrWeb::CKyrWebChromeCore::BrowserPath());
    int browsers = 0;
    for (const SKyrTestProcess& process : KyrTestGroupProcesses(child)) {
        const std::vector<std::string> args = KyrTestProcessArguments(process.m_pid);
        // Counts only direct children of the renderer child that run the browser with the pipe
        // flag. Processes that the browser starts itself have another parent and are left out,
        // hence exactly one.
        if (process.m_parent == child && !args.empty() && args[0] == KyrWeb::CKyrWebChromeCore::BrowserPath() &&
            Contains(args, "--remote-debugging-pipe"))
            ++browsers;
    }
    EXPECT_EQ(browsers, 1);

    // The view goes before the core that created it.
    view->destroy();
    app.DeleteWebCore();
    // Processes end some time after the core is deleted, so the group is polled for up to 20
    // seconds until it is empty.
    EXPECT_TRUE(KyrTestWaitUntil([&] { return KyrTestGroupMembers(child) == 0; }, 20.0))
        << KyrTestGroupMembers(child) << " processes of the renderer child left";
    // A negative id addresses the whole group, so leftovers of a failed wait do not outlive the
    // test. With an empty group the call merely returns an error, which is ignored.
    kill(-child, SIGKILL);
}

} // namespace
