// Log-file costs against their plain baselines: in-memory gzip against zlib's compress2 at the same
// level on the same data.

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "Utils/KyrGzip.h"

namespace {

// 4 MiB of log-like lines.
const std::vector<char>& LogText()
{
    static const std::vector<char> text = [] {
        std::mt19937 random(11);
        std::vector<char> bytes;
        while (bytes.size() < 4u * 1024 * 1024) {
            std::string line = "l[" + std::to_string(1000 + random() % 50) + "] [ROUTER] Packet sent, size: " +
                               std::to_string(random() % 65536) + ", node: " + std::to_string(random() % 4096) +
                               " [2021:03:05 09:07:02." + std::to_string(random() % 1000) + " KyrRouter.cpp(" +
                               std::to_string(random() % 900) + ")]\n";
            bytes.insert(bytes.end(), line.begin(), line.end());
        }
        return bytes;
    }();
    return text;
}

void BM_GzipCompress(benchmark::State& state)
{
    const std::vector<char>& input = LogText();
    std::vector<char> output;
    for (auto _ : state) {
        if (!KyrGzipCompress(input, output))
            state.SkipWithError("gzip failed");
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_GzipCompress)->Unit(benchmark::kMillisecond);

void BM_Baseline_Compress2(benchmark::State& state)
{
    const std::vector<char>& input = LogText();
    std::vector<Bytef> output(compressBound(static_cast<uLong>(input.size())));
    for (auto _ : state) {
        uLongf size = static_cast<uLongf>(output.size());
        if (compress2(output.data(), &size, reinterpret_cast<const Bytef*>(input.data()),
                      static_cast<uLong>(input.size()), 6) != Z_OK)
            state.SkipWithError("compress2 failed");
        benchmark::DoNotOptimize(output.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Baseline_Compress2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
