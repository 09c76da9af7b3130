#pragma once
// The inside of the socket table, shared by the socket calls (KyrSockets.cpp) and the completion port
// (KyrCompletionPort.cpp). Not for use outside Platform/.
//
// Every socket has one state object. Its lock guards all of it; the reactor thread, the completion
// port's posting calls and the socket calls take it. Lock order: a socket's lock, then a port's lock.

#include <deque>
#include <memory>
#include <mutex>

#include "Platform/KyrSockets.h"

struct OVERLAPPED;
class CKyrCompletionPortObject;

// One posted overlapped send or receive.
struct SKyrSocketOperation
{
    OVERLAPPED* overlapped;
    char* buffer;
    uint32_t size;
    uint32_t done; // bytes already sent (sends only)
};

struct SKyrSocketState
{
    explicit SKyrSocketState(int descriptor) : fd(descriptor) {}

    std::mutex lock;
    SOCKET id = INVALID_SOCKET;
    int fd;
    // Calls blocked on the descriptor outside the lock; the last one closes a closed socket's descriptor.
    int busy = 0;
    bool closed = false;
    // In the reactor's set (edge-triggered, read and write).
    bool polled = false;
    // Set by event selection; the socket calls then never block.
    bool nonBlocking = false;

    // Event selection.
    HANDLE selectEvent = nullptr;
    long selectMask = 0;
    long recordedEvents = 0;
    int connectErrno = 0;
    bool connectInProgress = false;

    // Completion port association and the operations in flight, each list in posting order.
    std::shared_ptr<CKyrCompletionPortObject> port;
    uintptr_t key = 0;
    std::deque<SKyrSocketOperation> receives;
    std::deque<SKyrSocketOperation> sends;
};

// The state of an open socket, or null with WSAENOTSOCK as the last error.
std::shared_ptr<SKyrSocketState> KyrLookupSocket(SOCKET s);

// Adds the socket to the reactor once. Requires the socket's lock. False (last error set) on failure.
bool KyrPollSocketLocked(SKyrSocketState& state);

// Completion port side, called with the socket's lock held: run the pending operations as far as the
// descriptor allows, and complete every pending operation as aborted.
void KyrRunReceivesLocked(SKyrSocketState& state);
void KyrRunSendsLocked(SKyrSocketState& state);
void KyrAbortOperationsLocked(SKyrSocketState& state);
