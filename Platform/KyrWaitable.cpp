/*
 * Implements events, mutexes, semaphores and waitable timers behind numeric handles, with waits on
 * one or several of them. One process-wide lock guards the handle table, the named-mutex map and
 * the objects' state; functions ending in Locked expect it to be held, as it is not recursive. A
 * wait tests and takes its objects under that lock, or sleeps on a condition variable of its own
 * that it has added to their waiters. Setting, releasing or arming an object notifies those
 * waiters, which test again; due timers and locks held by other processes are caught by timed
 * wake-ups.
 */
#include "Platform/KyrWaitable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <unordered_map>

#include "Platform/KyrClock.h"
#include "Platform/KyrLastError.h"
#include "Platform/KyrRuntimeDir.h"
#include "Platform/KyrThread.h"
#include "Platform/KyrWaitableObject.h"

// One per waiting call, living on that call's stack. Objects keep plain pointers to it, so the
// wait must take it off their lists before it returns.
struct SKyrWaitBlock
{
    std::condition_variable cv;
};

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Seconds between two tries at a lock that another process may hold.
constexpr double kPollInterval = 0.010;

// The table and the lock live for the whole process (threads may still close handles while static
// destructors run), so they are never destroyed.
struct STable
{
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<CKyrWaitableObject>> handles;
    // Grows by 4 per registration (0x1000, 0x1004, ...), so the number of a closed handle is not
    // given to the next object.
    uintptr_t next = 0x1000;
};

STable& Table()
{
    static STable* table = new STable;
    return *table;
}

// ---- events ----

class CEventObject : public CKyrWaitableObject
{
public:
    CEventObject(bool manual, bool signaled) : m_manual(manual), m_signaled(signaled) {}
    // Acquire is called only after this returned true under the same hold of the lock, which is
    // why Acquire does not test the state again.
    bool IsSignaled(DWORD, double) override { return m_signaled; }
    bool Acquire(DWORD) override
    {
        // An auto-reset event lets one wait through per signal; a manual one stays set until it is
        // reset.
        if (!m_manual)
            m_signaled = false;
        return false;
    }
    bool m_manual;
    bool m_signaled;
};

// ---- mutexes ----

class CMutexObject;

// Mutexes owned by the current thread; when the thread ends, they become abandoned.
struct SOwnedMutexes
{
    // Weak, so that owning a mutex does not keep it alive once its handles are closed.
    std::vector<std::weak_ptr<CMutexObject>> list;
    ~SOwnedMutexes();
};
thread_local SOwnedMutexes t_ownedMutexes;

class CMutexObject : public CKyrWaitableObject, public std::enable_shared_from_this<CMutexObject>
{
public:
    // A thread that already owns the mutex is let through again, so a nested wait cannot block on
    // itself.
    bool IsSignaled(DWORD tid, double) override { return m_owner == 0 || m_owner == tid; }

    bool Acquire(DWORD tid) override
    {
        if (m_owner == tid) {
            // A nested wait only adds to the count: after two waits, two releases are needed
            // before another thread gets the mutex.
            ++m_recursion;
            return false;
        }
        TakeOwnership(tid);
        // The mark is handed to the first new owner and cleared, so later owners see a normal
        // wait.
        bool abandoned = m_abandoned;
        m_abandoned = false;
        return abandoned;
    }

    // Must run on the thread that tid names, because the mutex is entered in that thread's own
    // list, and on an object held by a shared_ptr, or weak_from_this would be empty.
    void TakeOwnership(DWORD tid)
    {
        m_owner = tid;
        m_recursion = 1;
        auto& owned = t_ownedMutexes.list;
        std::erase_if(owned, [tid](const std::weak_ptr<CMutexObject>& weak) {
            auto mutex = weak.lock();
            return !mutex || mutex->m_owner != tid;
        });
        owned.push_back(weak_from_this());
    }

    // Returns false when the caller does not own the mutex.
    virtual bool Release(DWORD tid)
    {
        if (m_owner != tid || m_recursion == 0)
            return false;
        if (--m_recursion == 0) {
            m_owner = 0;
            OnReleased();
            KyrNotifyWaitersLocked(*this);
        }
        return true;
    }

    // Frees the mutex whatever its recursion count, since the thread that would have released it
    // has ended. The next Acquire returns true for it.
    void Abandon()
    {
        m_owner = 0;
        m_recursion = 0;
        m_abandoned = true;
        OnReleased();
        KyrNotifyWaitersLocked(*this);
    }

    // Called when ownership ends, by release or abandonment, for a subclass to give up what it
    // holds beyond m_owner.
    virtual void OnReleased() {}

    DWORD m_owner = 0;
    uint32_t m_recursion = 0;
    bool m_abandoned = false;
};

