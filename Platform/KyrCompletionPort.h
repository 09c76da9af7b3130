#pragma once
// An I/O completion port for sockets with the Win32 contract, built on one edge-triggered epoll reactor
// thread that serves every port of the process.
//
// - One completion per posted operation, carrying the key given at association and the operation's
//   OVERLAPPED address. Operations of one socket complete in posting order within their direction.
// - A receive completes with at least 1 byte, with 0 bytes when the peer closed its side, or with an
//   error. A send completes only when all its bytes are out (or with an error).
// - Closing a socket (KyrCloseSocket) completes each of its pending operations as failed with
//   ERROR_OPERATION_ABORTED (995), so whoever posted it gets its completion exactly once.
// - A send or receive that can be done at once is done on the posting thread; its completion is still
//   queued to the port. One that fails at once returns SOCKET_ERROR and queues nothing.
// - Posted packets (KyrPostQueuedCompletionStatus) are queued like completions; empty ones wake workers.
//
// Every function may be called from any thread; any number of threads may wait on one port, and each
// packet goes to exactly one of them.

#include <cstdint>

#include "Platform/KyrSockets.h"
#include "Platform/KyrWinTypes.h"

// The record at the start of every overlapped I/O item; the port hands back its address.
struct OVERLAPPED
{
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};

struct WSABUF
{
    uint32_t len;
    char* buf;
};

constexpr DWORD ERROR_NETNAME_DELETED = 64;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
constexpr DWORD ERROR_HOST_UNREACHABLE = 1232;
constexpr DWORD ERROR_CONNECTION_ABORTED = 1236;

// A new port (the concurrency value is accepted for the call's shape); null with the last error set.
HANDLE KyrCreateIoCompletionPort(DWORD concurrency);
// Closes the port: waiting threads return false with ERROR_ABANDONED_WAIT_0, queued packets are dropped,
// and completions of sockets still associated with it are dropped from then on.
bool KyrCloseIoCompletionPort(HANDLE port);
// Associates the socket with the port under a key; a socket can be associated with one port only
// (ERROR_INVALID_PARAMETER otherwise).
bool KyrAssociateSocket(HANDLE port, SOCKET s, uintptr_t key);

// Overlapped send and receive of one buffer. 0 when done at once, SOCKET_ERROR with WSA_IO_PENDING when
// under way (a completion follows in both cases), SOCKET_ERROR with another code when it failed at once.
// The buffer and the OVERLAPPED record must stay valid until the completion has been dequeued.
int KyrWSASend(SOCKET s, const WSABUF* buffer, OVERLAPPED* overlapped);
int KyrWSARecv(SOCKET s, const WSABUF* buffer, OVERLAPPED* overlapped);

// Dequeues one packet, waiting up to ms (INFINITE: no limit).
// - A completed operation or posted packet: true with its byte count, key and OVERLAPPED.
// - A failed operation: false with its byte count, key and OVERLAPPED, the failure as the last error
//   (ERROR_OPERATION_ABORTED, ERROR_NETNAME_DELETED for a reset, ERROR_CONNECTION_ABORTED, ...).
// - Nothing within the time: false, a null OVERLAPPED, last error WAIT_TIMEOUT (258).
// - A closed or unknown port: false, a null OVERLAPPED, ERROR_ABANDONED_WAIT_0 or ERROR_INVALID_HANDLE.
bool KyrGetQueuedCompletionStatus(HANDLE port, DWORD* bytes, uintptr_t* key, OVERLAPPED** overlapped, DWORD ms);
bool KyrPostQueuedCompletionStatus(HANDLE port, DWORD bytes, uintptr_t key, OVERLAPPED* overlapped);
