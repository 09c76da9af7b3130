#include <atomic>
#include <gtest/gtest.h>

#include "Platform/KyrClock.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitable.h"

namespace {

std::atomic<int> g_runs{0};

DWORD CountingProc(void* param)
{
    ++g_runs;
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(param));
}

DWORD WaitForTerminateProc(void*)
{
    while (!KyrIsTerminateRequested())
        KyrSleepMs(1);
    return 7;
}

TEST(KyrThread, HandleSignalsWithExitCode)
{
    DWORD id = 0;
    HANDLE thread = KyrCreateThread(&CountingProc, reinterpret_cast<void*>(42), false, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, KyrGetCurrentThreadId());
    EXPECT_EQ(KyrWaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(KyrGetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(KyrResumeThread(thread), 0xFFFFFFFFu); // ended
    KyrCloseHandle(thread);
}

TEST(KyrThread, SuspendedStartWaitsForResume)
{
    int before = g_runs.load();
    HANDLE thread = KyrCreateThread(&CountingProc, nullptr, true, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(KyrWaitForSingleObject(thread, 30), WAIT_TIMEOUT);
    EXPECT_EQ(g_runs.load(), before);
    EXPECT_EQ(KyrSuspendThread(thread), 1u);
    EXPECT_EQ(KyrResumeThread(thread), 2u);
    EXPECT_EQ(KyrResumeThread(thread), 1u);
    EXPECT_EQ(KyrWaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_runs.load(), before + 1);
    KyrCloseHandle(thread);
}

TEST(KyrThread, TerminateIsARequestWithExitCode)
{
    HANDLE thread = KyrCreateThread(&WaitForTerminateProc, nullptr, false, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(KyrIsTerminateRequested());
    EXPECT_TRUE(KyrTerminateThread(thread, 1));
    EXPECT_EQ(KyrWaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(KyrGetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_FALSE(KyrTerminateThread(thread, 1));
    KyrCloseHandle(thread);
}

TEST(KyrThread, InjectedCreationFailure)
{
    KyrFailNextThreadCreations(1);
    DWORD id = 99;
    EXPECT_EQ(KyrCreateThread(&CountingProc, nullptr, false, &id), nullptr);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(KyrGetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    HANDLE thread = KyrCreateThread(&CountingProc, nullptr, false, &id);
    ASSERT_NE(thread, nullptr);
    KyrWaitForSingleObject(thread, 5000);
    KyrCloseHandle(thread);
}

} // namespace
