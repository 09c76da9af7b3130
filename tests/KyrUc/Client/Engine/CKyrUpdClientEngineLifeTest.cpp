/*
 * Drives the update engine with fake parts and scripted handlers through the edges of its life:
 * failed and repeated starts, late, refused and concurrent errors, shutdown during a connection
 * attempt, and binding of the server node. The script decides what a state's handler does and
 * counts its runs. The engine runs the handlers on its own thread, so tests of a running engine
 * first wait on those counts and only then check state, error and captured log lines. Handlers sit
 * in the parameter table at index state - 2.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KyrUc/Client/CKyrUpdClientEngine.h"
#include "KyrUc/Client/CKyrUpdClientHandlerConnectToUs.h"
#include "Platform/KyrThread.h"
#include "tests/KyrUc/Client/KyrUpdEngineDoubles.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

using namespace KyrUpdTest;
using E = CKyrUpdClientEngine;

class CKyrUpdClientEngineLifeTest : public testing::Test
{
protected:
    CKyrUpdClientEngineLifeTest()
    {
        // The raw pointer has to be taken before the move, because afterwards the engine holds the
        // parts and the tests reach the fakes only through it.
        auto parts = std::make_unique<CFakeParts>();
        m_fakes = parts.get();
        m_engine = new E(std::move(parts));
        m_script.m_node = new CFakeNodeUs();
        m_params = ScriptedParams(m_script);
    }

    // The script outlives the engine, whose handlers use it until the engine has shut down.
    CScript m_script;
    // Not owned: it points into the parts handed to the engine, so it may be used only while
    // m_engine lives.
    CFakeParts* m_fakes;
    CKyrSmartPtr<E> m_engine;
    SKyrUpdClientEngineParams m_params;
};

TEST_F(CKyrUpdClientEngineLifeTest, ShutdownOfAnEngineThatNeverRanIsIdle)
{
    m_engine->Shutdown();
    EXPECT_EQ(m_engine->GetState(), E::IDLE);
    EXPECT_FALSE(m_engine->GetFirstThread());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Stop update engine"));
}

TEST_F(CKyrUpdClientEngineLifeTest, FailedStartLeavesTheEngineIdle)
{
    struct SStartCase
    {
        const char* name;
        bool storageInit;
        bool p2pDbInit;
        bool emptyEntry;
        bool threadFails;
    };
    // Each row makes one thing fail and leaves the others sound, so a refused start can come from
    // that cause alone.
    const SStartCase cases[] = {
        {"storage", false, true, false, false},
        {"peers database", true, false, false, false},
        {"empty handler entry", true, true, true, false},
        {"event thread", true, true, false, true},
    };
    // All rows use the same engine, so a start that left something behind would also disturb the
    // rows after it.
    for (const SStartCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_fakes->m_storage->m_initResult = c.storageInit;
        m_fakes->m_p2pDb->m_initResult = c.p2pDbInit;
        // A copy per row: the null entry put in for the third row must not reach the fourth, which
        // has to get as far as creating the thread.
        SKyrUpdClientEngineParams params = m_params;
        if (c.emptyEntry)
            params.m_handlers[5] = nullptr;
        if (c.threadFails)
            KyrFailNextThreadCreations(1);
        EXPECT_FALSE(m_engine->StartUpdate(params));
        EXPECT_EQ(m_engine->GetState(), E::IDLE);
        EXPECT_FALSE(m_engine->GetFirstThread());
        // No handler may have been taken from the queue by a start that failed.
        EXPECT_EQ(m_script.Get(m_script.m_popped, E::LOADING_BUILD_INFO), 0);
    }
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Handler table has an empty entry"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("New thread cannot be started"));
}

TEST_F(CKyrUpdClientEngineLifeTest, StartPassesTheParametersToTheParts)
{
    m_params.m_debugDisableFileOperations = true;
    m_params.m_p2pServerCfg.m_iListeningPort = 39000;
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    EXPECT_EQ(m_fakes->m_storage->m_inits, 1);
    EXPECT_EQ(m_fakes->m_p2pDb->m_listeningPort, 39000);
    EXPECT_TRUE(m_script.WaitFor(m_script.m_entered, E::LOADING_BUILD_INFO, 1));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Change state: IDLE --> STARTING_UPDATE"));
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Change state: STARTING_UPDATE --> LOADING_BUILD_INFO"));
}

TEST_F(CKyrUpdClientEngineLifeTest, StartsAgainAfterARunEnded)
{
    m_script.Set(E::LOADING_BUILD_INFO, ACT_ERROR, E::FILE_ERROR);
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    ASSERT_TRUE(m_script.WaitFor(m_script.m_entered, E::REPORTING_ERROR, 1));

    // The second run starts clean: no error, a new event thread, its first state's handler again.
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    // The script counts across both runs: the failed run entered this state once, so the second
    // run's entry is number 2.
    ASSERT_TRUE(m_script.WaitFor(m_script.m_entered, E::LOADING_BUILD_INFO, 2));
    EXPECT_FALSE(m_engine->IsErrorDetected());
    EXPECT_EQ(m_engine->GetState(), E::LOADING_BUILD_INFO);
    m_engine->Shutdown();
    EXPECT_FALSE(m_engine->GetFirstThread());
}

TEST_F(CKyrUpdClientEngineLifeTest, CancelAfterTheRunEndedChangesNothing)
{
    m_script.Set(E::LOADING_BUILD_INFO, ACT_ERROR, E::NETWORK_ERROR);
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    ASSERT_TRUE(m_script.WaitFor(m_script.m_entered, E::REPORTING_ERROR, 1));
    // The recorded NETWORK_ERROR already holds the place of the run's error, so Cancel is refused
    // and does not replace it with CANCELLED.
    EXPECT_FALSE(m_engine->Cancel());
    EXPECT_EQ(m_engine->GetError(), E::NETWORK_ERROR);
    EXPECT_EQ(m_engine->GetState(), E::REPORTING_ERROR);
}

TEST_F(CKyrUpdClientEngineLifeTest, SecondErrorIsRefused)
{
    EXPECT_TRUE(m_engine->SetErrorIsDetected(E::FILE_ERROR));
    EXPECT_FALSE(m_engine->SetErrorIsDetected(E::NETWORK_ERROR));
    EXPECT_EQ(m_engine->GetError(), E::FILE_ERROR);
    // The refused error is not logged either, which lets the concurrent test below count winners
    // by this line.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Error is detected"), 1);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Error is detected, state: IDLE, error: FILE_ERROR"));
}

TEST_F(CKyrUpdClientEngineLifeTest, UnexpectedFinishedStateEndsInReportingError)
{
    // No run was started, so the state that is reported as finished is IDLE, logged as 0.
    m_engine->HandlerIsFinished();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Unexpected state is finished: 0"));
    EXPECT_EQ(m_engine->GetState(), E::REPORTING_ERROR);
    EXPECT_EQ(m_engine->GetError(), E::UNKNOWN_ERROR);
}

// Two threads report different errors at the same moment while a handler waits for the engine's
// stop event: exactly one wins, and the route is the winner's.
class CWaitForStopHandler : public CKyrUpdClientHandler
{
public:
    void Execute(CKyrMtEvent* threadStopEvent) override
    {
        // Either event has to end the wait: the engine's stop event lets the run move on to the
        // error's route, the thread's own lets the thread end.
        CKyrMtWaiter waiter;
        waiter.Add(threadStopEvent->GetHandle());
        waiter.Add(m_engine->GetStopEvent().GetHandle());
        (void)waiter.Wait(false, 1e10);
    }
};

TEST_F(CKyrUpdClientEngineLifeTest, FirstOfTwoConcurrentErrorsWins)
{
    // INSTALLING_REDIST: FILE_ERROR goes to SENDING_ERROR, NETWORK_ERROR to REPORTING_ERROR.
    m_params.m_handlers[E::INSTALLING_REDIST - 2] = new CWaitForStopHandler();
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // A new script per round starts the counts at zero, so waiting for the first entry cannot
        // be satisfied by an earlier round.
        CScript script;
        for (int state : {E::LOADING_BUILD_INFO, E::CONNECTING_TO_US, E::DOWNLOADING_INFO, E::CHECKING_FILES_UPDATER,
                          E::CHECKING_FILES_APPS}) {
            script.Set(state, ACT_SUCCEED);
            m_params.m_handlers[static_cast<size_t>(state - 2)] = new CScriptedHandler(script, state);
        }
        m_params.m_handlers[E::SENDING_ERROR - 2] = new CScriptedHandler(script, E::SENDING_ERROR);
        m_params.m_handlers[E::REPORTING_ERROR - 2] = new CScriptedHandler(script, E::REPORTING_ERROR);
        ASSERT_TRUE(m_engine->StartUpdate(m_params));
        // The waiting handler keeps no counts, so the last scripted state before it is the latest
        // point the test can wait for.
        ASSERT_TRUE(script.WaitFor(script.m_finished, E::CHECKING_FILES_APPS, 1));

        // Both threads spin on this flag, so their calls start as close together as possible
        // instead of one after the other's creation.
        std::atomic<bool> go{false};
        bool won[2] = {false, false};
        const int errors[2] = {E::FILE_ERROR, E::NETWORK_ERROR};
        std::thread reporters[2];
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it while the thread runs;
            // each thread writes only its own element of won, which is read after the joins.
            reporters[i] = std::thread([&, i] {
                while (!go)
                    std::this_thread::yield();
                won[i] = m_engine->SetErrorIsDetected(errors[i]);
            });
        }
        go = true;
        reporters[0].join();
        reporters[1].join();

        ASSERT_NE(won[0], won[1]);
        const int winner = won[0] ? errors[0] : errors[1];
        // For example, if reporter 0 wins, the error is FILE_ERROR and SENDING_ERROR must be
        // entered; if reporter 1 wins, REPORTING_ERROR.
        const int next = winner == E::FILE_ERROR ? E::SENDING_ERROR : E::REPORTING_ERROR;
        ASSERT_TRUE(script.WaitFor(script.m_entered, next, 1));
        EXPECT_EQ(m_engine->GetError(), winner);
        EXPECT_EQ(m_engine->GetState(), next);
        // The handlers refer to this round's script, so the run must be over before the script
        // goes out of scope.
        m_engine->Shutdown();
    }
    // One line for each of the 40 rounds; a logged loser would raise the count.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Error is detected"), 40);
}

TEST_F(CKyrUpdClientEngineLifeTest, ShutdownClosesAConnectionThatAHandlerOpenedMeanwhile)
{
    // ConnectToUs is inside the container's Init when the shutdown closes the connection; its Run
    // then opens it again. The shutdown must still leave it closed.
    std::mutex mutex;
    std::condition_variable cv;
    bool inInit = false;
    bool release = false;
    // Holds the engine's thread inside Init until the test sets release, which fixes the order of
    // the shutdown's close and the handler's Run.
    m_fakes->m_container->m_onInit = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        inInit = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    // Fast login starts in CONNECTING_TO_US, so no other handler has to succeed first.
    m_params.m_fastLoginMode = true;
    m_params.m_handlers[E::CONNECTING_TO_US - 2] = new CKyrUpdClientHandlerConnectToUs();
    ASSERT_TRUE(m_engine->StartUpdate(m_params));
    ASSERT_TRUE(WaitUntil(mutex, cv, [&] { return inInit; }));

    // StartUpdate itself begins with a shutdown that may close the container, so the wait below
    // compares with this count and not with zero.
    const int closes = m_fakes->m_container->m_closes;
    // Needs its own thread: the handler stays in Init until this one sets release, so a Shutdown
    // called here that waits for the handler would never return.
    std::thread shutdown([&] { m_engine->Shutdown(); });
    // Wait until the shutdown has closed the connection once, then let Init go on.
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (m_fakes->m_container->m_closes == closes) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        // Set under the mutex, so the handler cannot miss the wake-up between testing release and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    shutdown.join();
    // Proves that Run did take place after the first close; without it the check for a closed
    // connection would show nothing.
    EXPECT_EQ(m_fakes->m_container->m_runs, 1);
    EXPECT_FALSE(m_fakes->m_container->m_open);
    EXPECT_EQ(m_engine->GetState(), E::IDLE);
}

TEST_F(CKyrUpdClientEngineLifeTest, NodeBindsOnceWhileItLives)
{
    CKyrSmartPtr<CFakeNodeUs> first(new CFakeNodeUs());
    CKyrSmartPtr<CFakeNodeUs> second(new CFakeNodeUs());
    m_engine->SetNodeUs(first);
    // Announces the assert before it is hit; the same call after the second bind returns how often
    // it was hit.
    KyrTestEnv().ExpectKyrAssert("m_nodeUs == NULL");
    m_engine->SetNodeUs(second);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("m_nodeUs == NULL"), 1);
    // The refused bind leaves the first node in place.
    EXPECT_EQ(m_engine->GetNodeUs().Get(), first.Get());

    // Once the node is gone, GetNodeUs yields nothing and another node may bind.
    first = nullptr;
    // The engine does not keep the node alive: dropping the test's pointer is enough to end the
    // binding.
    EXPECT_FALSE(m_engine->GetNodeUs());
    m_engine->SetNodeUs(second);
    EXPECT_EQ(m_engine->GetNodeUs().Get(), second.Get());
}

} // namespace