SOwnedMutexes::~SOwnedMutexes()
{
    DWORD tid = KyrGetCurrentThreadId();
    std::lock_guard<std::mutex> guard(Table().lock);
    for (auto& weak : list) {
        // The list may still name mutexes released since or taken by another thread, so the owner
        // is checked. Abandon clears the owner, so a second entry for the same mutex is skipped.
        if (auto mutex = weak.lock(); mutex && mutex->m_owner == tid)
            mutex->Abandon();
    }
}

// A named mutex: ownership inside the process as for an unnamed one; across processes the owner also
// holds an exclusive flock on the name's lock file, which the kernel drops when the process dies.
class CNamedMutexObject : public CMutexObject
{
public:
    explicit CNamedMutexObject(int fd) : m_fd(fd) {}
    ~CNamedMutexObject() override
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    // Testing a free mutex takes the file lock as a side effect. Ownership inside the process is
    // settled first: its threads share one descriptor, on which flock would succeed again, so the
    // file lock cannot tell them apart.
    bool IsSignaled(DWORD tid, double now) override
    {
        if (m_owner == tid && m_owner != 0)
            return true;
        if (m_owner != 0)
            return false;
        return TryFileLock();
    }

    // Another process dropping its flock notifies nobody here, so the lock has to be tried at
    // intervals. While this process holds it, the release comes through KyrNotifyWaitersLocked.
    bool NeedsPolling() const override { return !m_fileLocked; }

    void OnReleased() override
    {
        // Clearing the flag makes the next take go through flock again, where other processes
        // compete for it.
        if (m_fileLocked) {
            flock(m_fd, LOCK_UN);
            m_fileLocked = false;
        }
    }

    bool TryFileLock()
    {
        if (!m_fileLocked && flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            m_fileLocked = true;
        return m_fileLocked;
    }

    int m_fd;
    bool m_fileLocked = false;
};

// Weak entries let a mutex go with its last handle; an expired or empty entry counts as no mutex
// of that name. Guarded by the table lock.
std::map<std::string, std::weak_ptr<CNamedMutexObject>>& NamedMutexes()
{
    static auto* names = new std::map<std::string, std::weak_ptr<CNamedMutexObject>>;
    return *names;
}

// ---- semaphores ----

class CSemaphoreObject : public CKyrWaitableObject
{
public:
    CSemaphoreObject(long count, long maximum) : m_count(count), m_maximum(maximum) {}
    bool IsSignaled(DWORD, double) override { return m_count > 0; }
    bool Acquire(DWORD) override
    {
        // Cannot fall below zero, as IsSignaled has just seen a count above it.
        --m_count;
        return false;
    }
    long m_count;
    long m_maximum;
};

// ---- waitable timers ----

class CTimerObject : public CKyrWaitableObject
{
public:
    explicit CTimerObject(bool manual) : m_manual(manual) {}
    bool IsSignaled(DWORD, double now) override
    {
        // The due time turns into a lasting signal once and is then cleared, so one arming signals
        // once, even if no wait was running when it came due.
        if (m_due != kInfinity && now >= m_due) {
            m_signaled = true;
            m_due = kInfinity;
        }
        return m_signaled;
    }
    bool Acquire(DWORD) override
    {
        if (!m_manual)
            m_signaled = false;
        return false;
    }
    double NextSignalTime() const override { return m_due; }
    bool m_manual;
    bool m_signaled = false;
    double m_due = kInfinity;
};

// The cast makes a handle of the wrong kind look like an unknown one: an event handle given to
// KyrReleaseMutex yields null here and ERROR_INVALID_HANDLE there. A named mutex is found as a
// CMutexObject too.
template <class T> std::shared_ptr<T> LookupLocked(HANDLE handle)
{
    auto& table = Table();
    auto it = table.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.handles.end())
        return nullptr;
    return std::dynamic_pointer_cast<T>(it->second);
}

HANDLE RegisterLocked(std::shared_ptr<CKyrWaitableObject> object)
{
    auto& table = Table();
    uintptr_t value = table.next;
    table.next += 4;
    table.handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Tries to satisfy a wait; returns the wait result, or WAIT_FAILED when it is not satisfied yet.
DWORD TrySatisfy(std::shared_ptr<CKyrWaitableObject>* objects, DWORD count, bool waitAll, DWORD tid,
                 double now)
{
    if (!waitAll) {
        // The lowest signaled index wins and only that object is acquired. If it is number 2 and
        // was abandoned, the result is WAIT_ABANDONED_0 + 2.
        for (DWORD i = 0; i < count; ++i) {
            if (objects[i]->IsSignaled(tid, now))
                return (objects[i]->Acquire(tid) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        }
        return WAIT_FAILED;
    }
    // Nothing is acquired until each object has tested as signaled, so an unsatisfied wait leaves
    // events set and semaphore counts whole.
    for (DWORD i = 0; i < count; ++i) {
        if (!objects[i]->IsSignaled(tid, now))
            return WAIT_FAILED;
    }
    DWORD result = WAIT_OBJECT_0;
    bool abandoned = false;
    for (DWORD i = 0; i < count; ++i) {
        // Acquire must run for each object, so it stands before the test of the flag; the first
        // abandoned index is the one reported.
        if (objects[i]->Acquire(tid) && !abandoned) {
            abandoned = true;
            result = WAIT_ABANDONED_0 + i;
        }
    }
    return result;
}

} // namespace

std::mutex& KyrWaitableMutex() { return Table().lock; }

HANDLE KyrRegisterWaitable(std::shared_ptr<CKyrWaitableObject> object)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    return RegisterLocked(std::move(object));
}

