#pragma once
// CKyrTestPostgres: the PostgreSQL cluster of one test program, made on first use in a private
// folder under TMPDIR and listening on a free port of 127.0.0.1 (its socket in that folder too),
// with password logins only (scram). As root the server's programs run as user "postgres", which
// must be able to enter TMPDIR (scripts/test makes it 0711). The cluster ends by its process id and
// its folder is removed when the program ends.
//
// A test that cannot get the cluster skips with the reason:
//     CKyrTestPostgres* pg = CKyrTestPostgres::Get();
//     if (pg == nullptr) GTEST_SKIP() << CKyrTestPostgres::SkipReason();
// Used from the test's main thread.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/SKyrDbOledbCfg.h"

class CKyrTestPostgres
{
public:
    // The running cluster, or null when it could not be made (SkipReason says why).
    static CKyrTestPostgres* Get();
    static std::string SkipReason();

    int Port() const { return m_port; }
    // The superuser's name and password.
    static const char* User() { return "kyr"; }
    static const char* Password() { return "kyr-test-pw"; }
    // The provider string of the psqlODBC driver for this cluster.
    std::string Provider() const;
    // A connection's configuration for the database as the superuser: one attempt, two query
    // attempts, a 5 s timeout.
    SKyrDbOledbCfg Cfg(const std::string& database) const;

    // Runs a client program of the server's installation (pgbench, psql, ...) with the superuser's
    // password in its environment; false when it fails, its output in output either way.
    bool RunClient(const std::string& program, const std::vector<std::string>& args, std::string& output)
    {
        return Run(program, args, output, Password());
    }
    // Runs SQL through psql as the superuser against the database; false with the output in error.
    bool Sql(const std::string& database, const std::string& sql, std::string* output = nullptr);
    // The process id of a server process that waits for a lock in the database (a statement held
    // by the test), polling up to a minute for one; 0 when none came.
    int WaitForLockWaiter(const std::string& database);
    // A new empty database (and, when schemaFile is given, that file run in it). Dropped by DropDatabase.
    bool CreateDatabase(const std::string& name, const std::string& schemaFile = std::string());
    bool DropDatabase(const std::string& name);

    // Ends the server by its process id and waits until it is gone; Start brings it back on the same
    // port and folder.
    bool Stop();
    bool Start();

    ~CKyrTestPostgres();

private:
    CKyrTestPostgres() = default;
    bool Make(std::string& reason);
    // Runs a server program (as "postgres" when root); the output goes to output.
    bool Run(const std::string& program, const std::vector<std::string>& args, std::string& output,
             const char* password = nullptr);

    std::string m_bin;
    std::string m_folder;
    int m_port = 0;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
    bool m_switchUser = false;
    int m_owner = 0; // the process that made the cluster and ends it
};

// A test with its own database on the program's cluster, made from the schema file (when given)
// and dropped at the end; skipped when there is no cluster.
class CKyrTestPgDatabase : public testing::Test
{
protected:
    explicit CKyrTestPgDatabase(const char* schemaFile = nullptr) : m_schemaFile(schemaFile) {}
    void SetUp() override;
    void TearDown() override;

    const char* m_schemaFile;
    CKyrTestPostgres* m_pg = nullptr;
    std::string m_database;
};
