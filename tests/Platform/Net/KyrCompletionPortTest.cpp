// The completion port's contract: one completion per operation with its key and OVERLAPPED, receives
// that complete with data, 0 bytes on the peer's close or an error, sends that complete only when all
// bytes are out, aborts on close, empty posted packets, time-outs, and many sockets on several workers.

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/KyrCompletionPort.h"
#include "Platform/KyrLastError.h"
#include "tests/Platform/Net/KyrSocketTestUtil.h"

namespace {

struct SCompletion
{
    bool ok;
    DWORD error;
    DWORD bytes;
    uintptr_t key;
    OVERLAPPED* overlapped;
};

SCompletion Dequeue(HANDLE port, DWORD ms = INFINITE)
{
    SCompletion c{};
    c.ok = KyrGetQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, ms);
    c.error = c.ok ? 0 : KyrGetLastError();
    return c;
}

class CompletionPortTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_port = KyrCreateIoCompletionPort(0);
        ASSERT_NE(m_port, nullptr);
        KyrTestPair(m_client, m_server);
    }
    void TearDown() override
    {
        KyrCloseSocket(m_client);
        KyrCloseSocket(m_server);
        KyrCloseIoCompletionPort(m_port);
    }

    HANDLE m_port = nullptr;
    SOCKET m_client = INVALID_SOCKET;
    SOCKET m_server = INVALID_SOCKET;
};

TEST_F(CompletionPortTest, ReceiveCompletesWithDataThenZeroOnOrderlyClose)
{
    ASSERT_TRUE(KyrAssociateSocket(m_port, m_server, 0x51));
    char buffer[64];
    WSABUF wsaBuf{sizeof(buffer), buffer};
    OVERLAPPED first{};
    // Posted before any data arrives: completes from the reactor.
    int rc = KyrWSARecv(m_server, &wsaBuf, &first);
    ASSERT_EQ(rc, SOCKET_ERROR);
    ASSERT_EQ(KyrWSAGetLastError(), WSA_IO_PENDING);
    ASSERT_EQ(KyrSend(m_client, "hello", 5, 0), 5);

    SCompletion c = Dequeue(m_port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 5u);
    EXPECT_EQ(c.key, 0x51u);
    EXPECT_EQ(c.overlapped, &first);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // The peer's close: the next receive completes with 0 bytes, successfully.
    ASSERT_EQ(KyrShutdown(m_client, SD_SEND), 0);
    OVERLAPPED second{};
    KyrWSARecv(m_server, &wsaBuf, &second);
    c = Dequeue(m_port);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.overlapped, &second);
}

TEST_F(CompletionPortTest, ReceiveOfAResetConnectionCompletesWithAnError)
{
    ASSERT_TRUE(KyrAssociateSocket(m_port, m_server, 7));
    char buffer[16];
    WSABUF wsaBuf{sizeof(buffer), buffer};
    OVERLAPPED op{};
    ASSERT_EQ(KyrWSARecv(m_server, &wsaBuf, &op), SOCKET_ERROR);
    ASSERT_EQ(KyrWSAGetLastError(), WSA_IO_PENDING);
    // A zero linger time makes the close send a reset.
    linger abortive{1, 0};
    ASSERT_EQ(KyrSetSockOpt(m_client, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive)), 0);
    KyrCloseSocket(m_client);
    m_client = INVALID_SOCKET;

    SCompletion c = Dequeue(m_port);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, ERROR_NETNAME_DELETED);
    EXPECT_EQ(c.overlapped, &op);
    EXPECT_EQ(c.key, 7u);
}

TEST_F(CompletionPortTest, SendCompletesOnlyWhenEveryByteIsOut)
{
    // Fixed buffers far smaller than the data, so the send must wait for the reader.
    int buffers = 64 * 1024;
    ASSERT_EQ(KyrSetSockOpt(m_client, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof(buffers)), 0);
    ASSERT_EQ(KyrSetSockOpt(m_server, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof(buffers)), 0);
    ASSERT_TRUE(KyrAssociateSocket(m_port, m_client, 1));

    std::vector<char> data(4 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    WSABUF wsaBuf{static_cast<uint32_t>(data.size()), data.data()};
    OVERLAPPED op{};
    ASSERT_EQ(KyrWSASend(m_client, &wsaBuf, &op), SOCKET_ERROR);
    ASSERT_EQ(KyrWSAGetLastError(), WSA_IO_PENDING);
    // Nobody reads yet, so the send cannot be complete: nothing is queued.
    SCompletion none = Dequeue(m_port, 0);
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, WAIT_TIMEOUT);
    EXPECT_EQ(none.overlapped, nullptr);

    std::vector<char> received(data.size());
    std::thread reader([&] { EXPECT_TRUE(KyrTestReadAll(m_server, received.data(), static_cast<int>(received.size()))); });
    SCompletion c = Dequeue(m_port);
    reader.join();
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.bytes, data.size());
    EXPECT_EQ(c.overlapped, &op);
    EXPECT_TRUE(received == data);
}

