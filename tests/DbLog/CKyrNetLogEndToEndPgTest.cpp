// The router server and its clients on loopback with database logging on: every node any of them
// creates becomes a row, each creating thread's rows in the order it created the nodes, each account
// before its nodes; nodes created after a database restart arrive, and stopping writes the queue.

#include <gtest/gtest.h>
#include <set>
#include <thread>

#include "DbLog/CKyrNetLog.h"
#include "KyrNetProtocol/Router/KyrNodeTypes.h"
#include "Utils/CKyrDbOledb.h"
#include "tests/DbLog/KyrDbLogPgTestUtil.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestNetLog.h"
#include "tests/Support/CKyrTestNodeRecorder.h"
#include "tests/Support/CKyrTestRouterClient.h"
#include "tests/Support/CKyrTestRouterServer.h"

namespace {

constexpr int64_t kFirstSession = 5000;
// Sessions from kFirstSession on get the account session - 4900, except every fourth, which has none.
int64_t AccountOf(int64_t session) { return (session - kFirstSession) % 4 == 3 ? -1 : session - 4900; }

class NetLogEndToEnd : public CKyrTestPgDatabase
{
protected:
    NetLogEndToEnd() : CKyrTestPgDatabase(KYR_DBLOG_TEST_SCHEMA) {}

    void TearDown() override
    {
        for (auto& client : m_clients)
            client->CloseConnection();
        if (m_server)
            m_server->CloseConnection();
        if (m_log != nullptr)
            m_log->StopDbLogging();
        CKyrTestPgDatabase::TearDown();
    }

    // Starts count clients at once, each with its own session, and waits until each and its node on
    // the server are up.
    void ConnectClients(int count)
    {
        std::vector<CKyrSmartPtr<CKyrTestRouterClient>> started;
        std::vector<std::thread> threads;
        std::vector<int> results(count, 0);
        for (int i = 0; i < count; ++i) {
            const int64_t session = kFirstSession + static_cast<int64_t>(m_clients.size() + i);
            m_server->SetSessionAccount(session, AccountOf(session));
            started.push_back(new CKyrTestRouterClient());
        }
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                SKyrNetContainerCfg cfg;
                cfg.m_fConnectionPause = 0.01f;
                cfg.m_iSessionId = kFirstSession + static_cast<int64_t>(m_clients.size() + i);
                results[i] = started[i]->Start(m_server->GetPort(), cfg) ? 1 : 0;
            });
        }
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(results[i], 1);
            ASSERT_TRUE(started[i]->WaitForServer());
            ASSERT_TRUE(m_server->WaitForClient(started[i]->GetMyDns()));
        }
        m_clients.insert(m_clients.end(), started.begin(), started.end());
    }

    // Every node noted since the recorder started has its row: per creating thread the ids rise in
    // creation order; the row holds what the node's "Node is created" line says (type, address,
    // host, account); an account's row was inserted before the rows of its nodes. Returns how many
    // nodes were checked.
    int CheckNodes(const std::vector<CKyrTestNodeRecorder::SCreated>& created)
    {
        std::map<int64_t, SKyrDbLogNodeRow> rows;
        for (const SKyrDbLogNodeRow& row : KyrTestReadNodeRows(*m_reader))
            rows[row.m_id] = row;
        std::map<int64_t, int64_t> accounts = KyrTestReadAccountOrder(*m_reader);
        const std::vector<CKyrTestLogCapture::SLine> lines = KyrTestEnv().Capture().Lines();
        std::map<uint32_t, int64_t> lastIdOfThread;
        int checked = 0;
        for (const CKyrTestNodeRecorder::SCreated& entry : created) {
            CKyrSmartPtr<CKyrRouterNode> node = entry.m_node.Lock();
            if (!node)
                continue; // gone with its connection; its line and row were not what this checks
            char pointer[32];
            snprintf(pointer, sizeof(pointer), "p=%p", entry.m_address);
            SCOPED_TRACE(pointer);
            const int64_t id = node->GetDbRecordId();
            EXPECT_GT(id, lastIdOfThread[entry.m_threadId]) << "thread " << entry.m_threadId;
            lastIdOfThread[entry.m_threadId] = id;
            auto row = rows.find(id);
            if (row == rows.end()) {
                ADD_FAILURE() << "no row " << id;
                continue;
            }
            const SKyrDbLogNodeRow& r = row->second;
            // The node's own line: its thread, name (type and address), host and account.
            const CKyrTestLogCapture::SLine* line = nullptr;
            for (const CKyrTestLogCapture::SLine& l : lines) {
                if (l.text.find("Node is created. host: ") == 0 && l.line.find(pointer) != std::string::npos)
                    line = &l;
            }
            if (line == nullptr) {
                ADD_FAILURE() << "no line";
                continue;
            }
            char thread[32];
            snprintf(thread, sizeof(thread), "l[%04u] [ROUTER] ", entry.m_threadId);
            const std::string name = KyrGetNodeTypeName(static_cast<int>(r.m_type)) + std::to_string(r.m_dns);
            EXPECT_EQ(line->line.find(thread + name + " Node is created. host: " + r.m_ip + ", " + pointer), 0u)
                << line->line;
            const std::string account = r.m_accountId == -1 ? "" : "accountId='" + std::to_string(r.m_accountId) + "'";
            EXPECT_EQ(line->line.find("accountId=") != std::string::npos, !account.empty()) << line->line;
            EXPECT_NE(line->line.find(account), std::string::npos) << line->line;
            if (r.m_accountId != -1) {
                EXPECT_EQ(accounts.count(r.m_accountId), 1u);
                EXPECT_LT(accounts[r.m_accountId], r.m_order);
            }
            ++checked;
        }
        return checked;
    }

    CKyrNetLog* m_log = nullptr;
    CKyrSmartPtr<CKyrDbOledb> m_reader;
    CKyrSmartPtr<CKyrTestRouterServer> m_server;
    std::vector<CKyrSmartPtr<CKyrTestRouterClient>> m_clients;
};

