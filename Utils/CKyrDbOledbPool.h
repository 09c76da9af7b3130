#pragma once
// CKyrDbOledbPool: one database connection per thread, created and connected the first time the
// thread asks, configured from the settings under a configuration name or, without a name, from
// the pool's default configuration. A connection that cannot be initialised is not kept: the
// thread's next request tries again.
//
// The pool owns its connections until it dies; callers get a further reference. Any thread may
// call GetConnection; each reaches only its own entry, and connecting happens outside any lock.
// AbortAll (any thread) aborts every connection, also one still connecting, and every later one.

#include <atomic>

#include "Utils/CKyrDbOledb.h"
#include "Utils/CKyrMtSafeMap.h"
#include "Utils/SKyrDbOledbCfg.h"

class CKyrDbOledbPool
{
public:
    // cfgName: null for the default configuration; the text must outlive the pool.
    explicit CKyrDbOledbPool(const char* cfgName = nullptr, const SKyrDbOledbCfg& defaultCfg = SKyrDbOledbCfg(),
                             bool warnSlowCalls = false, bool exitOnQueryLimit = false);

    // Names the configuration that later connections read (the text must outlive the pool). Call
    // before any other thread asks for a connection.
    void SetCfgName(const char* cfgName) { m_cfgName = cfgName; }

    // The calling thread's connection, or null (logged) when it cannot be made.
    void GetConnection(CKyrSmartPtr<CKyrDbOledb>& connection);
    // CKyrDbOledb::Abort on every connection, now and for those made later: the owner is shutting
    // down. Repeat it while waiting for the connections' threads (see CKyrDbOledb::Abort).
    void AbortAll();
    bool IsAborted() const { return m_aborted.load(); }

private:
    // Set at construction (or by SetCfgName before the connections are asked for).
    const char* m_cfgName;
    SKyrDbOledbCfg m_defaultCfg;
    bool m_warnSlowCalls;
    bool m_exitOnQueryLimit;
    // Keyed by thread id; the map's own lock. A connection enters before it connects and leaves again
    // when it cannot, so that AbortAll reaches it while it connects.
    CKyrMtSafeMap<int, CKyrSmartPtr<CKyrDbOledb>> m_connections;
    std::atomic<bool> m_aborted{false};
};
