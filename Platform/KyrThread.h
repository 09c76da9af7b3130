#pragma once
// Threads with Win32-shaped handles. A thread's handle is a waitable object (KyrWaitable.h) that is
// signalled when the thread's procedure has returned and the crypto library's per-thread state is
// freed; the thread's remaining exit (C++ thread_local destructors) may still be running then.
//
// Linux has no safe way to stop or kill another thread from outside, so two Win32 operations are
// cooperative here: KyrSuspendThread only raises the suspend count (the thread pauses at its next
// suspension point: its start and KyrThreadSuspensionPoint, which CKyrMtThread::Sleep calls), and
// KyrTerminateThread only records the request and the exit code (the thread ends when its procedure
// returns; KyrIsTerminateRequested lets a procedure notice the request).

#include "Platform/KyrWinTypes.h"

constexpr DWORD STILL_ACTIVE = 259;

typedef DWORD (*KyrThreadProc)(void* param);

// Starts proc(param) on a new thread; with suspended true the thread waits before proc until
// KyrResumeThread brings its suspend count to 0. Returns the handle (null on failure, last error
// set) and stores the new thread's id.
HANDLE KyrCreateThread(KyrThreadProc proc, void* param, bool suspended, DWORD* threadId);

// Both return the previous suspend count, or 0xFFFFFFFF (last error set) for a bad or ended thread.
DWORD KyrResumeThread(HANDLE thread);
DWORD KyrSuspendThread(HANDLE thread);

// Records a termination request with its exit code; true when the thread was still running.
bool KyrTerminateThread(HANDLE thread, DWORD exitCode);
bool KyrGetExitCodeThread(HANDLE thread, DWORD* exitCode);

// True on a thread whose termination was requested.
bool KyrIsTerminateRequested();
// Blocks while the calling thread's suspend count is above 0 (and no termination was requested).
void KyrThreadSuspensionPoint();

// The kernel's id of the calling thread.
DWORD KyrGetCurrentThreadId();
// Names the calling thread for debuggers and /proc (the kernel keeps 15 characters).
void KyrSetCurrentThreadName(const char* name);

// Functions run on every thread started here, at its start (before the procedure) and at its end.
// For process-wide per-thread set-up (such as an alternate signal stack). Register before starting
// threads; not thread-safe against concurrent registration.
typedef void (*KyrThreadHook)();
void KyrAddThreadHooks(KyrThreadHook atStart, KyrThreadHook atEnd);

// Test seam: the next n calls of KyrCreateThread fail with ERROR_NOT_ENOUGH_MEMORY.
void KyrFailNextThreadCreations(int n);
