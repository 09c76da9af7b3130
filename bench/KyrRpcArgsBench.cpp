// RPC argument records through the RPC serializer against baselines: a 64 KiB transfer unit against
// memcpy of its bytes, and a list of block requests against the same bytes written by hand-coded
// calls (the cost of walking the member descriptors).

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

#include "RpcArgs/CKyrRpcArgs.h"
#include "Utils/Serializers/CKyrSerMemReaderStatic.h"
#include "Utils/Serializers/CKyrSerMemWriterStatic.h"
#include "Utils/Serializers/CKyrSerializerPacked.h"

namespace {

// Records are filled once outside the timing, then each iteration builds a fresh in-memory reader
// or writer and a serializer on top of it and passes the records through. Construction of both is
// therefore part of every serializer figure, including the hand-written baseline, which leaves
// only the way the members are visited to differ between the two list runs. The record types must
// be registered before any run, which main takes care of.
constexpr int kUnitBytes = 64 * 1024;
constexpr int kRequests = 1000;

// Configured as the RPC serializer: packed, limits 2^20 and 102,400, full-range integers.
CKyrSmartPtr<CKyrSerializerPacked> RpcSerializer(CKyrSerializer::ISource* source,
                                                 CKyrSerializer::IDestination* destination)
{
    CKyrSmartPtr<CKyrSerializerPacked> serializer(
        new CKyrSerializerPacked(source, destination, 1 << 20, 102400, true, false));
    // Both runs that write and runs that read get their serializer from this function, so the two
    // sides agree on the integer form; changing a setting for one side only would make the bytes
    // unreadable to the other.
    serializer->SetFullRange32(true);
    serializer->SetFullRange64(true);
    return serializer;
}

CKyrRpcArgs::CUsTransferUnit MakeUnit()
{
    CKyrRpcArgs::CUsTransferUnit unit;
    unit.m_hash.assign(20, 'h');
    unit.m_transferUnitIndex = 3;
    unit.m_data.assign(kUnitBytes, 'd');
    return unit;
}

std::vector<CKyrRpcArgs::CUsTransferUnitInfo> MakeRequests()
{
    std::vector<CKyrRpcArgs::CUsTransferUnitInfo> requests(kRequests);
    for (int i = 0; i < kRequests; ++i) {
        // The fill byte repeats every 256 requests, so request 256 carries the same hash as
        // request 0; only the size of the hashes matters here.
        requests[static_cast<size_t>(i)].m_hash.assign(20, static_cast<char>(i));
        requests[static_cast<size_t>(i)].m_transferUnitIndex = -1;
    }
    return requests;
}

void BM_TransferUnitWrite64K(benchmark::State& state)
{
    CKyrRpcArgs::CUsTransferUnit unit = MakeUnit();
    // The 64 bytes beyond the data leave room for the 20-byte hash, the index and the length
    // prefixes.
    std::vector<uint8_t> buffer(kUnitBytes + 64);
    for (auto _ : state) {
        // A new writer starts again at the front of the buffer; the buffer has room for one unit
        // only, so a writer kept across iterations would run out of space on the second.
        CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
        CKyrSmartPtr<CKyrSerializerPacked> serializer = RpcSerializer(nullptr, &writer);
        benchmark::DoNotOptimize(unit.Serialize(*serializer));
    }
    // Only the payload is counted, not the hash, index or prefixes, so the rate lines up with the
    // memcpy baseline.
    state.SetBytesProcessed(state.iterations() * kUnitBytes);
}
BENCHMARK(BM_TransferUnitWrite64K);

void BM_TransferUnitRead64K(benchmark::State& state)
{
    CKyrRpcArgs::CUsTransferUnit unit = MakeUnit();
    std::vector<uint8_t> buffer(kUnitBytes + 64);
    // The unit is encoded once before the loop, and each iteration then decodes those same bytes
    // through a new reader.
    CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
    (void)unit.Serialize(*RpcSerializer(nullptr, &writer));
    // Declared outside the loop so that storage it already holds can serve the next read.
    CKyrRpcArgs::CUsTransferUnit read;
    for (auto _ : state) {
        CKyrSerMemReaderStatic reader(buffer.data(), static_cast<int>(buffer.size()));
        CKyrSmartPtr<CKyrSerializerPacked> serializer = RpcSerializer(&reader, nullptr);
        benchmark::DoNotOptimize(read.Serialize(*serializer));
    }
    state.SetBytesProcessed(state.iterations() * kUnitBytes);
}
BENCHMARK(BM_TransferUnitRead64K);

void BM_Baseline_RpcArgsMemcpy64K(benchmark::State& state)
{
    std::vector<char> source(kUnitBytes, 'd');
    std::vector<char> destination(kUnitBytes);
    for (auto _ : state) {
        memcpy(destination.data(), source.data(), kUnitBytes);
        benchmark::DoNotOptimize(destination.data());
        // Makes the compiler treat the copied bytes as observed, so the memcpy cannot be dropped
        // as dead work.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kUnitBytes);
}
BENCHMARK(BM_Baseline_RpcArgsMemcpy64K);

void BM_UnitInfoListWrite(benchmark::State& state)
{
    std::vector<CKyrRpcArgs::CUsTransferUnitInfo> requests = MakeRequests();
    // 32 bytes per request, 32,000 in all: 20 for the hash, leaving 12 for its length and the
    // index.
    std::vector<uint8_t> buffer(kRequests * 32);
    for (auto _ : state) {
        CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
        CKyrSmartPtr<CKyrSerializerPacked> serializer = RpcSerializer(nullptr, &writer);
        benchmark::DoNotOptimize(serializer->SerializeVector(requests));
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_UnitInfoListWrite);

// The same bytes through the same serializer, member by member in code.
void BM_Baseline_UnitInfoListHandWritten(benchmark::State& state)
{
    std::vector<CKyrRpcArgs::CUsTransferUnitInfo> requests = MakeRequests();
    std::vector<uint8_t> buffer(kRequests * 32);
    for (auto _ : state) {
        CKyrSerMemWriterStatic writer(buffer.data(), static_cast<int>(buffer.size()), 0);
        CKyrSmartPtr<CKyrSerializerPacked> serializer = RpcSerializer(nullptr, &writer);
        int count = kRequests;
        // The element count goes first, then hash and index for each request; this order has to
        // follow the list form for the bytes to match. After a failure the && chain skips the
        // remaining calls.
        bool ok = serializer->Serialize(count);
        for (auto& request : requests)
            ok = ok && serializer->Serialize(request.m_hash) && serializer->Serialize(request.m_transferUnitIndex);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_Baseline_UnitInfoListHandWritten);

} // namespace

int main(int argc, char** argv)
{
    // Registration has to come before the benchmarks run, and BENCHMARK_MAIN would leave no place
    // for it, hence the written-out main.
    CKyrRpcArgs::RegisterAll();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
