/*
 * Tests a thread pool that runs the tasks of one key one at a time in the order added, while other
 * keys run on other workers. Test tasks write their names to a shared, locked log as they start,
 * and can then signal an event and wait at a gate. A test typically waits for that signal to know
 * a worker is occupied, queues more work or stops the pool, and opens the gate. The recorded
 * order, weak pointers to queued tasks, the pool's counters and the captured log lines then show
 * what ran and what was dropped.
 */
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "Platform/KyrClock.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtThreadPool.h"
#include "Utils/CKyrMtWaiter.h"
#include "Utils/CKyrWeakPtr.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

// Waits for an event; the limit only turns a broken pool into a failure instead of a hang.
bool WaitFor(CKyrMtEvent* event, double seconds = 60.0)
{
    // Only a result of 0 counts as signalled; a timeout makes this return false.
    CKyrMtWaiter waiter;
    waiter.Add(event->GetHandle());
    return waiter.Wait(false, seconds) == 0;
}

// Spins (yielding) until the condition holds; false when it never did within the limit.
bool SpinUntil(const std::function<bool()>& condition, double seconds = 60.0)
{
    double end = KyrMonotonicSeconds() + seconds;
    while (!condition()) {
        // Checked after the condition, so the condition is tested at least once even with a limit
        // of zero.
        if (KyrMonotonicSeconds() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The names of the tasks in the order they ran; its event is set when `expected` tasks have run.
class CRunLog
{
public:
    // The event is set when the count equals the expected number, so a test must pass exactly how
    // many tasks will run; a number never reached leaves WaitDone() to time out.
    explicit CRunLog(size_t expected) : m_expected(expected), m_done(new CKyrMtEvent(true)) {}
    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_order.push_back(name);
        if (m_order.size() == m_expected)
            m_done->Set();
    }
    std::vector<std::string> Order()
    {
        // Returns a copy made under the lock, so the caller can walk it while workers still add
        // names.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_order;
    }
    // Names are added at the start of Execute, so when this returns the last task may still be
    // running and its client may still be in the pool.
    bool WaitDone() { return WaitFor(m_done); }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_order;
    size_t m_expected;
    CKyrSmartPtr<CKyrMtEvent> m_done;
};

// A task whose course is set by its fields: log the name, signal the start, wait at the gate, run
// the action, advance the test clock, report the drop flag. The fields must be set before AddTask,
// because a worker may read them at once. The log is held by reference and must outlive the run.
class CTestTask : public CKyrMtThreadPoolBase::CTask
{
public:
    CTestTask(CRunLog& log, std::string name, std::atomic<int>* keyRunning = nullptr)
        : m_log(log), m_name(std::move(name)), m_keyRunning(keyRunning)
    {
    }

    void Execute(bool& drop) override
    {
        EXPECT_FALSE(drop);
        if (m_keyRunning != nullptr) {
            // fetch_add returns the value before the increment: 0 when no other task of this key
            // is inside Execute, 1 or more when the pool let two overlap.
            EXPECT_EQ(m_keyRunning->fetch_add(1), 0) << "two tasks of one key at once";
        }
        // Comes before the start signal and the gate, so a test woken by m_started can rely on the
        // name being in the log.
        m_log.Add(m_name);
        if (m_started)
            m_started->Set();
        if (m_gate) {
            EXPECT_TRUE(WaitFor(m_gate)) << m_name << " was not released";
        }
        if (m_action)
            m_action();
        // Moves the test clock instead of sleeping, so a long duration costs no real time.
        if (m_advance > 0)
            KyrTestEnv().AdvanceTime(m_advance);
        drop = m_drop;
        if (m_keyRunning != nullptr)
            m_keyRunning->fetch_sub(1);
    }

    CRunLog& m_log;
    std::string m_name;
    // Shared by all tasks of one key; null switches the overlap check off.
    std::atomic<int>* m_keyRunning;
    CKyrSmartPtr<CKyrMtEvent> m_started;
    CKyrSmartPtr<CKyrMtEvent> m_gate;
    std::function<void()> m_action;
    double m_advance = 0.0;
    bool m_drop = false;
};

// The using-declaration makes Stop_AreClientsEmpty public, so tests can see when the pool holds no
// more clients.
class CTestPool : public CKyrMtThreadPool<int>
{
public:
    using CKyrMtThreadPool<int>::CKyrMtThreadPool;
    using CKyrMtThreadPool<int>::Stop_AreClientsEmpty;
};

// A task that reports its start and then waits for its gate.
CKyrSmartPtr<CTestTask> GatedTask(CRunLog& log, const std::string& name)
{
    CKyrSmartPtr<CTestTask> task(new CTestTask(log, name));
    task->m_started = new CKyrMtEvent(true);
    task->m_gate = new CKyrMtEvent(true);
    return task;
}

CKyrSmartPtr<CTestTask> Task(CRunLog& log, const std::string& name) { return new CTestTask(log, name); }

// Queues a task that only the pool holds; the weak pointer tells whether the pool let it go.
CKyrWeakPtr<CTestTask> AddWatched(CTestPool& pool, int key, CRunLog& log, const std::string& name)
{
    CKyrSmartPtr<CTestTask> task = Task(log, name);
    CKyrWeakPtr<CTestTask> watch(task);
    EXPECT_TRUE(pool.AddTask(key, task.Get()));
    return watch;
}

// t1 holds key 1 until u1 of key 2 opens its gate, so the test can finish only if a busy key
// leaves the second worker free for others.
TEST(CKyrMtThreadPool, OtherKeysRunWhileOneKeyIsBusy)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(2));
    CRunLog log(4);
    std::atomic<int> key1Running{0};
    CKyrSmartPtr<CTestTask> t1(new CTestTask(log, "t1", &key1Running));
    t1->m_started = new CKyrMtEvent(true);
    t1->m_gate = new CKyrMtEvent(true); // opened only by the task of key 2
    ASSERT_TRUE(pool->AddTask(1, t1.Get()));
    ASSERT_TRUE(WaitFor(t1->m_started));
    ASSERT_TRUE(pool->AddTask(1, new CTestTask(log, "t2", &key1Running)));
    ASSERT_TRUE(pool->AddTask(1, new CTestTask(log, "t3", &key1Running)));
    CKyrSmartPtr<CTestTask> u1(new CTestTask(log, "u1"));
    // The lambda copies the smart pointer and so keeps the event alive by itself.
    CKyrSmartPtr<CKyrMtEvent> gate = t1->m_gate;
    u1->m_action = [gate] { gate->Set(); };
    ASSERT_TRUE(pool->AddTask(2, u1.Get()));
    ASSERT_TRUE(log.WaitDone());
    // The order is fixed despite two workers: t2 cannot start before t1 ends, and t1 ends only
    // after u1 has been logged.
    EXPECT_EQ(log.Order(), (std::vector<std::string>{"t1", "u1", "t2", "t3"}));
    pool->Stop();
}

