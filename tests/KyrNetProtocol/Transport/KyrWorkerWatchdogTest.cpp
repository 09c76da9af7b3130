// The worker watchdog: an I/O event that outlives the worker processing time-out ends the process
// abnormally after writing a crash dump. Runs in a child process (a death test).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/KyrNetProtocol/Transport/KyrTransportFakes.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// The body run in the child: a server whose worker hangs in the first received event.
void HangAWorker()
{
    int port = KyrTestFreePort();
    CFakeOwner server;
    server.m_cfg.m_iAcceptorThreads = 1;
    server.m_cfg.m_iListeningPort = port;
    server.m_cfg.m_bLocalOnly = true;
    server.m_cfg.m_iWorkerThreads = 1;
    server.m_cfg.m_fNetWorkerProcessingTimeout = 0.2f;
    server.Router().SetOnData([](CKyrSocketContext*, std::vector<char>&) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return true;
    });
    if (!server.StartManager())
        std::_Exit(10);
    CKyrMtEvent abort(true);
    CKyrSocket client;
    for (int i = 0; i < 2000 && !client.Connect("127.0.0.1", port, abort, 5.0f); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!client.SendAll("hang", 4, 5.0f))
        std::_Exit(11);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(12);
}

TEST(WorkerWatchdogDeathTest, AnEventPastTheProcessingTimeOutEndsTheProcessAfterACrashDump)
{
    // A forked child shares this test's environment, so its dump lands in this test's root folder.
    // Nothing of this program runs a thread before the fork.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::filesystem::path root = KyrTestEnv().RootFolderPath();
    EXPECT_EXIT(HangAWorker(), testing::ExitedWithCode(3), "");

    int dumps = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root / "!dmp")) {
        if (entry.path().extension() == ".dmp")
            ++dumps;
    }
    EXPECT_EQ(dumps, 1);
}

} // namespace
