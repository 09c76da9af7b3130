// The transport threads under their manager: a loopback echo of many calls through two socket contexts
// with one and two workers, the acceptor waiting for its router, a worker replaced after it ended, the
// connection thread's retries and abort, slow events, and Stop within its bound.

#include <chrono>
#include <thread>

#include "tests/KyrNetProtocol/Transport/KyrTransportFakes.h"
#include "Platform/KyrWaitable.h"
#include "tests/Support/CKyrTestEnv.h"

#include <gtest/gtest.h>

namespace {

// Polls until the condition holds (each look a millisecond apart); false after about 20 s.
template <class F> bool Eventually(F condition)
{
    for (int i = 0; i < 20000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

void ConfigureServer(CFakeOwner& server, int port, int workers)
{
    server.m_cfg.m_iAcceptorThreads = 1;
    server.m_cfg.m_iListeningPort = port;
    server.m_cfg.m_bLocalOnly = true;
    server.m_cfg.m_iWorkerThreads = workers;
}

void ConfigureClient(CFakeOwner& client, int port, int workers)
{
    client.m_cfg.m_strAddress = "127.0.0.1";
    client.m_cfg.m_iPort = port;
    client.m_cfg.m_iWorkerThreads = workers;
    client.m_cfg.m_fConnectionPause = 0.05f;
    client.Router().m_ready.store(false);
    client.Router().m_connectionNeeded.store(true);
}

class EchoTest : public testing::TestWithParam<int>
{
};

// Calls of many sizes go to a server that echoes each received piece; the client gets back exactly
// the bytes it sent, in order, whatever the flow control postponed and merged on the way.
TEST_P(EchoTest, ManyCallsComeBackWithNoByteLostDuplicatedOrReordered)
{
    const int workers = GetParam();
    int port = KyrTestFreePort();
    CFakeOwner server;
    ConfigureServer(server, port, workers);
    server.Router().SetOnData([](CKyrSocketContext* context, std::vector<char>& bytes) {
        return bytes.empty() || context->Send(bytes, {1}, 1, false, 0);
    });
    CFakeOwner client;
    ConfigureClient(client, port, workers);
    ASSERT_TRUE(server.StartManager());
    ASSERT_TRUE(client.StartManager());
    ASSERT_TRUE(Eventually([&] { return client.Router().ServerSocket() != nullptr; }));
    CKyrSmartPtr<CKyrSocketContext> context(client.Router().ServerSocket());

    std::vector<char> sent;
    for (int call = 0; call < 2000; ++call) {
        size_t size = 1 + static_cast<size_t>((call * 7919) % 3000);
        std::vector<char> data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((call * 31 + static_cast<int>(i)) & 0xff);
        sent.insert(sent.end(), data.begin(), data.end());
        ASSERT_TRUE(context->Send(data, {1}, 1, false, 0));
    }
    ASSERT_TRUE(Eventually([&] { return client.Router().ReceivedSize(context) >= sent.size(); }));
    EXPECT_TRUE(client.Router().Received(context) == sent);
    EXPECT_TRUE(client.Router().Closed().empty());
    EXPECT_TRUE(server.Router().Closed().empty());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Outgoing connection info."));

    context = nullptr;
    EXPECT_TRUE(client.m_manager->Stop(10.0f));
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
}

INSTANTIATE_TEST_SUITE_P(Workers, EchoTest, testing::Values(1, 2));

TEST(NetThreadManager, TheAcceptorListensOnlyOnceItsRouterIsReady)
{
    int port = KyrTestFreePort();
    CFakeOwner server;
    ConfigureServer(server, port, 1);
    server.Router().m_ready.store(false);
    ASSERT_TRUE(server.StartManager());
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Contains("The router is not ready yet. Sleep for a while."); }));
    // Bound but not listening: a connection is refused.
    CKyrSocket probe;
    CKyrMtEvent abort(true);
    EXPECT_FALSE(probe.Connect("127.0.0.1", port, abort, 5.0f));
    EXPECT_EQ(KyrWSAGetLastError(), WSAECONNREFUSED);

    server.Router().m_ready.store(true);
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening SUCCESS"); }));
    EXPECT_TRUE(log.Contains("The router is ready. Continue initialization."));
    CKyrSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port, abort, 5.0f));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Accepted <sock #"); }));
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
    EXPECT_TRUE(log.Contains("Stop thread because the listening socket is not valid"));
}

