// RPC calls end to end on loopback: a client container logged in to the loopback test server (node
// address kind) sends calls through its server node and the server executes them; one iteration is a
// batch of calls and ends when the server has executed the last. Measured with and without the
// client's session-restore history, against a plain blocking TCP pair on loopback that moves the same
// bytes (the calls' frame bytes as the client counted them) in the same run.

#include <benchmark/benchmark.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "KyrNetProtocol/Router/CKyrRouter.h"
#include "KyrNetProtocol/Transport/CKyrSocketContext.h"
#include "Platform/KyrSockets.h"
#include "bench/KyrBenchEnv.h"
#include "bench/KyrBenchSocketPair.h"
#include "tests/Support/CKyrTestRouterClient.h"
#include "tests/Support/CKyrTestRouterServer.h"

namespace {

constexpr int kBlobSize = 64 * 1024;
constexpr int kBlobBatch = 64;
constexpr int kSmallBatch = 2000;

// The frame bytes of one call of each kind, measured by the RPC runs for the baselines.
std::mutex g_sizeMutex;
double g_blobFrameBytes = kBlobSize + 8;
double g_smallFrameBytes = 16;

class CLoopback
{
public:
    explicit CLoopback(bool history)
    {
        m_env = new CKyrBenchEnv();
        KyrSetEnv(m_env);
        m_server = new CKyrTestRouterServer();
        m_client = new CKyrTestRouterClient();
        SKyrNetContainerCfg server;
        server.m_shortRpcClassIds = true;
        server.m_bNoDelay = true;
        server.m_bAcceptRestoreSsn = history;
        server.m_fAcceptRestoreSsnTimeout = 600.0f;
        SKyrNetContainerCfg client;
        client.m_shortRpcClassIds = true;
        client.m_bNoDelay = true;
        client.m_fConnectionPause = 0.01f;
        if (history) {
            client.m_iSessionId = 1;
            client.m_bRestoreSsn = true;
            client.m_iRestoreSsnConnAttempts = 3;
            client.m_fRestoreSsnTimeout = 30.0f;
            client.m_iMaxSizeKeepSentPackets = 64 << 20;
            client.m_fTimeoutKeepSentPackets = 600.0f;
        }
        if (m_server->Start(server) && m_client->Start(m_server->GetPort(), client))
            m_node = m_client->WaitForServer(1);
    }
    ~CLoopback()
    {
        m_node = nullptr;
        m_client->CloseConnection();
        m_server->CloseConnection();
        m_client = nullptr;
        m_server = nullptr;
        KyrSetEnv(nullptr);
    }
    // Bytes the client's server socket has sent so far.
    int64_t SentBytes()
    {
        CKyrSmartPtr<CKyrSocketContext> socket = m_node ? m_node->GetTransport() : nullptr;
        return socket ? socket->GetCounters().bytesSent : 0;
    }

    CKyrSmartPtr<CKyrBenchEnv> m_env;
    CKyrSmartPtr<CKyrTestRouterServer> m_server;
    CKyrSmartPtr<CKyrTestRouterClient> m_client;
    CKyrSmartPtr<CKyrTestRouterClient::CServerNode> m_node;
};

void RunRpc(benchmark::State& state, bool blobs, bool history)
{
    CLoopback loopback(history);
    if (!loopback.m_node) {
        state.SkipWithError("the client did not get its node address");
        return;
    }
    const int batch = blobs ? kBlobBatch : kSmallBatch;
    const std::vector<char> blob(kBlobSize, 'b');
    const int64_t sentBefore = loopback.SentBytes();
    size_t executed = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (blobs)
                loopback.m_node->SendBlob(blob);
            else
                loopback.m_node->SendHello(i, "x");
        }
        executed += static_cast<size_t>(batch);
        if (!loopback.m_server->Calls().WaitForCount(executed, 60.0)) {
            state.SkipWithError("calls did not arrive");
            return;
        }
        state.PauseTiming();
        loopback.m_server->Calls().Clear();
        executed = 0;
        state.ResumeTiming();
    }
    const int64_t calls = state.iterations() * batch;
    const double frameBytes = static_cast<double>(loopback.SentBytes() - sentBefore) / static_cast<double>(calls);
    {
        std::lock_guard<std::mutex> guard(g_sizeMutex);
        (blobs ? g_blobFrameBytes : g_smallFrameBytes) = frameBytes;
    }
    state.SetItemsProcessed(calls);
    state.SetBytesProcessed(calls * static_cast<int64_t>(blobs ? kBlobSize : 0));
    state.counters["frame_bytes"] = frameBytes;
}

// A plain blocking TCP pair on loopback: the benchmark thread sends, a reader thread counts.
void RunSocketPair(benchmark::State& state, bool blobs)
{
    int messageSize = 0;
    {
        std::lock_guard<std::mutex> guard(g_sizeMutex);
        messageSize = static_cast<int>(blobs ? g_blobFrameBytes : g_smallFrameBytes);
    }
    const int batch = blobs ? kBlobBatch : kSmallBatch;
    KyrBenchSocketPair(state, messageSize, batch);
    const int64_t calls = state.iterations() * batch;
    state.SetItemsProcessed(calls);
    state.SetBytesProcessed(calls * static_cast<int64_t>(blobs ? kBlobSize : 0));
    state.counters["frame_bytes"] = messageSize;
}

void BM_RpcSmallCalls(benchmark::State& state) { RunRpc(state, false, false); }
void BM_RpcSmallCallsWithHistory(benchmark::State& state) { RunRpc(state, false, true); }
void BM_RpcBlob64K(benchmark::State& state) { RunRpc(state, true, false); }
void BM_RpcBlob64KWithHistory(benchmark::State& state) { RunRpc(state, true, true); }
void BM_Baseline_SocketPairSmallCallBytes(benchmark::State& state) { RunSocketPair(state, false); }
void BM_Baseline_SocketPairBlob64KBytes(benchmark::State& state) { RunSocketPair(state, true); }

// The RPC runs come first: they measure the frame sizes the baselines then move.
BENCHMARK(BM_RpcSmallCalls)->UseRealTime();
BENCHMARK(BM_RpcSmallCallsWithHistory)->UseRealTime();
BENCHMARK(BM_RpcBlob64K)->UseRealTime();
BENCHMARK(BM_RpcBlob64KWithHistory)->UseRealTime();
BENCHMARK(BM_Baseline_SocketPairSmallCallBytes)->UseRealTime();
BENCHMARK(BM_Baseline_SocketPairBlob64KBytes)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
