// Thread-pool throughput against a plain mutex + condition-variable hand-off with the same number of
// workers and the same trivial tasks.

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/KyrBenchEnv.h"
#include "Utils/CKyrMtEvent.h"
#include "Utils/CKyrMtThreadPool.h"
#include "Utils/CKyrMtWaiter.h"

namespace {

// Each iteration is a round: a counter is set to 2,000, that many heap-allocated tasks are queued,
// and the benchmark thread sleeps until the task that brings the counter to zero wakes it. The
// pool run counts with an atomic and signals an event, whereas the baseline does both with a mutex
// and a condition variable. Tasks refer to the round on the benchmark's stack, so a round has to
// be waited out before it goes away.
constexpr int kWorkers = 2;
constexpr int kKeys = 4;
constexpr int kTasksPerRound = 2000;

struct SRound
{
    std::atomic<int> left{0};
    CKyrSmartPtr<CKyrMtEvent> done{new CKyrMtEvent(false)};
};

class CCountTask : public CKyrMtThreadPoolBase::CTask
{
public:
    explicit CCountTask(SRound& round) : m_round(round) {}
    void Execute(bool&) override
    {
        // fetch_sub returns the value before the subtraction, so exactly one task per round sees
        // 1, the last to finish, and only that one sets the event.
        if (m_round.left.fetch_sub(1) == 1)
            m_round.done->Set();
    }

private:
    SRound& m_round;
};

void BM_ThreadPoolTasks(benchmark::State& state)
{
    CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
    KyrSetEnv(env);
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool(new CKyrMtThreadPool<int>(true));
    if (!pool->Start(kWorkers))
        state.SkipWithError("pool did not start");
    SRound round;
    for (auto _ : state) {
        // Set before the first task is queued, because workers may start counting down at once.
        round.left.store(kTasksPerRound);
        // The key cycles through 0 to 3, so each of the four keys gets 500 tasks per round.
        for (int i = 0; i < kTasksPerRound; ++i)
            pool->AddTask(i % kKeys, new CCountTask(round));
        CKyrMtWaiter waiter;
        waiter.Add(round.done->GetHandle());
        waiter.Wait(false, 1e10);
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerRound);
    pool->Stop();
    // The pool is released while the environment is still installed.
    pool = nullptr;
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_ThreadPoolTasks)->UseRealTime();

// The baseline: one locked queue of heap-allocated tasks, workers woken by a condition variable.
class CHandOff
{
public:
    struct STask
    {
        virtual ~STask() = default;
        virtual void Run() = 0;
    };

    CHandOff()
    {
        // Threads start in the constructor's body, when the mutex, queue and stop flag they use
        // are already initialized.
        for (int i = 0; i < kWorkers; ++i)
            m_workers.emplace_back([this] { Work(); });
    }
    ~CHandOff()
    {
        {
            // The flag changes under the mutex so that a worker cannot check it, miss the change
            // and then sleep through the notification.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_ready.notify_all();
        for (auto& worker : m_workers)
            worker.join();
    }
    void Add(STask* task)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_queue.push_back(task);
        }
        m_ready.notify_one();
    }

private:
    void Work()
    {
        for (;;) {
            STask* task = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                // Reached with an empty queue only when stopping. Tasks still queued at that point
                // are run and deleted first, so the destructor's join also drains the queue.
                if (m_queue.empty())
                    return;
                task = m_queue.front();
                m_queue.pop_front();
            }
            // Runs with the queue's mutex released, so the other worker can take a task meanwhile.
            task->Run();
            delete task;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<STask*> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_workers;
};

struct SPlainRound
{
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;
};

class CPlainCountTask : public CHandOff::STask
{
public:
    explicit CPlainCountTask(SPlainRound& round) : m_round(round) {}
    void Run() override
    {
        std::lock_guard<std::mutex> guard(m_round.mutex);
        // Notifying with the mutex held keeps the waiter from seeing zero and moving on before
        // notify_one has been called.
        if (--m_round.left == 0)
            m_round.done.notify_one();
    }

private:
    SPlainRound& m_round;
};

void BM_Baseline_ConditionVariableHandOff(benchmark::State& state)
{
    CHandOff handOff;
    SPlainRound round;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(round.mutex);
            round.left = kTasksPerRound;
        }
        for (int i = 0; i < kTasksPerRound; ++i)
            handOff.Add(new CPlainCountTask(round));
        std::unique_lock<std::mutex> lock(round.mutex);
        round.done.wait(lock, [&] { return round.left == 0; });
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerRound);
}
BENCHMARK(BM_Baseline_ConditionVariableHandOff)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
