// The network log's database side: the switch, the two tasks and their pool.

#include "DbLog/CKyrNetLog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "DbLog/CKyrDbLogProcedures.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrLogText.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitable.h"
#include "Utils/CKyrStrConversion.h"
#include "Utils/IKyrLog.h"
#include "Utils/IKyrSettings.h"

namespace {

// The settings records of the switch; the connection's are those of the configuration "Log".
const char kEnableRecord[] = "Log OLEDB enable";
const char kThreadsRecord[] = "Log OLEDB num threads";
const char kCfgName[] = "Log";
constexpr int kMaxThreads = 16;

// The whole text as a decimal int; false for anything else.
bool ParseInt(const std::string& text, int& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

// How often the canceller repeats its cancels while a stop waits for the workers.
constexpr DWORD kCancelRepeatMs = 50;
// How long a stop waits for the canceller once the workers have ended (it holds no cancel then).
constexpr DWORD kCancellerEndMs = 1000;

// Calls the record's procedure on the calling worker's connection and reports how it ended; id: the
// record's id, -1 when it gave none.
void CallAndNote(CKyrNetLog& log, const IKyrRpcCallParams& record, TKyrDbId& id)
{
    id = -1;
    CKyrNetLog::EDbOutcome outcome = CKyrNetLog::DB_FAILED;
    CKyrSmartPtr<CKyrDbOledb> connection;
    log.GetDbConnection(connection);
    if (connection) {
        CKyrVariant<TKyrDbId> result;
        CKyrDbProxy::CallRpc(result, record, *connection);
        if (result.IsNull() || result.GetStored() != -1) {
            outcome = CKyrNetLog::DB_WRITTEN;
            if (!result.IsNull())
                id = result.GetStored();
        } else if (connection->IsAborted())
            outcome = CKyrNetLog::DB_CANCELLED;
    } else if (log.IsDbAborted())
        outcome = CKyrNetLog::DB_CANCELLED;
    log.NoteDbRecord(outcome, record.GetClassName());
}

class CKyrNetLogTask : public CKyrMtThreadPoolBase::CTask
{
};

// Records a new router node and gives the node its record's id, if the node is still there.
class CKyrNetLogTaskCreateRouterNode : public CKyrNetLogTask
{
public:
    CKyrNetLogTaskCreateRouterNode(CKyrNetLog* log, CKyrRouterNode* node, const std::string& host)
        : m_log(log), m_node(node), m_dns(node->GetDns()), m_type(node->GetNodeType()),
          m_accountId(node->GetAccountId()), m_host(host)
    {
    }

    void Execute(bool&) override
    {
        CKyrDbLog::Kyr_CreateRouterNode record;
        record.m_dns = m_dns;
        record.m_routerNodeTypeId = static_cast<TKyrDbId>(m_type);
        record.m_ipAddress = m_host;
        if (m_accountId != -1)
            record.m_accountId = m_accountId;
        TKyrDbId id = -1;
        CallAndNote(*m_log, record, id);
        if (CKyrSmartPtr<CKyrRouterNode> node = m_node.Lock())
            node->SetDbRecordId(id);
    }

private:
    CKyrNetLog* m_log;
    // Weak: a waiting record must not keep a closed connection's node (and its socket) alive.
    CKyrWeakPtr<CKyrRouterNode> m_node;
    // The node as it was created (the worker runs later).
    int m_dns;
    int m_type;
    int64_t m_accountId;
    std::string m_host;
};

class CKyrNetLogTaskRegisterAccount : public CKyrNetLogTask
{
public:
    CKyrNetLogTaskRegisterAccount(CKyrNetLog* log, int64_t accountId, const std::string& name)
        : m_log(log), m_accountId(accountId), m_name(name)
    {
    }

    void Execute(bool&) override
    {
        CKyrDbLog::Kyr_RegisterAccount record;
        record.m_id = m_accountId;
        record.m_name = m_name;
        TKyrDbId id = -1;
        CallAndNote(*m_log, record, id);
    }

private:
    CKyrNetLog* m_log;
    int64_t m_accountId;
    std::string m_name;
};

// Aborts every connection of the pool, again and again until its event is set: a cancel that reaches
// the server before the statement is lost. A thread of its own, because a cancel may block on a
// server that does not answer, and the stop must not.
class CKyrNetLogCanceller : public CKyrMtThread
{
public:
    CKyrNetLogCanceller(CKyrDbOledbPool& pool, const CKyrSmartPtr<CKyrMtEvent>& stop) : m_pool(pool), m_stop(stop) {}

    uint32_t Run() override
    {
        SetCurrentThreadName("KyrDbCancel");
        do
            m_pool.AbortAll();
        while (KyrWaitForSingleObject(m_stop->GetHandle(), kCancelRepeatMs) == WAIT_TIMEOUT);
        return 0;
    }

private:
    // Borrowed: the network log keeps it while this thread runs.
    CKyrDbOledbPool& m_pool;
    CKyrSmartPtr<CKyrMtEvent> m_stop;
};

} // namespace

bool CKyrNetLog::StartDbLogging()
{
    IKyrEnv* env = KyrEnv();
    IKyrSettings* settings = env != nullptr ? env->GetSettings() : nullptr;
    if (settings == nullptr)
        return false;
    const std::string enableText = settings->GetValue(kEnableRecord);
    bool enable = false;
    if (!enableText.empty() && !CKyrStrConversion::TryAtob(enableText, enable))
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB, "'%s' is not a bool: '%s'; database logging stays off",
                    kEnableRecord, KyrLogText(enableText, KYR_LOG_NAME_BYTES).c_str());
    if (!enable)
        return false;
    int threads = 1;
    const std::string threadsText = settings->GetValue(kThreadsRecord);
    if (!threadsText.empty() && (!ParseInt(threadsText, threads) || threads < 1 || threads > kMaxThreads)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB, "'%s' must be 1 to %d, not '%s'; 1 is used", kThreadsRecord,
                    kMaxThreads, KyrLogText(threadsText, KYR_LOG_NAME_BYTES).c_str());
        threads = 1;
    }

    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (m_dbLogEnabled.load())
        return true;
    if (m_taskPool) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB, "Database logging cannot be switched on again");
        return false;
    }
    m_dbPool.SetCfgName(kCfgName);
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool = new CKyrMtThreadPool<int>(false, m_dbQueueLimit);
    const bool allStarted = pool->Start(threads);
    const int running = pool->CountWorkers();
    if (running == 0) {
        // Nothing would ever write the records that it accepted.
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_OLEDB,
                    "Database logging stays off: no database logging thread could be started");
        pool->Stop();
        return false;
    }
    if (!allStarted)
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_OLEDB, "Not every database logging thread could be started");
    m_taskPool = pool;
    m_dbLogEnabled.store(true);
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_OLEDB, "Database logging is on, threads: %d, queue limit: %d records", running,
                m_dbQueueLimit);
    return true;
}

