// The browser behind the web engine: no engine when the browser cannot be run, it does not outlive
// the process that started it, a browser that keeps going away is started again at most 3 times a
// minute, one that starts slowly is waited for without the engine's owner waiting, and one that
// never answers is given up at its start time-out, started again, and then named as the cause.

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Web/CKyrWebChromeCore.h"
#include "Platform/Web/WebView.h"
#include "Platform/Web/WebViewListener.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/KyrTestProcesses.h"
#include "tests/Support/KyrTestWait.h"

extern char** environ;

namespace {

bool HaveBrowser() { return access(KyrWeb::CKyrWebChromeCore::BrowserPath().c_str(), X_OK) == 0; }

// A browser stand-in in the test's folder, a shell script with the body, which the engine runs (in
// KYR_WEB_BROWSER) until the test ends; "$@" and the package's browser are the script's to use.
class CStandIn
{
public:
    CStandIn(const std::string& name, const std::string& body) : m_path(KyrTestEnv().RootFolderPath() + "/" + name)
    {
        FILE* file = fopen(m_path.c_str(), "w");
        if (file == nullptr)
            return;
        fprintf(file, "#!/bin/sh\n%s\n", body.c_str());
        fclose(file);
        chmod(m_path.c_str(), 0700);
        setenv("KYR_WEB_BROWSER", m_path.c_str(), 1);
    }
    ~CStandIn() { unsetenv("KYR_WEB_BROWSER"); }

private:
    const std::string m_path;
};

TEST(KyrWebBrowser, NoEngineWhenTheBrowserCannotBeRun)
{
    const std::string folder = KyrTestEnv().RootFolderPath();
    const std::string notRunnable = folder + "/browser.txt";
    FILE* file = fopen(notRunnable.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    for (const std::string& browser : {folder + "/missing", notRunnable}) {
        SCOPED_TRACE(browser);
        setenv("KYR_WEB_BROWSER", browser.c_str(), 1);
        KyrWeb::WebCore* core = KyrWeb::KyrWebCreateCore(KyrWeb::WebCoreConfig());
        EXPECT_EQ(core, nullptr);
        delete core;
        EXPECT_TRUE(KyrTestEnv().Capture().Contains("Web browser " + browser + " cannot be run"));
    }
    unsetenv("KYR_WEB_BROWSER");
}

TEST(KyrWebBrowser, EndsWithTheProcessThatStartedIt)
{
    if (!HaveBrowser())
        GTEST_SKIP() << "no browser at " << KyrWeb::CKyrWebChromeCore::BrowserPath();
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char* argv[] = {const_cast<char*>(KYR_WEB_HOLDER), nullptr};
    pid_t holder = -1;
    ASSERT_EQ(posix_spawn(&holder, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    std::string line;
    char c;
    while (read(output[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(output[0]);
    const int browser = atoi(line.c_str());
    ASSERT_GT(browser, 0) << "holder printed: " << line;
    EXPECT_GT(KyrTestGroupMembers(browser), 0);

    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    close(input[1]);
    EXPECT_TRUE(KyrTestWaitUntil([&] { return KyrTestGroupMembers(browser) == 0; }, 20.0)) << KyrTestGroupMembers(browser) << " browser processes left";
    kill(-browser, SIGKILL);
}

struct SCrashCounter : KyrWeb::WebViewListener
{
    void onWebViewCrashed(KyrWeb::WebView*) override { ++crashes; }
    int crashes = 0;
};

TEST(KyrWebBrowser, RestartsAtMostThreeTimesAMinute)
{
    if (!HaveBrowser())
        GTEST_SKIP() << "no browser at " << KyrWeb::CKyrWebChromeCore::BrowserPath();
    KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
    SCrashCounter counter;
    KyrWeb::WebView* view = core.createWebView(64, 64);
    ASSERT_NE(view, nullptr);
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        view->setListener(&counter);
        const int browser = core.BrowserPid();
        ASSERT_GT(browser, 0);
        kill(-browser, SIGKILL);
        ASSERT_TRUE(KyrTestWaitUntil([&] {
            core.update();
            return counter.crashes == round;
        }, 30.0));
        view->destroy();
        view = core.createWebView(64, 64);
        if (round < 4)
            ASSERT_NE(view, nullptr);
        else
            EXPECT_EQ(view, nullptr);
    }
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("no new view"));
    // A minute later the browser may start again.
    KyrTestEnv().AdvanceTime(61);
    view = core.createWebView(64, 64);
    ASSERT_NE(view, nullptr);
    view->destroy();
}

// A browser that sleeps two seconds before it starts: the engine says it is starting (its owner
// never waits for it), wakes the owner when it answered, and then makes views.
TEST(KyrWebBrowser, ABrowserThatStartsSlowlyIsWaitedForWithoutTheOwnerWaiting)
{
    if (!HaveBrowser())
        GTEST_SKIP() << "no browser at " << KyrWeb::CKyrWebChromeCore::BrowserPath();
    CStandIn slow("slow-browser", "sleep 2\nexec '" + KyrWeb::CKyrWebChromeCore::BrowserPath() + "' \"$@\"");
    KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
    std::atomic<int> wakes{0};
    core.setWakeup([&] { ++wakes; });
    core.setStartTimeout(60);
    std::string why;
    EXPECT_EQ(core.prepareViews(why), KyrWeb::WebCore::VIEWS_STARTING);
    ASSERT_TRUE(KyrTestWaitUntil([&] { return wakes.load() > 0; }, 60.0)) << "the owner was not woken";
    ASSERT_TRUE(KyrTestWaitUntil([&] { return core.prepareViews(why) != KyrWeb::WebCore::VIEWS_STARTING; }, 60.0));
    ASSERT_EQ(core.prepareViews(why), KyrWeb::WebCore::VIEWS_READY) << why;
    KyrWeb::WebView* view = core.createWebView(64, 64);
    ASSERT_NE(view, nullptr);
    view->destroy();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("started, pid"));
}

// A browser whose process lives and never answers: given up at the start time-out (ended at once)
// and started again as after a crash, three times within the minute; then the engine says why it
// makes no views, and a view asked for is refused at once. A minute later it starts one again.
TEST(KyrWebBrowser, ABrowserThatNeverAnswersIsStartedAgainThenNamedAsTheCause)
{
    CStandIn mute("mute-browser", "exec sleep 600");
    KyrWeb::CKyrWebChromeCore core{KyrWeb::WebCoreConfig()};
    core.setStartTimeout(1);
    std::set<int> browsers;
    std::string why;
    KyrWeb::WebCore::ViewsState state = KyrWeb::WebCore::VIEWS_STARTING;
    ASSERT_TRUE(KyrTestWaitUntil([&] {
        state = core.prepareViews(why);
        if (state == KyrWeb::WebCore::VIEWS_STARTING)
            browsers.insert(core.BrowserPid());
        return state != KyrWeb::WebCore::VIEWS_STARTING;
    }, 120.0));
    ASSERT_EQ(state, KyrWeb::WebCore::VIEWS_FAILED);
    EXPECT_EQ(browsers.size(), 4u);
    EXPECT_EQ(why, "The web browser did not answer within 1 s of its start, 4 times within a minute");
    for (int browser : browsers)
        EXPECT_EQ(KyrTestGroupMembers(browser), 0) << "a browser given up is left: " << browser;
    EXPECT_EQ(core.createWebView(64, 64), nullptr);
    EXPECT_EQ(core.prepareViews(why), KyrWeb::WebCore::VIEWS_FAILED);
    KyrTestEnv().AdvanceTime(61);
    EXPECT_EQ(core.prepareViews(why), KyrWeb::WebCore::VIEWS_STARTING);
}

} // namespace
