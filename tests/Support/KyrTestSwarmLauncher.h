#pragma once
// One copy of the launcher program `start` as the swarm tests and benchmark run several on one
// machine: in the terminal, in its own process with its own 127.0.0.x, install folder (the launcher's
// files of a generated build copied in, so that it does not update and restart itself first),
// registry with the P2P options, runtime folder and session; it stays after its update (KYR_UC_STAY)
// and writes its output to <folder>.out. Plain functions, no test framework (the benchmark uses them);
// the caller's thread.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/CKyrTestUpdateServer.h"
#include "tests/Support/KyrUpdToolFiles.h"

struct SKyrTestSwarmLauncher
{
    std::string m_ip;
    std::string m_folder;
    int64_t m_session = 0;
    bool m_p2p = true;
    // Runs a peer server (else client mode), on this port of its address.
    bool m_accepting = false;
    int m_peerPort = 0;
    // The launcher's clock runs this many times faster (0: the real clock).
    int m_clockScale = 0;
    // The soft and the hard limit of open descriptors the launcher starts with (0: the caller's).
    int m_descriptorLimit = 0;
    pid_t m_pid = -1;

    std::string Output() const { return ReadText(m_folder + ".out"); }
    // Every log it wrote (the closed ones are moved below LogBackups).
    std::string Logs() const
    {
        std::string text;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(m_folder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".log")
                text += ReadText(it->path().string());
        }
        return text;
    }
    static std::string ReadText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// A generated build of about 6 MiB in folder, with the launcher's own file, published in blocks and
// units of the sizes and served at 200,000 bytes a second: a launcher (its clock ten times faster)
// needs more than three minutes of its clock for it, so it asks for peers a minute into its download.
inline bool KyrTestPublishSwarmBuild(CKyrTestUpdateServer& server, SKyrTestPublishCfg& cfg, const std::string& folder,
                                     int blockSize = 65536, int unitSize = 16384)
{
    if (!KyrUpdToolGenerateBuild(folder, 6 << 20))
        return false;
    KyrUpdToolLauncherCfg(cfg);
    cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
    cfg.m_blockSize = blockSize;
    cfg.m_unitSize = unitSize;
    if (!server.Publish(folder, cfg) || !server.Start())
        return false;
    server.SetDataRateCap(200000);
    return true;
}

// Copies the launcher's files of the build into the launcher's folder, writes its registry and starts
// it logged in to the server with its session; false when a step fails.
inline bool KyrTestStartSwarmLauncher(const CKyrTestUpdateServer& server, const SKyrTestPublishCfg& cfg,
                                      const std::string& build, SKyrTestSwarmLauncher& launcher)
{
    namespace fs = std::filesystem;
    const fs::path folder(launcher.m_folder);
    std::error_code error;
    for (const std::string& file : {std::string(KYR_UPD_TOOL_LAUNCHER_FILE), std::string(KYR_UPD_TOOL_START_FILE),
                                    std::string(KYR_UPD_TOOL_SETTINGS_FILE), std::string(KYR_UPD_TOOL_WORKBOOK_FILE)}) {
        fs::create_directories((folder / file).parent_path(), error);
        if (!fs::copy_file(fs::path(build) / file, folder / file, fs::copy_options::overwrite_existing, error))
            return false;
    }
    fs::permissions(folder / KYR_UPD_TOOL_START_FILE, fs::perms::owner_all, fs::perm_options::add, error);
    const std::string registry = launcher.m_folder + ".registry";
    const std::string runtime = launcher.m_folder + ".run";
    fs::create_directories(registry, error);
    fs::create_directories(runtime, error);
    fs::permissions(runtime, fs::perms::owner_all, error);
    char values[256];
    snprintf(values, sizeof(values),
             "\"P2pEnabled\"=dword:%08x\n\"P2pAllowIncomingConnections\"=dword:%08x\n"
             "\"P2pListeningPort\"=dword:%08x\n",
             launcher.m_p2p ? 1 : 0, launcher.m_accepting ? 1 : 0, launcher.m_peerPort);
    std::ofstream(registry + "/HKEY_CURRENT_USER.reg")
        << "KyrRegistry 1\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n\n"
           "[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio]\n\n"
           "[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio\\Emberfall]\n"
        << values;
    const std::string reply = KyrUpdToolLoginReply(server, cfg, launcher.m_session);
    const std::string output = launcher.m_folder + ".out";
    const std::string scale = std::to_string(launcher.m_clockScale);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || chdir(launcher.m_folder.c_str()) != 0)
            _exit(120);
        dup2(out, 1);
        dup2(out, 2);
        if (launcher.m_descriptorLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(launcher.m_descriptorLimit),
                               static_cast<rlim_t>(launcher.m_descriptorLimit)};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                _exit(122);
        }
        unsetenv("DISPLAY");
        setenv("KYR_REGISTRY_DIR", registry.c_str(), 1);
        setenv("KYR_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("KYR_UC_LOCAL_ADDRESS", launcher.m_ip.c_str(), 1);
        setenv("KYR_UC_STAY", "1", 1);
        setenv("KYR_UC_LOGIN_REPLY", reply.c_str(), 1);
        if (launcher.m_clockScale > 0)
            setenv("KYR_UC_CLOCK_SCALE", scale.c_str(), 1);
        execl("./" KYR_UPD_TOOL_START_FILE, "./" KYR_UPD_TOOL_START_FILE, static_cast<char*>(nullptr));
        _exit(121);
    }
    launcher.m_pid = pid;
    return pid > 0;
}

// Waits until pred holds, at most the given real time (a guard against a hang: the launchers run on
// their own schedule, slower under load); polls every 50 ms, pred may read the launchers' files.
template <class Pred> bool KyrTestSwarmWait(Pred pred, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Ends every launcher still running (SIGTERM: it stops its update and its P2P thread says goodbye to
// the server) and waits for it.
inline void KyrTestEndSwarmLaunchers(std::vector<SKyrTestSwarmLauncher>& launchers)
{
    for (SKyrTestSwarmLauncher& launcher : launchers) {
        if (launcher.m_pid > 0)
            kill(launcher.m_pid, SIGTERM);
    }
    for (SKyrTestSwarmLauncher& launcher : launchers) {
        if (launcher.m_pid > 0)
            waitpid(launcher.m_pid, nullptr, 0);
        launcher.m_pid = -1;
    }
}
