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
#include "bench/KyrBenchSocketPair.h"
#include "tests/Support/KyrTestFreePort.h"

namespace {

// Two owners, a server and a client, each run their own network threads inside this process. The
// client's threads make the connection and hand its context to the client's router; the benchmark
// thread picks it up there and sends, and the server's router drains the receive buffer and adds
// to a byte counter. That counter is what the benchmark thread waits on, so an iteration covers
// the whole path from Send to the far side's read. The socket-pair baselines use the same message
// sizes and batches.
constexpr int kSmallSize = 64;
constexpr int kSmallBatch = 20000;
constexpr int kBulkSize = 64 * 1024;
constexpr int kBulkBatch = 256;

// Counts received bytes; the client's router takes the server socket and is ready at once.
class CCountingRouter : public IKyrTransportRouter
{
public:
    bool OnDataReceived(CKyrSocketContext* context) override
    {
        // One 1 MiB scratch buffer per thread, allocated on its first use, so workers never share
        // it and later calls do not allocate.
        thread_local std::vector<char> scratch(1 << 20);
        CKyrSerMemReaderDynamic& buffer = context->GetRecvBuffer();
        int available = buffer.GetAvailableSize();
        while (available > 0) {
            // Takes at most a scratch buffer at a time: 2.5 MiB available is read as 1 MiB, 1 MiB
            // and 0.5 MiB.
            int n = available < static_cast<int>(scratch.size()) ? available : static_cast<int>(scratch.size());
            buffer.Read(scratch.data(), n);
            available -= n;
            // Counted only after the bytes have left the receive buffer, so reaching the target
            // means that they were consumed as well.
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
        // The pointer is stored before the flags change, so whoever sees the router ready can
        // already find the socket. Clearing the needed flag tells the transport that no further
        // connection is wanted.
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

    CKyrBenchByteCounter m_received;
    // The defaults suit the server, which is ready from the start and asks for no connection;
    // RunTransport reverses both flags for the client.
    std::atomic<bool> m_ready{true};
    std::atomic<bool> m_needed{false};
    std::mutex m_mutex;
    CKyrSocketContext* m_server = nullptr;
};

class COwner : public IKyrTransportOwner
{
public:
    // The container receives this while the owner is still being built. It is the last member
    // declared, so the configuration, router and mutex exist by then.
    COwner() : m_router(new CCountingRouter()), m_contexts(new CKyrContextContainer(this)) { m_cfg.m_bNoDelay = true; }
    ~COwner() override
    {
        // The threads stop before the contexts are dealt with, so no worker is using them during
        // the teardown.
        if (m_manager)
            m_manager->Stop(10.0f);
        m_manager = nullptr;
        m_contexts->CheckContexts(true);
        // A second reference, so that clearing the member under the mutex does not destroy the
        // container there. The last release this function makes comes after the lock is gone, and
        // teardown code that calls GetContextContainer would not block on it.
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
        // Copies the counted pointer under the lock, so a caller keeps the container alive even if
        // the destructor clears the member right after.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_contexts;
    }
    CKyrSmartPtr<IKyrTransportRouter> GetTransportRouter() override { return m_router.Get(); }
    CKyrSmartPtr<CKyrSocketContext> CreateSocketContext(int initialState) override
    {
        CKyrSmartPtr<CKyrContextContainer> contexts = GetContextContainer();
        // Null once the destructor has cleared the container, so no new context is made during the
        // teardown.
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

// One client and one server net container on loopback, connected through their threads.
void RunTransport(benchmark::State& state, int messageSize, int batch)
{
    CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
    KyrSetEnv(env);
    {
        // The worker count comes from the benchmark's Arg and applies to both sides. The enclosing
        // block makes the owners go, client first, before the environment is cleared.
        int workers = static_cast<int>(state.range(0));
        int port = KyrTestFreePort();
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
        // Both flags have to be set before Start, as the client's threads may ask for them at
        // once; with the defaults the client would never want a connection.
        client.m_router->m_ready.store(false);
        client.m_router->m_needed.store(true);
        if (!server.Start() || !client.Start()) {
            state.SkipWithError("the transport did not start");
        } else {
            CKyrSmartPtr<CKyrSocketContext> context;
            // The connection is made on the client's own threads, so this yields until the router
            // has the context; the wait is outside the timed loop.
            while (!(context = client.m_router->ServerSocket()))
                std::this_thread::yield();
            int64_t target = 0;
            for (auto _ : state) {
                for (int i = 0; i < batch; ++i) {
                    // A new message for every send, so its allocation and fill are part of the
                    // transport's figure.
                    std::vector<char> message(static_cast<size_t>(messageSize), 'm');
                    context->Send(message, {1}, 1, false, 0);
                }
                // The server's counter is never reset, so the target grows with it: small batches
                // add 64 * 20,000 = 1,280,000 bytes, making the second target 2,560,000. The cast
                // comes first so that the product is computed in 64 bits.
                target += static_cast<int64_t>(messageSize) * batch;
                server.m_router->m_received.WaitFor(target);
            }
        }
    }
    KyrSetEnv(nullptr);
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(messageSize));
}

void RunSocketPair(benchmark::State& state, int messageSize, int batch)
{
    KyrBenchSocketPair(state, messageSize, batch);
    // The same two rates as in RunTransport, so the baseline's items and bytes per second compare
    // directly.
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(messageSize));
}

void BM_Baseline_SocketPairSmallMessages(benchmark::State& state) { RunSocketPair(state, kSmallSize, kSmallBatch); }
BENCHMARK(BM_Baseline_SocketPairSmallMessages)->UseRealTime();

void BM_TransportSmallMessages(benchmark::State& state) { RunTransport(state, kSmallSize, kSmallBatch); }
// Arg sets the workers per side. Real time is used because much of the work happens on other
// threads, which the benchmark thread's CPU time would miss.
BENCHMARK(BM_TransportSmallMessages)->Arg(1)->Arg(2)->UseRealTime();

void BM_Baseline_SocketPairBulk(benchmark::State& state) { RunSocketPair(state, kBulkSize, kBulkBatch); }
BENCHMARK(BM_Baseline_SocketPairBulk)->UseRealTime();

void BM_TransportBulk(benchmark::State& state) { RunTransport(state, kBulkSize, kBulkBatch); }
BENCHMARK(BM_TransportBulk)->Arg(1)->Arg(2)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
