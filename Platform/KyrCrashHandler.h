#pragma once
// The process-wide handling of exceptions that nothing handles: the stand-in of the unhandled-
// exception filter, the pure-call handler and process termination.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) and std::terminate (an escaped C++
// exception) both reach one filter. Signal handlers run on a per-thread alternate stack, so a stack
// overflow is handled too: the installing thread gets one at once and every thread started by
// KyrCreateThread gets one at its start (threads started otherwise have none). Only one thread
// handles a crash at a time; others that crash meanwhile wait for the process to end.

#include "Platform/KyrWinTypes.h"

// What the filter is told about the exception (the stand-in of EXCEPTION_POINTERS).
enum : int {
    KYR_EXCEPTION_SIGNAL = 1, // a fatal signal; signal, code, address and context are set
    KYR_EXCEPTION_CPP = 2,    // std::terminate: an escaped C++ exception or a terminate call
};
struct SKyrExceptionInfo
{
    int kind;
    int signal;
    int code;      // si_code
    void* address; // si_addr
    void* context; // the faulting thread's ucontext_t, or null
    DWORD threadId;
};

// Filter results, as the Win32 filter's.
constexpr int KYR_EXCEPTION_CONTINUE_SEARCH = 0; // default handling follows (the signal's own action)
constexpr int KYR_EXCEPTION_EXECUTE_HANDLER = 1; // the process ends with exit code 1

typedef int (*KyrUnhandledExceptionFilter)(const SKyrExceptionInfo* exception);

// Installs the filter (null removes it: default handling) with the signal handlers, the terminate
// handler and the alternate stacks. Call once at process start, before other threads exist.
// Returns the previous filter.
KyrUnhandledExceptionFilter KyrSetUnhandledExceptionFilter(KyrUnhandledExceptionFilter filter);

// Called on a pure virtual call; null restores the run-time library's behaviour (message, then
// std::terminate). The handler may throw.
typedef void (*KyrPureCallHandler)();
KyrPureCallHandler KyrSetPureCallHandler(KyrPureCallHandler handler);

// Ends the process at once with the exit code; nothing else runs (no atexit, no destructors).
[[noreturn]] void KyrTerminateProcess(DWORD exitCode);

DWORD KyrGetCurrentProcessId();
