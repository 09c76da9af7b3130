/*
 * Keeps the crash policy in an atomic pointer that the filter loads once per exception. The
 * stack-trace history is logged first, even when no policy is set; the policy then decides whether
 * a dump precedes the end.
 */
#include "Utils/CKyrUnhandledException.h"

#include <atomic>

#include "Utils/IKyrEnv.h"
#include "Utils/KyrCrashDump.h"

namespace {
constinit CKyrUnhandledException g_instance;
std::atomic<CKyrUnhandledException*> g_policy{nullptr};
} // namespace

CKyrUnhandledException& CKyrUnhandledException::Instance() { return g_instance; }

CKyrUnhandledException* KyrGetUnhandledExceptionPolicy() { return g_policy.load(); }

void KyrSetUnhandledExceptionPolicy(CKyrUnhandledException* policy) { g_policy.store(policy); }

int KyrUnhandledExceptionFilterProc(const SKyrExceptionInfo* exception)
{
    if (IKyrEnv* env = KyrEnv())
        env->StackTracerLogHistory();
    CKyrUnhandledException* policy = g_policy.load();
    if (policy == nullptr)
        return KYR_EXCEPTION_CONTINUE_SEARCH;
    if (policy->IsDumpEnabled()) {
        KyrWriteCrashDump("UnhandledException", exception);
        KyrTerminateProcess(1);
    }
    return KYR_EXCEPTION_EXECUTE_HANDLER;
}

void KyrPureCallHandlerProc() { throw 1; }

void KyrInstallUnhandledExceptionHandlers()
{
    // The policy goes in before the filter: in the reverse order, a crash between the two steps
    // would find a null pointer and be passed on without a dump.
    KyrSetUnhandledExceptionPolicy(&CKyrUnhandledException::Instance());
    KyrSetUnhandledExceptionFilter(&KyrUnhandledExceptionFilterProc);
    KyrSetPureCallHandler(&KyrPureCallHandlerProc);
}
