#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <semaphore.h>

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

// The thread's own exit is held back until the process is ending and the crypto library has done
// its exit-time cleanup; the process then waits until the thread's key destructors have run.
sem_t g_release;
sem_t g_gone;
pthread_key_t g_lastKey;

struct SHeldAtThreadExit
{
    ~SHeldAtThreadExit()
    {
        while (sem_wait(&g_release) != 0) {
        }
    }
};

DWORD RandomThenHeldProc(void*)
{
    thread_local SHeldAtThreadExit held;
    (void)&held;
    unsigned char bytes[16];
    const bool ok = RAND_bytes(bytes, sizeof(bytes)) == 1;
    // Made after the library's own keys, so its destructor runs after theirs.
    pthread_key_create(&g_lastKey, [](void*) { sem_post(&g_gone); });
    pthread_setspecific(g_lastKey, &g_lastKey);
    return ok ? 0 : 1;
}

void ReleaseTheThread()
{
    sem_post(&g_release);
    while (sem_wait(&g_gone) != 0) {
    }
}

void WaitForTheThreadThenExit()
{
    sem_init(&g_release, 0, 0);
    sem_init(&g_gone, 0, 0);
    // Registered before the crypto library sets up its own exit handler, so it runs after it.
    atexit(&ReleaseTheThread);
    HANDLE thread = KyrCreateThread(&RandomThenHeldProc, nullptr, false, nullptr);
    if (thread == nullptr || KyrWaitForSingleObject(thread, 30000) != WAIT_OBJECT_0)
        _exit(2);
    DWORD code = 1;
    KyrGetExitCodeThread(thread, &code);
    exit(static_cast<int>(code));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeaksChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeaksChecked = true;
#else
constexpr bool kLeaksChecked = false;
#endif
#else
constexpr bool kLeaksChecked = false;
#endif

// A process that ends as soon as its last thread's handle signals leaks nothing of the crypto
// library's per-thread state, however late the thread's own exit runs.
TEST(KyrThread, EndedThreadHoldsNoCryptoStateAtProcessExit)
{
    if (!kLeaksChecked)
        GTEST_SKIP() << "needs the leak checker of an AddressSanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(WaitForTheThreadThenExit(), testing::ExitedWithCode(0), "");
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
