/*
 * Runs threads as waitable objects shared by the creator, the users of the handle and the thread
 * itself. KyrCreateThread registers the object, passes it to ThreadMain on a detached pthread and
 * waits until the thread id is published. ThreadMain then goes through the start hooks, the
 * suspension point, the procedure and the end hooks, and marks the object signalled last. Suspend,
 * resume and terminate requests only change fields under KyrWaitableMutex, which the thread itself
 * looks at.
 */
#include "Platform/KyrThread.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "Platform/KyrLastError.h"
#include "Platform/KyrWaitable.h"
#include "Platform/KyrWaitableObject.h"

namespace {

// The fields are guarded by KyrWaitableMutex once the thread runs. m_exited never goes back to
// false, so the handle stays signalled after the end.
class CThreadObject : public CKyrWaitableObject
{
public:
    bool IsSignaled(DWORD, double) override { return m_exited; }

    DWORD m_tid = 0;
    bool m_exited = false;
    DWORD m_exitCode = STILL_ACTIVE;
    DWORD m_suspendCount = 0;
    bool m_terminateRequested = false;
    std::condition_variable m_changed; // start hand-shake and resume
};

struct SStartArgs
{
    std::shared_ptr<CThreadObject> self;
    KyrThreadProc proc;
    void* param;
};

struct SHooks
{
    KyrThreadHook atStart;
    KyrThreadHook atEnd;
};

std::vector<SHooks>& Hooks()
{
    // Allocated once and not freed, so detached threads that still run during process exit can
    // walk the list.
    static auto* hooks = new std::vector<SHooks>;
    return *hooks;
}

std::atomic<int> g_failCreations{0};
thread_local std::shared_ptr<CThreadObject> t_self;

void* ThreadMain(void* raw)
{
    SStartArgs* args = static_cast<SStartArgs*>(raw);
    std::shared_ptr<CThreadObject> self = std::move(args->self);
    KyrThreadProc proc = args->proc;
    void* param = args->param;
    delete args;
    t_self = self;
    {
        // Must come before the suspension point: the creator waits for m_tid, and a thread created
        // suspended would otherwise keep it blocked.
        std::unique_lock<std::mutex> lock(KyrWaitableMutex());
        self->m_tid = KyrGetCurrentThreadId();
        self->m_changed.notify_all();
    }
    for (const SHooks& hook : Hooks()) {
        if (hook.atStart != nullptr)
            hook.atStart();
    }
    KyrThreadSuspensionPoint();
    DWORD code = proc(param);
    // In reverse order, so set-up done last is undone first.
    for (auto it = Hooks().rbegin(); it != Hooks().rend(); ++it) {
        if (it->atEnd != nullptr)
            it->atEnd();
    }
    // The crypto library's per-thread state (its random generators) is otherwise freed by a key
    // destructor after this function returns. A waiter released below may end the process first,
    // and the library's exit-time cleanup does not free other threads' state: free it while the
    // thread still counts as running.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> guard(KyrWaitableMutex());
    self->m_exited = true;
    // A requested code wins over the procedure's own: terminated with 5 and returning 0 gives 5.
    self->m_exitCode = self->m_terminateRequested ? self->m_exitCode : code;
    self->m_changed.notify_all();
    KyrNotifyWaitersLocked(*self);
    return nullptr;
}

} // namespace