TEST_F(NetLogEndToEnd, NodesOfServerAndClientsReachTheDatabaseInOrderAcrossARestart)
{
    KyrUseTestNetLog();
    m_log = dynamic_cast<CKyrNetLog*>(KyrTestEnv().Log());
    KyrTestSetDbLogSettings(*m_pg, m_database, "3");
    ASSERT_TRUE(m_log->StartDbLogging());
    m_reader = new CKyrDbOledb(false);
    ASSERT_TRUE(m_reader->Init(m_pg->Cfg(m_database)));

    // The server and four clients connecting at once.
    CKyrTestNodeRecorder::Start();
    m_server = new CKyrTestRouterServer();
    SKyrNetContainerCfg serverCfg;
    serverCfg.m_fConnectionPause = 0.01f;
    ASSERT_TRUE(m_server->Start(serverCfg));
    ASSERT_NO_FATAL_FAILURE(ConnectClients(4));
    ASSERT_TRUE(m_log->WaitDbIdle(60.0));
    std::vector<CKyrTestNodeRecorder::SCreated> created = CKyrTestNodeRecorder::Stop();
    // Server: its upper node and its own; per client one node on each side and the client's own.
    EXPECT_GE(CheckNodes(created), 2 + 4 * 3);
    std::set<int64_t> granted;
    for (const SKyrDbLogNodeRow& row : KyrTestReadNodeRows(*m_reader))
        granted.insert(row.m_accountId);
    EXPECT_EQ(granted, (std::set<int64_t>{-1, 100, 101, 102}));

    // The database restarts: the workers' links are gone; nodes created afterwards still arrive.
    ASSERT_TRUE(m_pg->Stop());
    ASSERT_TRUE(m_pg->Start());
    const int reconnects = KyrTestEnv().Capture().Count("Reconnected");
    CKyrTestNodeRecorder::Start();
    ASSERT_NO_FATAL_FAILURE(ConnectClients(2));
    ASSERT_TRUE(m_log->WaitDbIdle(60.0));
    EXPECT_GE(CheckNodes(CKyrTestNodeRecorder::Stop()), 2 * 3);
    EXPECT_GT(KyrTestEnv().Capture().Count("Reconnected"), reconnects);

    // Stopping right after the next client came up still writes everything queued.
    CKyrTestNodeRecorder::Start();
    ASSERT_NO_FATAL_FAILURE(ConnectClients(1));
    m_log->StopDbLogging();
    EXPECT_GE(CheckNodes(CKyrTestNodeRecorder::Stop()), 3);
    EXPECT_EQ(KyrTestEnv().Capture().Count("records not written"), 0);
}

} // namespace
