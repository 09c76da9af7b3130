// A swarm of launchers on one machine against the test update server capped in rate, with the real
// clock, against baselines measured in the same run.
//
// Five copies of the launcher program, each in its own process with its own 127.0.0.x, install
// folder, registry and runtime folder and session, start together and bring their folders (which
// hold only the launcher's own files) to a generated build of 256 MiB in 64 KiB blocks. The server
// sends at most 4,400,000 bytes of units a second over all connections, so each launcher alone on
// a fifth of it needs about 300 s: its first estimate of the download, after a minute, is some 240 s,
// and its P2P thread starts. As in the swarm test, two launchers allow incoming peers (their peer
// servers listen on the same port, each on its own address) and three run in client mode (a
// launcher that accepts peers opens no link of its own). Every launcher stays after its update
// (KYR_UC_STAY) and keeps serving until every launcher is done.
//
// Figure: the time until every launcher has the build (manual time, seconds); counters: the median
// of the launchers' times, the share of blocks that came from peers (the launchers' summary lines)
// and the server's egress of unit bytes as a share of five times the bytes to download. The folders
// are compared with the build (SHA-1 of every block) after the timing.
//
// Baselines: the same swarm with P2P off (every block from the server), and a BitTorrent swarm of
// the same data with python3-libtorrent (bench/swarm_torrent.py, run by Debian's own interpreter):
// one seed capped at the server's rate, five leechers, each on its own 127.0.0.x, every peer
// introduced by connect_peer, loopback peers under the rate limit. Its data are the build's Game
// folder (the build but a few KiB of small files).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/KyrBenchEnv.h"
#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrTestFreePort.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int kLaunchers = 5;
constexpr int kAccepting = 2;
constexpr int64_t kBuildBytes = int64_t(256) << 20;
constexpr int64_t kServerRate = 4400000;
// A guard against a hang: no run takes this long (the swarm without peers needs about 300 s).
constexpr auto kRunLimit = std::chrono::minutes(20);

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2.0;
}

// The files a launcher's folder holds before its update: they are not downloaded.
const std::vector<std::string>& LauncherFiles()
{
    static const std::vector<std::string> files = {KYR_UPD_TOOL_LAUNCHER_FILE, KYR_UPD_TOOL_START_FILE,
                                                   KYR_UPD_TOOL_SETTINGS_FILE, KYR_UPD_TOOL_WORKBOOK_FILE};
    return files;
}

// The generated build, made once per run and removed at exit; also the benchmarks' environment.
class CBench : public CKyrBenchTempEnv
{
public:
    CBench() : CKyrBenchTempEnv("kyrswarmbench")
    {
        m_build = m_path + "/build";
        m_ok = !m_path.empty() && KyrUpdToolGenerateBuild(m_build, kBuildBytes);
        KyrUpdToolLauncherCfg(m_cfg);
        m_cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
        if (!m_ok)
            return;
        for (const auto& entry : fs::recursive_directory_iterator(m_build)) {
            if (entry.is_regular_file())
                m_downloadBytes += static_cast<int64_t>(entry.file_size());
        }
        for (const std::string& file : LauncherFiles())
            m_downloadBytes -= static_cast<int64_t>(fs::file_size(fs::path(m_build) / file));
    }

    bool m_ok = false;
    std::string m_build;
    SKyrTestPublishCfg m_cfg;
    // What each launcher downloads: the build but the launcher's files.
    int64_t m_downloadBytes = 0;
};

CBench& Bench()
{
    static CBench bench;
    return bench;
}

// One copy of the launcher program in its own folder.
struct SLauncher
{
    std::string ip;
    std::string folder;
    pid_t pid = -1;
    double doneSeconds = -1.0;

    std::string Output() const { return ReadText(folder + ".out"); }
};

