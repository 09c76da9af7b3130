#pragma once
// CKyrIOCP: the one I/O completion port of a context container. Creates and closes the port, associates
// socket contexts with it (the key is the context's address), and turns one dequeued packet into one
// completion record, handling empty wake-up packets, zero-byte completions, failed operations and
// sockets that a session restore replaced. A member of its context container, which outlives every
// worker; any number of workers may call GetCompletion at once. The handle is written only by the
// constructor and Close.

#include <cstdint>

#include "Platform/KyrCompletionPort.h"
#include "Utils/CKyrSmartPtr.h"

class CKyrSocketContext;

// One completion as a worker hands it to the context container.
struct SKyrIOCompletion
{
    bool ok = false;
    DWORD bytes = 0;
    // The context of the key; it holds the reference that the posted operation held.
    CKyrSmartPtr<CKyrSocketContext> context;
    OVERLAPPED* overlapped = nullptr;

    void Clear()
    {
        ok = false;
        bytes = 0;
        context = nullptr;
        overlapped = nullptr;
    }
};

class CKyrIOCP
{
public:
    CKyrIOCP();
    ~CKyrIOCP() { Close(); }
    CKyrIOCP(const CKyrIOCP&) = delete;
    CKyrIOCP& operator=(const CKyrIOCP&) = delete;

    void Close();
    // Associates the context's socket with the port, keyed by the context.
    [[nodiscard]] bool Associate(CKyrSocketContext* context);
    // Waits up to timeout ms (INFINITE: no limit) for one completion; see the Algorithms of the port.
    // True for a completed operation, an empty wake-up packet and a time-out (the record then empty).
    bool GetCompletion(SKyrIOCompletion& record, DWORD timeout);
    // Drops the completions of a socket being replaced: takes count packets within 5 s in all,
    // releases their operations' references, and posts back the empty packets it took.
    [[nodiscard]] bool DrainCompletions(int count);
    // Posts one empty packet (0 bytes, key 0, no OVERLAPPED).
    [[nodiscard]] bool PostEmpty();
    HANDLE GetHandle() const { return m_port; }

private:
    HANDLE m_port = nullptr;
};