HANDLE KyrCreateThread(KyrThreadProc proc, void* param, bool suspended, DWORD* threadId)
{
    if (threadId != nullptr)
        *threadId = 0;
    // The first test stops the counter from running down on each call; the value before the
    // subtraction decides when several threads race for the last failure.
    if (g_failCreations.load() > 0 && g_failCreations.fetch_sub(1) > 0) {
        KyrSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto self = std::make_shared<CThreadObject>();
    self->m_suspendCount = suspended ? 1 : 0;
    HANDLE handle = KyrRegisterWaitable(self);
    auto* args = new SStartArgs{self, proc, param};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, ThreadMain, args);
    pthread_attr_destroy(&attr);
    // No thread took over args, so they are freed here. The error comes from the returned code
    // because pthread_create does not report through errno.
    if (err != 0) {
        delete args;
        KyrCloseHandle(handle);
        KyrSetLastErrorFromErrno(err);
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(KyrWaitableMutex());
    // m_tid stays set after the thread ends, so even a very short thread is not missed.
    self->m_changed.wait(lock, [&] { return self->m_tid != 0; });
    if (threadId != nullptr)
        *threadId = self->m_tid;
    return handle;
}

// Runs op on the live thread behind the handle with the table lock held; fails (ERROR_INVALID_HANDLE)
// for an unknown or ended thread.
template <class F> static bool WithLiveThread(HANDLE thread, F op)
{
    auto object = KyrLookupWaitableAs<CThreadObject>(thread);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // Held from the check through op, so the thread cannot be marked ended in between.
    std::lock_guard<std::mutex> guard(KyrWaitableMutex());
    if (object->m_exited) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    op(*object);
    return true;
}

DWORD KyrResumeThread(HANDLE thread)
{
    DWORD previous = 0xFFFFFFFFu;
    WithLiveThread(thread, [&](CThreadObject& object) {
        previous = object.m_suspendCount;
        // A count of 2 drops to 1 and the thread keeps waiting; 1 drops to 0 and wakes it; 0 stays
        // 0.
        if (previous > 0 && --object.m_suspendCount == 0)
            object.m_changed.notify_all();
    });
    return previous;
}

DWORD KyrSuspendThread(HANDLE thread)
{
    DWORD previous = 0xFFFFFFFFu;
    WithLiveThread(thread, [&](CThreadObject& object) { previous = object.m_suspendCount++; });
    return previous;
}

bool KyrTerminateThread(HANDLE thread, DWORD exitCode)
{
    return WithLiveThread(thread, [&](CThreadObject& object) {
        // The first request fixes the exit code; later ones still return true while the thread
        // runs.
        if (!object.m_terminateRequested) {
            object.m_terminateRequested = true;
            object.m_exitCode = exitCode;
        }
        object.m_changed.notify_all(); // a suspended thread stops waiting
    });
}

bool KyrGetExitCodeThread(HANDLE thread, DWORD* exitCode)
{
    auto object = KyrLookupWaitableAs<CThreadObject>(thread);
    if (!object) {
        KyrSetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // An ended thread is accepted here, unlike in WithLiveThread. A requested code stays hidden
    // behind STILL_ACTIVE until the thread ends.
    std::lock_guard<std::mutex> guard(KyrWaitableMutex());
    *exitCode = object->m_exited ? object->m_exitCode : STILL_ACTIVE;
    return true;
}

bool KyrIsTerminateRequested()
{
    // t_self is null on threads not started by KyrCreateThread, such as the main thread.
    if (!t_self)
        return false;
    std::lock_guard<std::mutex> guard(KyrWaitableMutex());
    return t_self->m_terminateRequested;
}

void KyrThreadSuspensionPoint()
{
    if (!t_self)
        return;
    std::unique_lock<std::mutex> lock(KyrWaitableMutex());
    // The wait releases the mutex, which KyrResumeThread needs to change the count.
    t_self->m_changed.wait(lock, [] { return t_self->m_suspendCount == 0 || t_self->m_terminateRequested; });
}

DWORD KyrGetCurrentThreadId()
{
    thread_local DWORD tid = static_cast<DWORD>(syscall(SYS_gettid));
    return tid;
}

void KyrSetCurrentThreadName(const char* name)
{
    if (name == nullptr)
        return;
    char shortName[16];
    // Cut to 15 characters because pthread_setname_np refuses longer names; strncpy adds no
    // terminator when it fills the space.
    strncpy(shortName, name, sizeof(shortName) - 1);
    shortName[sizeof(shortName) - 1] = '\0';
    pthread_setname_np(pthread_self(), shortName);
}

void KyrAddThreadHooks(KyrThreadHook atStart, KyrThreadHook atEnd) { Hooks().push_back(SHooks{atStart, atEnd}); }

void KyrFailNextThreadCreations(int n) { g_failCreations.store(n); }