TEST(CKyrMtThreadPool, ManyWorkersKeepTheOrderOfEveryKey)
{
    constexpr int kKeys = 6;
    constexpr int kTasksPerKey = 150;
    CKyrSmartPtr<CTestPool> pool(new CTestPool(true));
    ASSERT_TRUE(pool->Start(8));
    CRunLog log(kKeys * kTasksPerKey);
    std::atomic<int> running[kKeys] = {};
    // Two producers add the keys' tasks interleaved.
    auto produce = [&](int firstKey) {
        // One producer adds keys 0, 2, 4 and the other 1, 3, 5. Each key thus has a single
        // producer, without which the order of its tasks would not be defined.
        for (int seq = 0; seq < kTasksPerKey; ++seq) {
            for (int key = firstKey; key < kKeys; key += 2)
                EXPECT_TRUE(pool->AddTask(key, new CTestTask(log, std::to_string(key) + ":" + std::to_string(seq),
                                                             &running[key])));
        }
    };
    std::thread even(produce, 0);
    std::thread odd(produce, 1);
    even.join();
    odd.join();
    ASSERT_TRUE(log.WaitDone());
    // Holds the sequence number expected next for each key: entry "3:17" passes only if next[3] is
    // 17, and then makes it 18.
    std::vector<int> next(kKeys, 0);
    for (const std::string& entry : log.Order()) {
        int key = std::stoi(entry.substr(0, entry.find(':')));
        int seq = std::stoi(entry.substr(entry.find(':') + 1));
        EXPECT_EQ(seq, next[key]) << "key " << key;
        // Set from the number seen rather than incremented, so one gap is reported once and not
        // again for every later entry.
        next[key] = seq + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kKeys, kTasksPerKey));
    // The log is complete when the last task starts, so the workers may still need a moment to
    // remove their clients.
    EXPECT_TRUE(SpinUntil([&] { return pool->Stop_AreClientsEmpty(); }));
    pool->Stop();
}

