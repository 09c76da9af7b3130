// The network log's database side against the logging database: the switch, what a node and an
// account become, the order of one thread's records, the failures that leave a node without its id,
// the queue's bound, and what stopping does with the queue and with a call the database holds.

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "DbLog/CKyrDbLog.h"
#include "DbLog/CKyrNetLog.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Platform/KyrThread.h"
#include "Utils/CKyrDbOledb.h"
#include "tests/DbLog/KyrDbLogPgTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/KyrTestFreePort.h"
#include "tests/Support/KyrTestLogFigure.h"
#include "tests/Support/KyrTestWait.h"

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

// Logging goes on only with a worker to write what it accepts.
TEST(NetLogDbOff, WithoutAWorkerLoggingStaysOff)
{
    struct SCase
    {
        int failedThreads;
        bool on;
        const char* line;
    } cases[] = {{3, false, "Database logging stays off: no database logging thread could be started"},
                 {2, true, "Database logging is on, threads: 1, queue limit: 10000 records"}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.failedThreads);
        KyrUseTestNetLog();
        auto* log = dynamic_cast<CKyrNetLog*>(KyrTestEnv().Log());
        ASSERT_NE(log, nullptr);
        KyrTestEnv().Capture().Clear();
        KyrTestEnv().Settings().SetValue("Log OLEDB enable", "true");
        KyrTestEnv().Settings().SetValue("Log OLEDB num threads", "3");
        KyrFailNextThreadCreations(c.failedThreads);
        EXPECT_EQ(log->StartDbLogging(), c.on);
        EXPECT_EQ(log->IsDbLoggingOn(), c.on);
        EXPECT_EQ(KyrTestEnv().Capture().Count(c.line), 1);
        if (!c.on) {
            log->RegisterAccount(42, "42");
            EXPECT_EQ(KyrTestEnv().Capture().Count("Add task: task: "), 0);
        }
        EXPECT_TRUE(log->StopDbLogging(0.0));
    }
}

