#pragma once
// CKyrMtThreadPoolBase: the key-independent half of the thread pool (CKyrMtThreadPool<T>): the worker
// threads, the task semaphore, the stop protocol and the running of one task with its log lines.
// Tasks are grouped by a client key; see CKyrMtThreadPool.h for the rules of order.
//
// Owned through CKyrSmartPtr. Start once, before the first AddTask; Stop (also from the destructor of
// the derived pool) stops the workers and drops the pending tasks. Every member may be called from
// any thread, Stop also from a task. The workers borrow the pool: it must not be destroyed by a task.
// Log lines carry the event source THREAD_POOL; a quiet pool writes none but "Constructor".

#include <atomic>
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

    explicit CKyrMtThreadPoolBase(bool quiet);
    ~CKyrMtThreadPoolBase() override;

    // Creates the task semaphore and starts workerCount workers. False (logged) when the pool was
    // started or stopped before, or when a worker could not be started (the others keep working).
    [[nodiscard]] bool Start(int workerCount);
    // Stops the workers (a running task is finished first) and drops every pending task. Safe from
    // several threads at once, repeatedly, and from a task (which then does not wait for itself).
    void Stop();

protected:
    virtual bool Stop_AreClientsEmpty() = 0;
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

    // Guarded by m_lock (read without it by the workers).
    std::atomic<bool> m_stopping{false};
    // Created by Start before any worker runs; never replaced afterwards.
    CKyrSmartPtr<CKyrMtSemaphore> m_semaphore;

    // The workers; the wrapper has its own lock.
    CKyrSmartPtr<CKyrMtThreadWrapper> m_threads;

private:
    int CountThreads(bool excludeCaller);
    bool IsWorkerThread();
};
