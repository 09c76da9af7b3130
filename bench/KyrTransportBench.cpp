// The transport against a plain blocking socket pair on loopback: small messages per second and bulk
// bytes per second from a client's socket context to a server's accepted context, with one and two
// I/O workers on each side. Every iteration moves a batch one way and ends when the receiving side has
// counted every byte.

#include <atomic>
#include <condition_variable>
#include <benchmark/benchmark.h>
#include <mutex>
#include <netinet/tcp.h>
#include <thread>
#include <vector>

#include "KyrNetProtocol/Transport/CKyrContextContainer.h"
#include "KyrNetProtocol/Transport/CKyrNetThreadManager.h"
#include "KyrNetProtocol/Transport/IKyrTransportOwner.h"
#include "KyrNetProtocol/Transport/IKyrTransportRouter.h"
#include "bench/KyrBenchEnv.h"

namespace {

constexpr int kSmallSize = 64;
constexpr int kSmallBatch = 20000;
constexpr int kBulkSize = 64 * 1024;
constexpr int kBulkBatch = 256;

// A byte count that the sending thread waits on without taking a processor from the threads it waits for.
class CByteCounter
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

// Counts received bytes; the client's router takes the server socket and is ready at once.
class CCountingRouter : public IKyrTransportRouter
{
public:
    bool OnDataReceived(CKyrSocketContext* context) override
    {
        thread_local std::vector<char> scratch(1 << 20);
        CKyrSerMemReaderDynamic& buffer = context->GetRecvBuffer();
        int available = buffer.GetAvailableSize();
        while (available > 0) {
            int n = available < static_cast<int>(scratch.size()) ? available : static_cast<int>(scratch.size());
            buffer.Read(scratch.data(), n);
            available -= n;
            m_received.Add(n);
        }
        return true;
    }
    void OnSocketClosed(CKyrSocketContext*, int) override {}
    bool IsReady() override { return m_ready.load(); }
    bool IsConnectionNeeded() override { return m_needed.load(); }
    void SetServerSocket(CKyrSocketContext* context) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_server = context;
        m_needed.store(false);
        m_ready.store(true);
    }
    void CheckNodes() override {}
    void OnSendCompleted(CKyrSocketContext*, const std::vector<int>&) override {}
    void RemoveNode(const CKyrSmartPtr<IKyrTransportNode>&, int) override {}
    void GetNodeCounts(int& serverNodes, int& clientNodes) override { serverNodes = clientNodes = 0; }

    CKyrSmartPtr<CKyrSocketContext> ServerSocket()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_server;
    }

    CByteCounter m_received;
    std::atomic<bool> m_ready{true};
    std::atomic<bool> m_needed{false};
    std::mutex m_mutex;
    CKyrSocketContext* m_server = nullptr;
};

class COwner : public IKyrTransportOwner
{
public:
    COwner() : m_router(new CCountingRouter()), m_contexts(new CKyrContextContainer(this)) { m_cfg.m_bNoDelay = true; }
    ~COwner() override
    {
        if (m_manager)
            m_manager->Stop(10.0f);
        m_manager = nullptr;
        m_contexts->CheckContexts(true);
        CKyrSmartPtr<CKyrContextContainer> contexts = m_contexts;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_contexts = nullptr;
        }
    }
    bool Start()
    {
        m_manager = new CKyrNetThreadManager(this);
        return m_manager->Start();
    }
    const SKyrNetContainerCfg& GetCfg() override { return m_cfg; }
    CKyrSmartPtr<CKyrContextContainer> GetContextContainer() override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_contexts;
    }
    CKyrSmartPtr<IKyrTransportRouter> GetTransportRouter() override { return m_router.Get(); }
    CKyrSmartPtr<CKyrSocketContext> CreateSocketContext(int initialState) override
    {
        CKyrSmartPtr<CKyrContextContainer> contexts = GetContextContainer();
        return contexts ? CKyrSmartPtr<CKyrSocketContext>(new CKyrSocketContext(contexts, initialState)) : nullptr;
    }
    CKyrSmartPtr<IKyrSessionRestore> CreateSessionRestore(bool) override { return nullptr; }
    void StatWrkAddTime(float) override {}
    void StatZipGet(int counters[4]) override { counters[0] = counters[1] = counters[2] = counters[3] = 0; }
    int GetInvalidPacketCount() override { return 0; }

    SKyrNetContainerCfg m_cfg;
    CKyrSmartPtr<CCountingRouter> m_router;
    CKyrSmartPtr<CKyrNetThreadManager> m_manager;

private:
    std::mutex m_mutex;
    CKyrSmartPtr<CKyrContextContainer> m_contexts;
};

int FreePort()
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

// One client and one server net container on loopback, connected through their threads.
void RunTransport(benchmark::State& state, int messageSize, int batch)
{
    CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
    KyrSetEnv(env);
    {
        int workers = static_cast<int>(state.range(0));
        int port = FreePort();
        COwner server;
        server.m_cfg.m_iAcceptorThreads = 1;
        server.m_cfg.m_iListeningPort = port;
        server.m_cfg.m_bLocalOnly = true;
        server.m_cfg.m_iWorkerThreads = workers;
        COwner client;
        client.m_cfg.m_strAddress = "127.0.0.1";
        client.m_cfg.m_iPort = port;
        client.m_cfg.m_iWorkerThreads = workers;
        client.m_cfg.m_fConnectionPause = 0.01f;
        client.m_router->m_ready.store(false);
        client.m_router->m_needed.store(true);
        if (!server.Start() || !client.Start()) {
            state.SkipWithError("the transport did not start");
        } else {
            CKyrSmartPtr<CKyrSocketContext> context;
            while (!(context = client.m_router->ServerSocket()))
                std::this_thread::yield();
            int64_t target = 0;
            for (auto _ : state) {
                for (int i = 0; i < batch; ++i) {
                    std::vector<char> message(static_cast<size_t>(messageSize), 'm');
                    context->Send(message, {1}, 1, false, 0);
                }
                target += static_cast<int64_t>(messageSize) * batch;
                server.m_router->m_received.WaitFor(target);
            }
        }
    }
    KyrSetEnv(nullptr);
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(messageSize));
}

// A plain blocking TCP pair on loopback: the benchmark thread sends, a reader thread counts.
void RunSocketPair(benchmark::State& state, int messageSize, int batch)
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

    CByteCounter received;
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
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(messageSize));
}

void BM_Baseline_SocketPairSmallMessages(benchmark::State& state) { RunSocketPair(state, kSmallSize, kSmallBatch); }
BENCHMARK(BM_Baseline_SocketPairSmallMessages)->UseRealTime();

void BM_TransportSmallMessages(benchmark::State& state) { RunTransport(state, kSmallSize, kSmallBatch); }
BENCHMARK(BM_TransportSmallMessages)->Arg(1)->Arg(2)->UseRealTime();

void BM_Baseline_SocketPairBulk(benchmark::State& state) { RunSocketPair(state, kBulkSize, kBulkBatch); }
BENCHMARK(BM_Baseline_SocketPairBulk)->UseRealTime();

void BM_TransportBulk(benchmark::State& state) { RunTransport(state, kBulkSize, kBulkBatch); }
BENCHMARK(BM_TransportBulk)->Arg(1)->Arg(2)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