TEST_F(CompletionPortTest, CloseCompletesEveryPendingOperationAsAbortedOnce)
{
    int small = 4096;
    ASSERT_EQ(KyrSetSockOpt(m_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(KyrSetSockOpt(m_client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    ASSERT_TRUE(KyrAssociateSocket(m_port, m_server, 9));

    char recvBuffer[32];
    WSABUF recvBuf{sizeof(recvBuffer), recvBuffer};
    OVERLAPPED receive{};
    KyrWSARecv(m_server, &recvBuf, &receive);
    // Three sends that cannot leave: the peer never reads.
    std::vector<char> big(1024 * 1024, 'x');
    WSABUF sendBuf{static_cast<uint32_t>(big.size()), big.data()};
    OVERLAPPED sends[3]{};
    for (auto& op : sends) {
        ASSERT_EQ(KyrWSASend(m_server, &sendBuf, &op), SOCKET_ERROR);
        ASSERT_EQ(KyrWSAGetLastError(), WSA_IO_PENDING);
    }
    ASSERT_EQ(KyrCloseSocket(m_server), 0);
    m_server = INVALID_SOCKET;

    std::set<OVERLAPPED*> seen;
    for (int i = 0; i < 4; ++i) {
        SCompletion c = Dequeue(m_port, 0);
        ASSERT_FALSE(c.ok);
        EXPECT_EQ(c.error, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(c.key, 9u);
        EXPECT_TRUE(seen.insert(c.overlapped).second);
    }
    EXPECT_EQ(seen, (std::set<OVERLAPPED*>{&receive, &sends[0], &sends[1], &sends[2]}));
    // Nothing more: exactly one completion per operation.
    EXPECT_EQ(Dequeue(m_port, 0).error, WAIT_TIMEOUT);
    // The closed socket is refused from then on.
    EXPECT_EQ(KyrWSARecv(m_server, &recvBuf, &receive), SOCKET_ERROR);
}

TEST_F(CompletionPortTest, OperationsOfAClosedOrUnassociatedSocketFailAtOnce)
{
    char buffer[8];
    WSABUF wsaBuf{sizeof(buffer), buffer};
    OVERLAPPED op{};
    EXPECT_EQ(KyrWSARecv(m_server, &wsaBuf, &op), SOCKET_ERROR);
    EXPECT_EQ(KyrWSAGetLastError(), WSAEINVAL);

    // A send to a peer that has reset the connection fails at once, queues nothing and raises no SIGPIPE.
    ASSERT_TRUE(KyrAssociateSocket(m_port, m_server, 3));
    linger abortive{1, 0};
    KyrSetSockOpt(m_client, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    KyrCloseSocket(m_client);
    m_client = INVALID_SOCKET;
    char peek;
    EXPECT_LE(KyrRecv(m_server, &peek, 1, 0), 0); // blocks until the reset has arrived
    WSABUF sendBuf{4, const_cast<char*>("data")};
    EXPECT_EQ(KyrWSASend(m_server, &sendBuf, &op), SOCKET_ERROR);
    EXPECT_EQ(KyrWSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(Dequeue(m_port, 0).error, WAIT_TIMEOUT);
    EXPECT_EQ(KyrSend(m_server, "data", 4, 0), SOCKET_ERROR);
}

TEST(CompletionPortPackets, EmptyPacketsWakeOneWaiterEachAndTimeOutsReport258)
{
    HANDLE port = KyrCreateIoCompletionPort(0);
    SCompletion timedOut = Dequeue(port, 0);
    EXPECT_FALSE(timedOut.ok);
    EXPECT_EQ(timedOut.error, WAIT_TIMEOUT);
    EXPECT_EQ(timedOut.overlapped, nullptr);

    const int kWaiters = 4;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            SCompletion c = Dequeue(port);
            EXPECT_TRUE(c.ok);
            EXPECT_EQ(c.bytes, 0u);
            EXPECT_EQ(c.key, 0u);
            EXPECT_EQ(c.overlapped, nullptr);
            ++woken;
        });
    }
    for (int i = 0; i < kWaiters; ++i)
        ASSERT_TRUE(KyrPostQueuedCompletionStatus(port, 0, 0, nullptr));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_EQ(Dequeue(port, 0).error, WAIT_TIMEOUT);
    KyrCloseIoCompletionPort(port);
}

TEST(CompletionPortPackets, ClosingThePortReleasesItsWaiters)
{
    HANDLE port = KyrCreateIoCompletionPort(0);
    std::thread waiter([&] {
        SCompletion c = Dequeue(port);
        EXPECT_FALSE(c.ok);
        // Closed while waiting, or before the wait began.
        EXPECT_TRUE(c.error == ERROR_ABANDONED_WAIT_0 || c.error == ERROR_INVALID_HANDLE) << c.error;
    });
    // The waiter may or may not be blocked yet; either way it must return.
    ASSERT_TRUE(KyrCloseIoCompletionPort(port));
    waiter.join();
    EXPECT_EQ(Dequeue(port, 0).error, ERROR_INVALID_HANDLE);
    EXPECT_FALSE(KyrPostQueuedCompletionStatus(port, 0, 0, nullptr));
}

// Several workers serve many echoing sockets at once; every stream arrives whole and in order.
TEST(CompletionPortWorkers, ManySocketsOnSeveralWorkersKeepEveryStreamInOrder)
{
    const int kPairs = 8;
    const int kWorkers = 4;
    const int kMessages = 200;
    const int kMessageSize = 1000;
    HANDLE port = KyrCreateIoCompletionPort(0);

    // Per server socket: one receive in flight, echoed with one send at a time (the next receive is
    // posted when the echo's send has completed). Each item is touched only by the worker that
    // dequeued its completion.
    struct SEcho
    {
        SOCKET socket;
        OVERLAPPED recvOp{};
        OVERLAPPED sendOp{};
        char buffer[4096];
        WSABUF recvBuf{sizeof(buffer), buffer};
        WSABUF sendBuf{0, buffer};
    };
    std::vector<SOCKET> clients(kPairs);
    std::vector<std::unique_ptr<SEcho>> echoes;
    for (int i = 0; i < kPairs; ++i) {
        auto echo = std::make_unique<SEcho>();
        KyrTestPair(clients[i], echo->socket);
        ASSERT_TRUE(KyrAssociateSocket(port, echo->socket, reinterpret_cast<uintptr_t>(echo.get())));
        echoes.push_back(std::move(echo));
    }
    std::atomic<int> closed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (;;) {
                SCompletion c = Dequeue(port);
                if (c.key == 0)
                    return; // the stop packet
                auto* echo = reinterpret_cast<SEcho*>(c.key);
                if (c.overlapped == &echo->recvOp) {
                    if (!c.ok || c.bytes == 0) {
                        ++closed;
                        continue;
                    }
                    echo->sendBuf.len = c.bytes;
                    int rc = KyrWSASend(echo->socket, &echo->sendBuf, &echo->sendOp);
                    EXPECT_TRUE(rc == 0 || KyrWSAGetLastError() == WSA_IO_PENDING);
                } else {
                    EXPECT_TRUE(c.ok);
                    int rc = KyrWSARecv(echo->socket, &echo->recvBuf, &echo->recvOp);
                    EXPECT_TRUE(rc == 0 || KyrWSAGetLastError() == WSA_IO_PENDING);
                }
            }
        });
    }
    for (auto& echo : echoes) {
        int rc = KyrWSARecv(echo->socket, &echo->recvBuf, &echo->recvOp);
        ASSERT_TRUE(rc == 0 || KyrWSAGetLastError() == WSA_IO_PENDING);
    }
    std::vector<std::thread> senders;
    for (int i = 0; i < kPairs; ++i) {
        senders.emplace_back([&, i] {
            std::vector<char> message(kMessageSize);
            std::vector<char> reply(kMessageSize);
            for (int m = 0; m < kMessages; ++m) {
                for (int b = 0; b < kMessageSize; ++b)
                    message[b] = static_cast<char>(i * 31 + m * 7 + b);
                ASSERT_EQ(KyrSend(clients[i], message.data(), kMessageSize, 0), kMessageSize);
                ASSERT_TRUE(KyrTestReadAll(clients[i], reply.data(), kMessageSize));
                ASSERT_TRUE(reply == message) << "pair " << i << " message " << m;
            }
            KyrShutdown(clients[i], SD_SEND);
        });
    }
    for (auto& t : senders)
        t.join();
    while (closed.load() < kPairs)
        std::this_thread::yield();
    for (int w = 0; w < kWorkers; ++w)
        KyrPostQueuedCompletionStatus(port, 0, 0, nullptr);
    for (auto& t : workers)
        t.join();
    for (int i = 0; i < kPairs; ++i) {
        KyrCloseSocket(clients[i]);
        KyrCloseSocket(echoes[i]->socket);
    }
    KyrCloseIoCompletionPort(port);
}

} // namespace
