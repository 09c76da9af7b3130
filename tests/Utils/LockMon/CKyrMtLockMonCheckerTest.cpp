/*
 * Tests the lock monitor, which records for each thread the locks it awaits or holds and stops the
 * program's work with a verdict when one takes too long. A lock is reported by BeforeLock, then
 * Locked, then Unlocked, with the handle from the first call passed to the other two. CheckLocks,
 * also run from BeforeLock, logs a report and throws 1 when a limit is passed. Most tests call the
 * checker directly and move the environment's clock by hand; the last one goes through an
 * installed environment with real threads and a real critical section.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <thread>

#include "Platform/KyrThread.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtLockMonChecker.h"
#include "Utils/CKyrMtWaiter.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// The lock-monitor verdict text of a CheckLocks that stopped, or "" when it passed.
std::string CheckVerdict(CKyrMtLockMonChecker& checker)
{
    try {
        checker.CheckLocks();
    } catch (int code) {
        EXPECT_EQ(code, 1);
        // The verdict is logged just before the throw, so it is the last line captured.
        auto lines = KyrTestEnv().Capture().Lines();
        EXPECT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().level, KYR_LOG_ERROR);
        EXPECT_EQ(lines.back().eventSource, KYR_LOGSRC_LOCKMON);
        return lines.back().text;
    }
    return "";
}

// Without " threads:" find gives npos and substr keeps the whole text, so the "" of a passed check
// stays "".
std::string Headline(const std::string& report) { return report.substr(0, report.find(" threads:")); }

TEST(CKyrMtLockMonChecker, WaitAndHoldLimits)
{
    struct SCase
    {
        bool locked;
        double seconds;
        const char* headline; // empty: no verdict
    };
    // The values sit one second either side of the limits: 600 s for a lock that is held and 180 s
    // for one that is awaited.
    const SCase cases[] = {
        {true, 599, ""},
        {true, 601, "Hanged up operation is detected."},
        {false, 179, ""},
        {false, 181, "Deadlock is detected."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.locked ? "held " : "awaited ") << c.seconds);
        KyrTestEnv().SetTime(1000);
        // A new checker for each case, so that neither an old record nor the time of the last full
        // check carries over.
        CKyrSmartPtr<CKyrMtLockMonChecker> checker(new CKyrMtLockMonChecker());
        void* handle = checker->BeforeLock("CKyrTest::Lock", 7);
        if (c.locked)
            checker->Locked(handle);
        KyrTestEnv().AdvanceTime(c.seconds);
        EXPECT_EQ(Headline(CheckVerdict(*checker)), c.headline);
    }
}

TEST(CKyrMtLockMonChecker, FullCheckRunsAtMostEveryTenSeconds)
{
    CKyrMtLockMonChecker checker;
    void* handle = checker.BeforeLock("CKyrTest::Lock", 7); // first check at 1000
    checker.Locked(handle);
    // 595 s is under the 600 s limit. The check that passes here is what moves the next one to
    // 1605.
    KyrTestEnv().SetTime(1595);
    EXPECT_EQ(CheckVerdict(checker), ""); // held 595 s: passes, next check not before 1605
    KyrTestEnv().SetTime(1604.9);
    EXPECT_EQ(CheckVerdict(checker), ""); // held 604.9 s, but inside the gate
    // The gate opens at exactly ten seconds, and the lock is now held for 605 s.
    KyrTestEnv().SetTime(1605);
    EXPECT_EQ(Headline(CheckVerdict(checker)), "Hanged up operation is detected.");
}

TEST(CKyrMtLockMonChecker, OnlyTheInnermostLockCounts)
{
    CKyrMtLockMonChecker checker;
    void* outer = checker.BeforeLock("COuter::Run", 1);
    checker.Locked(outer);
    KyrTestEnv().SetTime(1595);
    checker.BeforeLock("CInner::Run", 2); // its own check passes: the outer lock is held 595 s
    // 1610 is past the gate at 1605, so a full check really runs and its silence is a result.
    KyrTestEnv().SetTime(1610);
    // The outer lock is held 610 s, but the thread's innermost record waits only 15 s.
    EXPECT_EQ(CheckVerdict(checker), "");
    // The inner lock has now waited 1780 - 1595 = 185 s, over 180. The outer one is held 780 s,
    // yet the headline follows the innermost record and speaks of a deadlock.
    KyrTestEnv().SetTime(1780);
    EXPECT_EQ(Headline(CheckVerdict(checker)), "Deadlock is detected.");
}

TEST(CKyrMtLockMonChecker, GoldenReportListsEveryThread)
{
    CKyrMtLockMonChecker checker;
    int mainId = static_cast<int>(KyrGetCurrentThreadId());
    checker.RegisterThread("First");
    checker.RegisterThread("Main"); // the same record, renamed
    EXPECT_EQ(KyrTestEnv().Capture().Count("Thread is registered, [thread: " + std::to_string(mainId) +
                                           " (Main), locks: none]"),
              1);
    checker.Locked(checker.BeforeLock("CKyrUpdClientEngine::GetNodeUs", 10)); // check at 1000
    // One second later, so that the records made from here on show a different age from the first.
    KyrTestEnv().SetTime(1001);

    int workerId = 0;
    int anonymousId = 0;
    std::thread worker([&] {
        workerId = static_cast<int>(KyrGetCurrentThreadId());
        checker.RegisterThread("Worker");
    });
    // Joined before going on, so the id written by the thread can be read and the next thread
    // starts after this one has ended.
    worker.join();
    // A thread that never registered and ended holding its lock.
    std::thread anonymous([&] {
        anonymousId = static_cast<int>(KyrGetCurrentThreadId());
        checker.Locked(checker.BeforeLock("CKyrRouter::Send", 30));
    });
    anonymous.join();
    checker.BeforeLock("CKyrLog::Write", 20);

    // The half second shows that ages are cut, not rounded: 200.5 is printed as 200 and 199.5 as
    // 199. The main thread's wait of 199.5 s is over 180 and brings the verdict; the other held
    // lock is far below 600.
    KyrTestEnv().SetTime(1200.5);
    // The map sorts by thread id, which is the order the report is expected to list threads in,
    // whatever ids the system hands out.
    std::map<int, std::string> blocks = {
        {workerId, "[thread: " + std::to_string(workerId) + " (Worker), locks: none]"},
        {mainId, "[thread: " + std::to_string(mainId) +
                     " (Main), locks:\r\n  {CKyrUpdClientEngine::GetNodeUs, ln: 10, locked 200 sec}"
                     "\r\n  {CKyrLog::Write, ln: 20, waits 199 sec}\r\n]"},
        {anonymousId,
         "[thread: " + std::to_string(anonymousId) + " (), locks:\r\n  {CKyrRouter::Send, ln: 30, locked 199 sec}\r\n]"},
    };
    std::string expected = "Deadlock is detected. threads:";
    for (const auto& [id, block] : blocks)
        expected += "\r\n" + block;
    EXPECT_EQ(CheckVerdict(checker), expected);
}

TEST(CKyrMtLockMonChecker, ReRegisteringWhileHoldingALockIsSurvived)
{
    CKyrMtLockMonChecker checker;
    void* handle = checker.BeforeLock("CKyrTest::Lock", 7);
    checker.RegisterThread("Again"); // empties the list under the open handle
    // The record behind the handle is gone, so this call and the next each raise the assertion
    // once and otherwise do nothing harmful to the list.
    checker.Locked(handle);
    checker.Unlocked(handle);
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("lockRecordExists"), 2);
    // The record is still consistent: a new lock is tracked normally.
    void* next = checker.BeforeLock("CKyrTest::Next", 8);
    checker.Locked(next);
    checker.Unlocked(next);
    // Still 2: the count covers the whole test, so the new lock added no assertion.
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("lockRecordExists"), 2);
}

TEST(CKyrMtLockMonChecker, UnregisterKeepsARecordThatHandlesStillUse)
{
    CKyrMtLockMonChecker checker;
    checker.RegisterThread("Leaving");
    void* handle = checker.BeforeLock("CKyrTest::Lock", 7);
    checker.Locked(handle);
    // The lock is still held, so the monitor logs this and keeps the record for the Unlocked call
    // to come.
    checker.UnregisterThread();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Thread is unregistered when there are captured locks. [thread: "));
    // The handle stays usable (ASan would report a freed record here).
    checker.Unlocked(handle);
    // The first call did end the registration although the record stayed, so a second one finds
    // nothing to unregister.
    checker.UnregisterThread();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Thread was not registered"));
    // The same thread can register again and, with no locks held, leaves with a plain information
    // message.
    checker.RegisterThread("Back");
    checker.UnregisterThread();
    auto lines = KyrTestEnv().Capture().Lines();
    EXPECT_EQ(lines.back().level, KYR_LOG_INFO);
    EXPECT_NE(lines.back().text.find("Thread is unregistered, [thread: "), std::string::npos);
}

// An environment whose lock-monitor slots reach a real checker, as the application's do.
class CLockMonEnv : public CKyrTestEnv
{
public:
    void LockMonRegisterThread(const char* name) override { m_checker->RegisterThread(name); }
    void LockMonUnregisterThread() override { m_checker->UnregisterThread(); }
    void* LockMonBeforeLock(const char* function, int line) override
    {
        void* handle = m_checker->BeforeLock(function, line);
        // Counted after BeforeLock has returned, so a changed counter means that the record of the
        // wait already exists. The deadlock test below depends on this order.
        ++m_beforeLockCalls;
        return handle;
    }
    void LockMonLocked(void* handle) override { m_checker->Locked(handle); }
    void LockMonUnlocked(void* handle) override { m_checker->Unlocked(handle); }
    void LockMonCheckLocks() override { m_checker->CheckLocks(); }

    CKyrSmartPtr<CKyrMtLockMonChecker> m_checker{new CKyrMtLockMonChecker()};
};

TEST(CKyrMtLockMonChecker, FindsARealDeadlockThroughTheEnvironment)
{
    CKyrSmartPtr<CLockMonEnv> env(new CLockMonEnv());
    // From here on, monitored locks report to this environment's checker; the shared environment
    // is installed again at the end of the test.
    env->Install();
    CKyrSmartPtr<CKyrMtCriticalSection> section(CKyrMtCriticalSection::Create());
    CKyrSmartPtr<CKyrMtEvent> held(new CKyrMtEvent(true));
    CKyrSmartPtr<CKyrMtEvent> release(new CKyrMtEvent(true));

    // Takes the section, tells the main thread so, and keeps it until release is set.
    std::thread owner([&] {
        env->LockMonRegisterThread("Owner");
        KYR_MONITORED_LOCK(section);
        held->Set();
        CKyrMtWaiter waiter;
        waiter.Add(release->GetHandle());
        waiter.Wait(false, 1e10);
    });
    CKyrMtWaiter waitHeld;
    waitHeld.Add(held->GetHandle());
    // The blocked thread is started only after this, so it is sure to find the section taken.
    ASSERT_EQ(waitHeld.Wait(false, 1e10), 0);

    // Two events hold the second thread between its registration and its lock. Registering takes
    // monitored locks too, and those must be over before the counter is read, or they would be
    // mistaken for the wait on the section.
    CKyrSmartPtr<CKyrMtEvent> ready(new CKyrMtEvent(true));
    CKyrSmartPtr<CKyrMtEvent> go(new CKyrMtEvent(true));
    std::thread blocked([&] {
        env->LockMonRegisterThread("Blocked"); // logs, which takes monitored locks of its own
        ready->Set();
        CKyrMtWaiter waitGo;
        waitGo.Add(go->GetHandle());
        waitGo.Wait(false, 1e10);
        KYR_MONITORED_LOCK(section);
    });
    CKyrMtWaiter waitReady;
    waitReady.Add(ready->GetHandle());
    ASSERT_EQ(waitReady.Wait(false, 1e10), 0);
    int callsBefore = env->m_beforeLockCalls.load();
    go->Set();
    // The blocked thread has reported its wait once its BeforeLock returned.
    while (env->m_beforeLockCalls.load() == callsBefore)
        std::this_thread::yield();

    // Moves the clock instead of really waiting. 181 s is over the limit for the waiting thread
    // but far below the 600 s allowed to the owner, so the verdict comes from the wait.
    env->AdvanceTime(181);
    std::string report;
    try {
        env->LockMonCheckLocks();
    } catch (int code) {
        EXPECT_EQ(code, 1);
        report = env->Capture().Lines().back().text;
    }
    EXPECT_EQ(Headline(report), "Deadlock is detected.");
    // The report names both sides: the thread that waits and the one that holds the section.
    EXPECT_NE(report.find("(Blocked), locks:\r\n  {"), std::string::npos);
    EXPECT_NE(report.find("waits 181 sec}"), std::string::npos);
    EXPECT_NE(report.find("(Owner), locks:\r\n  {"), std::string::npos);
    EXPECT_NE(report.find("locked 181 sec}"), std::string::npos);

    // Lets the owner leave and free the section, which the blocked thread then gets. Both must be
    // joined while env and the events they use still exist.
    release->Set();
    owner.join();
    blocked.join();
    EXPECT_TRUE(env->UnexpectedAsserts().empty());
    KyrTestEnv().Install();
}

} // namespace
