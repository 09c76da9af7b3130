// Log-file costs against their plain baselines: lines through the log into its file against raw
// write(2) calls of the same lines, and in-memory gzip against zlib's compress2 at the same level on
// the same data.

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "bench/KyrBenchEnv.h"
#include "Utils/CKyrDirectory.h"
#include "Utils/CKyrFileLogOutput.h"
#include "Utils/CKyrStrConversion.h"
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

// Each repetition writes this many lines (about 25 MB), so the files stay a bounded size.
constexpr int kLines = 200000;

std::string TempFolder()
{
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kyrbench.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

void BM_FileLogLines(benchmark::State& state)
{
    std::wstring folder = CKyrStrConversion::Utf8ToWide(TempFolder());
    CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
    KyrSetEnv(env);
    env->m_log = new CKyrLog();
    // The launcher's own set-up: time-stamped name in "LogBackups", no rotation.
    env->m_log->AddOutput(new CKyrFileLogOutput(folder, L"start.log", CKyrFileLogOutput::KYR_FILELOG_TIMESTAMPED,
                                                L"LogBackups", false));
    int i = 0;
    for (auto _ : state) {
        ++i;
        KYR_LOG_SRC(KYR_LOG_LINE, KYR_LOGSRC_ROUTER, "Packet sent, size: %d, node: %d", i, i & 4095);
    }
    state.SetItemsProcessed(state.iterations());
    env->m_log = nullptr;
    KyrSetEnv(nullptr);
    CKyrDirectory::Delete(folder, true, true, false);
}
BENCHMARK(BM_FileLogLines)->Iterations(kLines);

void BM_Baseline_WriteLines(benchmark::State& state)
{
    std::string folder = TempFolder();
    std::string path = folder + "/raw.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A line of the same shape and length as the log's.
    const std::string line = "l[4242] [ROUTER] Packet sent, size: 123456, node: 1234 [2021:03:05 09:07:02.005 "
                             "KyrFileLogBench.cpp(57)]\n";
    for (auto _ : state) {
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
    unlink(path.c_str());
    rmdir(folder.c_str());
}
BENCHMARK(BM_Baseline_WriteLines)->Iterations(kLines);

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
BENCHMARK(BM_GzipCompress);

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
BENCHMARK(BM_Baseline_Compress2);

} // namespace

BENCHMARK_MAIN();