TEST(CKyrMtThreadPool, KeysTakeTurnsOneTaskEach)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(1));
    CRunLog log(5);
    CKyrSmartPtr<CTestTask> a0 = GatedTask(log, "a0");
    ASSERT_TRUE(pool->AddTask(1, a0.Get()));
    ASSERT_TRUE(WaitFor(a0->m_started));
    // Key 1 is busy: its new tasks wait behind the clients queued meanwhile.
    ASSERT_TRUE(pool->AddTask(1, Task(log, "a1").Get()));
    ASSERT_TRUE(pool->AddTask(1, Task(log, "a2").Get()));
    ASSERT_TRUE(pool->AddTask(2, Task(log, "b1").Get()));
    ASSERT_TRUE(pool->AddTask(3, Task(log, "c1").Get()));
    a0->m_gate->Set();
    ASSERT_TRUE(log.WaitDone());
    // While a0 runs, keys 2 and 3 queue up, and key 1 rejoins behind them when a0 ends. That gives
    // b1, c1, a1, and a2 last because a client gives up its worker after each task.
    EXPECT_EQ(log.Order(), (std::vector<std::string>{"a0", "b1", "c1", "a1", "a2"}));
    pool->Stop();
}

TEST(CKyrMtThreadPool, DropDiscardsTheRestOfItsClient)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(1));
    // Two names are expected, a0 and b1; a1 and a2 must never run.
    CRunLog log(2);
    CKyrSmartPtr<CTestTask> a0 = GatedTask(log, "a0");
    a0->m_drop = true;
    ASSERT_TRUE(pool->AddTask(1, a0.Get()));
    ASSERT_TRUE(WaitFor(a0->m_started));
    CKyrWeakPtr<CTestTask> a1 = AddWatched(*pool, 1, log, "a1");
    CKyrWeakPtr<CTestTask> a2 = AddWatched(*pool, 1, log, "a2");
    ASSERT_TRUE(pool->AddTask(2, Task(log, "b1").Get()));
    a0->m_gate->Set();
    ASSERT_TRUE(log.WaitDone());
    // Both clients leave the map: key 1 by the drop, key 2 when its last task is done.
    EXPECT_TRUE(SpinUntil([&] { return pool->Stop_AreClientsEmpty(); }));
    // b1 running after a0 shows that a drop affects only its own key and leaves the worker in
    // service.
    EXPECT_EQ(log.Order(), (std::vector<std::string>{"a0", "b1"}));
    EXPECT_TRUE(a1.IsExpired());
    EXPECT_TRUE(a2.IsExpired());
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("drop: 1"));
    pool->Stop();
}

