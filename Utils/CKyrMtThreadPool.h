#pragma once
// CKyrMtThreadPool<T>: a thread pool whose tasks are grouped by a client key of type T. Tasks of one
// key run strictly one after another, in the order they were added, never two at once; different
// keys take turns (a client runs one task, then goes to the back of the queue). The network log uses
// CKyrMtThreadPool<int> keyed by the producing thread's id.
//
// Owned through CKyrSmartPtr; the base's comment gives the start, stop and queue-bound rules. Every
// member may be called from any thread. The pool's lock (monitored) guards the clients, the queue,
// each client's tasks and busy flag, and the counts: a task is accepted, refused or dropped under it,
// so that a stop sees every accepted task either queued (and drops and counts it) or taken.

#include <list>
#include <map>

#include "Platform/KyrClock.h"
#include "Utils/CKyrMtThreadPoolBase.h"
#include "Utils/CKyrWeakPtr.h"
#include "Utils/IKyrLog.h"

template <class T> class CKyrMtThreadPool : public CKyrMtThreadPoolBase
{
public:
    // The tasks of one key.
    class CClient : public CKyrRefTarget
    {
    public:
        explicit CClient(const T& key) : m_key(key) {}
        T m_key;
        std::list<CKyrSmartPtr<CTask>> m_tasks; // in the order added
        bool m_busy = false;                    // a worker runs one of its tasks
    };

    explicit CKyrMtThreadPool(bool quiet = false, int maxQueued = DEFAULT_MAX_QUEUED)
        : CKyrMtThreadPoolBase(quiet, maxQueued)
    {
    }
    ~CKyrMtThreadPool() override
    {
        if (!m_quiet)
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_THREAD_POOL, "Destructor");
        Stop();
    }

    // Queues the task behind the other tasks of its key. False (logged unless quiet) for a null task,
    // a pool that is closed or stopping, one that was never started, and when the queue is full (that
    // task is counted as refused; the first such refusal is a warning).
    bool AddTask(const T& key, const CKyrSmartPtr<CTask>& task)
    {
        CTask* _task = task.Get();
        if (_task == NULL) {
            KyrAssert(_task != NULL);
            return false;
        }
        if (!m_quiet)
            KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_THREAD_POOL, "Add task: task: %s", ClassName(*task).c_str());
        KYR_CHECKPOINT();
        KYR_MONITORED_LOCK(m_lock);
        if (m_stopping.load() || m_closed) {
            if (!m_quiet)
                KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_THREAD_POOL, "Task is ignored because thread pool is stopping");
            return false;
        }
        if (!m_semaphore) {
            if (!m_quiet)
                KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_THREAD_POOL,
                            "Task is ignored because thread pool is not started");
            return false;
        }
        if (m_queued >= m_maxQueued) {
            if (++m_counts.m_refusedFull == 1 && !m_quiet)
                KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_THREAD_POOL,
                            "Task queue is full (%i tasks): tasks are dropped and counted until it drains",
                            m_maxQueued);
            return false;
        }
        CKyrSmartPtr<CClient>& client = m_clients[key];
        if (!client)
            client = new CClient(key);
        client->m_tasks.push_back(task);
        ++m_queued;
        ++m_counts.m_accepted;
        // A waiting client may so stand in the queue more than once; workers skip the extra entries.
        if (!client->m_busy) {
            m_queue.push_back(CKyrWeakPtr<CClient>(client));
            m_semaphore->Release(1);
        }
        return true;
    }

    // Waits until no task is queued or running, at most seconds of real time (the bound of a
    // shutdown, not of the library clock). True when the pool is idle; queued receives the number
    // of tasks not started yet (those a Stop would drop).
    bool WaitIdle(double seconds, int& queued)
    {
        const double deadline = KyrMonotonicSeconds() + seconds;
        for (;;) {
            int running = 0;
            {
                KYR_CHECKPOINT();
                KYR_MONITORED_LOCK(m_lock);
                queued = m_queued;
                for (const auto& entry : m_clients)
                    running += entry.second->m_busy ? 1 : 0;
            }
            if (queued == 0 && running == 0)
                return true;
            if (KyrMonotonicSeconds() >= deadline)
                return false;
            CKyrMtThread::Sleep(0.001f);
        }
    }

