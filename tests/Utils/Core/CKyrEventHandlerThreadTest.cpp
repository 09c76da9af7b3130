/*
 * Checks how a handler thread takes events from a queue, runs them in order and stops. A test
 * pushes events into the fixture's queue, starts the thread through the wrapper and waits for it
 * to end before comparing what the events recorded. Recording events write their ids to a journal
 * that both threads use. Work already queued must be finished before a stop takes effect, even
 * when the stop comes from a handler.
 */
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

#include "Platform/KyrWaitable.h"
#include "Utils/CKyrEventHandlerThread.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/CKyrMtWaiter.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// The handler thread writes here and the test thread reads, so both methods take the mutex. Get
// returns a copy, which the caller can compare without holding the lock.
struct SJournal
{
    std::mutex mutex;
    std::vector<int> order;
    void Add(int id)
    {
        std::lock_guard<std::mutex> guard(mutex);
        order.push_back(id);
    }
    std::vector<int> Get()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return order;
    }
};

class CRecordingEvent : public IKyrEvent
{
public:
    CRecordingEvent(SJournal& journal, int id) : m_journal(journal), m_id(id) {}
    void HandleEvent(CKyrMtEvent*) override { m_journal.Add(m_id); }
    SJournal& m_journal;
    int m_id;
};

// Blocks in HandleEvent until released, so the test can queue work and stop behind it.
class CGateEvent : public IKyrEvent
{
public:
    CGateEvent() : m_entered(new CKyrMtEvent(true)), m_release(new CKyrMtEvent(true)) {}
    void HandleEvent(CKyrMtEvent*) override
    {
        // Signalled before blocking, so the test can be sure the thread is inside this handler.
        m_entered->Set();
        CKyrMtWaiter waiter;
        waiter.Add(m_release->GetHandle());
        waiter.Wait(false, 1e10);
    }
    CKyrSmartPtr<CKyrMtEvent> m_entered;
    CKyrSmartPtr<CKyrMtEvent> m_release;
};

class CStopFromInsideEvent : public IKyrEvent
{
public:
    explicit CStopFromInsideEvent(CKyrEventHandlerThread* thread) : m_thread(thread) {}
    void HandleEvent(CKyrMtEvent* stopEvent) override
    {
        m_thread->Stop(); // must not wait for itself
        // The zero timeout only polls, so the stop event must already be set when Stop returns.
        m_sawStop = KyrWaitForSingleObject(stopEvent->GetHandle(), 0) == WAIT_OBJECT_0;
    }
    CKyrEventHandlerThread* m_thread;
    bool m_sawStop = false;
};

// The queue is declared before the thread, which is given its address. Members are destroyed in
// reverse order, so the queue outlives the fixture's thread pointer.
struct SFixture
{
    CKyrEventHandlerThread::CQueue queue{true};
    CKyrSmartPtr<CKyrMtThreadWrapper> wrapper{new CKyrMtThreadWrapper()};
    CKyrSmartPtr<CKyrEventHandlerThread> thread{new CKyrEventHandlerThread(&queue)};
    SJournal journal;
};

TEST(CKyrEventHandlerThread, RunsQueuedEventsInOrder)
{
    SFixture f;
    for (int i = 1; i <= 3; ++i)
        f.queue.Push(new CRecordingEvent(f.journal, i));
    ASSERT_NE(f.wrapper->Start(f.thread.Get(), false), 0u);
    f.queue.Push(new CRecordingEvent(f.journal, 4));
    f.thread->Stop();
    EXPECT_EQ(f.journal.Get(), (std::vector<int>{1, 2, 3, 4}));
    auto& capture = KyrTestEnv().Capture();
    EXPECT_EQ(capture.Count("Thread is ready to handle events."), 1);
    EXPECT_EQ(capture.Count("Stop signal is detected"), 1);
    EXPECT_EQ(capture.Count("Exit thread."), 1);
    EXPECT_EQ(KyrTestEnv().RegisteredThreads(), std::vector<std::string>{"KyrEventHandlerThread"});
}

TEST(CKyrEventHandlerThread, DrainsQueueBeforeHonouringStop)
{
    SFixture f;
    CKyrSmartPtr<CGateEvent> gate(new CGateEvent());
    f.queue.Push(gate.Get());
    ASSERT_NE(f.wrapper->Start(f.thread.Get(), false), 0u);
    CKyrMtWaiter entered;
    entered.Add(gate->m_entered->GetHandle());
    ASSERT_EQ(entered.Wait(false, 1e10), 0);
    f.queue.Push(new CRecordingEvent(f.journal, 1));
    f.queue.Push(new CRecordingEvent(f.journal, 2));
    // The event is set directly because Stop waits for the thread, which cannot end while the gate
    // is closed.
    f.thread->GetStopEvent()->Set(); // stop requested while the gate event runs
    gate->m_release->Set();
    f.thread->Stop();
    EXPECT_EQ(f.journal.Get(), (std::vector<int>{1, 2}));
}

TEST(CKyrEventHandlerThread, StopWithEmptyQueueAndFromHandlerThread)
{
    SFixture f;
    ASSERT_NE(f.wrapper->Start(f.thread.Get(), false), 0u);
    f.thread->Stop();
    EXPECT_EQ(KyrTestEnv().Capture().Count("Stop signal is detected"), 1);

    SFixture g;
    CKyrSmartPtr<CStopFromInsideEvent> inside(new CStopFromInsideEvent(g.thread));
    g.queue.Push(inside.Get());
    g.queue.Push(new CRecordingEvent(g.journal, 9)); // still handled: the queue comes first
    ASSERT_NE(g.wrapper->Start(g.thread.Get(), false), 0u);
    // Nothing outside calls Stop here, so the thread handle is signalled only if the call made
    // inside the handler ended the loop.
    CKyrMtWaiter waiter;
    waiter.Add(g.thread->GetHandle());
    EXPECT_EQ(waiter.Wait(false, 1e10), 0);
    EXPECT_TRUE(inside->m_sawStop);
    EXPECT_EQ(g.journal.Get(), std::vector<int>{9});
}

} // namespace
