#pragma once
// CKyrContextContainer: owner of the socket contexts of one net container and of the completion port
// they are bound to. New sockets from the acceptor and connection threads enter through InsertContext;
// I/O workers hand it every completion (ProcessIOCompletion); the net thread manager asks it every 10 s
// to check the contexts (CheckContexts), which closes and erases dead ones, keeps the server connection
// alive and logs the traffic. A map from 64-bit session ids finds the context whose session a client
// restores.
//
// Owned by the net container (CKyrSmartPtr); holds the owner as a plain pointer. Every member may be
// called from any thread. Two locks, never held together: the new-sockets lock (insert and swap) and
// the contexts lock (a whole check with its traffic line). Workers process completions without the
// contexts lock; a context closed meanwhile is recognised by its closed flag.

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>

#include "KyrNetProtocol/Transport/CKyrIOCP.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "Utils/CKyrMtCriticalSection.h"
#include "Utils/CKyrMtSafeMap.h"
#include "Utils/CKyrWeakPtr.h"

struct IKyrTransportOwner;

class CKyrContextContainer : public CKyrRefTarget
{
public:
    // The contexts that entered since the last check.
    class CTmpListOfSockets : public CKyrRefTarget
    {
    public:
        std::list<CKyrSmartPtr<CKyrSocketContext>> m_sockets;
    };

    explicit CKyrContextContainer(IKyrTransportOwner* owner);
    ~CKyrContextContainer() override;
    CKyrContextContainer(const CKyrContextContainer&) = delete;
    CKyrContextContainer& operator=(const CKyrContextContainer&) = delete;

    // Binds the context to the port and posts its first receive; on failure closes it
    // (INITIALIZATION_FAILED) and returns false.
    bool InsertContext(const CKyrSmartPtr<CKyrSocketContext>& context);
    // Takes in the new contexts, checks every context (time-outs, erase, keep-alive) and logs the
    // traffic (at most every 60 s unless forced).
    void CheckContexts(bool force);
    // Dispatches one completion that a worker dequeued.
    void ProcessIOCompletion(SKyrIOCompletion& record);
    // Closes the context and, unless it was closed before or waits for a session restore, tells the
    // router. Always true.
    bool CloseContext(CKyrSocketContext* context, int reason);

    // Session map: registers a client's context under its session id (when the configuration accepts
    // restored sessions), finds it, erases it.
    void RegisterSession(int64_t id, CKyrSocketContext* context);
    CKyrSmartPtr<CKyrSocketContext> FindSession(int64_t id);
    bool EraseSession(int64_t id);

    // Posts count empty packets to the port (wakes workers); false at the first failure.
    bool PostWakeUps(int count);
    // Unbinds and drops every context, closes their sockets so that no posted operation stays pending,
    // releases the references of the completions still queued, and closes the port.
    void Clear();

    // Accepted connections that have no node yet, in all and by peer IP. TryAddUnadmitted counts one
    // more from ip unless that would exceed maxAll or maxFromIp (0: no bound) and gives the counts it
    // found; RemoveUnadmitted takes it back (the context does, when it gets its node or closes).
    // recentPeriod > 0: the count of an address also holds its connections of that many seconds back
    // that ended without a node (gotNode false), and an attempt its bound refused makes them count
    // for another whole period: an address that keeps reconnecting stays refused until it has been
    // quiet for the period.
    bool TryAddUnadmitted(const std::string& ip, int maxAll, int maxFromIp, double recentPeriod, int& all,
                          int& fromIp);
    void RemoveUnadmitted(const std::string& ip, bool gotNode, double recentPeriod);

    IKyrTransportOwner* GetOwner() const { return m_owner; }
    CKyrIOCP& GetIOCP() { return m_port; }
    // The number of live contexts (taken in by the last check).
    int GetContextCount();

private:
    // Totals of one check, per side.
    struct SAccumulator
    {
        int64_t srvSent = 0, srvPackSent = 0, srvSendsDone = 0, srvRecv = 0, srvPackRecv = 0;
        int64_t clnSent = 0, clnPackSent = 0, clnSendsDone = 0, clnRecv = 0, clnPackRecv = 0;
        int srvSockets = 0;
        int clnSockets = 0;
    };

    // True when the context was erased (the caller removes it from the list).
    bool CheckContext(CKyrSocketContext* context, SAccumulator& accumulator);
    void LogTraffic(const SAccumulator& accumulator, bool force);
    static bool IsServerSide(int state);

    // Set at construction.
    IKyrTransportOwner* m_owner;

    // Guarded by m_contextsLock.
    std::list<CKyrSmartPtr<CKyrSocketContext>> m_contexts;
    CKyrSmartPtr<CKyrMtCriticalSection> m_contextsLock;

    // Guarded by m_newSocketsLock.
    CKyrSmartPtr<CTmpListOfSockets> m_newSockets;
    CKyrSmartPtr<CKyrMtCriticalSection> m_newSocketsLock;

    // Has its own lock.
    CKyrMtSafeMap<int64_t, CKyrWeakPtr<CKyrSocketContext>> m_sessions;

    // One address's connections without a node: open ones, and since when recent ones count (oldest
    // first; never more than its bound, since an address opens one only below it).
    struct SUnadmittedIp
    {
        int m_open = 0;
        std::deque<double> m_recent;
    };
    // Drops the recent entries older than the period, and the address once nothing is left of it
    // (true: erased). Under m_unadmittedLock.
    bool PruneUnadmitted(std::map<std::string, SUnadmittedIp>::iterator it, double now, double recentPeriod);

    // Guarded by m_unadmittedLock, a lock under which nothing else is taken.
    CKyrSmartPtr<CKyrMtCriticalSection> m_unadmittedLock;
    int m_unadmitted = 0;
    std::map<std::string, SUnadmittedIp> m_unadmittedByIp;
    // When every address was last pruned (addresses that never come back leave no entry behind).
    double m_unadmittedSweepTime = 0.0;

    // Created with the container; closed by Clear.
    CKyrIOCP m_port;

    // Traffic statistics, guarded by m_contextsLock.
    double m_lastTrafficLogTime = 0.0;
    std::string m_lastStatText;
    int64_t m_lastLoggedBytes = 0;
    int64_t m_lastLoggedPackets = 0;
    int m_lastLoggedSockets = 0;
    int64_t m_erasedSrvSent = 0, m_erasedSrvRecv = 0;
    int64_t m_erasedClnSent = 0, m_erasedClnRecv = 0;
    int64_t m_lastRecvForRate = 0;
    int64_t m_lastSentForRate = 0;
};