TEST(CKyrMtThreadPool, RefusesWorkOutsideItsRunningLife)
{
    CRunLog log(1);
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    EXPECT_FALSE(pool->AddTask(1, Task(log, "early").Get())); // no semaphore yet: refused, not used
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Task is ignored because thread pool is not started"));
    EXPECT_FALSE(pool->AddTask(1, nullptr));
    // A null task is refused with exactly one assert.
    EXPECT_EQ(KyrTestEnv().ExpectKyrAssert("_task != NULL"), 1);
    pool->Stop();
    EXPECT_TRUE(KyrTestEnv().Capture().Contains("Was not initialized"));
    // Stop is final even for a pool that never started: it cannot be started afterwards.
    EXPECT_FALSE(pool->Start(1));
    EXPECT_FALSE(pool->AddTask(1, Task(log, "late").Get()));
    auto lines = KyrTestEnv().Capture().Lines();
    EXPECT_EQ(lines.back().level, KYR_LOG_WARNING);
    EXPECT_EQ(lines.back().text, "Task is ignored because thread pool is stopping");
    EXPECT_EQ(lines.back().eventSource, KYR_LOGSRC_THREAD_POOL);
    EXPECT_TRUE(log.Order().empty());
}

TEST(CKyrMtThreadPool, StopWhileBusyFromTwoThreads)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(2));
    CRunLog log(2);
    CKyrSmartPtr<CTestTask> t = GatedTask(log, "t");
    CKyrSmartPtr<CTestTask> u = GatedTask(log, "u");
    ASSERT_TRUE(pool->AddTask(1, t.Get()));
    ASSERT_TRUE(pool->AddTask(2, u.Get()));
    ASSERT_TRUE(WaitFor(t->m_started));
    ASSERT_TRUE(WaitFor(u->m_started));
    CKyrWeakPtr<CTestTask> t2 = AddWatched(*pool, 1, log, "t2");
    CKyrWeakPtr<CTestTask> v = AddWatched(*pool, 3, log, "v");

    std::thread first([&] { pool->Stop(); });
    // A refused probe shows that the first Stop has taken effect. Probes accepted before that stay
    // queued, since both workers are held at gates, and are dropped with the rest, so they never
    // reach the log.
    ASSERT_TRUE(SpinUntil([&] { return !pool->AddTask(4, new CTestTask(log, "probe")); }));
    std::thread second([&] { pool->Stop(); });
    // The gates stay shut until the second Stop is waiting; otherwise it could arrive after the
    // first had finished and not take the waiting path.
    ASSERT_TRUE(SpinUntil([&] { return KyrTestEnv().Capture().Contains("Wait stop in another thread"); }));
    t->m_gate->Set();
    u->m_gate->Set();
    first.join();
    second.join();

    EXPECT_EQ(log.Order().size(), 2u); // t and u finished; t2 and v were dropped unrun
    EXPECT_TRUE(t2.IsExpired());
    EXPECT_TRUE(v.IsExpired());
    EXPECT_TRUE(pool->Stop_AreClientsEmpty());
    // Just one caller stops the threads; the other only reports that this was done for it.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Threads are stopped"), 1);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Thread pool is stopped by another thread"), 1);
}

TEST(CKyrMtThreadPool, ATaskMayStopItsOwnPool)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(2));
    CRunLog log(2);
    CKyrSmartPtr<CTestTask> other = GatedTask(log, "other");
    ASSERT_TRUE(pool->AddTask(2, other.Get()));
    ASSERT_TRUE(WaitFor(other->m_started));
    std::atomic<bool> stopReturned{false};
    CKyrSmartPtr<CTestTask> stopper = GatedTask(log, "stopper");
    CTestPool* rawPool = pool.Get();
    // Captures locals by reference, so they must stay alive until this task has run.
    stopper->m_action = [&] {
        rawPool->Stop();
        stopReturned = true;
    };
    ASSERT_TRUE(pool->AddTask(1, stopper.Get()));
    ASSERT_TRUE(WaitFor(stopper->m_started));
    CKyrWeakPtr<CTestTask> never = AddWatched(*pool, 1, log, "never");
    stopper->m_gate->Set();
    // The stopper waits for the other worker only, which ends once its task is released.
    ASSERT_TRUE(SpinUntil([&] { return !pool->AddTask(3, new CTestTask(log, "probe")); }));
    other->m_gate->Set();
    // Stop must return here although its caller's own worker is still running, since waiting for
    // itself would never end.
    ASSERT_TRUE(SpinUntil([&] { return stopReturned.load(); }));
    pool->Stop(); // waits for the stopper's own worker to end
    EXPECT_EQ(log.Order().size(), 2u);
    EXPECT_TRUE(never.IsExpired());
    EXPECT_TRUE(pool->Stop_AreClientsEmpty());
}