// Launcher i's folder (the launcher's part of the build copied in, so it does not restart itself),
// its registry with the P2P options, its runtime folder; then the program started with its own
// address, output to <folder>.out.
bool StartLauncher(CKyrTestUpdateServer& server, SLauncher& launcher, int session, bool p2p, bool accepting,
                   int peerPort)
{
    CBench& bench = Bench();
    const fs::path folder(launcher.folder);
    std::error_code error;
    for (const std::string& file : LauncherFiles()) {
        fs::create_directories((folder / file).parent_path(), error);
        if (!fs::copy_file(fs::path(bench.m_build) / file, folder / file, fs::copy_options::overwrite_existing, error))
            return false;
    }
    fs::permissions(folder / KYR_UPD_TOOL_START_FILE, fs::perms::owner_all, fs::perm_options::add, error);
    const std::string registry = launcher.folder + ".registry";
    const std::string runtime = launcher.folder + ".run";
    fs::create_directories(registry, error);
    fs::create_directories(runtime, error);
    fs::permissions(runtime, fs::perms::owner_all, error);
    char values[256];
    snprintf(values, sizeof(values),
             "\"P2pEnabled\"=dword:%08x\n\"P2pAllowIncomingConnections\"=dword:%08x\n"
             "\"P2pListeningPort\"=dword:%08x\n",
             p2p ? 1 : 0, accepting ? 1 : 0, peerPort);
    std::ofstream(registry + "/HKEY_CURRENT_USER.reg")
        << "KyrRegistry 1\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n\n"
           "[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio]\n\n"
           "[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio\\Emberfall]\n"
        << values;
    const std::string reply = KyrUpdToolLoginReply(server, bench.m_cfg, session);
    const std::string output = launcher.folder + ".out";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || chdir(launcher.folder.c_str()) != 0)
            _exit(120);
        dup2(out, 1);
        dup2(out, 2);
        setenv("KYR_REGISTRY_DIR", registry.c_str(), 1);
        setenv("KYR_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("KYR_UC_LOCAL_ADDRESS", launcher.ip.c_str(), 1);
        setenv("KYR_UC_STAY", "1", 1);
        setenv("KYR_UC_LOGIN_REPLY", reply.c_str(), 1);
        execl("./" KYR_UPD_TOOL_START_FILE, "./" KYR_UPD_TOOL_START_FILE, static_cast<char*>(nullptr));
        _exit(121);
    }
    launcher.pid = pid;
    return pid > 0;
}

// Ends every launcher still running by its process id and waits for it.
void EndLaunchers(std::vector<SLauncher>& launchers)
{
    for (SLauncher& launcher : launchers) {
        if (launcher.pid > 0)
            kill(launcher.pid, SIGTERM);
    }
    for (SLauncher& launcher : launchers) {
        if (launcher.pid > 0)
            waitpid(launcher.pid, nullptr, 0);
        launcher.pid = -1;
    }
}

// What one swarm run gave; an empty failure when it succeeded.
struct SSwarmRun
{
    std::string failure;
    double allDoneSeconds = 0.0;
    std::vector<double> doneSeconds;
    double fromPeersShare = 0.0;
    double serverEgressShare = 0.0;
};

SSwarmRun RunLaunchers(bool p2p)
{
    SSwarmRun run;
    CBench& bench = Bench();
    const std::string root = bench.m_path + "/swarm";
    fs::remove_all(root);
    fs::create_directories(root);
    CKyrTestUpdateServer server;
    if (!server.Publish(bench.m_build, bench.m_cfg) || !server.Start()) {
        run.failure = "no server";
        return run;
    }
    server.SetDataRateCap(kServerRate);
    const int peerPort = KyrTestFreePort();
    std::vector<SLauncher> launchers(kLaunchers);
    const auto start = TClock::now();
    for (int i = 0; i < kLaunchers; ++i) {
        SLauncher& launcher = launchers[static_cast<size_t>(i)];
        launcher.ip = "127.0.0." + std::to_string(2 + i);
        launcher.folder = root + "/launcher" + std::to_string(i);
        if (!StartLauncher(server, launcher, 5001 + i, p2p, i < kAccepting, peerPort))
            run.failure = "a launcher could not be started";
    }
    // Each launcher is done when it says so; a launcher that ends before is a failure.
    for (size_t left = launchers.size(); run.failure.empty() && left > 0;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
        for (SLauncher& launcher : launchers) {
            if (launcher.doneSeconds >= 0.0)
                continue;
            if (launcher.Output().find("The update finished.") != std::string::npos) {
                launcher.doneSeconds = elapsed;
                --left;
            } else if (waitpid(launcher.pid, nullptr, WNOHANG) == launcher.pid) {
                launcher.pid = -1;
                run.failure = launcher.ip + " ended before its update finished: " + launcher.Output();
            }
        }
        if (TClock::now() - start > kRunLimit)
            run.failure = "the swarm did not finish in time";
    }
    EndLaunchers(launchers);
    server.Stop();
    if (!run.failure.empty())
        return run;

    CKyrSmartPtr<CKyrBuildInfo> build = server.GetBuild();
    const std::regex summary("Blocks: ([0-9]+) from the server, ([0-9]+) from peers");
    int64_t fromServer = 0, fromPeers = 0;
    for (const SLauncher& launcher : launchers) {
        std::vector<std::string> differences;
        std::smatch match;
        const std::string output = launcher.Output();
        if (!build || !KyrUpdToolFolderEqualsBuild(launcher.folder, *build, {}, differences)) {
            run.failure = launcher.ip + "'s folder differs from the build: " +
                          (differences.empty() ? std::string() : differences.front());
            return run;
        }
        if (!std::regex_search(output, match, summary)) {
            run.failure = launcher.ip + " printed no summary: " + output;
            return run;
        }
        fromServer += std::stoll(match[1]);
        fromPeers += std::stoll(match[2]);
        run.doneSeconds.push_back(launcher.doneSeconds);
    }
    run.allDoneSeconds = *std::max_element(run.doneSeconds.begin(), run.doneSeconds.end());
    run.fromPeersShare = fromServer + fromPeers > 0 ? double(fromPeers) / double(fromServer + fromPeers) : 0.0;
    run.serverEgressShare = double(server.UnitBytesSent()) / double(kLaunchers * bench.m_downloadBytes);
    fs::remove_all(root);
    return run;
}

