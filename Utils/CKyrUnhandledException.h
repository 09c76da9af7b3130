#pragma once
// CKyrUnhandledException: the crash policy. It decides whether an exception that nothing handles
// leaves a dump before the process ends. One static instance exists; the process-wide policy pointer
// refers to it once the handlers are installed (null: no policy, default handling of the system).
//
// KyrInstallUnhandledExceptionHandlers is what the process does before its entry function: set the
// policy, install the filter (fatal signals, std::terminate, alternate signal stacks) and the
// pure-call handler. The filter may run on any thread, in a signal handler.

#include "Platform/KyrCrashHandler.h"

class CKyrUnhandledException
{
public:
    constexpr CKyrUnhandledException() = default;
    virtual ~CKyrUnhandledException() = default;
    // Whether a crash writes a dump. This policy always answers true.
    virtual bool IsDumpEnabled() { return true; }

    // The process's policy object.
    static CKyrUnhandledException& Instance();
};

CKyrUnhandledException* KyrGetUnhandledExceptionPolicy();
void KyrSetUnhandledExceptionPolicy(CKyrUnhandledException* policy);

// The unhandled-exception filter: lets the environment log its stack-trace history; without a policy
// returns KYR_EXCEPTION_CONTINUE_SEARCH; with one, writes the dump "UnhandledException" when the
// policy allows it and ends the process with exit code 1 (returns KYR_EXCEPTION_EXECUTE_HANDLER
// when the policy declines the dump, which ends the process the same way).
int KyrUnhandledExceptionFilterProc(const SKyrExceptionInfo* exception);

// The pure-call handler: throws int 1, so that a pure virtual call becomes an ordinary exception
// that reaches the filter when nothing catches it.
[[noreturn]] void KyrPureCallHandlerProc();

// Sets the policy to the static instance and installs the filter and the pure-call handler.
void KyrInstallUnhandledExceptionHandlers();
