#pragma once
// Waitable kernel objects with the Win32 contract: events, mutexes, semaphores, waitable timers,
// and (from KyrThread.h and the process layer) thread and process handles.
//
// A HANDLE names an entry of one process-wide handle table; a handle that was never issued or was
// closed is rejected with ERROR_INVALID_HANDLE instead of being dereferenced. Every function may
// be called from any thread.

#include <cstdint>

#include "Platform/KyrWinTypes.h"

HANDLE KyrCreateEvent(bool manualReset, bool initialState);
bool KyrSetEvent(HANDLE event);
bool KyrResetEvent(HANDLE event);

// An unnamed mutex, owned by the calling thread when initialOwner is true. Recursive for its owner;
// a mutex whose owning thread ends without releasing it is abandoned: the next wait that takes it
// returns WAIT_ABANDONED_0 + index.
HANDLE KyrCreateMutex(bool initialOwner);
// A mutex named across processes (a lock file with flock in the runtime folder). When another handle
// or another process already has it, the last error is ERROR_ALREADY_EXISTS (183) after a successful
// return, as CreateMutex does. Only an owning creator holds the file lock: a mutex created without
// ownership is not seen by other processes until a thread of this one takes it.
HANDLE KyrCreateNamedMutex(const char* name, bool initialOwner);
bool KyrReleaseMutex(HANDLE mutex);

HANDLE KyrCreateSemaphore(long initialCount, long maximumCount);
bool KyrReleaseSemaphore(HANDLE semaphore, long releaseCount, long* previousCount);

// dueTime: negative = relative, in 100-ns units; positive = absolute Win32 file time.
HANDLE KyrCreateWaitableTimer(bool manualReset);
bool KyrSetWaitableTimer(HANDLE timer, int64_t dueTime);
bool KyrCancelWaitableTimer(HANDLE timer);

bool KyrCloseHandle(HANDLE handle);

// Results: WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with the last error
// set (ERROR_INVALID_HANDLE for an unknown handle, ERROR_INVALID_PARAMETER for a bad count or a handle
// given twice to a wait-all). Without waitAll the lowest signalled index wins; with it the objects are
// taken together or not at all. ms == INFINITE waits without limit.
DWORD KyrWaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms);
DWORD KyrWaitForSingleObject(HANDLE handle, DWORD ms);