TEST(CKyrMtThreadPool, SlowTaskIsReportedAsWarning)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(1));
    CRunLog log(2);
    CKyrSmartPtr<CTestTask> slow = Task(log, "slow");
    slow->m_advance = 12.0;
    CKyrSmartPtr<CTestTask> quick = Task(log, "quick");
    // Just under the duration that turns the report into a warning: 9.99 s logs a normal line,
    // 12.00 s a warning.
    quick->m_advance = 9.99;
    ASSERT_TRUE(pool->AddTask(7, slow.Get()));
    // The same key and a single worker keep the two runs apart, so the clock advance of one is not
    // counted in the other's duration.
    ASSERT_TRUE(pool->AddTask(7, quick.Get()));
    ASSERT_TRUE(log.WaitDone());
    pool->Stop(); // the finishing lines are written before the workers end
    int slowLines = 0;
    int quickLines = 0;
    for (const auto& line : KyrTestEnv().Capture().Lines()) {
        const std::string prefix = "Task is finished, duration: ";
        if (line.text == prefix + "12.00 sec, task: (anonymous namespace)::CTestTask, drop: 0") {
            EXPECT_EQ(line.level, KYR_LOG_WARNING);
            ++slowLines;
        } else if (line.text == prefix + "9.99 sec, task: (anonymous namespace)::CTestTask, drop: 0") {
            EXPECT_EQ(line.level, KYR_LOG_LINE);
            ++quickLines;
        }
    }
    EXPECT_EQ(slowLines, 1);
    EXPECT_EQ(quickLines, 1);
    EXPECT_TRUE(KyrTestEnv().Capture().Contains(
        "Execute task: task: (anonymous namespace)::CTestTask, numClientsInQueue: "));
}

} // namespace

namespace {

TEST(CKyrMtThreadPool, AFullQueueRefusesAndCountsTasksUntilItDrains)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool(false, 3));
    ASSERT_TRUE(pool->Start(1));
    CRunLog log(4);
    CKyrSmartPtr<CTestTask> busy = GatedTask(log, "busy");
    ASSERT_TRUE(pool->AddTask(1, busy.Get()));
    ASSERT_TRUE(WaitFor(busy->m_started));
    // The running task does not count: three wait, whatever their keys.
    std::vector<bool> added;
    for (int i = 0; i < 5; ++i)
        added.push_back(pool->AddTask(i % 2, Task(log, "q" + std::to_string(i)).Get()));
    // The limit covers the whole queue, not each key: q0, q1 and q2 fill its three places under
    // keys 0, 1 and 0, so q3 and q4 are refused.
    EXPECT_EQ(added, (std::vector<bool>{true, true, true, false, false}));
    busy->m_gate->Set();
    ASSERT_TRUE(log.WaitDone());
    int queued = -1;
    // The log only shows that the last task has started; this wait lets the pool finish before
    // more work is added.
    ASSERT_TRUE(pool->WaitIdle(60.0, queued));
    EXPECT_TRUE(pool->AddTask(1, Task(log, "after").Get())); // room again once drained
    ASSERT_TRUE(pool->Stop());
    const CKyrMtThreadPoolBase::SCounts counts = pool->GetCounts();
    // busy, q0, q1, q2 and "after"; the two refused tasks are counted separately.
    EXPECT_EQ(counts.m_accepted, 5);
    EXPECT_EQ(counts.m_refusedFull, 2);
    // Two tasks were refused but one line is written, so a full queue does not flood the log.
    EXPECT_EQ(KyrTestEnv().Capture().Count("Task queue is full (3 tasks): tasks are dropped and counted until it drains"),
              1);
}