// The rate of incoming connections is reported at most once a minute, after an accept attempt, and only
// when some attempt happened since the last report.
TEST(NetThreadManager, IncomingConnectionStatisticsFollowTheClock)
{
    int port = KyrTestFreePort();
    CFakeOwner server;
    ConfigureServer(server, port, 1);
    ASSERT_TRUE(server.StartManager());
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening SUCCESS"); }));
    CKyrMtEvent abort(true);
    auto connect = [&](int expectedAccepts) {
        CKyrSocket client;
        ASSERT_TRUE(client.Connect("127.0.0.1", port, abort, 5.0f));
        ASSERT_TRUE(Eventually([&] { return log.Count("Accepted <sock #") == expectedAccepts; }));
        // The acceptor has counted the attempt once it made the context for the next one (the listening
        // context was the first one made).
        ASSERT_TRUE(Eventually([&] { return server.m_createdContexts.load() == expectedAccepts + 2; }));
    };
    connect(1);
    KyrTestEnv().AdvanceTime(30.0);
    connect(2);
    EXPECT_FALSE(log.Contains("Incoming connections:"));
    KyrTestEnv().AdvanceTime(31.0);
    connect(3);
    // The third attempt, 61 s after the loop began, reports the two before it; the best window saw one
    // connection in 30 s.
    EXPECT_EQ(log.Count("Incoming connections: failed+accepted: 0+2, num/sec localMax\\globalMax: 0.03\\0.03"), 1);
    connect(4);
    EXPECT_EQ(log.Count("Incoming connections:"), 1);
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
}

TEST(NetThreadManager, StoppingWhileTheRouterIsNotReadyEndsTheAcceptor)
{
    CFakeOwner server;
    ConfigureServer(server, KyrTestFreePort(), 1);
    server.Router().m_ready.store(false);
    ASSERT_TRUE(server.StartManager());
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Contains("The router is not ready yet. Sleep for a while."); }));
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
    EXPECT_TRUE(log.Contains("Stop thread because the socket is not valid"));
}

// Another socket listens on the acceptor's address and port, as another process's server would.
TEST(NetThreadManager, AnAcceptorWhosePortIsHeldTriesItQuietlyOnItsOneThreadAndListensOnceItComesFree)
{
    const int port = KyrTestFreePort();
    CKyrSocket holder;
    ASSERT_TRUE(holder.Bind("127.0.0.1", port));
    ASSERT_TRUE(holder.Listen());
    CFakeOwner server;
    ConfigureServer(server, port, 1);
    server.m_cfg.m_fBindRetryPause = 0.01f;
    ASSERT_TRUE(server.StartManager());
    auto& log = KyrTestEnv().Capture();
    const auto failedAttempts = [&] {
        CKyrSmartPtr<CKyrMtThread> thread = server.m_manager->GetAcceptorTable()->GetFirstThread();
        auto* acceptor = dynamic_cast<CKyrServerAcceptorThread*>(thread.Get());
        return acceptor != nullptr ? acceptor->GetFailedAttempts() : 0;
    };
    ASSERT_TRUE(Eventually([&] { return failedAttempts() >= 50; }));
    // Fifty attempts: one thread, one line with the cause.
    EXPECT_EQ(log.Count("Acceptor thread is created"), 1);
    EXPECT_EQ(log.Count("Port " + std::to_string(port) + " cannot be taken: bind failed, err: 10048 (WSAEADDRINUSE)"), 1);
    EXPECT_EQ(log.Count("op: bind"), 0);

    // The holder leaves: the same thread takes the port.
    holder.Close();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening SUCCESS"); }));
    EXPECT_TRUE(log.Contains("Port " + std::to_string(port) + " is taken after "));
    CKyrSocket client;
    CKyrMtEvent abort(true);
    EXPECT_TRUE(client.Connect("127.0.0.1", port, abort, 5.0f));
    EXPECT_EQ(log.Count("Acceptor thread is created"), 1);
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
}

