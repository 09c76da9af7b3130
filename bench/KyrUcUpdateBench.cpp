// A whole update over loopback, against baselines measured in the same run.
//
// Full install: the launcher program (started as a child process, logged in with the test server's
// login reply) brings a folder that holds only the launcher's files to a generated build of 1 GiB
// that the test update server publishes from the page cache, with 64 KiB blocks of 16 KiB units (the
// defaults) and with 1 MiB blocks of 64 KiB units, each with the server's default answers (single
// calls, RpcBatches and, in turn, zipped RpcBatches where zipping shrinks them) and with zipped
// batches off (zip:0). Baselines: dd writing every file of the tree with oflag=dsync at the same block
// size (what one flushed write per block costs at least), the block steps alone (every block read,
// hashed, and written to its work copy with a data flush and its flag byte on one open, with no
// network and no engine: the floor of the block write as the engine does it), "cp -r" of the same
// tree, and a plain TCP connection on 127.0.0.1 that carries the same files' bytes from a reader to a
// writer of the same file names. The install's counters give the updater's CPU seconds and peak resident memory (the
// child's own, from wait4; the child is started from a small process forked early, see CSpawner), the
// server's CPU seconds (this process's, which holds nothing else busy during the install) and its
// MB/s. The comparison of the folder with the build (SHA-1 of every block) follows outside the timing.
//
// Each timed run of 1 GiB starts a few seconds after the previous run's output was removed. On a
// virtual machine that hands freed memory back to its host, the first write to such a page costs
// several microseconds (over a second per GiB of page cache); a run started right after a removal
// reuses pages that have not been handed back yet. The pause gives every run the same start.
//
// Incremental update: the installed folder, then 1% of the blocks of a 256 MiB build changed (spread
// over the first blocks of its packs, which the check always samples). The figure's "time" is the
// bytes the server sent (1 ns per byte, manual time), the baseline's the bytes of the changed blocks,
// so the ratio reads as wire bytes per changed byte.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Utils/CKyrStrConversion.h"
#include "Utils/Crypt/CKyrCrHash.h"
#include "Utils/Crypt/CKyrCrProv.h"
#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kFullBytes = int64_t(1) << 30;
constexpr int64_t kIncrementalBytes = int64_t(256) << 20;
// The incremental update's geometry.
constexpr int kBlockSize = 1 << 20;
constexpr int kUnitSize = 64 << 10;

SKyrTestPublishCfg PublishCfg(int blockSize = kBlockSize, int unitSize = kUnitSize)
{
    SKyrTestPublishCfg cfg;
    cfg.m_blockSize = blockSize;
    cfg.m_unitSize = unitSize;
    KyrUpdToolLauncherCfg(cfg);
    return cfg;
}

// Lets the memory freed by the previous run's removal be handed back before a timed run starts.
void Settle()
{
    std::this_thread::sleep_for(std::chrono::seconds(4));
}

double CpuSeconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double OwnCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return CpuSeconds(usage);
}

struct SChildResult
{
    int status = -1;
    long maxRssKiB = 0;
    double cpuSeconds = 0.0;
};

// Runs the launcher in the folder with the login reply and waits for it.
SChildResult RunUpdaterNow(const std::string& folder, const std::string& loginReply)
{
    SChildResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(120);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("KYR_UC_LOGIN_REPLY", loginReply.c_str(), 1);
        execl("./" KYR_UPD_TOOL_START_FILE, "./" KYR_UPD_TOOL_START_FILE, static_cast<char*>(nullptr));
        _exit(121);
    }
    rusage usage{};
    if (pid > 0 && wait4(pid, &result.status, 0, &usage) == pid) {
        result.maxRssKiB = usage.ru_maxrss;
        result.cpuSeconds = CpuSeconds(usage);
    }
    return result;
}

