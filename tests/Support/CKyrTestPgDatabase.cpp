// The fixture of the database tests; apart from the cluster so that programs without the test
// runner (benchmarks) can use the cluster alone.

#include <unistd.h>

#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestPostgres.h"

void CKyrTestPgDatabase::SetUp()
{
    m_pg = CKyrTestPostgres::Get();
    if (m_pg == nullptr)
        GTEST_SKIP() << CKyrTestPostgres::SkipReason();
    static int s_counter = 0;
    std::string name = std::string("kyr_") + std::to_string(getpid()) + "_" + std::to_string(++s_counter);
    ASSERT_TRUE(m_pg->CreateDatabase(name, m_schemaFile != nullptr ? m_schemaFile : ""));
    m_database = name;
}

void CKyrTestPgDatabase::TearDown()
{
    if (HasFailure())
        KyrDumpCapturedLogOnRequest();
    if (m_pg != nullptr && !m_database.empty()) {
        EXPECT_TRUE(m_pg->DropDatabase(m_database));
    }
}
