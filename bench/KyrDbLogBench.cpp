// Router-node records through the network log (CreateRouterNode from 1 and 4 threads, until every
// record is written) against the database's own client calling the same procedure (pgbench, 1 and 4
// clients) and against one INSERT of the same rows. One PostgreSQL cluster for the whole run (made
// like the tests' cluster: fsync off, on a free port of 127.0.0.1).

#include <benchmark/benchmark.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DbLog/CKyrNetLog.h"
#include "KyrNetProtocol/Router/CKyrRouterNode.h"
#include "Platform/KyrOleDbCom.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestPostgres.h"
#include "tests/Support/CKyrTestSettings.h"

namespace {

// Records a round writes, whatever the number of threads or clients.
constexpr int kRecords = 2000;
const char kDatabase[] = "kyr_bench";

// The bench environment with settings (the network log reads its switch there).
class CDbBenchEnv : public CKyrBenchEnv
{
public:
    IKyrSettings* GetSettings() override { return m_settings; }
    CKyrSmartPtr<CKyrTestSettings> m_settings{new CKyrTestSettings()};
};

// The cluster and the logging database, made once.
CKyrTestPostgres* Database(benchmark::State& state)
{
    static bool made = false;
    CKyrTestPostgres* pg = CKyrTestPostgres::Get();
    if (pg == nullptr) {
        state.SkipWithError(CKyrTestPostgres::SkipReason().c_str());
        return nullptr;
    }
    if (!made && !pg->CreateDatabase(kDatabase, KYR_DBLOG_SCHEMA)) {
        state.SkipWithError("cannot make the logging database");
        return nullptr;
    }
    made = true;
    return pg;
}

void BM_NetLogRouterNodes(benchmark::State& state)
{
    CKyrTestPostgres* pg = Database(state);
    if (pg == nullptr)
        return;
    const int threads = static_cast<int>(state.range(0));
    CKyrSmartPtr<CDbBenchEnv> env(new CDbBenchEnv());
    CKyrSmartPtr<CKyrNetLog> log(new CKyrNetLog());
    env->m_log = log.Get();
    KyrSetEnv(env);
    const SKyrDbOledbCfg cfg = pg->Cfg(kDatabase);
    IKyrSettings& settings = *env->m_settings;
    settings.SetValue("Log OLEDB enable", "true");
    settings.SetValue("Log OLEDB num threads", "4");
    settings.SetValue("Log OLEDB data source", cfg.m_dataSource);
    settings.SetValue("Log OLEDB init catalog", cfg.m_initCatalog);
    settings.SetValue("Log OLEDB user id", cfg.m_userId);
    settings.SetValue("Log OLEDB password", cfg.m_password);
    settings.SetValue("Log OLEDB connection attempts", "1");
    settings.SetValue("Log OLEDB query attempts", "2");
    settings.SetValue("Log OLEDB query timeout (s)", "30");
    settings.SetValue("Log OLEDB provider", cfg.m_provider);
    if (!log->StartDbLogging())
        state.SkipWithError("database logging did not start");

    std::vector<CKyrSmartPtr<CKyrRouterNode>> nodes;
    for (int i = 0; i < kRecords; ++i) {
        nodes.push_back(new CKyrRouterNode(nullptr, 4));
        nodes.back()->SetDns(i + 1);
    }
    for (auto _ : state) {
        std::vector<std::thread> creators;
        for (int t = 0; t < threads; ++t) {
            creators.emplace_back([&, t] {
                for (int i = t; i < kRecords; i += threads)
                    log->CreateRouterNode(nodes[i].Get(), "127.0.0.1");
            });
        }
        for (std::thread& creator : creators)
            creator.join();
        if (!log->WaitDbIdle(600.0))
            state.SkipWithError("the records were not written");
    }
    for (const CKyrSmartPtr<CKyrRouterNode>& node : nodes) {
        if (node->GetDbRecordId() <= 0) {
            state.SkipWithError("a record was not written");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    log->StopDbLogging();
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_NetLogRouterNodes)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The database's own benchmark client calling the procedure, clients x calls = kRecords.
void BM_Baseline_PgbenchCalls(benchmark::State& state)
{
    CKyrTestPostgres* pg = Database(state);
    if (pg == nullptr)
        return;
    const int clients = static_cast<int>(state.range(0));
    char script[] = "/tmp/kyr-pgbench-XXXXXX";
    int fd = mkstemp(script);
    if (fd < 0) {
        state.SkipWithError("no script file");
        return;
    }
    close(fd);
    {
        std::ofstream out(script);
        out << "SELECT Kyr_CreateRouterNode(1, 4, '127.0.0.1', NULL);\n";
    }
    chmod(script, 0644); // the server's user runs pgbench when the bench runs as root
    const std::vector<std::string> args = {"-n", "-h", "127.0.0.1", "-p", std::to_string(pg->Port()), "-U",
                                           CKyrTestPostgres::User(), "-c", std::to_string(clients), "-j",
                                           std::to_string(clients), "-t", std::to_string(kRecords / clients),
                                           "-f", script, kDatabase};
    std::string output;
    for (auto _ : state) {
        if (!pg->RunClient("pgbench", args, output)) {
            state.SkipWithError(("pgbench failed: " + output).c_str());
            break;
        }
    }
    unlink(script);
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Baseline_PgbenchCalls)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same rows in one INSERT over one connection.
void BM_Baseline_BatchedInsert(benchmark::State& state)
{
    CKyrTestPostgres* pg = Database(state);
    if (pg == nullptr)
        return;
    CKyrSmartPtr<CDbBenchEnv> env(new CDbBenchEnv());
    KyrSetEnv(env);
    CKyrSmartPtr<CKyrDbOledb> db(new CKyrDbOledb(false));
    SKyrDbOledbCfg cfg = pg->Cfg(kDatabase);
    cfg.m_queryTimeout = 30.0f;
    if (!db->Init(cfg))
        state.SkipWithError("no connection");
    std::wstring insert = L"INSERT INTO \"RouterNode\" (dns, router_node_type_id, ip_address, account_id) VALUES ";
    for (int i = 0; i < kRecords; ++i)
        insert += (i == 0 ? L"(" : L", (") + std::to_wstring(i + 1) + L", 4, '127.0.0.1', NULL)";
    for (auto _ : state) {
        if (!db->ExecuteCommand(insert, {}, false)) {
            state.SkipWithError("the insert failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    db = nullptr;
    KyrSetEnv(nullptr);
}
BENCHMARK(BM_Baseline_BatchedInsert)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
