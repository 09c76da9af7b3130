// The network log's database side: the switch, the two tasks and their pool.

#include "DbLog/CKyrNetLog.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "DbLog/CKyrDbLogProcedures.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Platform/KyrThread.h"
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

class CKyrNetLogTask : public CKyrMtThreadPoolBase::CTask
{
};

// Records a new router node and gives the node its record's id.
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
        CKyrSmartPtr<CKyrDbOledb> connection;
        m_log->GetDbConnection(connection);
        if (connection) {
            CKyrVariant<TKyrDbId> result;
            CKyrDbProxy::CallRpc(result, record, *connection);
            if (!result.IsNull())
                id = result.GetStored();
        }
        m_node->SetDbRecordId(id);
    }

private:
    CKyrNetLog* m_log;
    CKyrSmartPtr<CKyrRouterNode> m_node;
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
        CKyrSmartPtr<CKyrDbOledb> connection;
        m_log->GetDbConnection(connection);
        if (connection) {
            CKyrVariant<TKyrDbId> result;
            CKyrDbProxy::CallRpc(result, record, *connection);
        }
    }

private:
    CKyrNetLog* m_log;
    int64_t m_accountId;
    std::string m_name;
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
                    kEnableRecord, enableText.c_str());
    if (!enable)
        return false;
    int threads = 1;
    const std::string threadsText = settings->GetValue(kThreadsRecord);
    if (!threadsText.empty() && (!ParseInt(threadsText, threads) || threads < 1 || threads > kMaxThreads)) {
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB, "'%s' must be 1 to %d, not '%s'; 1 is used", kThreadsRecord,
                    kMaxThreads, threadsText.c_str());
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
    m_taskPool = new CKyrMtThreadPool<int>();
    if (!m_taskPool->Start(threads)) {
        // Workers that did start keep serving; none at all means nothing would be written.
        KYR_LOG_SRC(KYR_LOG_ERROR, KYR_LOGSRC_OLEDB, "Not every database logging thread could be started");
    }
    m_dbLogEnabled.store(true);
    KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_OLEDB, "Database logging is on, threads: %d", threads);
    return true;
}

void CKyrNetLog::StopDbLogging(double waitSeconds)
{
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool;
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        m_dbLogEnabled.store(false);
        pool = m_taskPool;
    }
    if (!pool)
        return;
    // The pool's own stop drops what is queued: give the queue its time first.
    int queued = 0;
    if (!pool->WaitIdle(waitSeconds, queued) && queued > 0)
        KYR_LOG_SRC(KYR_LOG_WARNING, KYR_LOGSRC_OLEDB, "Database logging stops with %d records not written (waited %.1f s)",
                    queued, waitSeconds);
    pool->Stop();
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

void CKyrNetLog::AddDbTask(const CKyrSmartPtr<CKyrMtThreadPoolBase::CTask>& task)
{
    CKyrSmartPtr<CKyrMtThreadPool<int>> pool;
    {
        std::lock_guard<std::mutex> lock(m_dbMutex);
        if (!m_dbLogEnabled.load())
            return;
        pool = m_taskPool;
    }
    const int key = static_cast<int>(KyrGetCurrentThreadId());
    (void)pool->AddTask(key, task);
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