// A worker count it cannot use gives one worker, with a warning naming the record and the value.
TEST(NetLogDbOff, ThreadCountOutsideItsRangeGivesOneWorker)
{
    struct SCase
    {
        const char* text;
        int threads;
        bool warned;
    } cases[] = {{"-1", 1, true},  {"inf", 1, true}, {"nan", 1, true}, {"1e30", 1, true}, {"abc", 1, true},
                 {"0", 1, true},   {"17", 1, true},  {"", 1, false},   {"4", 4, false},   {"16", 16, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        KyrUseTestNetLog();
        auto* log = dynamic_cast<CKyrNetLog*>(KyrTestEnv().Log());
        ASSERT_NE(log, nullptr);
        KyrTestEnv().Capture().Clear();
        KyrTestEnv().Settings().SetValue("Log OLEDB enable", "true");
        KyrTestEnv().Settings().SetValue("Log OLEDB num threads", c.text);
        ASSERT_TRUE(log->StartDbLogging());
        CKyrTestLogCapture& capture = KyrTestEnv().Capture();
        EXPECT_EQ(capture.Count(std::string("'Log OLEDB num threads' must be 1 to 16, not '") + c.text + "'; 1 is used"),
                  c.warned ? 1 : 0);
        EXPECT_EQ(capture.Count("Database logging is on, threads: " + std::to_string(c.threads) + ","), 1);
        EXPECT_TRUE(log->StopDbLogging(0.0));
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

// A record's insert waits while the test holds the advisory lock. Given time the stop writes the
// whole queue, waiting as long as the lock holds it and no longer (its line says how long it
// waited); given none it drops what waits and cancels the held call (whose time-out record is
// empty: without the cancel it would run for the default 15 s and be tried again), and it returns
// while the lock is still held.
TEST_F(NetLogDbPg, StoppingWritesTheQueueOrCancelsTheHeldCallAndCountsTheRest)
{
    ASSERT_TRUE(m_pg->Sql(m_database, "CREATE FUNCTION kyr_wait() RETURNS trigger AS $$ BEGIN "
                                      "PERFORM pg_advisory_lock_shared(1); PERFORM pg_advisory_unlock_shared(1); "
                                      "RETURN NEW; END $$ LANGUAGE plpgsql; "
                                      "CREATE TRIGGER kyr_wait BEFORE INSERT ON \"Account\" FOR EACH ROW "
                                      "EXECUTE FUNCTION kyr_wait()"));
    const int count = 50;
    // How long the test holds the lock once the stop has begun.
    constexpr double kHeld = 0.5;
    struct SCase
    {
        const char* name;
        double wait;
        const char* timeout;
        int rows;
        // The stop's line: the text before and after the seconds it waited.
        const char* before;
        const char* after;
    } cases[] = {{"waits for the queue", CKyrNetLog::DB_STOP_WAIT_SECONDS, "5", count,
                  "Database logging stops: all 50 records were written (waited ", " s)"},
                 {"no time to wait", 0.0, "", 0, "Database logging stops with 50 records not written (waited ",
                  " s of at most 0.0 s): 49 not started, 1 cancelled (Kyr_RegisterAccount), 0 failed, 0 still "
                  "running, 0 dropped at the queue limit of 10000; 0 written"}};
    int64_t next = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrNetLog* log = StartLog("1");
        KyrTestEnv().Settings().SetValue("Log OLEDB query timeout (s)", c.timeout);
        KyrTestEnv().Capture().Clear();
        ASSERT_TRUE(m_reader->ExecuteCommand(L"SELECT pg_advisory_lock(1)", {}, false));
        const int64_t first = next;
        for (int i = 0; i < count; ++i, ++next)
            log->RegisterAccount(next, std::to_string(next));
        // The first insert waits for the lock in the database.
        ASSERT_NE(m_pg->WaitForLockWaiter(m_database), 0);
        if (c.wait > 0.0) {
            std::thread stopper([&] { EXPECT_TRUE(log->StopDbLogging(c.wait)); });
            // The stop has begun once logging is off; it waits for the held record.
            const bool off = KyrTestWaitUntil([&] { return !log->IsDbLoggingOn(); }, 60.0);
            std::this_thread::sleep_for(std::chrono::duration<double>(kHeld));
            ASSERT_TRUE(m_reader->ExecuteCommand(L"SELECT pg_advisory_unlock(1)", {}, false));
            stopper.join();
            ASSERT_TRUE(off);
        } else {
            EXPECT_TRUE(log->StopDbLogging(c.wait));
            ASSERT_TRUE(m_reader->ExecuteCommand(L"SELECT pg_advisory_unlock(1)", {}, false));
        }
        std::map<int64_t, int64_t> accounts = KyrTestReadAccountOrder(*m_reader);
        int written = 0;
        for (int64_t id = first; id < next; ++id)
            written += static_cast<int>(accounts.count(id));
        EXPECT_EQ(written, c.rows);
        CKyrTestLogCapture& capture = KyrTestEnv().Capture();
        std::string lines;
        for (const CKyrTestLogCapture::SLine& line : capture.Lines())
            lines += line.text + "\n";
        // The wait the stop measured: as long as the lock held the queue, and not its bound.
        double waited = -1.0;
        EXPECT_TRUE(KyrTestLogFigure(lines, c.before, c.after, waited)) << lines;
        if (c.wait > 0.0) {
            EXPECT_GE(waited, kHeld);
            EXPECT_LT(waited, c.wait);
        }
        EXPECT_EQ(capture.Count("'Log OLEDB query timeout (s)' is '', not a number of seconds above 0 up to 300: 15 s "
                                "is used"),
                  c.timeout[0] == '\0' ? 1 : 0);
        EXPECT_EQ(capture.Count("Reconnecting to SQL..."), 0);
    }
}

// The database is down (nothing listens) and the worker pauses 30 s after its failed connect: the
// queue fills to its bound, the records beyond are dropped and counted, and no queued record keeps
// its node alive. The stop ends the pause at once.
TEST_F(NetLogDbPg, AFullQueueDropsAndCountsRecordsAndKeepsNoNode)
{
    KyrUseTestNetLog();
    auto* log = dynamic_cast<CKyrNetLog*>(KyrTestEnv().Log());
    log->SetDbQueueLimit(20);
    KyrTestSetDbLogSettings(*m_pg, m_database, "1", "Driver={PostgreSQL Unicode};Port=" + std::to_string(KyrTestFreePort()));
    KyrTestEnv().Settings().SetValue("Log OLEDB connection pause (s)", "30");
    ASSERT_TRUE(log->StartDbLogging());
    std::vector<CKyrWeakPtr<CKyrRouterNode>> nodes;
    auto create = [&](int dns) {
        CKyrSmartPtr<CKyrRouterNode> node = Node(dns, 29, -1);
        nodes.push_back(node);
        log->CreateRouterNode(node.Get(), "127.0.0.1");
    };
    create(0);
    CKyrTestLogCapture& capture = KyrTestEnv().Capture();
    ASSERT_TRUE(KyrTestWaitUntil([&] { return capture.Count("Waiting 30 s before next connect...") == 1; }, 60.0));
    for (int dns = 1; dns <= 100; ++dns)
        create(dns);
    for (const CKyrWeakPtr<CKyrRouterNode>& node : nodes)
        EXPECT_TRUE(node.IsExpired());
    const CKyrNetLog::SDbCounts counts = log->GetDbCounts();
    EXPECT_EQ(counts.m_accepted, 21); // the one in the pause and the 20 behind it
    EXPECT_EQ(counts.m_droppedFull, 80);
    EXPECT_EQ(capture.Count("Task queue is full (20 tasks): tasks are dropped and counted until it drains"), 1);
    EXPECT_TRUE(log->StopDbLogging(0.0));
    EXPECT_EQ(capture.Count("s of at most 0.0 s): 20 not started, 1 cancelled (Kyr_CreateRouterNode), 0 failed, 0 still "
                            "running, 80 dropped at the queue limit of 20; 0 written"),
              1);
    EXPECT_EQ(capture.Count("Database logging stops with 101 records not written (waited "), 1);
    EXPECT_EQ(capture.Count("IDBInitialze->Initialize failed"), 1);
}

// Producers queue records until logging goes off while the stop drains, cancels and drops: every
// record accepted was written (its row is there) or counted in the stop's line.
TEST_F(NetLogDbPg, StopRacingWithQueueingWritesOrCountsEveryRecord)
{
    CKyrNetLog* log = StartLog("2");
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([log, p] {
            for (int i = 0; i < kPerProducer && log->IsDbLoggingOn(); ++i) {
                const int64_t account = 100000 * (p + 1) + i;
                log->RegisterAccount(account, std::to_string(account));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ASSERT_TRUE(KyrTestWaitUntil([&] { return log->GetDbCounts().m_accepted >= 20; }, 60.0));
    EXPECT_TRUE(log->StopDbLogging(0.05));
    for (std::thread& producer : producers)
        producer.join();
    const CKyrNetLog::SDbCounts counts = log->GetDbCounts();
    EXPECT_EQ(static_cast<int64_t>(KyrTestReadAccountOrder(*m_reader).size()), counts.m_written);
    EXPECT_EQ(counts.Running(), 0);
    EXPECT_EQ(counts.m_failed, 0);
    EXPECT_EQ(counts.m_droppedFull, 0);
    const std::string line = counts.NotWritten() == 0
                                 ? "Database logging stops: all " + std::to_string(counts.m_written) + " records were written"
                                 : "Database logging stops with " + std::to_string(counts.NotWritten()) + " records not written";
    EXPECT_EQ(KyrTestEnv().Capture().Count(line), 1);
}

} // namespace
