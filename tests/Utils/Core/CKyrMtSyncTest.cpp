/*
 * Checks the wrappers around waitable objects and locks, mostly through the number that a wait
 * returns. That number is the index of the signalled object, 128 plus the index for an abandoned
 * mutex, 258 for a timeout and -1 for a failure. Where ownership matters, a second thread makes
 * the attempt, because the owning thread may lock again. Failures are also checked through the
 * text they leave in the shared log capture.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "Platform/KyrClock.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtMutex.h"
#include "Utils/CKyrMtSemaphore.h"
#include "Utils/CKyrMtTimer.h"
#include "Utils/CKyrMtWaiter.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

TEST(CKyrMtWaiter, ResultsAndTimeOuts)
{
    auto& capture = KyrTestEnv().Capture();
    {
        CKyrMtWaiter empty;
        EXPECT_EQ(empty.Wait(false, 1.0), -1);
        EXPECT_EQ(capture.Count("Attempt to Wait for 0 MT objects"), 1);
    }
    CKyrSmartPtr<CKyrMtEvent> first(new CKyrMtEvent(true));
    CKyrSmartPtr<CKyrMtEvent> second(new CKyrMtEvent(true));
    CKyrMtWaiter waiter;
    waiter.Add(first->GetHandle());
    waiter.Add(second->GetHandle());

    struct SCase
    {
        double seconds;
        bool negativeLogged;
    };
    // Neither event is set, so each poll times out. A value just below zero, such as -0.00005 s,
    // counts as zero without a report, while -1.0 is logged as negative.
    const SCase polls[] = {{0.0, false}, {-0.00005, false}, {-1.0, true}};
    for (const auto& c : polls) {
        SCOPED_TRACE(c.seconds);
        capture.Clear();
        EXPECT_EQ(waiter.Wait(false, c.seconds), 258);
        EXPECT_EQ(capture.Count("Negative timeout was sent to MT wait"), c.negativeLogged ? 1 : 0);
    }
    EXPECT_EQ(waiter.Wait(false, 0.02), 258);

    second->Set();
    EXPECT_EQ(waiter.Wait(false, 1e10), 1);
    first->Set();
    EXPECT_EQ(waiter.Wait(false, 1e10), 0); // lowest index wins
    // Waiting for all objects needs both events set, so this also shows that the earlier waits did
    // not clear them.
    EXPECT_EQ(waiter.Wait(true, 0), 0);

    // 1e10 seconds waits without limit: it returns only when the event is set.
    first->Reset();
    second->Reset();
    std::thread setter([&] {
        KyrSleepMs(30);
        second->Set();
    });
    EXPECT_EQ(waiter.Wait(false, 1e10), 1);
    setter.join();

    CKyrMtWaiter bad;
    bad.Add(reinterpret_cast<HANDLE>(0x7777));
    EXPECT_EQ(bad.Wait(false, 0), -1);
}

TEST(CKyrMtWaiter, AbandonedMutexAtIndexOne)
{
    CKyrSmartPtr<CKyrMtEvent> event(new CKyrMtEvent(true));
    HANDLE mutex = KyrCreateMutex(false);
    // The thread takes the mutex and ends without releasing it, which leaves it abandoned. The
    // join makes sure this has happened before the wait.
    std::thread([mutex] { KyrWaitForSingleObject(mutex, 0); }).join();
    CKyrMtWaiter waiter;
    waiter.Add(event->GetHandle());
    waiter.Add(mutex);
    // The event at index 0 is not set, so the result is 128 + 1 for the mutex at index 1.
    EXPECT_EQ(waiter.Wait(false, 0), 129);
    KyrCloseHandle(mutex);
}

TEST(CKyrMtCriticalSection, ReentrantForOwnerOnly)
{
    CKyrSmartPtr<CKyrMtCriticalSection> section = CKyrMtCriticalSection::Create();
    section->Lock();
    section->Lock();
    std::atomic<bool> entered{false};
    auto tryFromOther = [&] {
        std::thread([&] {
            if (section->TryLock()) {
                entered = true;
                section->Unlock();
            }
        }).join();
    };
    // Two locks need two unlocks, so the other thread must fail now and again after the first
    // unlock.
    tryFromOther();
    EXPECT_FALSE(entered.load());
    section->Unlock();
    tryFromOther();
    EXPECT_FALSE(entered.load());
    section->Unlock();
    tryFromOther();
    EXPECT_TRUE(entered.load());
    {
        auto lock = section->MakeLock();
        EXPECT_TRUE(section->TryLock()); // same thread
        section->Unlock();
    }
}

// The monitored scope reports before the lock, after taking it and after releasing it, in order.
TEST(CKyrMtCriticalSection, MonitoredLockReportsInOrder)
{
    struct SRecordingEnv : CKyrTestEnv
    {
        std::vector<std::string> calls;
        CKyrSmartPtr<CKyrMtCriticalSection> section = CKyrMtCriticalSection::Create();
        void* LockMonBeforeLock(const char* function, int) override
        {
            calls.push_back(std::string("before ") + function + (section->TryLock() ? " free" : " held"));
            section->Unlock();
            // The address serves as the handle, so the two later calls can check that they were
            // given the same one back.
            return this;
        }
        void LockMonLocked(void* handle) override { calls.push_back(handle == this ? "locked" : "bad handle"); }
        void LockMonUnlocked(void* handle) override { calls.push_back(handle == this ? "unlocked" : "bad handle"); }
    };
    CKyrSmartPtr<SRecordingEnv> env(new SRecordingEnv());
    KyrSetEnv(env);
    {
        KYR_MONITORED_LOCK(env->section);
        env->calls.push_back("work");
    }
    // The block above has ended by now, so the unlock was reported while the recording environment
    // was still installed.
    KyrSetEnv(&KyrTestEnv());
    std::vector<std::string> expected = {"before CKyrMtCriticalSection_MonitoredLockReportsInOrder_Test::TestBody free",
                                         "locked", "work", "unlocked"};
    EXPECT_EQ(env->calls, expected);
}

TEST(CKyrMtMutex, SecondCreatorIsToldItExists)
{
    // The thread id in the name keeps test runs going on at the same time from sharing one mutex.
    std::string name = "KyrSyncTestMutex" + std::to_string(KyrGetCurrentThreadId());
    // Both flags start with the opposite of the expected value, so the constructor has to write
    // them.
    bool exists = true;
    CKyrSmartPtr<CKyrMtMutex> first(new CKyrMtMutex(name.c_str(), true, &exists));
    EXPECT_FALSE(exists);
    EXPECT_EQ(KyrTestEnv().Capture().Lines().size(), 0u);
    // The first mutex is owned by the test thread, which could take it again. Only from another
    // thread does the check for initial ownership fail and report its assert.
    std::thread([&] {
        bool again = false;
        CKyrSmartPtr<CKyrMtMutex> second(new CKyrMtMutex(name.c_str(), true, &again));
        EXPECT_TRUE(again);
    }).join();
    EXPECT_EQ(KyrTestEnv().Capture().Count(("Mutex '" + name + "' already exists").c_str()), 1);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("!_initialOwner || ::WaitForSingleObject(m_mutex, 0) == WAIT_OBJECT_0"), 1);
}

TEST(CKyrMtSemaphore, ReleaseFailureIsLogged)
{
    // The count starts at 0 with a maximum of 1, so the first release fills it and the second must
    // fail.
    CKyrSmartPtr<CKyrMtSemaphore> semaphore(new CKyrMtSemaphore(0, 1));
    EXPECT_TRUE(semaphore->Release(1));
    EXPECT_FALSE(semaphore->Release(1));
    EXPECT_EQ(KyrTestEnv().Capture().Count("Failed to release semaphore: 298"), 1);
}

TEST(CKyrMtTimer, SignalsAfterRelativeDueTime)
{
    CKyrSmartPtr<CKyrMtTimer> timer(new CKyrMtTimer());
    CKyrMtWaiter waiter;
    waiter.Add(timer->GetHandle());
    EXPECT_EQ(waiter.Wait(false, 0), 258);
    // A negative due time is relative and counted in units of 100 ns, so 100000 units make 10 ms.
    // The 5 second limit below only leaves room for a slow machine.
    timer->Set(-100000); // 10 ms
    EXPECT_EQ(waiter.Wait(false, 5.0), 0);
}

} // namespace
