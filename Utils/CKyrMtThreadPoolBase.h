#pragma once
// CKyrMtThreadPoolBase: the key-independent half of the thread pool (CKyrMtThreadPool<T>): the worker
// threads, the task semaphore, the bound of the queue, the stop protocol and the running of one task
// with its log lines. Tasks are grouped by a client key; see CKyrMtThreadPool.h for the rules of
// order.
//
// Owned through CKyrSmartPtr. Start once, before the first AddTask; Close refuses further tasks while
// the queued ones still run; Stop (also from the destructor of the derived pool) stops the workers and
// drops the pending tasks. The pool counts what it accepted, what it refused because its queue was
// full and what the stop dropped unrun. Every member may be called from any thread, Stop also from a
// task. The workers borrow the pool: it must not be destroyed by a task, nor while a worker that a
// bounded Stop gave up on still runs. Log lines carry the event source THREAD_POOL; a quiet pool
// writes none but "Constructor".

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtSemaphore.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrMtThreadPoolBase : public CKyrRefTarget
{
public:
    // One unit of work.
    class CTask : public CKyrRefTarget
    {
    public:
        // Runs on a worker, without any pool lock held (it may add tasks). drop comes in false; set it
        // to discard the remaining tasks of this task's client.
        virtual void Execute(bool& drop) = 0;
    };

    // A worker: runs the pool's loop until the pool stops.
    class CThread : public CKyrMtThread
    {
    public:
        explicit CThread(CKyrMtThreadPoolBase* pool) : m_pool(pool) {}
        uint32_t Run() override;

    private:
        // Borrowed: the pool's Stop waits for this thread to end before the pool goes.
        CKyrMtThreadPoolBase* m_pool;
    };

    // What the pool did with the tasks it was given (tasks refused because it was closed, stopping or
    // not started are not counted: they never were its).
    struct SCounts
    {
        int64_t m_accepted = 0;
        int64_t m_refusedFull = 0;   // the queue held maxQueued tasks
        int64_t m_droppedAtStop = 0; // queued, never started
    };

    // Tasks the queue holds at most unless the owner gives another bound.
    static constexpr int DEFAULT_MAX_QUEUED = 10000;

    // maxQueued: tasks waiting for a worker at most (at least 1); a task beyond it is refused and
    // counted, with a warning the first time.
    CKyrMtThreadPoolBase(bool quiet, int maxQueued);
    ~CKyrMtThreadPoolBase() override;

    // Creates the task semaphore and starts workerCount workers. False (logged) when the pool was
    // started or stopped before, or when a worker could not be started (the others keep working).
    [[nodiscard]] bool Start(int workerCount);
    // The workers that have not ended.
    int CountWorkers();
    // Refuses every later task; what is queued still runs.
    void Close();
    // Stops the workers (a running task is finished first) and drops every pending task (counted).
    // Waits up to seconds of real time for the workers to end, without bound when seconds is
    // negative; onStopping (may be empty) runs once, on the first stopping thread, after the pending
    // tasks were dropped and before it waits: the place to hurry the running tasks. True when no
    // worker runs any more; false (logged) when some still ran a task at the bound: they end after
    // that task, and the pool must outlive them (a later Stop waits again). Safe from several threads
    // at once, repeatedly, and from a task (which then does not wait for itself).
    bool Stop(double seconds = -1.0, const std::function<void()>& onStopping = std::function<void()>());
    SCounts GetCounts();

protected:
    virtual bool Stop_AreClientsEmpty() = 0;
    // Empties the queue (under m_lock) and counts its tasks as dropped.
    virtual void Stop_ClearClients() = 0;
    // The workers' loop.
    virtual void Thread_ExecuteNextTask() = 0;

    // Waits for the semaphore; false when the worker is to end (stopping, or a failed wait).
    bool Thread_WaitForWork();
    // Runs the task with its log lines; drop as the task left it.
    void Thread_RunTask(CTask& task, int clientsInQueue, int tasksOfThisClient, bool& drop);
    bool IsStopping() const { return m_stopping.load(); }
    bool IsQuiet() const { return m_quiet; }
    static std::string ClassName(const CTask& task);

    // Set at construction.
    CKyrSmartPtr<CKyrMtCriticalSection> m_lock;
    const bool m_quiet;
    const int m_maxQueued;

    // Guarded by m_lock (read without it by the workers).
    std::atomic<bool> m_stopping{false};
    // Guarded by m_lock.
    bool m_closed = false;
    int m_queued = 0; // tasks waiting for a worker
    SCounts m_counts;
    // Created by Start before any worker runs; never replaced afterwards.
    CKyrSmartPtr<CKyrMtSemaphore> m_semaphore;

    // The workers; the wrapper has its own lock.
    CKyrSmartPtr<CKyrMtThreadWrapper> m_threads;

private:
    int CountThreads(bool excludeCaller);
    bool IsWorkerThread();
};
