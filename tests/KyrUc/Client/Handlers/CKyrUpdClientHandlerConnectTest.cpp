/*
 * Tests the handler that waits for the update server's node and the one that loads the build info,
 * each executed directly against the harness's fakes. Where a wait has to be steered, the handler
 * runs on a second thread while the test moves the clock, binds the node, changes the connection
 * flag or sets the stop event. Otherwise it runs on the test's own thread. Parameters are set
 * before Start, and the outcome is read back through Error(), where -1 means that no error was
 * recorded.
 */
#include <gtest/gtest.h>

#include <future>

#include "KyrUc/Client/CKyrUpdClientHandlerConnectToUs.h"
#include "KyrUc/Client/CKyrUpdClientHandlerLoadBuildInfo.h"
#include "tests/KyrUc/Client/Handlers/KyrUpdHandlerHarness.h"

namespace {

class CKyrUpdConnectTest : public CKyrUpdHandlerTest
{
protected:
    // Runs ConnectToUs on its own thread; the test moves the clock and the connection meanwhile.
    std::future<void> RunAsync()
    {
        // Kept in a member because the lambda captures only this, so the handler has to live on
        // after RunAsync returns.
        m_handler = new CKyrUpdClientHandlerConnectToUs();
        m_handler->m_engine = m_engine.Get();
        // The caller must keep the future: the destructor of one from std::async with
        // launch::async blocks until the handler has returned.
        return std::async(std::launch::async, [this] { m_handler->Execute(m_threadStop.Get()); });
    }
    // Moves the clock on in steps until the handler returns (a guard of 30 s of real time).
    bool AdvanceUntilDone(std::future<void>& done, double step)
    {
        // 3000 rounds of 10 ms give the 30 s guard. Stepping again each round also covers a
        // handler that begins timing only after the first step.
        for (int i = 0; i < 3000; ++i) {
            KyrTestEnv().AdvanceTime(step);
            if (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
                return true;
        }
        return false;
    }

    CKyrSmartPtr<CKyrUpdClientHandlerConnectToUs> m_handler;
};

TEST_F(CKyrUpdConnectTest, ReturnsOnceTheNodeIsBound)
{
    m_params.m_connectionTimeout = 30.0f;
    Start(false);
    std::future<void> done = RunAsync();
    // The test clock is never advanced here, so the node and not the 30 s time-out has to end the
    // wait.
    m_engine->SetNodeUs(m_node);
    done.wait();
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(m_fakes->m_container->m_inits, 1);
    EXPECT_EQ(m_fakes->m_container->m_runs, 1);
}

TEST_F(CKyrUpdConnectTest, TimesOutWithoutANode)
{
    m_params.m_connectionTimeout = 30.0f;
    Start(false);
    std::future<void> done = RunAsync();
    // One step of 31 s already exceeds the 30 s limit.
    ASSERT_TRUE(AdvanceUntilDone(done, 31.0));
    EXPECT_EQ(Error(), E::CONNECTION_TIMEOUT);
}

TEST_F(CKyrUpdConnectTest, WithoutATimeOutWaitsForTheNodeOrAStop)
{
    Start(false);
    std::future<void> done = RunAsync();
    KyrTestEnv().AdvanceTime(1e6);
    // Still waiting after 50 ms of real time, although the clock has jumped a million seconds.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    m_threadStop->Set();
    done.wait();
    EXPECT_EQ(Error(), -1);
}

// In a program that set no environment the time-out runs on the monotonic clock and still comes.
TEST_F(CKyrUpdConnectTest, WithoutAnEnvironmentTheTimeOutStillComes)
{
    // Short because it passes in real time: Run blocks the test's thread, so nothing could step a
    // clock meanwhile.
    m_params.m_connectionTimeout = 0.005f;
    Start(false);
    CKyrSmartPtr<CKyrUpdClientHandlerConnectToUs> handler(new CKyrUpdClientHandlerConnectToUs());
    {
        CKyrTestNoEnv noEnv;
        Run(*handler);
    }
    EXPECT_EQ(Error(), E::CONNECTION_TIMEOUT);
}

TEST_F(CKyrUpdConnectTest, LowLevelLoginWaitsWhileConnectedThenForItsTimeOut)
{
    m_params.m_usCfg.m_iLoginType = 2;
    m_params.m_connectionTimeout = 30.0f;
    Start(false);
    m_fakes->m_container->m_serverSocketConnected = true;
    std::future<void> done = RunAsync();
    // Far beyond the 30 s limit, yet an open server socket must keep the handler waiting.
    KyrTestEnv().AdvanceTime(1e6);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    // The connection ended without an update: now the time-out counts.
    m_fakes->m_container->m_serverSocketConnected = false;
    ASSERT_TRUE(AdvanceUntilDone(done, 31.0));
    EXPECT_EQ(Error(), E::CONNECTION_TIMEOUT);
}

TEST_F(CKyrUpdConnectTest, LowLevelLoginReturnsWhenTheUpdateArrives)
{
    m_params.m_usCfg.m_iLoginType = 2;
    Start(false);
    m_fakes->m_container->m_serverSocketConnected = true;
    std::future<void> done = RunAsync();
    // No node is bound in this test, so the received update alone has to end the wait.
    m_engine->GetLowLevel().UpdateIsReceived({{"start", {'x'}}});
    done.wait();
    EXPECT_EQ(Error(), -1);
}

TEST_F(CKyrUpdConnectTest, ContainerThatCannotStartIsAnError)
{
    for (bool initFails : {true, false}) {
        SCOPED_TRACE(initFails ? "init" : "run");
        m_engine->Shutdown();
        m_fakes->m_container->m_initResult = !initFails;
        // The opposite of the init result, so exactly one of the two calls fails per pass: init
        // first, then run.
        m_fakes->m_container->m_runResult = initFails;
        Start(false);
        CKyrSmartPtr<CKyrUpdClientHandlerConnectToUs> handler(new CKyrUpdClientHandlerConnectToUs());
        Run(*handler);
        EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
    }
}

TEST_F(CKyrUpdHandlerTest, LoadBuildInfoHandsTheLoadedFileToTheStorage)
{
    struct SCase
    {
        bool checkSignature;
        bool loads;
    };
    for (SCase c : {SCase{true, true}, SCase{true, false}, SCase{false, true}, SCase{false, false}}) {
        SCOPED_TRACE(testing::Message() << "signed " << c.checkSignature << ", loads " << c.loads);
        m_engine->Shutdown();
        // A new fake for each case starts the load counters afresh, so the counts below belong to
        // this case alone.
        m_fakes->m_buildInfo = new KyrUpdTest::CFakeBuildInfo();
        m_fakes->m_buildInfo->m_loadResult = c.loads;
        m_params.m_checkBuildInfoSignature = c.checkSignature;
        m_params.m_buildInfoPublicKey = {'k', 'e', 'y'};
        Start();
        CKyrSmartPtr<CKyrUpdClientHandlerLoadBuildInfo> handler(new CKyrUpdClientHandlerLoadBuildInfo());
        Run(*handler);
        // A missing or invalid file is no error: the storage gets null and every file is compared.
        EXPECT_EQ(Error(), -1);
        EXPECT_EQ(m_fakes->m_buildInfo->m_signedLoads, c.checkSignature ? 1 : 0);
        EXPECT_EQ(m_fakes->m_buildInfo->m_loads, c.checkSignature ? 0 : 1);
        if (c.checkSignature) {
            EXPECT_EQ(m_fakes->m_buildInfo->m_key, m_params.m_buildInfoPublicKey);
        }
        EXPECT_EQ(m_fakes->m_storage->GetLoadedBuildInfo().Get(),
                  c.loads ? static_cast<IKyrUpdClientBuildInfo*>(m_fakes->m_buildInfo.Get()) : nullptr);
    }
}

} // namespace