// A stop may meet an acceptor before it listens: while it makes its listening context (held there
// before the acceptor has registered it, the point a stop that closes only a registered socket
// misses), or in the pause after a port it could not take. Either way the thread ends and leaves no
// socket on the port.
TEST(NetThreadManager, AStopBeforeTheAcceptorListensLeavesNothingOnThePort)
{
    for (const bool portHeld : {false, true}) {
        SCOPED_TRACE(portHeld ? "in the pause after a port it could not take" : "before its socket is registered");
        const int port = KyrTestFreePort();
        CKyrSocket holder;
        if (portHeld) {
            ASSERT_TRUE(holder.Bind("127.0.0.1", port));
            ASSERT_TRUE(holder.Listen());
        }
        CFakeOwner server;
        ConfigureServer(server, port, 1);
        server.m_cfg.m_fBindRetryPause = 3600.0f;
        CKyrMtEvent made(true);
        CKyrMtEvent release(true);
        if (!portHeld) {
            server.m_onCreated = [&](int state) {
                if (state != SOCKST_ACCEPT)
                    return;
                made.Set();
                (void)KyrWaitForSingleObject(release.GetHandle(), INFINITE);
            };
        }
        CKyrSmartPtr<CKyrServerAcceptorThread> acceptor(new CKyrServerAcceptorThread(port, &server));
        CKyrSmartPtr<CKyrMtThreadWrapper> table(new CKyrMtThreadWrapper());
        ASSERT_NE(table->Start(CKyrSmartPtr<CKyrMtThread>(acceptor.Get()), false), 0u);
        if (portHeld) {
            ASSERT_TRUE(Eventually([&] { return acceptor->GetFailedAttempts() == 1; }));
        } else {
            ASSERT_EQ(KyrWaitForSingleObject(made.GetHandle(), 20000), WAIT_OBJECT_0);
        }
        acceptor->Stop();
        release.Set();
        const bool ended = KyrWaitForSingleObject(acceptor->GetHandle(), 20000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended) << "the acceptor went on after its stop";
        holder.Close();
        CKyrSocket probe;
        CKyrMtEvent abort(true);
        EXPECT_FALSE(probe.Connect("127.0.0.1", port, abort, 5.0f)) << "a socket listens on the port";
        CKyrSocket again;
        EXPECT_TRUE(again.Bind("127.0.0.1", port) && again.Listen()) << "the port cannot be taken again";
        if (!ended) {
            acceptor->Stop();
            (void)KyrWaitForSingleObject(acceptor->GetHandle(), 20000);
        }
    }
}

TEST(NetThreadManager, AWorkerThatEndedIsReplacedAtOnce)
{
    CFakeOwner owner;
    owner.m_cfg.m_iWorkerThreads = 2;
    ASSERT_TRUE(owner.StartManager());
    auto workers = owner.m_manager->GetWorkerTable();
    ASSERT_TRUE(Eventually([&] { return owner.m_manager->GetWorkerCount() == 2; }));
    CKyrSmartPtr<CKyrMtThread> first = workers->GetFirstThread();
    static_cast<CKyrSvWorkerThread*>(first.Get())->SetExit();
    // Any waiting worker may take a wake-up; the other one goes back to waiting. Wake until the
    // first has taken one and ended.
    CKyrSmartPtr<CKyrContextContainer> contexts = owner.GetContextContainer();
    ASSERT_TRUE(Eventually([&] {
        EXPECT_TRUE(contexts->PostWakeUps(1));
        return KyrWaitForSingleObject(first->GetHandle(), 1) == WAIT_OBJECT_0;
    }));
    contexts = nullptr;
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Count("Worker thread is created, threadId: ") == 3; }));
    ASSERT_TRUE(Eventually([&] { return owner.m_manager->GetWorkerCount() == 2; }));
    EXPECT_TRUE(owner.m_manager->Stop(10.0f));
    EXPECT_EQ(owner.m_manager->GetWorkerCount(), 0);
}

TEST(NetThreadManager, NoWorkerConfiguredStillGetsOneWorker)
{
    CFakeOwner owner;
    owner.m_cfg.m_iWorkerThreads = 0;
    ASSERT_TRUE(owner.StartManager());
    ASSERT_TRUE(Eventually([&] { return owner.m_manager->GetWorkerCount() == 1; }));
    EXPECT_TRUE(owner.m_manager->Stop(10.0f));
}

TEST(NetThreadManager, ARefusingServerIsRetriedOnePauseApartUntilAborted)
{
    CFakeOwner client;
    int refusing = KyrTestFreePort();
    ConfigureClient(client, refusing, 1);
    ASSERT_TRUE(client.StartManager());
    auto& log = KyrTestEnv().Capture();
    // One new context per attempt; each refused attempt is followed by a pause on the abort event.
    ASSERT_TRUE(Eventually([&] { return client.m_createdContexts.load() >= 3; }));
    EXPECT_EQ(log.Count("Connection thread is created"), 1);
    EXPECT_TRUE(client.m_manager->Stop(10.0f));
    EXPECT_TRUE(log.Contains("Connection is interrupted due to exit signal"));
    EXPECT_EQ(client.m_manager->GetConnectionCount(), 0);
}