TEST(CKyrMtThreadPool, ABoundedStopDropsTheQueueAndGivesUpOnABusyWorker)
{
    CKyrSmartPtr<CTestPool> pool(new CTestPool());
    ASSERT_TRUE(pool->Start(2));
    CRunLog log(1);
    CKyrSmartPtr<CTestTask> busy = GatedTask(log, "busy");
    ASSERT_TRUE(pool->AddTask(1, busy.Get()));
    ASSERT_TRUE(WaitFor(busy->m_started));
    CKyrWeakPtr<CTestTask> waiting1 = AddWatched(*pool, 1, log, "waiting1");
    CKyrWeakPtr<CTestTask> waiting2 = AddWatched(*pool, 1, log, "waiting2");
    // Close alone already makes the pool refuse new tasks, before any Stop.
    pool->Close();
    EXPECT_FALSE(pool->AddTask(2, Task(log, "closed").Get()));
    // The queued tasks are gone before the stop waits, and the hook runs while the worker is busy.
    int hooks = 0;
    // The gate is still shut, so the busy worker cannot end within 0.05 s and the bounded stop
    // must return false.
    EXPECT_FALSE(pool->Stop(0.05, [&] {
        ++hooks;
        EXPECT_TRUE(waiting1.IsExpired());
        EXPECT_TRUE(waiting2.IsExpired());
    }));
    EXPECT_EQ(hooks, 1);
    // The idle worker ended in time, so one of two is reported; the limit of 0.05 shows as 0.1
    // with one decimal.
    EXPECT_EQ(KyrTestEnv().Capture().Count("1 threads did not stop within 0.1 s"), 1);
    busy->m_gate->Set();
    EXPECT_TRUE(pool->Stop()); // a second stop waits for the rest
    // The second Stop was given no hook and must not run the earlier one again.
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(pool->CountWorkers(), 0);
    EXPECT_EQ(log.Order(), std::vector<std::string>{"busy"});
    const CKyrMtThreadPoolBase::SCounts counts = pool->GetCounts();
    EXPECT_EQ(counts.m_accepted, 3);
    // waiting1 and waiting2. The task refused after Close was never accepted, so it counts neither
    // here nor among the three above.
    EXPECT_EQ(counts.m_droppedAtStop, 2);
}

// Producers queue while the pool is stopped: every accepted task ran or was counted as dropped.
TEST(CKyrMtThreadPool, StopRacingWithProducersLosesNoTask)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 400;
    CKyrSmartPtr<CTestPool> pool(new CTestPool(true));
    ASSERT_TRUE(pool->Start(3));
    CRunLog log(kProducers * kPerProducer);
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // p is copied because the loop changes it while the threads run. Each producer uses three
        // keys of its own: p = 1 adds under 3, 4 and 5.
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                accepted += pool->AddTask(p * 3 + i % 3, Task(log, "t").Get()) ? 1 : 0;
        });
    }
    // Waits for 50 of the 1600 tasks, so that Stop begins with work accepted while producers may
    // still be adding.
    ASSERT_TRUE(SpinUntil([&] { return accepted.load() >= 50; }));
    ASSERT_TRUE(pool->Stop());
    for (std::thread& producer : producers)
        producer.join();
    // Read after the joins, when no producer can change the accepted count any more.
    const CKyrMtThreadPoolBase::SCounts counts = pool->GetCounts();
    EXPECT_EQ(counts.m_accepted, accepted.load());
    // Every accepted task is either in the log or in the drop count, so a task lost or counted
    // twice during the stop breaks the sum.
    EXPECT_EQ(static_cast<int64_t>(log.Order().size()) + counts.m_droppedAtStop, counts.m_accepted);
    EXPECT_EQ(counts.m_refusedFull, 0);
}

} // namespace
