#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "KyrUc/Client/P2P/CKyrUpdClientP2PSystem.h"
#include "tests/KyrUc/Client/P2P/KyrP2PCoreFixture.h"

namespace {

using namespace KyrP2PTest;

class CKyrUpdClientP2PSystemTest : public CKyrP2PCoreTest
{
protected:
    void TearDown() override
    {
        if (!m_node)
            m_node = new CP2PNode();
        CKyrP2PCoreTest::TearDown();
    }
    int Logged(const std::string& line) { return KyrTestEnv().Capture().Count(line); }

    // The node holds its P2P system, as the update-server node does; the engine holds the node
    // weakly. A run is started and the test lets its own reference go while the P2P thread is inside
    // the node's SetMyMode, so the node (and with it the system) goes on the P2P thread.
    void DropTheNodeOnTheP2PThread()
    {
        m_node->m_system = std::make_unique<CKyrUpdClientP2PSystem>(*m_engine);
        m_node->m_onSetMyMode = [this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_inSetMyMode)
                return;
            m_inSetMyMode = true;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_released; });
        };
        m_node->GetP2PSystem().Start();
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_inSetMyMode; }));
        m_node = nullptr;
        m_released = true;
        m_cv.notify_all();
    }

    // Guarded by m_mutex (the P2P thread waits on them).
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_inSetMyMode = false;
    bool m_released = false;
};

TEST_F(CKyrUpdClientP2PSystemTest, WithTheOptionOffNothingStarts)
{
    m_params.m_p2pEnabled = false;
    StartEngine();
    CKyrUpdClientP2PSystem system(*m_engine);
    system.Start();
    EXPECT_FALSE(system.IsStarted());
    system.Stop();
    EXPECT_EQ(Logged("Start p2p system"), 0);
    EXPECT_EQ(Logged("Stop p2p system"), 0);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(CKyrUpdClientP2PSystemTest, TwoStartsRunOneThreadAndStopWaitsForItsTeardown)
{
    StartEngine();
    CKyrUpdClientP2PSystem system(*m_engine);
    system.Start();
    system.Start();
    EXPECT_TRUE(system.IsStarted());
    ASSERT_TRUE(m_node->m_p2pCalls.WaitForCount(1));
    system.Stop();
    EXPECT_FALSE(system.IsStarted());
    EXPECT_EQ(Logged("Start p2p system"), 1);
    EXPECT_EQ(Logged("p2p thread is started"), 1);
    // Everything of the teardown has happened when Stop returns.
    EXPECT_EQ(Logged("Stop signal is detected"), 1);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"SetMyMode(1,1,127.0.0.1,7000,0)", "SetMyMode(0,0,,0,0)"}));
    EXPECT_EQ(m_world->m_server.m_closes.load(), 1);
    const std::vector<std::string> threads = KyrTestEnv().RegisteredThreads();
    EXPECT_NE(std::find(threads.begin(), threads.end(), "KyrUcP2PThread"), threads.end());

    // A later Start begins a fresh run.
    system.Start();
    ASSERT_TRUE(m_node->m_p2pCalls.WaitForCount(3));
    system.Stop();
    EXPECT_EQ(Logged("p2p thread is started"), 2);
    EXPECT_EQ(LastCall(), "SetMyMode(0,0,,0,0)");
}

TEST_F(CKyrUpdClientP2PSystemTest, AStopDuringTheRouterSearchSendsNoSetMyMode)
{
    m_params.m_upnpEnabled = true;
    m_world->m_router.m_searchUntilStopped = true;
    StartEngine();
    CKyrUpdClientP2PSystem system(*m_engine);
    system.Start();
    ASSERT_TRUE(WaitFor([&] { return m_world->m_router.m_searching.load(); }));
    system.Stop();
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(m_world->m_server.m_closes.load(), 1);
    EXPECT_EQ(m_world->m_router.m_unmaps.load(), 1);
    EXPECT_FALSE(m_engine->IsErrorDetected());
}

TEST_F(CKyrUpdClientP2PSystemTest, TheNodesLastReferenceDroppedOnTheP2PThreadDoesNotHang)
{
    StartEngine();
    CKyrWeakPtr<CP2PNode> weak(m_node.Get());
    ASSERT_NO_FATAL_FAILURE(DropTheNodeOnTheP2PThread());
    // The run ends by itself: the system's last Stop only signalled.
    EXPECT_TRUE(WaitFor([&] { return weak.IsExpired() && m_world->m_server.m_closes.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return KyrTestEnv().Capture().Count("Stop signal is detected") == 1; }));
}

// When the node (and with it the system) went on the P2P thread, nothing stops the run and waits for
// it but the engine: a shutdown meanwhile waits until the run's teardown has ended before it resets
// what the run uses. The teardown here is held in the peer server's close for a while.
TEST_F(CKyrUpdClientP2PSystemTest, AShutdownWaitsForTheTeardownOfARunWhoseNodeWentOnTheP2PThread)
{
    StartEngine();
    bool closing = false;
    bool closeReleased = false;
    m_world->m_server.m_onClose = [&] {
        std::unique_lock<std::mutex> lock(m_mutex);
        closing = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return closeReleased; });
    };
    ASSERT_NO_FATAL_FAILURE(DropTheNodeOnTheP2PThread());
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return closing; }));
    }
    // The teardown is let go a while after the shutdown began: a shutdown that did not wait for it
    // would have returned by then.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::lock_guard<std::mutex> lock(m_mutex);
        closeReleased = true;
        m_cv.notify_all();
    });
    m_engine->Shutdown();
    EXPECT_EQ(m_world->m_server.m_closes.load(), 1) << "the shutdown returned during the P2P run's teardown";
    releaser.join();
    m_world->m_server.m_onClose = nullptr;
}

TEST_F(CKyrUpdClientP2PSystemTest, StartAndStopRacingLeaveNoThreadBehind)
{
    StartEngine();
    CKyrUpdClientP2PSystem system(*m_engine);
    std::atomic<bool> go{false};
    std::thread starter([&] {
        while (!go) {
        }
        for (int i = 0; i < 30; ++i)
            system.Start();
    });
    std::thread stopper([&] {
        while (!go) {
        }
        for (int i = 0; i < 30; ++i)
            system.Stop();
    });
    go = true;
    starter.join();
    stopper.join();
    system.Stop();
    EXPECT_FALSE(system.IsStarted());
    // Every thread that began has said goodbye: none is left running.
    const int started = Logged("p2p thread is started");
    int goodbyes = 0;
    for (const std::string& call : Calls())
        goodbyes += call == "SetMyMode(0,0,,0,0)" ? 1 : 0;
    EXPECT_GE(started, 1);
    EXPECT_EQ(goodbyes, started);
    EXPECT_EQ(Logged("Stop signal is detected"), started);
}

} // namespace
