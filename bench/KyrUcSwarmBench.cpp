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
#include "tests/Support/KyrTestSwarmLauncher.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int kLaunchers = 5;
constexpr int kAccepting = 2;
constexpr int64_t kBuildBytes = int64_t(256) << 20;
constexpr int64_t kServerRate = 4400000;
// A guard against a hang: no run takes this long (the swarm without peers needs about 300 s).
constexpr auto kRunLimit = std::chrono::minutes(20);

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

// One launcher of a run, and when it was done (seconds after the start; negative: not yet).
struct SLauncher
{
    SKyrTestSwarmLauncher m_run;
    double m_doneSeconds = -1.0;
};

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
        SKyrTestSwarmLauncher& launcher = launchers[static_cast<size_t>(i)].m_run;
        launcher.m_ip = "127.0.0." + std::to_string(2 + i);
        launcher.m_folder = root + "/launcher" + std::to_string(i);
        launcher.m_session = 5001 + i;
        launcher.m_p2p = p2p;
        launcher.m_accepting = i < kAccepting;
        launcher.m_peerPort = peerPort;
        if (!KyrTestStartSwarmLauncher(server, bench.m_cfg, bench.m_build, launcher))
            run.failure = "a launcher could not be started";
    }
    // Each launcher is done when it says so; a launcher that ends before is a failure.
    for (size_t left = launchers.size(); run.failure.empty() && left > 0;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double elapsed = std::chrono::duration<double>(TClock::now() - start).count();
        for (SLauncher& launcher : launchers) {
            if (launcher.m_doneSeconds >= 0.0)
                continue;
            if (launcher.m_run.Output().find("The update finished.") != std::string::npos) {
                launcher.m_doneSeconds = elapsed;
                --left;
            } else if (waitpid(launcher.m_run.m_pid, nullptr, WNOHANG) == launcher.m_run.m_pid) {
                launcher.m_run.m_pid = -1;
                run.failure = launcher.m_run.m_ip + " ended before its update finished: " + launcher.m_run.Output();
            }
        }
        if (TClock::now() - start > kRunLimit)
            run.failure = "the swarm did not finish in time";
    }
    std::vector<SKyrTestSwarmLauncher> running;
    for (const SLauncher& launcher : launchers)
        running.push_back(launcher.m_run);
    KyrTestEndSwarmLaunchers(running);
    server.Stop();
    if (!run.failure.empty())
        return run;

    CKyrSmartPtr<CKyrBuildInfo> build = server.GetBuild();
    const std::regex summary("Blocks: ([0-9]+) from the server, ([0-9]+) from peers");
    int64_t fromServer = 0, fromPeers = 0;
    for (const SLauncher& launcher : launchers) {
        std::vector<std::string> differences;
        std::smatch match;
        const std::string output = launcher.m_run.Output();
        if (!build || !KyrUpdToolFolderEqualsBuild(launcher.m_run.m_folder, *build, {}, differences)) {
            run.failure = launcher.m_run.m_ip + "'s folder differs from the build: " +
                          (differences.empty() ? std::string() : differences.front());
            return run;
        }
        if (!std::regex_search(output, match, summary)) {
            run.failure = launcher.m_run.m_ip + " printed no summary: " + output;
            return run;
        }
        fromServer += std::stoll(match[1]);
        fromPeers += std::stoll(match[2]);
        run.doneSeconds.push_back(launcher.m_doneSeconds);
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
