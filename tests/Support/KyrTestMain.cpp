// The main of every test program: a fresh CKyrTestEnv per test, and a failure for any test that
// logged a "KyrAssert:" line it did not expect.

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

#include "Platform/KyrLogByteBudget.h"
#include "tests/Support/CKyrTestEnv.h"

namespace {

CKyrSmartPtr<CKyrTestEnv> g_env;
int g_unexpectedAsserts = 0;

class CEnvListener : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo&) override
    {
        g_env = new CKyrTestEnv();
        g_env->Install();
        // Each test is a run of its own: what pages logged before does not count against it.
        KyrPageLogBudget().Reset();
    }
    void OnTestEnd(const testing::TestInfo& info) override
    {
        for (const auto& line : g_env->UnexpectedAsserts()) {
            fprintf(stderr, "[  FAILED  ] %s.%s logged an unexpected assertion: %s", info.test_suite_name(),
                    info.name(), line.c_str());
            ++g_unexpectedAsserts;
        }
        g_env->Uninstall();
        g_env = nullptr;
    }
};

} // namespace

CKyrTestEnv& KyrTestEnv() { return *g_env; }

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "C.UTF-8");
    // UPnP searches read the gateways a test names instead of multicasting; children inherit it.
    setenv("KYR_UPNP_DESCRIPTION_URLS", "", 1);
    // The programs a test starts show windows only on a display that the test made.
    unsetenv("DISPLAY");
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new CEnvListener());
    int result = RUN_ALL_TESTS();
    if (g_unexpectedAsserts > 0) {
        fprintf(stderr, "%d unexpected assertion line(s) were logged\n", g_unexpectedAsserts);
        return 1;
    }
    return result;
}
