/*
 * Publishes the process-wide environment pointer and routes the platform layer's log lines and
 * clock through it. KyrSetEnv installs both hooks; each then looks its target up again on every
 * call, so replacing the environment redirects them without a new registration.
 */
#include "Utils/IKyrEnv.h"

#include <atomic>

#include "Platform/KyrClock.h"
#include "Platform/KyrPlatformLog.h"
#include "Utils/IKyrLog.h"

namespace {
std::atomic<IKyrEnv*> g_env{nullptr};

// The platform layer's lines go to the environment's log, whichever environment is set when they come.
void WriteToEnvLog(int level, int eventSource, const char* file, int line, const char* text)
{
    IKyrLog* log = KyrGetLog();
    if (log == nullptr)
        return;
    if (eventSource == KYR_PLATFORM_LOG_NO_SOURCE)
        log->Write(level, file, line, "%s", text);
    else
        log->WriteSource(level, file, line, eventSource, "%s", text);
}
} // namespace

IKyrEnv* KyrEnv() { return g_env.load(std::memory_order_acquire); }

void KyrSetEnv(IKyrEnv* env)
{
    // The release store pairs with the acquire load in KyrEnv, so a thread that sees the pointer
    // also sees the object behind it.
    g_env.store(env, std::memory_order_release);
    KyrSetPlatformLogSink(&WriteToEnvLog);
    KyrSetPlatformClock(&KyrNow);
}

double KyrNow()
{
    IKyrEnv* env = KyrEnv();
    return env != nullptr ? env->GetTime() : KyrMonotonicSeconds();
}
