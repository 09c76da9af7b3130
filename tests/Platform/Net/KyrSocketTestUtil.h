#pragma once
// Loopback helpers for the platform socket tests: a listener on a free port of 127.0.0.1 and a connected
// pair of sockets made with the platform's own calls.

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>

#include "Platform/KyrSockets.h"

inline sockaddr_in KyrLoopbackAddress(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
inline SOCKET KyrTestListen(uint16_t& port)
{
    SOCKET listener = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    EXPECT_NE(listener, INVALID_SOCKET);
    sockaddr_in address = KyrLoopbackAddress(0);
    EXPECT_EQ(KyrBind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(KyrListen(listener, 16), 0);
    int length = sizeof(address);
    EXPECT_EQ(KyrGetSockName(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    return listener;
}

// Two connected sockets: client (connected with a blocking connect) and server (accepted).
inline void KyrTestPair(SOCKET& client, SOCKET& server)
{
    uint16_t port = 0;
    SOCKET listener = KyrTestListen(port);
    client = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    sockaddr_in address = KyrLoopbackAddress(port);
    ASSERT_EQ(KyrConnect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    server = KyrWSAAccept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    KyrCloseSocket(listener);
}

// Reads exactly size bytes with blocking receives; false when the stream ends first.
inline bool KyrTestReadAll(SOCKET s, char* buffer, int size)
{
    int got = 0;
    while (got < size) {
        int n = KyrRecv(s, buffer + got, size - got, 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}
