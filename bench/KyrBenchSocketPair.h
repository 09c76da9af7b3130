#pragma once
// The baseline of the network benchmarks: a plain blocking TCP pair on loopback. The benchmark thread
// sends a batch of equal messages per iteration, a reader thread counts the bytes, and the iteration
// ends when every byte arrived. The caller reports items and bytes in its own unit.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/KyrSockets.h"

// A byte count that the sending thread waits on without taking a processor from the threads it waits for.
class CKyrBenchByteCounter
{
public:
    void Add(int64_t bytes)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_count += bytes;
        m_changed.notify_all();
    }
    void WaitFor(int64_t target)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_count >= target; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_count = 0;
};

inline void KyrBenchSocketPair(benchmark::State& state, int messageSize, int batch)
{
    SOCKET listener = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KyrBind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    KyrListen(listener, 1);
    int length = sizeof(address);
    KyrGetSockName(listener, reinterpret_cast<sockaddr*>(&address), &length);
    SOCKET sender = KyrWSASocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, true);
    KyrConnect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    SOCKET receiver = KyrWSAAccept(listener, nullptr, nullptr);
    int on = 1;
    KyrSetSockOpt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    KyrSetSockOpt(receiver, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    CKyrBenchByteCounter received;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            int n = KyrRecv(receiver, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n <= 0)
                return;
            received.Add(n);
        }
    });
    std::vector<char> message(static_cast<size_t>(messageSize), 'm');
    int64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            int sent = 0;
            while (sent < messageSize) {
                int n = KyrSend(sender, message.data() + sent, messageSize - sent, 0);
                if (n <= 0)
                    break;
                sent += n;
            }
        }
        target += static_cast<int64_t>(messageSize) * batch;
        received.WaitFor(target);
    }
    KyrShutdown(sender, SD_BOTH);
    reader.join();
    KyrCloseSocket(sender);
    KyrCloseSocket(receiver);
    KyrCloseSocket(listener);
}
