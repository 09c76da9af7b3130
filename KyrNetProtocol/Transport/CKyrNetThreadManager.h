#pragma once
// CKyrNetThreadManager: creates, counts, replaces and stops the transport threads of one net container
// (acceptors, I/O workers, the outgoing connection thread), drives the 10-second checks of the socket
// contexts and router nodes, and is the watchdog that ends the process when a worker hangs in one I/O
// event. Owned by its net container (which it holds as a plain pointer); runs on a thread of its own
// (Start) or on the caller's (MainLoop).
//
// MainLoop and its steps run only on the manager's thread; Stop runs on the closing thread. Each thread
// table has its own lock; creating threads and stopping exclude each other, so no thread created during
// a stop is missed by it.

#include <atomic>
#include <map>

#include "KyrNetProtocol/Transport/CKyrConnectionThread.h"
#include "KyrNetProtocol/Transport/CKyrTransportThread.h"
#include "KyrNetProtocol/Transport/CKyrServerAcceptorThread.h"
#include "KyrNetProtocol/Transport/CKyrSvWorkerThread.h"
#include "Utils/CKyrMtThreadWrapper.h"
#include "Utils/CKyrMtWaiter.h"

struct IKyrTransportOwner;

class CKyrNetThreadManager : public CKyrTransportThread
{
public:
    typedef std::map<int, CKyrSmartPtr<CKyrSvWorkerThread>> TTimerMap;

    // Appends each worker's watchdog timer to the waiter and maps its waiter index to the worker.
    class CAddWorkerTimers : public CKyrMtThreadWrapper::IHandler
    {
    public:
        CAddWorkerTimers(CKyrMtWaiter& waiter, TTimerMap& timers, int nextIndex)
            : m_waiter(waiter), m_timers(timers), m_nextIndex(nextIndex)
        {
        }
        bool Handle(CKyrSmartPtr<CKyrMtThread> thread) override;

    private:
        CKyrMtWaiter& m_waiter;
        TTimerMap& m_timers;
        int m_nextIndex;
    };

    // Closes the context of every worker whose thread has ended.
    class CHandleTerminatedThreads : public CKyrMtThreadWrapper::IHandler
    {
    public:
        explicit CHandleTerminatedThreads(const CKyrSmartPtr<CKyrMtThreadWrapper>& workers) : m_workers(workers) {}
        bool Handle(CKyrSmartPtr<CKyrMtThread> thread) override;

    private:
        CKyrSmartPtr<CKyrMtThreadWrapper> m_workers;
    };

    class CAbortConnection : public CKyrMtThreadWrapper::IHandler
    {
    public:
        bool Handle(CKyrSmartPtr<CKyrMtThread> thread) override;
    };

    class CStopAcceptor : public CKyrMtThreadWrapper::IHandler
    {
    public:
        bool Handle(CKyrSmartPtr<CKyrMtThread> thread) override;
    };

    // Gives every thread a strong reference to the container (CKyrTransportThread).
    class CKeepOwnerAlive : public CKyrMtThreadWrapper::IHandler
    {
    public:
        explicit CKeepOwnerAlive(const CKyrSmartPtr<CKyrRefTarget>& owner) : m_owner(owner) {}
        bool Handle(CKyrSmartPtr<CKyrMtThread> thread) override;

    private:
        CKyrSmartPtr<CKyrRefTarget> m_owner;
    };
    class CStopWorker : public CKyrMtThreadWrapper::IHandler
    {
    public:
        bool Handle(CKyrSmartPtr<CKyrMtThread> thread) override;
    };

    explicit CKyrNetThreadManager(IKyrTransportOwner* container);
    ~CKyrNetThreadManager() override;

    // Starts the manager on a thread of its own.
    [[nodiscard]] bool Start();
    uint32_t Run() override;
    // The supervision loop; returns when the exit flag is set or a wait fails.
    void MainLoop();
    // Stops every thread and waits for them; true when all ended within the time-out.
    bool Stop(float timeout);

    // The number of threads of each table (for the owner's checks and tests).
    int GetWorkerCount();
    // The worker and acceptor tables (each guarded by its own lock).
    CKyrSmartPtr<CKyrMtThreadWrapper> GetWorkerTable() const { return m_workers; }
    CKyrSmartPtr<CKyrMtThreadWrapper> GetAcceptorTable() const { return m_acceptors; }
    int GetAcceptorCount();
    int GetConnectionCount();

private:
    void CreateThreads();
    bool GetTimeToNextThread(double& wait);
    void HandleWaitResult(TTimerMap& timers, int result);
    bool WaitAllThreads(float timeout);
    void ReleaseThreadTables();
    int ConfiguredWorkers();
    static int TableSize(const CKyrSmartPtr<CKyrMtThreadWrapper>& table);

    // Set at construction (the tables' contents are guarded by their own locks).
    CKyrSmartPtr<CKyrMtThreadWrapper> m_acceptors;
    CKyrSmartPtr<CKyrMtThreadWrapper> m_workers;
    CKyrSmartPtr<CKyrMtThreadWrapper> m_connections;
    CKyrSmartPtr<CKyrMtThreadWrapper> m_ownThread;
    IKyrTransportOwner* m_container;
    // Excludes thread creation and Stop's walks from each other (not reported to the lock monitor).
    CKyrSmartPtr<CKyrMtCriticalSection> m_createLock;

    // Manager's thread only.
    double m_lastAcceptorTime = 0.0;
    double m_lastConnectionTime = 0.0;

    // Set once by Stop, read by the loop.
    std::atomic<bool> m_exit{false};
};
