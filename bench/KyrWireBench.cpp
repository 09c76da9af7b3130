// The frame cutter's throughput: a received block of frames handed to the cutter with a handler that
// skips each frame's data, against a memcpy of the same bytes. Small frames show the per-frame cost,
// large ones the per-byte cost.

#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

#include "KyrNetProtocol/KyrFrameCutter.h"
#include "KyrNetProtocol/KyrSocketState.h"
#include "Utils/Serializers/CKyrSerMemWriterDynamic.h"

namespace {

// Stands in for the connection so that the cutter runs without a network: it reports a connected
// state, and both Send overloads report success and drop what they are given.
class CBenchSocket : public IKyrSocketContextForPackets
{
public:
    int GetState() override { return SOCKST_CONNECT; }
    bool HasRouterNode() override { return true; }
    std::string GetLogName() override { return "<sock #1>"; }
    void SetRequestedDns() override {}
    void SetOldUcIsUpdating() override {}
    void SetProtocolIsCorrupted() override { m_corrupted = true; }
    // Hands out a default SKyrWireCfg, the same settings Stream writes its headers with and
    // CutFrames passes to the cutter; change one and the others must follow.
    bool GetWireCfg(SKyrWireCfg& cfg) override
    {
        cfg = SKyrWireCfg();
        return true;
    }
    bool Send(const void*, int, const std::vector<int>&, int) override { return true; }
    bool Send(std::vector<char>&, const std::vector<int>&, int) override { return true; }
    bool m_corrupted = false;
};

class CNullHandler : public IKyrFrameHandler
{
public:
    bool OnFrame(IKyrSocketContextForPackets&, CKyrRawPacket&, CKyrSerMemReaderDynamic& reader,
                 CKyrRawPacket::CSerializerRouter&) override
    {
        ++m_frames;
        // The result of the skip is the handler's answer for the frame, so a skip that fails is
        // reported to the cutter instead of being counted as a success.
        return reader.SkipToBlockEnd();
    }
    long m_frames = 0;
};

// frames single RPC packets of dataSize bytes each, back to back.
std::vector<char> Stream(int frames, int dataSize)
{
    std::vector<char> stream;
    std::vector<char> data(static_cast<size_t>(dataSize), 'd');
    for (int i = 0; i < frames; ++i) {
        CKyrSmartPtr<CKyrSerMemWriterDynamic> writer(new CKyrSerMemWriterDynamic());
        writer->Write(data.data(), dataSize);
        // The ids start at 1 and would wrap after 5000; the largest run here has 4096 frames, so
        // each frame in a stream has its own id.
        CKyrRawPacket::WriteRpcHeader(1 + i % 5000, 70000, SKyrWireCfg(), *writer);
        // An offset, not a pointer, because the resize may move the buffer. The size is read only
        // now, when the writer holds both data and header.
        const size_t at = stream.size();
        stream.resize(at + static_cast<size_t>(writer->GetSize()));
        writer->CopyTo(stream.data() + at, writer->GetSize());
    }
    return stream;
}

void CutFrames(benchmark::State& state, int frames, int dataSize)
{
    const std::vector<char> stream = Stream(frames, dataSize);
    CBenchSocket socket;
    CKyrSerMemReaderDynamic reader;
    CNullHandler handler;
    const SKyrWireCfg cfg;
    for (auto _ : state) {
        reader.AddData(stream.data(), static_cast<int>(stream.size()));
        // The reader lives across iterations, so bytes left over from one pass would run into the
        // next stream; it must be empty after each pass.
        if (!KyrCutFrames(socket, cfg, reader, handler) || reader.GetAvailableSize() != 0) {
            state.SkipWithError("the stream did not cut cleanly");
            break;
        }
    }
    // The handler counts over all iterations: 10 passes of 4096 frames must give 40960.
    if (handler.m_frames != static_cast<long>(state.iterations()) * frames)
        state.SkipWithError("frames were lost");
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

void CopyFrames(benchmark::State& state, int frames, int dataSize)
{
    const std::vector<char> stream = Stream(frames, dataSize);
    std::vector<char> target(stream.size());
    for (auto _ : state) {
        memcpy(target.data(), stream.data(), stream.size());
        // Nothing reads the target, so without this and the clobber below the compiler could drop
        // the copy.
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}

// 4096 frames of 64 bytes carry 256 KiB of data, against 1 MiB in the large case's 64 frames of
// 16384; compare rates, not times, between the two.
void BM_FrameCutter_Small(benchmark::State& state) { CutFrames(state, 4096, 64); }
void BM_Baseline_MemcpyFrames_Small(benchmark::State& state) { CopyFrames(state, 4096, 64); }
void BM_FrameCutter_Large(benchmark::State& state) { CutFrames(state, 64, 16384); }
void BM_Baseline_MemcpyFrames_Large(benchmark::State& state) { CopyFrames(state, 64, 16384); }

BENCHMARK(BM_FrameCutter_Small);
BENCHMARK(BM_Baseline_MemcpyFrames_Small);
BENCHMARK(BM_FrameCutter_Large);
BENCHMARK(BM_Baseline_MemcpyFrames_Large);

} // namespace

BENCHMARK_MAIN();
