#pragma once
// Socket tools of the transport: Winsock error names, the one failure log line of every socket call,
// address lookup and address texts. Free functions; any thread.

#include <string>

#include "Platform/KyrSockets.h"

// The winsock2.h name of an error code ("WSAECONNREFUSED"); the empty string for a code not in the table.
const char* KyrGetWsaErrorName(int code);

// Logs "Socket operation failed, op: %s, sock: %i, err: %i (%s)" with the last Winsock error, then sets
// that error again so that the caller still sees it.
void KyrLogSocketError(const std::string& op, SOCKET socket);

// Looks up an IPv4 TCP address: fills family, type and protocol of the zeroed hints (the caller may
// have set AI_PASSIVE); an empty host means none. False (logged as op "getaddrinfo") unless a non-empty
// list came back; the caller frees the list with KyrFreeAddrInfo.
bool KyrGetAddrInfo(const std::string& host, int port, addrinfo& hints, addrinfo*& result);

// "a.b.c.d:port"; empty after a logged failure.
std::string KyrSockAddrToString(const sockaddr* address, int length);

// The local or peer address text of a socket; "INVALID" for INVALID_SOCKET or after a logged failure.
std::string KyrGetSockNameText(SOCKET socket);
std::string KyrGetPeerNameText(SOCKET socket);
// The peer address text without a line: false when the socket has no peer (an accepted connection
// that its peer reset already), with the error left as the last one.
bool KyrTryGetPeerNameText(SOCKET socket, std::string& text);
