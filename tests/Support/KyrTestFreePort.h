#pragma once
// A free TCP port of 127.0.0.1 for tests that listen: bound once by the system's choice, then released.

#include <arpa/inet.h>

#include "Platform/KyrSockets.h"

inline int KyrTestFreePort()
{
    SOCKET s = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KyrBind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    int length = sizeof(address);
    KyrGetSockName(s, reinterpret_cast<sockaddr*>(&address), &length);
    KyrCloseSocket(s);
    return ntohs(address.sin_port);
}