bool CKyrNetLog::StopDbLogging(double waitSeconds, double cancelSeconds)
{
    // The wait is measured from the switch-off on: what the stop held its caller for the records.
    const double began = KyrMonotonicSeconds();
    std::lock_guard<std::mutex> stopping(m_stopMutex);
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool;
    bool switchedOff = false;
    {
        // With AddDbTask's queueing under the same lock: a record is queued before this or not at all.
        std::lock_guard<std::mutex> lock(m_dbMutex);
        switchedOff = m_dbLogEnabled.exchange(false);
        pool = m_taskPool;
        if (pool)
            pool->Close();
    }
    if (!pool)
        return true;
    int queued = 0;
    const bool idle = pool->WaitIdle(waitSeconds, queued);
    // What the drain took, not its bound: a queue that drains early ends the wait early.
    const double waited = KyrMonotonicSeconds() - began;
    // The pool drops what waits; the canceller ends what runs.
    bool stopped = pool->Stop(cancelSeconds, [this, idle] {
        if (!idle)
            StartCanceller();
    });
    stopped = StopCanceller(stopped, kCancellerEndMs) && stopped;
    if (switchedOff)
        LogDbStop(waited, waitSeconds);
    if (!stopped)
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_OLEDB,
                    "Database logging threads still run %.1f s after their statements were cancelled", cancelSeconds);
    return stopped;
}

void CKyrNetLog::StartCanceller()
{
    m_cancellerStop = new CKyrMtEvent(true);
    CKyrSmartPtr<CKyrMtThread> canceller = new CKyrNetLogCanceller(m_dbPool, m_cancellerStop);
    if (m_cancellerThreads->Start(canceller, false) != 0) {
        m_canceller = canceller;
        return;
    }
    // Without its thread the stop sends one round of cancels itself.
    m_dbPool.AbortAll();
}