std::shared_ptr<CKyrWaitableObject> KyrLookupWaitable(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto object = LookupLocked<CKyrWaitableObject>(handle);
    if (!object)
        KyrSetLastError(ERROR_INVALID_HANDLE);
    return object;
}

void KyrNotifyWaitersLocked(CKyrWaitableObject& object)
{
    // A block has a single thread waiting on it, so notify_one is enough. All waiters are woken,
    // and those that find the object taken go back to sleep.
    for (SKyrWaitBlock* block : object.m_waiters)
        block->cv.notify_one();
}

HANDLE KyrCreateEvent(bool manualReset, bool initialState)
{
    return KyrRegisterWaitable(std::make_shared<CEventObject>(manualReset, initialState));
}

static bool SetEventState(HANDLE event, bool signaled)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto object = LookupLocked<CEventObject>(event);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Setting an event that is already set adds nothing: two sets before a wait let one wait
    // through an auto-reset event.
    object->m_signaled = signaled;
    if (signaled)
        KyrNotifyWaitersLocked(*object);
    return true;
}

bool KyrSetEvent(HANDLE event) { return SetEventState(event, true); }

bool KyrResetEvent(HANDLE event) { return SetEventState(event, false); }

HANDLE KyrCreateMutex(bool initialOwner)
{
    auto object = std::make_shared<CMutexObject>();
    std::lock_guard<std::mutex> guard(Table().lock);
    // Ownership is taken before the handle exists, so no other thread can get in first.
    if (initialOwner)
        object->TakeOwnership(KyrGetCurrentThreadId());
    return RegisterLocked(std::move(object));
}

HANDLE KyrCreateNamedMutex(const char* name, bool initialOwner)
{
    if (name == nullptr || *name == '\0')
        return KyrCreateMutex(initialOwner);
    std::lock_guard<std::mutex> guard(Table().lock);
    DWORD tid = KyrGetCurrentThreadId();
    auto& names = NamedMutexes();
    // An unknown name gets an empty entry here, which is filled once the object has been made.
    if (auto existing = names[name].lock()) {
        // Another handle of this process: same object, no ownership change (as CreateMutex).
        HANDLE handle = RegisterLocked(existing);
        KyrSetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    std::string dir = KyrRuntimeDir();
    if (dir.empty())
        return nullptr;
    std::string path = dir + "/" + KyrRuntimeFileName(name, ".mutex");
    // The file stays in place when the mutex is closed. If it were removed, a process with the old
    // file open and one that created a new file could both hold the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        KyrSetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto object = std::make_shared<CNamedMutexObject>(fd);
    bool existedElsewhere = false;
    // When another process holds the lock, the caller still gets a handle but not ownership, and
    // must wait for it.
    if (initialOwner) {
        if (object->TryFileLock())
            object->TakeOwnership(tid);
        else
            existedElsewhere = true;
    } else if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The lock was taken only to see whether another process holds it, so it is given back at
        // once.
        flock(fd, LOCK_UN);
    } else {
        existedElsewhere = true;
    }
    names[name] = object;
    HANDLE handle = RegisterLocked(std::move(object));
    // Set on success too, and last, so that the caller can read from it whether the name was
    // already held elsewhere.
    KyrSetLastError(existedElsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

bool KyrReleaseMutex(HANDLE mutex)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto object = LookupLocked<CMutexObject>(mutex);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!object->Release(KyrGetCurrentThreadId())) {
        KyrSetLastError(ERROR_NOT_OWNER);
        return false;
    }
    return true;
}

HANDLE KyrCreateSemaphore(long initialCount, long maximumCount)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return KyrRegisterWaitable(std::make_shared<CSemaphoreObject>(initialCount, maximumCount));
}