bool ReadAll(int fd, void* data, size_t size)
{
    for (char* at = static_cast<char*>(data); size > 0;) {
        const ssize_t n = read(fd, at, size);
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    for (const char* at = static_cast<const char*>(data); size > 0;) {
        const ssize_t n = write(fd, at, size);
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Starts the updaters from a small process forked before the benchmark grows. A child's ru_maxrss
// keeps the resident size it had when it called exec, which after a fork is its parent's: an updater
// forked from this process (which holds the test server, its read buffers and the baselines' buffers)
// would report this process's size whenever that is the larger.
class CSpawner
{
public:
    CSpawner()
    {
        int requests[2], replies[2];
        if (pipe(requests) != 0 || pipe(replies) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            close(requests[1]);
            close(replies[0]);
            Serve(requests[0], replies[1]);
            _exit(0);
        }
        close(requests[0]);
        close(replies[1]);
        m_requests = requests[1];
        m_replies = replies[0];
    }
    ~CSpawner()
    {
        if (m_requests >= 0)
            close(m_requests);
        if (m_replies >= 0)
            close(m_replies);
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
    }
    SChildResult Run(const std::string& folder, const std::string& loginReply)
    {
        SChildResult result;
        if (m_pid <= 0 || !WriteText(m_requests, folder) || !WriteText(m_requests, loginReply) ||
            !ReadAll(m_replies, &result, sizeof(result)))
            return SChildResult();
        return result;
    }

private:
    static bool WriteText(int fd, const std::string& text)
    {
        const uint32_t length = static_cast<uint32_t>(text.size());
        return WriteAll(fd, &length, sizeof(length)) && WriteAll(fd, text.data(), text.size());
    }
    static bool ReadText(int fd, std::string& text)
    {
        uint32_t length = 0;
        if (!ReadAll(fd, &length, sizeof(length)))
            return false;
        text.assign(length, '\0');
        return ReadAll(fd, text.data(), length);
    }
    static void Serve(int requests, int replies)
    {
        for (;;) {
            std::string folder, loginReply;
            if (!ReadText(requests, folder) || !ReadText(requests, loginReply))
                return;
            const SChildResult result = RunUpdaterNow(folder, loginReply);
            if (!WriteAll(replies, &result, sizeof(result)))
                return;
        }
    }

    pid_t m_pid = -1;
    int m_requests = -1;
    int m_replies = -1;
};

CSpawner& Spawner()
{
    static CSpawner spawner;
    return spawner;
}

// Runs the launcher, logged in to the server, in a folder that holds its files.
SChildResult RunUpdater(CKyrTestUpdateServer& server, const std::string& folder,
                        const SKyrTestPublishCfg& cfg = PublishCfg())
{
    return Spawner().Run(folder, KyrUpdToolLoginReply(server, cfg, KYR_UPD_TOOL_SESSION_ID));
}

// The run finished and the folder equals the server's build.
bool Succeeded(const SChildResult& result, CKyrTestUpdateServer& server, const std::string& folder)
{
    if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0)
        return false;
    CKyrSmartPtr<CKyrBuildInfo> build = server.GetBuild();
    std::vector<std::string> differences;
    return build && KyrUpdToolFolderEqualsBuild(folder, *build, {}, differences);
}

// The regular files below the folder, by their paths relative to it.
std::vector<std::string> RegularFiles(const std::string& folder)
{
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files.push_back(fs::relative(entry.path(), folder).string());
    }
    return files;
}

// The generated builds, made once per run and removed at exit; also the benchmarks' environment.
class CBench : public CKyrBenchTempEnv
{
public:
    CBench() : CKyrBenchTempEnv("kyrupdbench")
    {
        (void)Spawner(); // while this process is still small
        m_ok = !m_path.empty() && KyrUpdToolGenerateBuild(m_path + "/full", kFullBytes) &&
               KyrUpdToolGenerateBuild(m_path + "/small", kIncrementalBytes);
    }

    bool m_ok = false;
};

CBench& Bench()
{
    static CBench bench;
    return bench;
}

// Arguments: block size, unit size, zipped batches on (1) or off (0).
void BM_FullInstall_1GiB(benchmark::State& state)
{
    CBench& bench = Bench();
    const SKyrTestPublishCfg cfg = PublishCfg(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    CKyrTestUpdateServer server;
    if (!bench.m_ok || !server.Publish(bench.m_path + "/full", cfg) || !server.Start()) {
        state.SkipWithError("no build or no server");
        return;
    }
    server.SetZippedBatches(state.range(2) != 0);
    const std::string install = bench.m_path + "/install";
    long maxRss = 0;
    double updaterCpu = 0.0;
    double serverCpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(install);
        KyrUpdToolCopyLauncher(install);
        Settle();
        const double ownCpu = OwnCpuSeconds();
        state.ResumeTiming();
        const SChildResult result = RunUpdater(server, install, cfg);
        state.PauseTiming();
        serverCpu += OwnCpuSeconds() - ownCpu;
        if (!Succeeded(result, server, install)) {
            state.SkipWithError("the update failed or the folder differs from the build");
            break;
        }
        state.ResumeTiming();
        maxRss = std::max(maxRss, result.maxRssKiB);
        updaterCpu += result.cpuSeconds;
    }
    fs::remove_all(install);
    const double runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetBytesProcessed(state.iterations() * kFullBytes);
    state.counters["peak_rss_MiB"] = static_cast<double>(maxRss) / 1024.0;
    state.counters["updater_cpu_s"] = updaterCpu / runs;
    state.counters["server_cpu_s"] = serverCpu / runs;
}
BENCHMARK(BM_FullInstall_1GiB)
    ->ArgNames({"block", "unit", "zip"})
    ->Args({64 << 10, 16 << 10, 1})
    ->Args({64 << 10, 16 << 10, 0})
    ->Args({1 << 20, 64 << 10, 1})
    ->Args({1 << 20, 64 << 10, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Times writing every file of the build into a new tree: write(source, target) once per file.
template <typename TWrite>
void WriteEveryFile(benchmark::State& state, const std::string& tree, const char* failure, TWrite write)
{
    CBench& bench = Bench();
    const std::string source = bench.m_path + "/full";
    const std::string target = bench.m_path + "/" + tree;
    const std::vector<std::string> files = RegularFiles(source);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        for (const std::string& name : files)
            fs::create_directories(fs::path(target + "/" + name).parent_path());
        Settle();
        state.ResumeTiming();
        bool ok = true;
        for (const std::string& name : files)
            ok = ok && write(source + "/" + name, target + "/" + name);
        if (!ok) {
            state.SkipWithError(failure);
            break;
        }
    }
    fs::remove_all(target);
    state.SetBytesProcessed(state.iterations() * kFullBytes);
}

// The block sizes of the full installs, one run each.
void AtBlockSizes(benchmark::internal::Benchmark* b)
{
    b->ArgName("block")->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

// Every file of the build written by dd with oflag=dsync at the block size (argument): each block
// on disk before the next is written, with nothing else to do.
void BM_Baseline_DdDsync_1GiB(benchmark::State& state)
{
    const std::string blockSize = "bs=" + std::to_string(state.range(0));
    WriteEveryFile(state, "dsync", "dd failed", [&](const std::string& source, const std::string& target) {
        const std::string in = "if=" + source;
        const std::string out = "of=" + target;
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("dd", "dd", in.c_str(), out.c_str(), blockSize.c_str(), "oflag=dsync", "status=none",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}
BENCHMARK(BM_Baseline_DdDsync_1GiB)->Apply(AtBlockSizes);

void BM_Baseline_CpR_1GiB(benchmark::State& state)
{
    CBench& bench = Bench();
    const std::string copy = bench.m_path + "/copy";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(copy);
        Settle();
        state.ResumeTiming();
        const std::string command = "cp -r '" + bench.m_path + "/full' '" + copy + "'";
        if (system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
    }
    fs::remove_all(copy);
    state.SetBytesProcessed(state.iterations() * kFullBytes);
}
// The block steps without the network and the engine: each file's work copy made as long as the file
// plus its flags (a hole), then per block of the size given (argument): the block read from the build,
// its SHA-1 taken, the work copy opened, the block written at its offset, the data flushed, the flag
// byte written, the copy closed.
bool WriteBlocks(const std::string& source, const std::string& target, int64_t blockSize, const CKyrCrProv& provider)
{
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int64_t size = static_cast<int64_t>(fs::file_size(source));
    const int64_t blocks = (size + blockSize - 1) / blockSize;
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0 && ftruncate(out, size + blocks) == 0;
    if (out >= 0)
        close(out);
    std::vector<char> block(static_cast<size_t>(blockSize));
    std::vector<char> hash;
    for (int64_t i = 0; ok && i < blocks; ++i) {
        const int64_t offset = i * blockSize;
        const size_t length = static_cast<size_t>(std::min(blockSize, size - offset));
        const char flag = 1;
        ok = pread(in, block.data(), length, offset) == static_cast<ssize_t>(length) &&
             CKyrCrHash::Calculate(provider, block.data(), static_cast<int>(length), hash);
        out = ok ? open(target.c_str(), O_WRONLY | O_CLOEXEC) : -1;
        ok = out >= 0 && pwrite(out, block.data(), length, offset) == static_cast<ssize_t>(length) &&
             fdatasync(out) == 0 && pwrite(out, &flag, 1, size + i) == 1;
        if (out >= 0)
            close(out);
    }
    close(in);
    return ok;
}

void BM_Baseline_BlockSteps_1GiB(benchmark::State& state)
{
    CKyrCrProv provider;
    if (!provider.Acquire(false)) {
        state.SkipWithError("no hash provider");
        return;
    }
    WriteEveryFile(state, "steps", "a block step failed", [&](const std::string& source, const std::string& target) {
        return WriteBlocks(source, target, state.range(0), provider);
    });
}
BENCHMARK(BM_Baseline_BlockSteps_1GiB)->Apply(AtBlockSizes);

BENCHMARK(BM_Baseline_CpR_1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Every file of the build through one loopback TCP connection: the sender reads and sends each file
// (its name, its size, its bytes), the receiver writes it under the same name.
void BM_Baseline_LoopbackSocket_1GiB(benchmark::State& state)
{
    CBench& bench = Bench();
    const std::string source = bench.m_path + "/full";
    const std::string target = bench.m_path + "/socket";
    const std::vector<std::string> files = RegularFiles(source);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        Settle();
        state.ResumeTiming();

        std::thread sender([&] {
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            std::vector<char> buffer(1 << 20);
            for (const std::string& name : files) {
                const int64_t size = static_cast<int64_t>(fs::file_size(source + "/" + name));
                std::string header = name + "\n" + std::to_string(size) + "\n";
                send(s, header.data(), header.size(), 0);
                std::ifstream in(source + "/" + name, std::ios::binary);
                for (int64_t done = 0; done < size;) {
                    in.read(buffer.data(), static_cast<std::streamsize>(std::min<int64_t>(size - done, buffer.size())));
                    const ssize_t got = in.gcount();
                    for (ssize_t sent = 0; sent < got;) {
                        const ssize_t n = send(s, buffer.data() + sent, static_cast<size_t>(got - sent), 0);
                        if (n <= 0)
                            break;
                        sent += n;
                    }
                    done += got;
                }
            }
            close(s);
        });
        const int r = accept(listener, nullptr, nullptr);
        std::vector<char> buffer(1 << 20);
        std::string pending;
        auto readLine = [&](std::string& line) {
            for (;;) {
                const size_t newline = pending.find('\n');
                if (newline != std::string::npos) {
                    line = pending.substr(0, newline);
                    pending.erase(0, newline + 1);
                    return true;
                }
                const ssize_t n = recv(r, buffer.data(), buffer.size(), 0);
                if (n <= 0)
                    return false;
                pending.append(buffer.data(), static_cast<size_t>(n));
            }
        };
        std::string name, sizeText;
        while (readLine(name) && readLine(sizeText)) {
            int64_t left = std::atoll(sizeText.c_str());
            fs::create_directories(fs::path(target + "/" + name).parent_path());
            std::ofstream out(target + "/" + name, std::ios::binary);
            const int64_t fromPending = std::min<int64_t>(left, static_cast<int64_t>(pending.size()));
            out.write(pending.data(), static_cast<std::streamsize>(fromPending));
            pending.erase(0, static_cast<size_t>(fromPending));
            left -= fromPending;
            while (left > 0) {
                const ssize_t n = recv(r, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())), 0);
                if (n <= 0)
                    break;
                out.write(buffer.data(), n);
                left -= n;
            }
        }
        sender.join();
        close(r);
        close(listener);
    }
    fs::remove_all(target);
    state.SetBytesProcessed(state.iterations() * kFullBytes);
}
BENCHMARK(BM_Baseline_LoopbackSocket_1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The incremental update's bytes: a first install outside the timing, then per iteration 1% of the
// blocks change (the first block of each pack in turn, on a fresh copy of the small build), and the
// bytes the server sends for the second run are the figure.
struct SIncremental
{
    int64_t wireBytes = 0;
    int64_t changedBytes = 0;
    bool ok = false;
};

SIncremental RunIncremental()
{
    SIncremental result;
    CBench& bench = Bench();
    const std::string build = bench.m_path + "/incremental";
    const std::string install = bench.m_path + "/incremental-install";
    fs::remove_all(build);
    fs::remove_all(install);
    fs::copy(bench.m_path + "/small", build, fs::copy_options::recursive);
    KyrUpdToolCopyLauncher(install);
    CKyrTestUpdateServer server;
    if (!server.Publish(build, PublishCfg()) || !server.Start())
        return result;
    if (!Succeeded(RunUpdater(server, install), server, install))
        return result;

    // 1% of the blocks, spread over the packs: block 0 of every pack, then block 1, ...
    std::vector<fs::path> packs;
    for (const auto& entry : fs::directory_iterator(build + "/Game")) {
        if (entry.path().filename().string().rfind("pack", 0) == 0)
            packs.push_back(entry.path());
    }
    std::sort(packs.begin(), packs.end());
    const int64_t changed = kIncrementalBytes / kBlockSize / 100 + 1;
    for (int64_t i = 0; i < changed && !packs.empty(); ++i) {
        std::fstream file(packs[static_cast<size_t>(i) % packs.size()], std::ios::binary | std::ios::in | std::ios::out);
        file.seekp((i / static_cast<int64_t>(packs.size())) * kBlockSize + 5);
        file.put('\x5a');
    }
    result.changedBytes = changed * kBlockSize;
    const int64_t before = server.UnitBytesSent();
    if (!server.Publish(build, PublishCfg()))
        return result;
    result.ok = Succeeded(RunUpdater(server, install), server, install);
    result.wireBytes = server.UnitBytesSent() - before;
    fs::remove_all(build);
    fs::remove_all(install);
    return result;
}

SIncremental& Incremental()
{
    static SIncremental result = RunIncremental();
    return result;
}

void BM_Incremental_1PctBlocks_WireBytes(benchmark::State& state)
{
    const SIncremental& result = Incremental();
    if (!Bench().m_ok || !result.ok) {
        state.SkipWithError("the incremental update failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(static_cast<double>(result.wireBytes) * 1e-9);
    state.counters["wire_MiB"] = static_cast<double>(result.wireBytes) / (1 << 20);
    state.counters["changed_MiB"] = static_cast<double>(result.changedBytes) / (1 << 20);
}
BENCHMARK(BM_Incremental_1PctBlocks_WireBytes)->UseManualTime()->Iterations(1);

void BM_Baseline_ChangedBlockBytes(benchmark::State& state)
{
    const SIncremental& result = Incremental();
    if (!Bench().m_ok || !result.ok) {
        state.SkipWithError("the incremental update failed");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(static_cast<double>(result.changedBytes) * 1e-9);
}
BENCHMARK(BM_Baseline_ChangedBlockBytes)->UseManualTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
