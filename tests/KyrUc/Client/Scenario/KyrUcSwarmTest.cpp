// A swarm of launchers on one machine: five copies of `start`, each in its own process with its own
// 127.0.0.x, install folder, registry and runtime folder, update against the test update server,
// which is capped in rate, and trade blocks among themselves. Two allow incoming peers, the others
// run in client mode. A bad peer made of the same stack is among the addresses the server hands
// out: as a peer server it announces the build's real hashes and serves corrupted blocks (the
// client-mode launchers start first, so it is the one peer server they know of); as a client it
// announces a hash outside the build to the launchers that accept peers.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/KyrUc/Client/P2P/KyrP2PLinkFixture.h"
#include "tests/Support/KyrUpdToolFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace KyrP2PTest;

constexpr int kLaunchers = 5;
constexpr int kAccepting = 2;
const char kBadIp[] = "127.0.0.20";

// Waits until pred holds, at most the given real time (a guard against a hang: the launchers run on
// their own schedule, slower under load).
template <class Pred> bool WaitLong(Pred pred, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One copy of the launcher program in its own folder.
struct SLauncher
{
    std::string ip;
    bool accepting = false;
    std::string folder;
    int64_t session = 0; // each launcher is logged in with a session of its own
    pid_t pid = -1;

    std::string Output() const { return ReadText(folder + ".out"); }
    // Every log it wrote (the closed ones are moved below LogBackups).
    std::string Logs() const
    {
        std::string text;
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().extension() == ".log")
                text += ReadText(it->path());
        }
        return text;
    }
    // What its peer-to-peer side logged, what the update server told it of peers and what it logged
    // of its link to peerIp: why it did or did not meet that peer, for a failure's message.
    std::string PeerLines(const std::string& peerIp) const
    {
        std::string lines;
        std::istringstream in(Logs());
        for (std::string line; std::getline(in, line);) {
            if (line.find("P2P") != std::string::npos || line.find("peers") != std::string::npos ||
                line.find(peerIp + ":") != std::string::npos || line.find("Files are downloaded") != std::string::npos)
                lines += line + "\n";
        }
        return lines;
    }
};

class KyrUcSwarmTest : public CKyrP2PLinkTest
{
protected:
    void TearDown() override
    {
        m_stopBadPeer = true;
        if (m_badPeerThread.joinable())
            m_badPeerThread.join();
        EndLaunchers();
        m_server.Stop();
        CKyrP2PLinkTest::TearDown();
    }

