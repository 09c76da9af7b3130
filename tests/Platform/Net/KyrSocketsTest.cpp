// The Winsock-shaped socket calls: connect through event selection, accept interrupted by a close,
// closed sockets refused, address texts, start-up counting and address lookup codes.

#include <thread>

#include <gtest/gtest.h>

#include "Platform/KyrLastError.h"
#include "Platform/KyrWaitable.h"
#include "tests/Platform/Net/KyrSocketTestUtil.h"

namespace {

// Connects through event selection and waits for the FD_CONNECT event; returns its error code.
int ConnectSelected(SOCKET s, uint16_t port)
{
    HANDLE event = KyrCreateEvent(true, false);
    EXPECT_EQ(KyrWSAEventSelect(s, event, FD_CONNECT), 0);
    sockaddr_in address = KyrLoopbackAddress(port);
    int rc = KyrConnect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    if (rc != 0) {
        EXPECT_EQ(KyrWSAGetLastError(), WSAEWOULDBLOCK);
    }
    EXPECT_EQ(KyrWaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    WSANETWORKEVENTS events{};
    EXPECT_EQ(KyrWSAEnumNetworkEvents(s, event, &events), 0);
    EXPECT_EQ(events.lNetworkEvents, FD_CONNECT);
    // Enumeration clears the record and resets the event.
    EXPECT_EQ(KyrWaitForSingleObject(event, 0), WAIT_TIMEOUT);
    KyrCloseHandle(event);
    return events.iErrorCode[FD_CONNECT_BIT];
}

TEST(Sockets, SelectedConnectReportsSuccessAndRefusalThroughTheEvent)
{
    uint16_t port = 0;
    SOCKET listener = KyrTestListen(port);
    SOCKET client = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    EXPECT_EQ(ConnectSelected(client, port), 0);
    // The socket stays non-blocking: a receive with nothing to read does not block.
    char byte;
    EXPECT_EQ(KyrRecv(client, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(KyrWSAGetLastError(), WSAEWOULDBLOCK);
    KyrCloseSocket(client);

    // Once the listener is gone the port refuses.
    KyrCloseSocket(listener);
    SOCKET refused = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    EXPECT_EQ(ConnectSelected(refused, port), static_cast<int>(WSAECONNREFUSED));
    KyrCloseSocket(refused);
}

TEST(Sockets, CloseFromAnotherThreadInterruptsABlockedAccept)
{
    uint16_t port = 0;
    SOCKET listener = KyrTestListen(port);
    DWORD error = 0;
    SOCKET accepted = 0;
    std::thread acceptor([&] {
        accepted = KyrWSAAccept(listener, nullptr, nullptr);
        error = KyrWSAGetLastError();
    });
    // Whether or not the acceptor is blocked yet, the close must end its accept.
    KyrCloseSocket(listener);
    acceptor.join();
    EXPECT_EQ(accepted, INVALID_SOCKET);
    EXPECT_TRUE(error == WSAEINTR || error == WSAENOTSOCK) << error;
}

TEST(Sockets, AClosedSocketIsRefusedAndItsValueNotReused)
{
    SOCKET a = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_EQ(KyrCloseSocket(a), 0);
    SOCKET b = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    EXPECT_NE(a, b);
    EXPECT_EQ(KyrCloseSocket(a), SOCKET_ERROR);
    EXPECT_EQ(KyrWSAGetLastError(), WSAENOTSOCK);
    sockaddr_in address{};
    int length = sizeof(address);
    EXPECT_EQ(KyrGetSockName(a, reinterpret_cast<sockaddr*>(&address), &length), SOCKET_ERROR);
    KyrCloseSocket(b);
}

TEST(Sockets, AddressTextsStartUpCountsAndLookupCodes)
{
    sockaddr_in address = KyrLoopbackAddress(8080);
    char text[65];
    DWORD size = sizeof(text);
    ASSERT_EQ(KyrWSAAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), text, &size), 0);
    EXPECT_STREQ(text, "127.0.0.1:8080");
    address.sin_port = 0;
    size = sizeof(text);
    ASSERT_EQ(KyrWSAAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), text, &size), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    DWORD tiny = 4;
    EXPECT_EQ(KyrWSAAddressToString(reinterpret_cast<sockaddr*>(&address), sizeof(address), text, &tiny), SOCKET_ERROR);
    EXPECT_EQ(KyrWSAGetLastError(), WSAEFAULT);

    WSADATA data{};
    EXPECT_EQ(KyrWSAStartup(0x0202, &data), 0);
    EXPECT_EQ(KyrWSAStartup(0x0202, &data), 0);
    EXPECT_EQ(KyrWSACleanup(), 0);
    EXPECT_EQ(KyrWSACleanup(), 0);
    EXPECT_EQ(KyrWSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(KyrWSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(KyrWSAStartup(0x0101, &data), static_cast<int>(WSAVERNOTSUPPORTED));

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    EXPECT_EQ(KyrGetAddrInfo("127.0.0.1", "80", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    KyrFreeAddrInfo(list);
    hints.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(KyrGetAddrInfo("not-a-number", "80", &hints, &list), static_cast<int>(WSAHOST_NOT_FOUND));
    EXPECT_EQ(list, nullptr);
}

} // namespace
