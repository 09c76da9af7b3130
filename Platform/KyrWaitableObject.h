#pragma once
// The inside of the handle table, for Platform code that adds kinds of waitable objects (threads,
// processes, named mutexes). Not for use outside Platform/.

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/KyrWinTypes.h"

struct SKyrWaitBlock;

// One kernel object. Every virtual member runs with the table lock (KyrWaitableLock) held.
class CKyrWaitableObject
{
public:
    virtual ~CKyrWaitableObject() = default;

    // Whether a wait of thread tid would be satisfied now (now: KyrMonotonicSeconds()).
    virtual bool IsSignaled(DWORD tid, double now) = 0;
    // Takes the object for a satisfied wait (auto-reset, mutex ownership, semaphore count).
    // Returns true when the object was an abandoned mutex.
    virtual bool Acquire(DWORD tid) { return false; }
    // The monotonic time at which the object signals by itself (a timer), or +infinity.
    virtual double NextSignalTime() const { return std::numeric_limits<double>::infinity(); }
    // Objects whose state can change outside this process are re-tested every few milliseconds.
    virtual bool NeedsPolling() const { return false; }

    // Waits currently blocked on this object; maintained by the wait functions.
    std::vector<SKyrWaitBlock*> m_waiters;
};

// The one lock of the table and of every object's state.
std::mutex& KyrWaitableMutex();

// Enters the object in the table and returns its new handle (never null or INVALID_HANDLE_VALUE).
HANDLE KyrRegisterWaitable(std::shared_ptr<CKyrWaitableObject> object);

// The object behind a handle, or null (last error ERROR_INVALID_HANDLE). Takes the lock itself.
std::shared_ptr<CKyrWaitableObject> KyrLookupWaitable(HANDLE handle);

template <class T> std::shared_ptr<T> KyrLookupWaitableAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(KyrLookupWaitable(handle));
}

// Wakes the waits blocked on the object so that they test it again. Requires the lock.
void KyrNotifyWaitersLocked(CKyrWaitableObject& object);
