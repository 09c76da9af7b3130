#pragma once
// Winsock-shaped TCP sockets over POSIX sockets. A SOCKET names an entry of one process-wide table (never
// a raw descriptor), so a closed SOCKET is refused instead of reaching a descriptor that the system has
// given to a new socket meanwhile. Failures return SOCKET_ERROR (or INVALID_SOCKET) and leave the Winsock
// error code (errno mapped by KyrWsaFromErrno) as the thread's last error, which KyrWSAGetLastError reads.
//
// Every function may be called from any thread. A blocking call (accept, a connect without event
// selection, send and recv on a blocking socket) fails at once when another thread closes the socket.
// No send raises SIGPIPE. Overlapped sends and receives and the completion port are in
// Platform/KyrCompletionPort.h.

#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Platform/KyrWinTypes.h"

typedef intptr_t SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr DWORD WSA_IO_PENDING = 997;
constexpr DWORD WSAEDESTADDRREQ = 10039;
constexpr DWORD WSAEPROTOTYPE = 10041;
constexpr DWORD WSAENOPROTOOPT = 10042;
constexpr DWORD WSAEPROTONOSUPPORT = 10043;
constexpr DWORD WSAESOCKTNOSUPPORT = 10044;
constexpr DWORD WSAEOPNOTSUPP = 10045;
constexpr DWORD WSAEPFNOSUPPORT = 10046;
constexpr DWORD WSAEAFNOSUPPORT = 10047;
constexpr DWORD WSAELOOP = 10062;
constexpr DWORD WSAENAMETOOLONG = 10063;
constexpr DWORD WSAEHOSTDOWN = 10064;
constexpr DWORD WSASYSNOTREADY = 10091;
constexpr DWORD WSAVERNOTSUPPORTED = 10092;
constexpr DWORD WSANOTINITIALISED = 10093;
constexpr DWORD WSAEDISCON = 10101;
constexpr DWORD WSATYPE_NOT_FOUND = 10109;
constexpr DWORD WSATRY_AGAIN = 11002;
constexpr DWORD WSANO_RECOVERY = 11003;
constexpr DWORD WSANO_DATA = 11004;

// Network events of event selection (only the connect event is supported).
constexpr long FD_CONNECT_BIT = 4;
constexpr long FD_CONNECT = 1L << FD_CONNECT_BIT;
constexpr int FD_MAX_EVENTS = 10;

struct WSANETWORKEVENTS
{
    long lNetworkEvents;
    int iErrorCode[FD_MAX_EVENTS];
};

struct WSADATA
{
    uint16_t wVersion;
    uint16_t wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Counts nested start-ups; returns 0 or a Winsock error code (WSAVERNOTSUPPORTED below version 2.2).
int KyrWSAStartup(uint16_t version, WSADATA* data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when no start-up is left to end.
int KyrWSACleanup();

DWORD KyrWSAGetLastError();
void KyrWSASetLastError(DWORD code);

// A new socket (close-on-exec). The overlapped flag is accepted for the call's shape: every socket here
// can be used with a completion port.
SOCKET KyrWSASocket(int family, int type, int protocol, bool overlapped);
int KyrBind(SOCKET s, const sockaddr* address, int length);
int KyrListen(SOCKET s, int backlog);
// Blocks until a connection arrives; a close of the listening socket from another thread makes it fail
// with WSAEINTR.
SOCKET KyrWSAAccept(SOCKET s, sockaddr* address, int* length);
// With event selection for FD_CONNECT the socket is non-blocking: the call fails with WSAEWOULDBLOCK
// while the connection is being made, and the selected event is set when it is made or has failed.
int KyrConnect(SOCKET s, const sockaddr* address, int length);
// Makes the socket non-blocking and selects the network events (FD_CONNECT) that set the event.
// A mask of 0 ends the selection (the socket stays non-blocking, as with Winsock).
int KyrWSAEventSelect(SOCKET s, HANDLE event, long networkEvents);
// Reports and clears the recorded network events and resets the event (when one is given).
int KyrWSAEnumNetworkEvents(SOCKET s, HANDLE event, WSANETWORKEVENTS* events);
int KyrSetSockOpt(SOCKET s, int level, int name, const void* value, int length);
// Bytes sent or received, or SOCKET_ERROR (WSAEWOULDBLOCK on a non-blocking socket with nothing to do).
int KyrSend(SOCKET s, const char* data, int size, int flags);
int KyrRecv(SOCKET s, char* buffer, int size, int flags);
int KyrShutdown(SOCKET s, int how);
// Closes the socket: its pending overlapped operations complete as aborted (ERROR_OPERATION_ABORTED)
// and a call blocked in it on another thread fails. The SOCKET value is invalid afterwards.
int KyrCloseSocket(SOCKET s);
// How many descriptors the process has left below its soft limit above the socket's own (the system
// hands descriptors out lowest first, so every one below it is taken); -1 for a socket that is not
// open.
int KyrSocketDescriptorsLeft(SOCKET s);
int KyrGetSockName(SOCKET s, sockaddr* address, int* length);
int KyrGetPeerName(SOCKET s, sockaddr* address, int* length);

// getaddrinfo with Winsock's result codes (0, or WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_RECOVERY,
// WSATYPE_NOT_FOUND, WSAEAFNOSUPPORT, WSAEINVAL, WSA_NOT_ENOUGH_MEMORY); the code is also the last error.
int KyrGetAddrInfo(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
void KyrFreeAddrInfo(addrinfo* list);
// An IPv4 address as "a.b.c.d:port" (the port left out when it is 0). *size is the buffer's size in
// characters and receives the length with the terminator; SOCKET_ERROR with WSAEFAULT when it is too
// small, WSAEINVAL for a family other than IPv4.
int KyrWSAAddressToString(const sockaddr* address, int length, char* buffer, DWORD* size);