protected:
    bool Stop_AreClientsEmpty() override
    {
        KYR_CHECKPOINT();
        KYR_MONITORED_LOCK(m_lock);
        return m_clients.empty() && m_queue.empty();
    }

    void Stop_ClearClients() override
    {
        // The tasks die after the lock: a task's destructor may release what takes other locks. A busy
        // client lives on with its worker, so its list is emptied too.
        std::list<CKyrSmartPtr<CTask>> tasks;
        std::map<T, CKyrSmartPtr<CClient>> clients;
        KYR_CHECKPOINT();
        KYR_MONITORED_LOCK(m_lock);
        m_counts.m_droppedAtStop += m_queued;
        m_queued = 0;
        m_queue.clear();
        for (auto& entry : m_clients)
            tasks.splice(tasks.end(), entry.second->m_tasks);
        clients.swap(m_clients);
    }

    void Thread_ExecuteNextTask() override
    {
        for (;;) {
            if (!Thread_WaitForWork())
                return;
            CKyrSmartPtr<CClient> client;
            CKyrSmartPtr<CTask> task;
            int clientsInQueue = 0;
            int tasksOfThisClient = 0;
            Thread_GetNextClient(client, task, clientsInQueue, tasksOfThisClient);
            if (!client)
                continue;
            bool drop = false;
            Thread_RunTask(*task, clientsInQueue, tasksOfThisClient, drop);
            task = nullptr;
            // The client stays busy: Stop clears it anyway.
            if (IsStopping())
                return;
            Thread_ClientIsHandled(client, drop);
        }
    }

    // Takes the first task of the first client in the queue that exists, has tasks and is not busy.
    void Thread_GetNextClient(CKyrSmartPtr<CClient>& client, CKyrSmartPtr<CTask>& task, int& clientsInQueue,
                              int& tasksOfThisClient)
    {
        KYR_CHECKPOINT();
        KYR_MONITORED_LOCK(m_lock);
        client = nullptr;
        task = nullptr;
        clientsInQueue = 0;
        tasksOfThisClient = 0;
        // Once stopping, what is queued belongs to the stop (which drops and counts it).
        if (m_stopping.load())
            return;
        while (!m_queue.empty()) {
            CKyrSmartPtr<CClient> candidate = m_queue.front().Lock();
            m_queue.pop_front();
            if (!candidate || candidate->m_tasks.empty() || candidate->m_busy)
                continue;
            candidate->m_busy = true;
            task = candidate->m_tasks.front();
            candidate->m_tasks.pop_front();
            --m_queued;
            clientsInQueue = static_cast<int>(m_queue.size());
            tasksOfThisClient = static_cast<int>(candidate->m_tasks.size());
            client = candidate;
            return;
        }
    }

    // The client's turn is over: it leaves the map when it has no tasks left, else it queues again.
    void Thread_ClientIsHandled(const CKyrSmartPtr<CClient>& client, bool drop)
    {
        KYR_CHECKPOINT();
        KYR_MONITORED_LOCK(m_lock);
        client->m_busy = false;
        if (drop) {
            m_queued -= static_cast<int>(client->m_tasks.size());
            client->m_tasks.clear();
        }
        if (client->m_tasks.empty()) {
            auto it = m_clients.find(client->m_key);
            if (it != m_clients.end() && it->second == client)
                m_clients.erase(it);
            return;
        }
        m_queue.push_back(CKyrWeakPtr<CClient>(client));
        m_semaphore->Release(1);
    }

    // Guarded by m_lock.
    std::map<T, CKyrSmartPtr<CClient>> m_clients;
    // The order in which workers serve clients.
    std::list<CKyrWeakPtr<CClient>> m_queue;
};