TEST(NetThreadManager, StopEndsEveryKindOfThreadWithinItsBound)
{
    // A server with a blocked acceptor and two idle workers, and a client whose connection thread is
    // between two refused attempts.
    CFakeOwner server;
    ConfigureServer(server, KyrTestFreePort(), 2);
    CFakeOwner client;
    ConfigureClient(client, KyrTestFreePort(), 2);
    client.m_cfg.m_fConnectionPause = 30.0f;
    ASSERT_TRUE(server.StartManager());
    ASSERT_TRUE(client.StartManager());
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening SUCCESS"); }));
    ASSERT_TRUE(Eventually([&] { return client.m_createdContexts.load() >= 1 && client.m_manager->GetWorkerCount() == 2; }));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
    EXPECT_TRUE(client.m_manager->Stop(10.0f));
    // Reported, not asserted: the bound is Stop's own result above.
    RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - started)
                                                   .count()));
    EXPECT_EQ(server.m_manager->GetAcceptorCount() + server.m_manager->GetWorkerCount(), 0);
    EXPECT_TRUE(log.Contains("Thread is going to exit"));
}

TEST(NetThreadManager, AStopOfAManagerThatNeverStartedWaitsForNothing)
{
    CFakeOwner owner;
    CKyrSmartPtr<CKyrNetThreadManager> manager(new CKyrNetThreadManager(&owner));
    EXPECT_TRUE(manager->Stop(10.0f));
}

// An event that takes 10 s by the clock gets its warning; the watchdog (60 s of real time) stays quiet.
TEST(NetThreadManager, ASlowEventIsReportedWithoutFiringTheWatchdog)
{
    int port = KyrTestFreePort();
    CFakeOwner server;
    ConfigureServer(server, port, 1);
    server.Router().SetOnData([](CKyrSocketContext*, std::vector<char>&) {
        KyrTestEnv().AdvanceTime(11.0);
        return true;
    });
    ASSERT_TRUE(server.StartManager());
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening SUCCESS"); }));
    CKyrSocket client;
    CKyrMtEvent abort(true);
    ASSERT_TRUE(client.Connect("127.0.0.1", port, abort, 5.0f));
    ASSERT_TRUE(client.SendAll("slow", 4, 5.0f));
    ASSERT_TRUE(Eventually([&] { return log.Contains("Duration of IO event processing: 11 sec"); }));
    EXPECT_TRUE(server.m_manager->Stop(10.0f));
    EXPECT_FALSE(log.Contains("Terminating Worker thread"));
}

// A stop that gives up on a worker still inside an event leaves that worker a reference to its owner
// (the net container), dropped when the worker's run has ended: the owner outlives every thread that
// may still reach it.
TEST(NetThreadManager, AStopThatGivesUpOnAWorkerLeavesItItsOwner)
{
    struct CToken : public CKyrRefTarget
    {
    };
    int port = KyrTestFreePort();
    CFakeOwner server;
    ConfigureServer(server, port, 1);
    server.m_keepAlive = new CToken();
    CKyrWeakPtr<CKyrRefTarget> owner(server.m_keepAlive.Get());
    std::atomic<bool> inEvent{false};
    std::atomic<bool> release{false};
    server.Router().SetOnData([&](CKyrSocketContext*, std::vector<char>&) {
        inEvent = true;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    });
    ASSERT_TRUE(server.StartManager());
    auto& log = KyrTestEnv().Capture();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening SUCCESS"); }));
    CKyrSocket client;
    CKyrMtEvent abort(true);
    ASSERT_TRUE(client.Connect("127.0.0.1", port, abort, 5.0f));
    ASSERT_TRUE(client.SendAll("stuck", 5, 5.0f));
    ASSERT_TRUE(Eventually([&] { return inEvent.load(); }));
    // The owner lets go of the manager and of itself, as a closing container does.
    EXPECT_FALSE(server.m_manager->Stop(0.1f)) << "the stop gives up on the worker";
    server.m_manager = nullptr;
    server.m_keepAlive = nullptr;
    EXPECT_FALSE(owner.IsExpired()) << "the worker still holds its owner";
    release = true;
    EXPECT_TRUE(Eventually([&] { return owner.IsExpired(); }));
}

} // namespace
