// The network log's database side against the logging database: the switch, what a node and an
// account become, the order of one thread's records, the failures that leave a node without its id,
// and what stopping does with the queue.

#include <gtest/gtest.h>
#include <thread>

#include "DbLog/CKyrDbLog.h"
#include "DbLog/CKyrNetLog.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Utils/CKyrDbOledb.h"
#include "tests/DbLog/KyrDbLogPgTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/KyrTestFreePort.h"

using namespace CKyrDbLog;

namespace {

CKyrSmartPtr<CKyrRouterNode> Node(int dns, int type, int64_t accountId)
{
    CKyrSmartPtr<CKyrRouterNode> node(new CKyrRouterNode(nullptr, type));
    node->SetDns(dns);
    node->SetAccountId(accountId);
    return node;
}

TEST(NetLogDbOff, WithoutTheSwitchNothingIsQueued)
{
    const char* values[] = {nullptr, "false", "maybe"};
    for (const char* value : values) {
        SCOPED_TRACE(value != nullptr ? value : "(none)");
        KyrUseTestNetLog();
        auto* log = dynamic_cast<CKyrNetLog*>(KyrTestEnv().Log());
        ASSERT_NE(log, nullptr);
        if (value != nullptr)
            KyrTestEnv().Settings().SetValue("Log OLEDB enable", value);
        KyrTestEnv().Capture().Clear();
        EXPECT_FALSE(log->StartDbLogging());
        CKyrSmartPtr<CKyrRouterNode> node = Node(5, 29, 42);
        log->RegisterAccount(42, "42");
        log->CreateRouterNode(node.Get(), "127.0.0.1");
        log->StopDbLogging();
        EXPECT_EQ(node->GetDbRecordId(), -1);
        EXPECT_FALSE(log->IsDbLoggingOn());
        for (const auto& line : KyrTestEnv().Capture().Lines())
            EXPECT_NE(line.eventSource, KYR_LOGSRC_THREAD_POOL) << line.text;
        EXPECT_EQ(KyrTestEnv().Capture().Count("is not a bool: 'maybe'"), value != nullptr && value[0] == 'm' ? 1 : 0);
    }
}

class NetLogDbPg : public CKyrTestPgDatabase
{
protected:
    NetLogDbPg() : CKyrTestPgDatabase(KYR_DBLOG_TEST_SCHEMA) {}

    // A network log of its own, switched on with the workers, over the test's database.
    CKyrNetLog* StartLog(const char* threads, const std::string& provider = std::string())
    {
        KyrUseTestNetLog();
        auto* log = dynamic_cast<CKyrNetLog*>(KyrTestEnv().Log());
        KyrTestSetDbLogSettings(*m_pg, m_database, threads, provider);
        EXPECT_TRUE(log->StartDbLogging());
        m_reader = new CKyrDbOledb(false);
        EXPECT_TRUE(m_reader->Init(m_pg->Cfg(m_database)));
        return log;
    }

