// Log-file costs against their plain baselines: lines through the log into its file against raw
// write(2) calls of the same lines, and in-memory gzip against zlib's compress2 at the same level on
// the same data. A flood of 1 GiB of lines into the launcher's log (compression off) against the
// same bytes appended to one plain file, as the log grew before it had a bound: the disk each
// leaves behind (disk_MiB).

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

constexpr int64_t kFloodBytes = 1LL << 30;
// Lines of about 1 KiB: a page or a peer that floods the log sends long ones.
const std::string& FloodText()
{
    static const std::string text(1000, 'f');
    return text;
}

// One flood line as the log file holds it (its prefix, the text, the source and the time).
const std::string& FloodLine()
{
    static const std::string line = [] {
        IKyrLogOutput::CLogMessage message(KYR_LOG_LINE, __FILE__, __LINE__);
        message.m_text = CKyrStrConversion::Utf8ToWide(FloodText());
        return CKyrStrConversion::WideToStr(message.FormatLine());
    }();
    return line;
}

int64_t FolderBytes(const std::string& folder)
{
    int64_t total = 0;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->is_regular_file(error))
            total += static_cast<int64_t>(it->file_size(error));
    }
    return total;
}

void BM_LogFlood_1GiB(benchmark::State& state)
{
    int64_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = TempFolder();
        CKyrSmartPtr<CKyrBenchEnv> env(new CKyrBenchEnv());
        KyrSetEnv(env);
        env->m_log = new CKyrLog();
        env->m_log->AddOutput(new CKyrFileLogOutput(CKyrStrConversion::Utf8ToWide(folder), L"start.log",
                                                    CKyrFileLogOutput::KYR_FILELOG_TIMESTAMPED, L"LogBackups", false));
        state.ResumeTiming();
        for (int64_t written = 0; written < kFloodBytes; written += static_cast<int64_t>(FloodLine().size()))
            KYR_LOG(KYR_LOG_LINE, "%s", FloodText().c_str());
        state.PauseTiming();
        env->m_log = nullptr;
        KyrSetEnv(nullptr);
        left = FolderBytes(folder);
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        state.ResumeTiming();
    }
    state.counters["disk_MiB"] = static_cast<double>(left) / (1 << 20);
}
BENCHMARK(BM_LogFlood_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Baseline_PlainFlood_1GiB(benchmark::State& state)
{
    // The same lines appended to one file without a bound.
    const std::string& line = FloodLine();
    int64_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = TempFolder();
        const std::string path = folder + "/start.log";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        state.ResumeTiming();
        for (int64_t written = 0; written < kFloodBytes; written += static_cast<int64_t>(line.size())) {
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                state.SkipWithError("write failed");
                break;
            }
        }
        state.PauseTiming();
        close(fd);
        left = FolderBytes(folder);
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        state.ResumeTiming();
    }
    state.counters["disk_MiB"] = static_cast<double>(left) / (1 << 20);
}
BENCHMARK(BM_Baseline_PlainFlood_1GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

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