bool KyrReleaseSemaphore(HANDLE semaphore, long releaseCount, long* previousCount)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto object = LookupLocked<CSemaphoreObject>(semaphore);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Written as a subtraction so that the sum cannot overflow. With a maximum of 5 and a count of
    // 3, releasing 2 passes and releasing 3 fails with the count unchanged.
    if (releaseCount <= 0 || releaseCount > object->m_maximum - object->m_count) {
        KyrSetLastError(ERROR_TOO_MANY_POSTS);
        return false;
    }
    if (previousCount != nullptr)
        *previousCount = object->m_count;
    object->m_count += releaseCount;
    KyrNotifyWaitersLocked(*object);
    return true;
}

HANDLE KyrCreateWaitableTimer(bool manualReset)
{
    return KyrRegisterWaitable(std::make_shared<CTimerObject>(manualReset));
}

bool KyrSetWaitableTimer(HANDLE timer, int64_t dueTime)
{
    double now = KyrMonotonicSeconds();
    double due;
    // Negative times are relative, in units of 100 ns: -10000000 is due in one second.
    if (dueTime < 0)
        due = now + static_cast<double>(-dueTime) * 1e-7;
    else
        due = now + static_cast<double>(dueTime - KyrFileTimeNow()) * 1e-7;
    std::lock_guard<std::mutex> guard(Table().lock);
    auto object = LookupLocked<CTimerObject>(timer);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    object->m_signaled = false;
    object->m_due = due;
    // Nothing is signaled yet, but sleeping waits must work out their wake-up time again from the
    // new due time.
    KyrNotifyWaitersLocked(*object);
    return true;
}

bool KyrCancelWaitableTimer(HANDLE timer)
{
    std::lock_guard<std::mutex> guard(Table().lock);
    auto object = LookupLocked<CTimerObject>(timer);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A signal already given stays. Waiters need no notice: they wake at the old time at the
    // latest, find nothing due and sleep on.
    object->m_due = kInfinity;
    return true;
}

bool KyrCloseHandle(HANDLE handle)
{
    std::shared_ptr<CKyrWaitableObject> object; // destroyed after the lock is released
    std::lock_guard<std::mutex> guard(Table().lock);
    auto& table = Table();
    auto it = table.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.handles.end()) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // A wait in progress holds its own reference, so closing the handle does not end the wait or
    // destroy the object under it.
    object = std::move(it->second);
    table.handles.erase(it);
    return true;
}

DWORD KyrWaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD ms)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        KyrSetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // With waitAll a repeated handle would be acquired twice after one test, taking a semaphore
    // with a count of 1 to -1.
    if (waitAll) {
        for (DWORD i = 0; i < count; ++i) {
            for (DWORD j = i + 1; j < count; ++j) {
                if (handles[i] == handles[j]) {
                    KyrSetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
    }
    DWORD tid = KyrGetCurrentThreadId();
    // Declared before the lock, so these references are dropped after it is released.
    std::shared_ptr<CKyrWaitableObject> objects[MAXIMUM_WAIT_OBJECTS];
    std::unique_lock<std::mutex> lock(Table().lock);
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = LookupLocked<CKyrWaitableObject>(handles[i]);
        if (!objects[i]) {
            KyrSetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    double start = KyrMonotonicSeconds();
    // With ms of 1500 this is start + 1.5; with 0 it is start itself, so the objects are tested
    // once and the call times out if that fails.
    double deadline = (ms == INFINITE) ? kInfinity : start + ms / 1000.0;
    SKyrWaitBlock block;
    bool registered = false;
    DWORD result;
    for (;;) {
        double now = KyrMonotonicSeconds();
        result = TrySatisfy(objects, count, waitAll, tid, now);
        if (result != WAIT_FAILED)
            break;
        if (now >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        // Done only once a first test has failed, and kept across wake-ups. The lock is held from
        // the test until the condition variable sleeps, so no notice falls in between.
        if (!registered) {
            for (DWORD i = 0; i < count; ++i)
                objects[i]->m_waiters.push_back(&block);
            registered = true;
        }
        double wake = deadline;
        for (DWORD i = 0; i < count; ++i) {
            wake = std::min(wake, objects[i]->NextSignalTime());
            if (objects[i]->NeedsPolling())
                wake = std::min(wake, now + kPollInterval);
        }
        // An infinite duration cannot be converted to the clock's ticks, so a wait without any
        // time limit needs the plain form.
        if (wake == kInfinity)
            block.cv.wait(lock);
        else if (wake > now)
            block.cv.wait_for(lock, std::chrono::duration<double>(wake - now));
    }
    if (registered) {
        for (DWORD i = 0; i < count; ++i) {
            auto& waiters = objects[i]->m_waiters;
            // Removes one entry per index, which also clears a handle listed twice in a wait for
            // any, as it was added twice.
            waiters.erase(std::find(waiters.begin(), waiters.end(), &block));
        }
    }
    return result;
}

DWORD KyrWaitForSingleObject(HANDLE handle, DWORD ms) { return KyrWaitForMultipleObjects(1, &handle, false, ms); }