    CKyrSmartPtr<CKyrDbOledb> m_reader;
};

TEST_F(NetLogDbPg, NodesAndAccountsBecomeRows)
{
    CKyrNetLog* log = StartLog("4");
    CKyrSmartPtr<CKyrRouterNode> withAccount = Node(7, 4, 42);
    CKyrSmartPtr<CKyrRouterNode> without = Node(1001, 29, -1);
    log->RegisterAccount(-1, "-1");
    log->RegisterAccount(42, "42");
    log->CreateRouterNode(withAccount.Get(), "10.0.0.7");
    log->CreateRouterNode(without.Get(), "127.0.0.1");
    log->CreateRouterNode(nullptr, "127.0.0.1");
    log->StopDbLogging();

    std::vector<SKyrDbLogNodeRow> nodes = KyrTestReadNodeRows(*m_reader);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(withAccount->GetDbRecordId(), nodes[0].m_id);
    EXPECT_EQ(nodes[0].m_dns, 7);
    EXPECT_EQ(nodes[0].m_type, 4);
    EXPECT_EQ(nodes[0].m_ip, "10.0.0.7");
    EXPECT_EQ(nodes[0].m_accountId, 42);
    EXPECT_EQ(without->GetDbRecordId(), nodes[1].m_id);
    EXPECT_EQ(nodes[1].m_accountId, -1); // NULL
    std::map<int64_t, int64_t> accounts = KyrTestReadAccountOrder(*m_reader);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_LT(accounts[42], nodes[0].m_order);
    EXPECT_EQ(KyrTestEnv().Capture().Count("Add task: task: "), 3);
}

TEST_F(NetLogDbPg, EachThreadsRecordsAreWrittenInItsOrder)
{
    CKyrNetLog* log = StartLog("4");
    const int perThread = 25;
    std::vector<CKyrSmartPtr<CKyrRouterNode>> nodes[2];
    auto create = [&](int t) {
        for (int i = 0; i < perThread; ++i) {
            const int64_t account = 1000 * (t + 1) + i;
            nodes[t].push_back(Node(i, 4, account));
            log->RegisterAccount(account, std::to_string(account));
            log->CreateRouterNode(nodes[t].back().Get(), "127.0.0.1");
        }
    };
    std::thread other(create, 1);
    create(0);
    other.join();
    log->StopDbLogging();

    std::map<int64_t, int64_t> accounts = KyrTestReadAccountOrder(*m_reader);
    std::map<int64_t, SKyrDbLogNodeRow> rows;
    for (const SKyrDbLogNodeRow& row : KyrTestReadNodeRows(*m_reader))
        rows[row.m_id] = row;
    ASSERT_EQ(rows.size(), 2u * perThread);
    for (int t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        int64_t previous = 0;
        for (const CKyrSmartPtr<CKyrRouterNode>& node : nodes[t]) {
            const int64_t id = node->GetDbRecordId();
            ASSERT_GT(id, previous);
            previous = id;
            const SKyrDbLogNodeRow& row = rows[id];
            EXPECT_EQ(row.m_dns, node->GetDns());
            EXPECT_EQ(row.m_accountId, node->GetAccountId());
            ASSERT_EQ(accounts.count(node->GetAccountId()), 1u);
            EXPECT_LT(accounts[node->GetAccountId()], row.m_order);
        }
    }
}

TEST_F(NetLogDbPg, AFailedCallOrNoConnectionLeavesTheNodeWithoutId)
{
    struct SCase
    {
        const char* name;
        bool closedPort;
        const char* line;
    } cases[] = {{"missing procedure", false, "Unable to call RPC 'Kyr_CreateRouterNode'"},
                 {"no connection", true, "Limit of DB connection's attempts (1 times) was exceeded."}};
    ASSERT_TRUE(m_pg->Sql(m_database, "DROP FUNCTION Kyr_CreateRouterNode"));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrNetLog* log = StartLog("1", c.closedPort ? "Driver={PostgreSQL Unicode};Port=" +
                                                           std::to_string(KyrTestFreePort())
                                                     : std::string());
        KyrTestEnv().Capture().Clear();
        CKyrSmartPtr<CKyrRouterNode> node = Node(3, 4, -1);
        node->SetDbRecordId(77);
        log->CreateRouterNode(node.Get(), "127.0.0.1");
        log->StopDbLogging();
        EXPECT_EQ(node->GetDbRecordId(), -1);
        CKyrTestLogCapture& capture = KyrTestEnv().Capture();
        EXPECT_EQ(capture.Count(c.line), 1);
        EXPECT_EQ(capture.Count("Db call:"), 0);
        EXPECT_EQ(capture.Count("Unable to call RPC"), c.closedPort ? 0 : 1);
    }
}

TEST_F(NetLogDbPg, StoppingWritesWhatWasQueuedOrCountsWhatItDrops)
{
    // Inserts into "Account" wait while the test's session holds the advisory lock.
    ASSERT_TRUE(m_pg->Sql(m_database, "CREATE FUNCTION kyr_wait() RETURNS trigger AS $$ BEGIN "
                                      "PERFORM pg_advisory_lock_shared(1); PERFORM pg_advisory_unlock_shared(1); "
                                      "RETURN NEW; END $$ LANGUAGE plpgsql; "
                                      "CREATE TRIGGER kyr_wait BEFORE INSERT ON \"Account\" FOR EACH ROW "
                                      "EXECUTE FUNCTION kyr_wait()"));
    const int count = 50;
    struct SCase
    {
        const char* name;
        double wait;
        int rows;
    } cases[] = {{"waits for the queue", CKyrNetLog::DB_STOP_WAIT_SECONDS, count}, {"no time to wait", 0.0, 1}};
    int64_t next = 1;
    auto waitForLine = [](const char* line) {
        while (KyrTestEnv().Capture().Count(line) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrNetLog* log = StartLog("1");
        KyrTestEnv().Capture().Clear();
        ASSERT_TRUE(m_reader->ExecuteCommand(L"SELECT pg_advisory_lock(1)", {}, false));
        const int64_t first = next;
        for (int i = 0; i < count; ++i, ++next)
            log->RegisterAccount(next, std::to_string(next));
        // With no time to wait the stop drops the queue at once, behind the record being written.
        if (c.wait == 0.0)
            waitForLine("Execute task: task: ");
        std::thread stopper([&] { log->StopDbLogging(c.wait); });
        if (c.wait == 0.0)
            waitForLine("Stop thread pool");
        ASSERT_TRUE(m_reader->ExecuteCommand(L"SELECT pg_advisory_unlock(1)", {}, false));
        stopper.join();
        std::map<int64_t, int64_t> accounts = KyrTestReadAccountOrder(*m_reader);
        int written = 0;
        for (int64_t id = first; id < next; ++id)
            written += static_cast<int>(accounts.count(id));
        EXPECT_EQ(written, c.rows);
        EXPECT_EQ(KyrTestEnv().Capture().Count("Database logging stops with " + std::to_string(count - 1) +
                                               " records not written (waited 0.0 s)"),
                  c.wait == 0.0 ? 1 : 0);
    }
}

} // namespace
