// The launcher's own start and stop of database logging, with the environment as `start` makes and
// releases it and the logging database on the program's PostgreSQL cluster: what is queued just
// before the exit is written or counted in the stop's line, and that line reaches the log file; a
// worker that hangs in a frozen database does not hold the exit, the process ends instead.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "KyrUc/App/CKyrUcWinApp.h"
#include "Platform/KyrClock.h"
#include "Platform/KyrUnicode.h"
#include "Utils/CKyrDbOledb.h"
#include "tests/KyrUc/Env/KyrUcTestInstall.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestPostgres.h"
#include "tests/Support/KyrTestChild.h"
#include "tests/Support/KyrTestLogFigure.h"

namespace {

class CQuietShell : public IKyrUcShell
{
public:
    TWindow FindTopWindow(const std::wstring&, const std::wstring&) override { return nullptr; }
    void RestoreAndRaise(TWindow) override {}
    int MessageBox(const std::wstring&) override { return RESULT_OK; }
    int RunDialog(const SKyrUcSessionInfo&) override { return 0; }
};

// The launcher names its files with backslashes.
std::string ReadFile(std::string path)
{
    std::replace(path.begin(), path.end(), '\\', '/');
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CKyrUcWinAppDbLogTest : public CKyrTestPgDatabase
{
protected:
    CKyrUcWinAppDbLogTest() : CKyrTestPgDatabase(KYR_DBLOG_TEST_SCHEMA) {}

    void SetUp() override
    {
        CKyrTestPgDatabase::SetUp();
        if (IsSkipped())
            return;
        const std::string runtime = KyrTestEnv().RootFolderPath() + "/run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        setenv("KYR_RUNTIME_DIR", runtime.c_str(), 1);
        // An insert into "Account" waits while the test holds the advisory lock 1.
        ASSERT_TRUE(m_pg->Sql(m_database, "CREATE FUNCTION kyr_wait() RETURNS trigger AS $$ BEGIN "
                                          "PERFORM pg_advisory_lock_shared(1); PERFORM pg_advisory_unlock_shared(1); "
                                          "RETURN NEW; END $$ LANGUAGE plpgsql; "
                                          "CREATE TRIGGER kyr_wait BEFORE INSERT ON \"Account\" FOR EACH ROW "
                                          "EXECUTE FUNCTION kyr_wait()"));
        m_install = std::make_unique<CKyrUcTestInstall>();
        // The settings file switches database logging on, against the test's database.
        const SKyrDbOledbCfg cfg = m_pg->Cfg(m_database);
        const std::pair<const char*, std::string> records[] = {
            {"Log OLEDB enable", "true"},
            {"Log OLEDB num threads", "1"},
            {"Log OLEDB data source", cfg.m_dataSource},
            {"Log OLEDB init catalog", cfg.m_initCatalog},
            {"Log OLEDB user id", cfg.m_userId},
            {"Log OLEDB password", cfg.m_password},
            {"Log OLEDB connection attempts", "1"},
            {"Log OLEDB connection pause (s)", "0"},
            {"Log OLEDB query attempts", "2"},
            {"Log OLEDB query timeout (s)", "5"},
            {"Log OLEDB provider", cfg.m_provider},
        };
        std::string text;
        for (const auto& [name, value] : records)
            text += std::string("    <record name=\"") + name + "\" value=\"" + value + "\"/>\n";
        std::string settings = m_install->Read("start.xml");
        const size_t at = settings.find("    <section name=\"languages\">");
        ASSERT_NE(at, std::string::npos);
        m_install->Write("start.xml", settings.insert(at, text));
        m_holder = new CKyrDbOledb(false);
        ASSERT_TRUE(m_holder->Init(cfg));
    }

    void TearDown() override
    {
        KyrSetEnv(&KyrTestEnv());
        unsetenv("KYR_RUNTIME_DIR");
        m_holder = nullptr;
        m_install.reset();
        CKyrTestPgDatabase::TearDown();
    }

    // The application's environment, its log in the install folder as once the run holds the
    // folder's lock.
    bool CreateEnv(CKyrUcWinApp& app)
    {
        return app.CreateEnv(m_install->ProgramPath(), L"\"" + m_install->ProgramPath() + L"\"") &&
               app.m_env->SettleInFolder().empty();
    }
    // The rows of "Account" with ids from first to last.
    int Rows(int64_t first, int64_t last)
    {
        std::string out;
        if (!m_pg->Sql(m_database, "SELECT 'rows=' || count(*) FROM \"Account\" WHERE id BETWEEN " + std::to_string(first) +
                                       " AND " + std::to_string(last),
                       &out))
            return -1;
        const size_t at = out.find("rows=");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
    }
    std::unique_ptr<CKyrUcTestInstall> m_install;
    // Holds the advisory lock when a case wants the inserts to wait.
    CKyrSmartPtr<CKyrDbOledb> m_holder;
};

TEST_F(CKyrUcWinAppDbLogTest, RecordsQueuedAtTheExitAreWrittenOrCountedInTheLogFile)
{
    constexpr int kRecords = 30;
    struct SCase
    {
        const char* name;
        bool held;
        double wait;
        int rows;
        // The stop's line: the text before and after the seconds it waited.
        const char* before;
        const char* after;
    } cases[] = {
        {"the database writes them", false, CKyrNetLog::DB_STOP_WAIT_SECONDS, kRecords,
         "Database logging stops: all 30 records were written (waited ", " s)"},
        {"the database holds the first", true, 0.2, 0, "Database logging stops with 30 records not written (waited ",
         " s of at most 0.2 s): 29 not started, 1 cancelled (Kyr_RegisterAccount), 0 failed, 0 still running, 0 "
         "dropped at the queue limit of 10000; 0 written"},
    };
    int64_t next = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.held) {
            ASSERT_TRUE(m_holder->ExecuteCommand(L"SELECT pg_advisory_lock(1)", {}, false));
        }
        CKyrUcWinApp app(std::make_unique<CQuietShell>());
        ASSERT_TRUE(CreateEnv(app));
        ASSERT_TRUE(app.m_env->m_log->IsDbLoggingOn());
        const std::string logFile = KyrWideToUtf8(app.m_env->m_logFilePath);
        const int64_t first = next;
        for (int i = 0; i < kRecords; ++i, ++next)
            app.m_env->m_log->RegisterAccount(next, std::to_string(next));
        if (c.held) {
            ASSERT_NE(m_pg->WaitForLockWaiter(m_database), 0);
        }
        app.ReleaseEnv(c.wait);
        EXPECT_EQ(KyrEnv(), nullptr);
        KyrSetEnv(&KyrTestEnv());
        if (c.held) {
            ASSERT_TRUE(m_holder->ExecuteCommand(L"SELECT pg_advisory_unlock(1)", {}, false));
        }
        EXPECT_EQ(Rows(first, next - 1), c.rows);
        double waited = -1.0;
        EXPECT_TRUE(KyrTestLogFigure(ReadFile(logFile), c.before, c.after, waited)) << ReadFile(logFile);
        // A held record keeps the stop waiting for all of its bound.
        if (c.held) {
            EXPECT_GE(waited, c.wait);
        }
    }
}