bool CKyrNetLog::StopCanceller(bool workersEnded, DWORD waitMs)
{
    if (!m_canceller)
        return true;
    // While a worker hangs the canceller goes on: it may still reach that worker's statement.
    if (!workersEnded)
        return false;
    m_cancellerStop->Set();
    // Once the workers have ended it holds no cancel (a worker waits for a cancel of its statement
    // to return before it goes on), so this wait is short.
    if (KyrWaitForSingleObject(m_canceller->GetHandle(), waitMs) != WAIT_OBJECT_0)
        return false;
    m_cancellerThreads->RemoveFinishedThreads();
    m_canceller = nullptr;
    return true;
}

void CKyrNetLog::LogDbStop(double waited, double waitSeconds)
{
    const SDbCounts counts = GetDbCounts();
    if (counts.NotWritten() == 0) {
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_OLEDB, "Database logging stops: all %lld records were written (waited %.1f s)",
                    static_cast<long long>(counts.m_written), waited);
        return;
    }
    std::string procedures;
    {
        std::lock_guard<std::mutex> lock(m_countsMutex);
        for (const std::string& name : m_cancelledProcedures)
            procedures += (procedures.empty() ? " (" : ", ") + name;
    }
    if (!procedures.empty())
        procedures += ")";
    KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB,
                "Database logging stops with %lld records not written (waited %.1f s of at most %.1f s): %lld not "
                "started, %lld cancelled%s, %lld failed, %lld still running, %lld dropped at the queue limit of %d; "
                "%lld written",
                static_cast<long long>(counts.NotWritten()), waited, waitSeconds,
                static_cast<long long>(counts.m_notStarted),
                static_cast<long long>(counts.m_cancelled), procedures.c_str(), static_cast<long long>(counts.m_failed),
                static_cast<long long>(counts.Running()), static_cast<long long>(counts.m_droppedFull), m_dbQueueLimit,
                static_cast<long long>(counts.m_written));
}

bool CKyrNetLog::WaitDbIdle(double seconds)
{
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool;
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        pool = m_taskPool;
    }
    int queued = 0;
    return !pool || pool->WaitIdle(seconds, queued);
}

CKyrNetLog::SDbCounts CKyrNetLog::GetDbCounts()
{
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool;
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        pool = m_taskPool;
    }
    SDbCounts counts;
    if (pool) {
        const CKyrMtThreadPoolBase::SCounts taken = pool->GetCounts();
        counts.m_accepted = taken.m_accepted;
        counts.m_notStarted = taken.m_droppedAtStop;
        counts.m_droppedFull = taken.m_refusedFull;
    }
    std::lock_guard<std::mutex> lock(m_countsMutex);
    counts.m_written = m_written;
    counts.m_failed = m_failed;
    counts.m_cancelled = m_cancelled;
    return counts;
}

void CKyrNetLog::NoteDbRecord(EDbOutcome outcome, const char* procedure)
{
    std::lock_guard<std::mutex> lock(m_countsMutex);
    switch (outcome) {
    case DB_WRITTEN: ++m_written; break;
    case DB_FAILED: ++m_failed; break;
    case DB_CANCELLED:
        ++m_cancelled;
        m_cancelledProcedures.insert(procedure != nullptr ? procedure : "?");
        break;
    }
}

void CKyrNetLog::AddDbTask(const CKyrSmartPtr<CKyrMtThreadPoolBase::CTask>& task)
{
    // Queued under the switch's lock: the stop switches off and closes the pool under it.
    std::lock_guard<std::mutex> lock(m_dbMutex);
    if (!m_dbLogEnabled.load())
        return;
    const int key = static_cast<int>(KyrGetCurrentThreadId());
    (void)m_taskPool->AddTask(key, task);
}

void CKyrNetLog::CreateRouterNode(CKyrRouterNode* node, const std::string& host)
{
    if (node == nullptr || !m_dbLogEnabled.load())
        return;
    AddDbTask(new CKyrNetLogTaskCreateRouterNode(this, node, host));
}

void CKyrNetLog::RegisterAccount(int64_t accountId, const std::string& name)
{
    if (accountId == -1 || !m_dbLogEnabled.load())
        return;
    AddDbTask(new CKyrNetLogTaskRegisterAccount(this, accountId, name));
}

void CKyrNetLog::GetDbConnection(CKyrSmartPtr<CKyrDbOledb>& connection) { m_dbPool.GetConnection(connection); }