    // Launcher i: the launcher's part of the build copied in (so it does not restart itself), the
    // P2P options in its registry, and the program started with its own address.
    void StartLauncher(SLauncher& launcher, int peerPort)
    {
        const std::string reply = KyrUpdToolLoginReply(m_server, m_cfg, launcher.session);
        const fs::path folder(launcher.folder);
        for (const std::string& file : {std::string(KYR_UPD_TOOL_LAUNCHER_FILE), std::string(KYR_UPD_TOOL_START_FILE),
                                        std::string(KYR_UPD_TOOL_SETTINGS_FILE), std::string(KYR_UPD_TOOL_WORKBOOK_FILE)}) {
            fs::create_directories((folder / file).parent_path());
            fs::copy_file(fs::path(m_build) / file, folder / file, fs::copy_options::overwrite_existing);
        }
        fs::permissions(folder / KYR_UPD_TOOL_START_FILE, fs::perms::owner_all, fs::perm_options::add);
        const std::string registry = launcher.folder + ".registry";
        const std::string runtime = launcher.folder + ".run";
        fs::create_directories(registry);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        char values[256];
        snprintf(values, sizeof(values),
                 "\"P2pEnabled\"=dword:00000001\n\"P2pAllowIncomingConnections\"=dword:%08x\n"
                 "\"P2pListeningPort\"=dword:%08x\n",
                 launcher.accepting ? 1 : 0, peerPort);
        std::ofstream(registry + "/HKEY_CURRENT_USER.reg")
            << "KyrRegistry 1\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\SOFTWARE]\n\n"
               "[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio]\n\n"
               "[HKEY_CURRENT_USER\\SOFTWARE\\Orvane Studio\\Emberfall]\n"
            << values;
        // The launcher's clock runs ten times faster, so its first estimate of the download comes
        // after six seconds; the transport's time-outs of a minute and more still hold.
        const std::string command = "cd '" + launcher.folder + "' && exec env KYR_REGISTRY_DIR='" + registry +
                                    "' KYR_RUNTIME_DIR='" + runtime + "' KYR_UC_LOCAL_ADDRESS=" + launcher.ip +
                                    " KYR_UC_CLOCK_SCALE=10 KYR_UC_STAY=1 KYR_UC_LOGIN_REPLY=" + reply +
                                    " ./start > '" + launcher.folder + ".out' 2>&1";
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        launcher.pid = pid;
    }
    // Ends every launcher still running (SIGTERM: it stops its update and its P2P thread says
    // goodbye to the server) and waits for it.
    void EndLaunchers()
    {
        for (SLauncher& launcher : m_launchersRun) {
            if (launcher.pid > 0)
                kill(launcher.pid, SIGTERM);
        }
        for (SLauncher& launcher : m_launchersRun) {
            if (launcher.pid > 0) {
                int status = 0;
                waitpid(launcher.pid, &status, 0);
                launcher.pid = -1;
            }
        }
    }
    // What the bad peer's side logged of its links with ip, for a failure's message.
    static std::string BadPeerLines(const std::string& ip)
    {
        std::string lines;
        for (const auto& line : KyrTestEnv().Capture().Lines()) {
            if (line.line.find(ip + ":") != std::string::npos)
                lines += line.line;
        }
        return lines;
    }
    bool ServerGot(const std::string& call)
    {
        const auto calls = m_server.Calls().Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // The modes the server heard, for a failure's message.
    std::string Modes()
    {
        std::string modes;
        for (const std::string& call : m_server.Calls().Calls()) {
            if (call.rfind("SetMyMode", 0) == 0)
                modes += call + "\n";
        }
        return modes;
    }
    int ServerCount(const std::string& call)
    {
        const auto calls = m_server.Calls().Calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }

    // The bad peer's storage: every block of the build under its real hash, with other content.
    void FillBadPeer(CLauncher& bad)
    {
        CKyrSmartPtr<CKyrBuildInfo> build = m_server.GetBuild();
        ASSERT_TRUE(build);
        std::vector<int> ids;
        for (const auto& app : build->m_apps)
            ids.push_back(app->m_appId);
        CKyrBuildInfo::TFileList files;
        build->GetFilesOfApps(ids, files);
        std::lock_guard<std::mutex> guard(bad.m_storage->m_mutex);
        for (const auto& file : files) {
            for (size_t at = 0; at + 20 <= file->m_hashes.size(); at += 20) {
                std::vector<char> hash(file->m_hashes.begin() + at, file->m_hashes.begin() + at + 20);
                if (bad.m_storage->m_blocks.count(hash) != 0)
                    continue;
                bad.m_storage->m_blocks[hash] = {false, std::vector<char>(1000, '\x5a')};
                bad.m_storage->m_held.push_back(hash);
            }
        }
    }
    // Serves the bad peer's incoming links: announces its blocks and answers every request.
    void ServeBadPeer(CLauncher& bad)
    {
        m_badPeerThread = std::thread([this, &bad] {
            while (!m_stopBadPeer) {
                for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : bad.Incoming()) {
                    bool sending = false;
                    bool sent = false;
                    peer->CheckState(sending);
                    peer->SendData(sent);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    // The bad peer as a client of a launcher's peer server: it announces a hash outside the build
    // and is dropped; its second connection is refused.
    void BreakRulesAt(CLauncher& bad, const SLauncher& launcher, int peerPort)
    {
        SCOPED_TRACE(launcher.ip);
        CKyrSmartPtr<CKyrUpdClientP2PPeer> link(new CKyrUpdClientP2PPeer(bad.m_engine.Get(), bad.m_core.get()));
        ASSERT_TRUE(link->StartConnection(launcher.ip, peerPort));
        ASSERT_TRUE(WaitFor([&] { return link->GetState() != IKyrUpdClientP2PPeer::PEER_STATE_CONNECTING; }));
        ASSERT_EQ(link->GetState(), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED);
        CKyrSmartPtr<CKyrUpdClientP2PNode> node = link->GetNode();
        ASSERT_TRUE(node);
        CKyrRpcArgs::CUsHash outside;
        outside.m_hash.assign(20, '\x77');
        ASSERT_TRUE(node->SendIHave(std::vector<CKyrRpcArgs::CUsHash>{outside}));
        ASSERT_TRUE(WaitFor([&] { return link->GetState() == IKyrUpdClientP2PPeer::PEER_STATE_DISCONNECTED; }));
        link->Disconnect();

        CKyrSmartPtr<CKyrUpdClientP2PPeer> again(new CKyrUpdClientP2PPeer(bad.m_engine.Get(), bad.m_core.get()));
        ASSERT_TRUE(again->StartConnection(launcher.ip, peerPort));
        ASSERT_TRUE(WaitFor([&] { return again->GetState() != IKyrUpdClientP2PPeer::PEER_STATE_CONNECTING; }));
        EXPECT_NE(again->GetState(), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED);
        again->Disconnect();
    }

    std::string m_build;
    SKyrTestPublishCfg m_cfg;
    CKyrTestUpdateServer m_server;
    std::vector<SLauncher> m_launchersRun;
    std::atomic<bool> m_stopBadPeer{false};
    std::thread m_badPeerThread;
};

TEST_F(KyrUcSwarmTest, LaunchersTradeBlocksAndBlackListTheBadPeer)
{
    const std::string root = KyrTestEnv().RootFolderPath();
    m_build = root + "/build";
    // About 6 MiB in blocks of 64 KiB, served at 200,000 bytes a second to all five together. A
    // launcher asks for peers when, a minute into its download (six seconds at its clock's pace), the
    // rest would take three minutes or more; and only blocks it has not yet asked of the server (at
    // most 50 are in flight) can come from a peer. So even a launcher that has the server to itself
    // for a while must need more than 24 seconds for the build: at 200,000 bytes a second it needs 31,
    // and it has fewer than 47 blocks when it links to its first peer. (At twice the rate such a
    // launcher never asks for peers, and the test waited in vain.)
    ASSERT_TRUE(KyrUpdToolGenerateBuild(m_build, 6 << 20));
    KyrUpdToolLauncherCfg(m_cfg);
    m_cfg.m_updaterFiles.push_back(KYR_UPD_TOOL_LAUNCHER_FILE);
    ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
    ASSERT_TRUE(m_server.Start());
    m_server.SetDataRateCap(200000);

    // The bad peer listens on its own address and is handed out with every answer for peers.
    CLauncher& bad = Launcher(kBadIp, true);
    FillBadPeer(bad);
    ServeBadPeer(bad);
    m_server.SetExtraPeer(kBadIp, m_port);

    // Every launcher's peer server listens on the same port, each on its own address.
    const int peerPort = KyrTestFreePort();
    m_launchersRun.resize(kLaunchers);
    for (int i = 0; i < kLaunchers; ++i) {
        SLauncher& launcher = m_launchersRun[static_cast<size_t>(i)];
        launcher.ip = "127.0.0." + std::to_string(2 + i);
        launcher.accepting = i < kAccepting;
        launcher.folder = root + "/launcher" + std::to_string(i);
        launcher.session = 5001 + i;
    }
    // The client-mode launchers come first: the bad peer is the only peer server they are told of,
    // so each links to it and asks it for a block.
    for (SLauncher& launcher : m_launchersRun) {
        if (!launcher.accepting)
            StartLauncher(launcher, peerPort);
    }
    for (const SLauncher& launcher : m_launchersRun) {
        if (launcher.accepting)
            continue;
        ASSERT_TRUE(WaitLong(
            [&] {
                for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : bad.m_parts->Peers()) {
                    if (peer->GetIp() == launcher.ip && peer->GetNumBlocksSent() > 0)
                        return true;
                }
                return false;
            },
            180))
            << launcher.ip << " never asked the bad peer for a block\n"
            << Modes() << launcher.Output() << launcher.PeerLines(kBadIp) << "The bad peer's side:\n"
            << BadPeerLines(launcher.ip);
    }
    // Then the launchers that accept peers: they announce their peer servers once their estimate
    // asks for peers, and the bad peer breaks the rules at each.
    for (SLauncher& launcher : m_launchersRun) {
        if (launcher.accepting)
            StartLauncher(launcher, peerPort);
    }
    for (const SLauncher& launcher : m_launchersRun) {
        if (!launcher.accepting)
            continue;
        const std::string announced = "SetMyMode(1,1," + launcher.ip + "," + std::to_string(peerPort) + ",0)";
        ASSERT_TRUE(WaitLong([&] { return ServerGot(announced); }, 180))
            << Modes() << launcher.Output() << launcher.PeerLines(kBadIp);
        BreakRulesAt(bad, launcher, peerPort);
    }

    // Every launcher finishes (at most four minutes: a guard against a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (const SLauncher& launcher : m_launchersRun) {
        while (launcher.Output().find("The update finished.") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    m_stopBadPeer = true;
    m_badPeerThread.join();
    EndLaunchers();

    CKyrSmartPtr<CKyrBuildInfo> build = m_server.GetBuild();
    int fromPeers = 0;
    const std::regex summary("Blocks: ([0-9]+) from the server, ([0-9]+) from peers");
    for (const SLauncher& launcher : m_launchersRun) {
        SCOPED_TRACE(launcher.ip);
        const std::string output = launcher.Output();
        const std::string logs = launcher.Logs();
        EXPECT_NE(output.find("The update finished."), std::string::npos) << output;
        std::vector<std::string> differences;
        EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(launcher.folder, *build, {}, differences))
            << differences.front();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(output, match, summary)) << output;
        fromPeers += std::stoi(match[2]);
        // The server heard from the launcher's P2P thread: its own address, its mode.
        EXPECT_TRUE(ServerGot("SetMyMode(1," + std::string(launcher.accepting ? "1," : "0,") + launcher.ip + "," +
                              std::to_string(peerPort) + ",0)"));
        // Each met the bad peer and black-listed it: the client-mode launchers for a corrupted
        // block, the others for a hash outside the build, and they refused its second connection.
        EXPECT_NE(logs.find("IP is added to black list: " + std::string(kBadIp)), std::string::npos);
        if (launcher.accepting) {
            EXPECT_NE(logs.find("Invalid hash is received"), std::string::npos);
            EXPECT_NE(logs.find("Client is rejected because its ip is in black list. ip: " + std::string(kBadIp)),
                      std::string::npos);
        } else {
            EXPECT_NE(logs.find("Data are corrupted"), std::string::npos);
        }
    }
    printf("Blocks from peers: %d\n", fromPeers);
    EXPECT_GT(fromPeers, 0) << "no block came from a peer";
    // Each P2P thread said goodbye; each launcher came with its own session.
    EXPECT_GE(ServerCount("SetMyMode(0,0,,0,0)"), kLaunchers);
    std::vector<int64_t> sessions = m_server.SessionIds();
    std::sort(sessions.begin(), sessions.end());
    sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
    std::vector<int64_t> expected;
    for (const SLauncher& launcher : m_launchersRun)
        expected.push_back(launcher.session);
    EXPECT_EQ(sessions, expected);
}

} // namespace
