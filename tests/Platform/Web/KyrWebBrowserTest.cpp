// The browser behind the web engine: no engine when the browser cannot be run, it does not outlive
// the process that started it, and a browser that keeps going away is started again at most 3 times
// a minute.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <spawn.h>
#include <string>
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

} // namespace