// The worker's server process is stopped while its insert waits: the cancel reaches the server but
// not the statement, so the worker cannot end. The launcher then ends its process from ReleaseEnv,
// once the drain and the cancel bounds have passed.
TEST_F(CKyrUcWinAppDbLogTest, AWorkerHangingInAFrozenDatabaseEndsTheProcess)
{
    ASSERT_TRUE(m_holder->ExecuteCommand(L"SELECT pg_advisory_lock(1)", {}, false));
    const std::string notes = KyrTestEnv().RootFolderPath() + "/frozen";
    std::string returned;
    const bool exited = KyrTestRunInChild(
        [&]() -> std::string {
            CKyrUcWinApp app(std::make_unique<CQuietShell>());
            if (!CreateEnv(app) || !app.m_env->m_log->IsDbLoggingOn())
                return "no database logging";
            app.m_env->m_log->RegisterAccount(1, "1");
            const int backend = m_pg->WaitForLockWaiter(m_database);
            if (backend == 0 || kill(backend, SIGSTOP) != 0)
                return "no waiting insert to freeze";
            std::ofstream(notes) << backend << "\n"
                                 << KyrWideToUtf8(app.m_env->m_logFilePath) << "\n"
                                 << KyrMonotonicSeconds() << "\n";
            app.ReleaseEnv(0.2, 0.5);
            return "ReleaseEnv returned";
        },
        returned);
    const double ended = KyrMonotonicSeconds();
    int backend = 0;
    std::string logFile;
    double stopped = 0.0;
    std::ifstream(notes) >> backend >> logFile >> stopped;
    if (backend != 0)
        kill(backend, SIGCONT);
    ASSERT_TRUE(m_holder->ExecuteCommand(L"SELECT pg_advisory_unlock(1)", {}, false));
    EXPECT_TRUE(exited); // the launcher's exit code, 0
    EXPECT_EQ(returned, "");
    ASSERT_NE(backend, 0);
    const std::string log = ReadFile(logFile);
    for (const char* line : {"Database logging threads still run 0.5 s after their statements were cancelled",
                             "The launcher ends now, with exit code 0, without releasing its environment"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    double waited = -1.0;
    EXPECT_TRUE(KyrTestLogFigure(log, "Database logging stops with 1 records not written (waited ",
                                 " s of at most 0.2 s): 0 not started, 0 cancelled, 0 failed, 1 still running, 0 "
                                 "dropped at the queue limit of 10000; 0 written",
                                 waited))
        << log;
    EXPECT_GE(waited, 0.2);
    printf("From ReleaseEnv to the end of the process: %.2f s (bounds 0.2 s + 0.5 s)\n", ended - stopped);
}

} // namespace
