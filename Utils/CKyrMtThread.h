#pragma once
// CKyrMtThread: a thread object with a virtual Run, started by CKyrMtThreadWrapper. Run's result is
// the thread's exit code. The object owns the thread's handle, a waitable object that is signalled
// when Run has returned. The thread's id is set before Run begins (the thread itself may ask for it
// at once, to tell whether a call comes from it) and may be read from any thread.

#include <atomic>
#include <cstdint>

#include "Platform/KyrWinTypes.h"
#include "Utils/CKyrRefTarget.h"

class CKyrMtThread : public CKyrRefTarget
{
public:
    CKyrMtThread() = default;
    ~CKyrMtThread() override;
    CKyrMtThread(const CKyrMtThread&) = delete;
    CKyrMtThread& operator=(const CKyrMtThread&) = delete;

    virtual uint32_t Run() = 0;

    uint32_t GetThreadId() const { return m_threadId.load(); }
    HANDLE GetHandle() const { return m_threadHandle; }

    // Names the calling thread for debuggers (the kernel keeps the first 15 characters).
    static void SetCurrentThreadName(const char* name);
    // Sleeps seconds, truncated to whole milliseconds; a positive time under 1 ms sleeps 1 ms.
    // A pending cooperative suspension of the calling thread takes effect here.
    static void Sleep(float seconds);

private:
    friend class CKyrMtThreadWrapper;
    std::atomic<uint32_t> m_threadId{0};
    HANDLE m_threadHandle = INVALID_HANDLE_VALUE;
};