void Report(benchmark::State& state, const SSwarmRun& run)
{
    state.SetIterationTime(run.allDoneSeconds);
    state.counters["median_done_s"] = Median(run.doneSeconds);
    state.counters["from_peers_pct"] = run.fromPeersShare * 100.0;
    state.counters["server_egress_pct"] = run.serverEgressShare * 100.0;
}

void RunSwarm(benchmark::State& state, bool p2p)
{
    if (!Bench().m_ok) {
        state.SkipWithError("no build");
        return;
    }
    for (auto _ : state) {
        const SSwarmRun run = RunLaunchers(p2p);
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            break;
        }
        Report(state, run);
    }
}

void BM_Swarm_256MiB(benchmark::State& state)
{
    RunSwarm(state, true);
}
BENCHMARK(BM_Swarm_256MiB)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseManualTime();

void BM_Baseline_SwarmNoP2P_256MiB(benchmark::State& state)
{
    RunSwarm(state, false);
}
BENCHMARK(BM_Baseline_SwarmNoP2P_256MiB)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseManualTime();

// The BitTorrent swarm: the script's lines "size", "done" (one per leecher), "seed_upload" and
// "leecher_upload".
SSwarmRun RunTorrent()
{
    SSwarmRun run;
    CBench& bench = Bench();
    const std::string work = bench.m_path + "/torrent";
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string command = "/usr/bin/python3 '" KYR_BENCH_DIR "/swarm_torrent.py' '" + bench.m_build +
                                "/Game' '" + work + "' " + std::to_string(kLaunchers) + " " +
                                std::to_string(kServerRate) + " " + std::to_string(KyrTestFreePort());
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
        run.failure = "python3 could not be started";
        return run;
    }
    int64_t size = 0, seedUpload = -1, leecherUpload = -1;
    char line[256];
    while (fgets(line, sizeof(line), out) != nullptr) {
        long long value = 0;
        double seconds = 0.0;
        if (sscanf(line, "size %lld", &value) == 1)
            size = value;
        else if (sscanf(line, "done %lf", &seconds) == 1)
            run.doneSeconds.push_back(seconds);
        else if (sscanf(line, "seed_upload %lld", &value) == 1)
            seedUpload = value;
        else if (sscanf(line, "leecher_upload %lld", &value) == 1)
            leecherUpload = value;
    }
    const int status = pclose(out);
    fs::remove_all(work);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.failure = WIFEXITED(status) && WEXITSTATUS(status) == 3
                          ? "no libtorrent module for /usr/bin/python3 (Debian package python3-libtorrent)"
                          : "the BitTorrent swarm failed (exit status " + std::to_string(status) + ")";
        return run;
    }
    if (size <= 0 || seedUpload < 0 || leecherUpload < 0 || run.doneSeconds.size() != kLaunchers) {
        run.failure = "the BitTorrent swarm printed no figures";
        return run;
    }
    run.allDoneSeconds = *std::max_element(run.doneSeconds.begin(), run.doneSeconds.end());
    run.serverEgressShare = double(seedUpload) / double(kLaunchers * size);
    // The leechers' payload bytes came from the seed or from each other.
    run.fromPeersShare = seedUpload + leecherUpload > 0 ? double(leecherUpload) / double(seedUpload + leecherUpload) : 0.0;
    return run;
}

void BM_Baseline_Torrent_256MiB(benchmark::State& state)
{
    if (!Bench().m_ok) {
        state.SkipWithError("no build");
        return;
    }
    for (auto _ : state) {
        const SSwarmRun run = RunTorrent();
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            break;
        }
        Report(state, run);
    }
}
BENCHMARK(BM_Baseline_Torrent_256MiB)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
