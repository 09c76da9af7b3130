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
#include <set>
#include <sstream>
#include <thread>

#include "tests/KyrUc/Client/P2P/KyrP2PLinkFixture.h"
#include "KyrUc/Client/KyrUpdDataCall.h"
#include "tests/Support/KyrTestSwarmLauncher.h"

namespace {

namespace fs = std::filesystem;
using namespace KyrP2PTest;

constexpr int kLaunchers = 5;
constexpr int kAccepting = 2;
const char kBadIp[] = "127.0.0.20";

// What a launcher's peer-to-peer side logged, what the update server told it of peers and what it
// logged of its link to peerIp: why it did or did not meet that peer, for a failure's message.
std::string PeerLines(const SKyrTestSwarmLauncher& launcher, const std::string& peerIp)
{
    std::string lines;
    std::istringstream in(launcher.Logs());
    for (std::string line; std::getline(in, line);) {
        if (line.find("P2P") != std::string::npos || line.find("peers") != std::string::npos ||
            line.find(peerIp + ":") != std::string::npos || line.find("Files are downloaded") != std::string::npos)
            lines += line + "\n";
    }
    return lines;
}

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

    // Launcher i, its clock ten times faster, so that its first estimate of the download comes after
    // six seconds; the transport's time-outs of a minute and more still hold.
    void StartLauncher(SKyrTestSwarmLauncher& launcher, int peerPort)
    {
        launcher.m_peerPort = peerPort;
        launcher.m_clockScale = 10;
        ASSERT_TRUE(KyrTestStartSwarmLauncher(m_server, m_cfg, m_build, launcher));
    }
    void EndLaunchers() { KyrTestEndSwarmLaunchers(m_launchersRun); }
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

    // Every file of the published build.
    CKyrBuildInfo::TFileList BuildFiles()
    {
        CKyrBuildInfo::TFileList files;
        CKyrSmartPtr<CKyrBuildInfo> build = m_server.GetBuild();
        if (!build)
            return files;
        std::vector<int> ids;
        for (const auto& app : build->m_apps)
            ids.push_back(app->m_appId);
        build->GetFilesOfApps(ids, files);
        return files;
    }
    // The bad peer's storage: every block of the build under its real hash, with other content.
    void FillBadPeer(CLauncher& bad)
    {
        const CKyrBuildInfo::TFileList files = BuildFiles();
        ASSERT_FALSE(files.empty());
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
    void BreakRulesAt(CLauncher& bad, const SKyrTestSwarmLauncher& launcher, int peerPort)
    {
        SCOPED_TRACE(launcher.m_ip);
        CKyrSmartPtr<CKyrUpdClientP2PPeer> link(new CKyrUpdClientP2PPeer(bad.m_engine.Get(), bad.m_core.get()));
        ASSERT_TRUE(link->StartConnection(launcher.m_ip, peerPort));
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
        ASSERT_TRUE(again->StartConnection(launcher.m_ip, peerPort));
        ASSERT_TRUE(WaitFor([&] { return again->GetState() != IKyrUpdClientP2PPeer::PEER_STATE_CONNECTING; }));
        EXPECT_NE(again->GetState(), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED);
        again->Disconnect();
    }

    std::string m_build;
    SKyrTestPublishCfg m_cfg;
    CKyrTestUpdateServer m_server;
    std::vector<SKyrTestSwarmLauncher> m_launchersRun;
    std::atomic<bool> m_stopBadPeer{false};
    std::thread m_badPeerThread;
};

TEST_F(KyrUcSwarmTest, LaunchersTradeBlocksAndBlackListTheBadPeer)
{
    const std::string root = KyrTestEnv().RootFolderPath();
    // About 6 MiB in blocks of 64 KiB, served at 200,000 bytes a second to all five together. A
    // launcher asks for peers when, a minute into its download (six seconds at its clock's pace), the
    // rest would take three minutes or more; and only blocks it has not yet asked of the server (at
    // most 50 are in flight) can come from a peer. So even a launcher that has the server to itself
    // for a while must need more than 24 seconds for the build: at 200,000 bytes a second it needs 31,
    // and it has fewer than 47 blocks when it links to its first peer. (At twice the rate such a
    // launcher never asks for peers, and the test waited in vain.)
    m_build = root + "/build";
    ASSERT_TRUE(KyrTestPublishSwarmBuild(m_server, m_cfg, m_build));

    // The bad peer listens on its own address and is handed out with every answer for peers.
    CLauncher& bad = Launcher(kBadIp, true);
    FillBadPeer(bad);
    ServeBadPeer(bad);
    m_server.SetExtraPeer(kBadIp, m_port);

    // Every launcher's peer server listens on the same port, each on its own address.
    const int peerPort = KyrTestFreePort();
    m_launchersRun.resize(kLaunchers);
    for (int i = 0; i < kLaunchers; ++i) {
        SKyrTestSwarmLauncher& launcher = m_launchersRun[static_cast<size_t>(i)];
        launcher.m_ip = "127.0.0." + std::to_string(2 + i);
        launcher.m_accepting = i < kAccepting;
        launcher.m_folder = root + "/launcher" + std::to_string(i);
        launcher.m_session = 5001 + i;
    }
    // The client-mode launchers come first: the bad peer is the only peer server they are told of,
    // so each links to it and asks it for a block.
    for (SKyrTestSwarmLauncher& launcher : m_launchersRun) {
        if (!launcher.m_accepting)
            StartLauncher(launcher, peerPort);
    }
    for (const SKyrTestSwarmLauncher& launcher : m_launchersRun) {
        if (launcher.m_accepting)
            continue;
        ASSERT_TRUE(KyrTestSwarmWait(
            [&] {
                for (const CKyrSmartPtr<CKyrUpdClientP2PPeer>& peer : bad.m_parts->Peers()) {
                    if (peer->GetIp() == launcher.m_ip && peer->GetNumBlocksSent() > 0)
                        return true;
                }
                return false;
            },
            180))
            << launcher.m_ip << " never asked the bad peer for a block\n"
            << Modes() << launcher.Output() << PeerLines(launcher, kBadIp) << "The bad peer's side:\n"
            << BadPeerLines(launcher.m_ip);
    }
    // Then the launchers that accept peers: they announce their peer servers once their estimate
    // asks for peers, and the bad peer breaks the rules at each.
    for (SKyrTestSwarmLauncher& launcher : m_launchersRun) {
        if (launcher.m_accepting)
            StartLauncher(launcher, peerPort);
    }
    for (const SKyrTestSwarmLauncher& launcher : m_launchersRun) {
        if (!launcher.m_accepting)
            continue;
        const std::string announced = "SetMyMode(1,1," + launcher.m_ip + "," + std::to_string(peerPort) + ",0)";
        ASSERT_TRUE(KyrTestSwarmWait([&] { return ServerGot(announced); }, 180))
            << Modes() << launcher.Output() << PeerLines(launcher, kBadIp);
        BreakRulesAt(bad, launcher, peerPort);
    }

    // Every launcher finishes (at most four minutes: a guard against a hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    for (const SKyrTestSwarmLauncher& launcher : m_launchersRun) {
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
    for (const SKyrTestSwarmLauncher& launcher : m_launchersRun) {
        SCOPED_TRACE(launcher.m_ip);
        const std::string output = launcher.Output();
        const std::string logs = launcher.Logs();
        EXPECT_NE(output.find("The update finished."), std::string::npos) << output;
        std::vector<std::string> differences;
        EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(launcher.m_folder, *build, {}, differences))
            << differences.front();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(output, match, summary)) << output;
        fromPeers += std::stoi(match[2]);
        // The server heard from the launcher's P2P thread: its own address, its mode.
        EXPECT_TRUE(ServerGot("SetMyMode(1," + std::string(launcher.m_accepting ? "1," : "0,") + launcher.m_ip + "," +
                              std::to_string(peerPort) + ",0)"));
        // Each met the bad peer and black-listed it: the client-mode launchers for a corrupted
        // block, the others for a hash outside the build, and they refused its second connection.
        EXPECT_NE(logs.find("IP is added to black list: " + std::string(kBadIp)), std::string::npos);
        if (launcher.m_accepting) {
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
    for (const SKyrTestSwarmLauncher& launcher : m_launchersRun)
        expected.push_back(launcher.m_session);
    EXPECT_EQ(sessions, expected);
}

// A build of 1 MiB blocks: a launcher that serves peers offers only the blocks whose Data call passes
// a peer frame (1 MiB, the default), the files' tails, and sends no other even when asked for one;
// its update finishes. An observer made of the stack, linked to it as a client-mode launcher,
// records every hash the launcher announced.
TEST_F(KyrUcSwarmTest, BlocksAbovePeerFramesAreNeitherOfferedNorSentToPeers)
{
    const std::string root = KyrTestEnv().RootFolderPath();
    m_build = root + "/build";
    ASSERT_TRUE(KyrTestPublishSwarmBuild(m_server, m_cfg, m_build, 1 << 20, 64 << 10));

    // The build's blocks, by whether they pass a peer frame; the observer misses all of them.
    CKyrSmartPtr<CKyrBuildInfo> build = m_server.GetBuild();
    ASSERT_TRUE(build);
    const CKyrBuildInfo::TFileList files = BuildFiles();
    std::set<std::vector<char>> big;
    std::set<std::vector<char>> small;
    CLauncher& observer = Launcher("127.0.0.20", false);
    for (const auto& file : files) {
        for (int i = 0; i < build->CalcBlockCount(file->m_size); ++i) {
            const int64_t size = std::min<int64_t>(build->m_hashedBlockSize, file->m_size - int64_t(i) * build->m_hashedBlockSize);
            const std::vector<char> hash(file->m_hashes.begin() + 20 * i, file->m_hashes.begin() + 20 * (i + 1));
            (KyrUpdBlockFitsFrame(size, build->m_transferUnitSize, 1 << 20) ? small : big).insert(hash);
            std::lock_guard<std::mutex> guard(observer.m_storage->m_mutex);
            observer.m_storage->m_blocks[hash] = {true, std::vector<char>()};
        }
    }
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(small.empty());

    const int peerPort = KyrTestFreePort();
    m_launchersRun.resize(1);
    SKyrTestSwarmLauncher& launcher = m_launchersRun[0];
    launcher.m_ip = "127.0.0.2";
    launcher.m_accepting = true;
    launcher.m_folder = root + "/launcher";
    launcher.m_session = 5001;
    StartLauncher(launcher, peerPort);
    const std::string announced = "SetMyMode(1,1,127.0.0.2," + std::to_string(peerPort) + ",0)";
    ASSERT_TRUE(KyrTestSwarmWait([&] { return ServerGot(announced); }, 180)) << Modes() << launcher.Output();

    CKyrSmartPtr<CKyrUpdClientP2PPeer> link(new CKyrUpdClientP2PPeer(observer.m_engine.Get(), observer.m_core.get()));
    ASSERT_TRUE(link->StartConnection(launcher.m_ip, peerPort));
    ASSERT_TRUE(WaitFor([&] { return link->GetState() != IKyrUpdClientP2PPeer::PEER_STATE_CONNECTING; }));
    ASSERT_EQ(link->GetState(), IKyrUpdClientP2PPeer::PEER_STATE_CONNECTED);
    // Asked for a big block all the same, the launcher sends nothing.
    const std::string notSent = "Requested block does not fit one peer frame and is not sent, size: 1048576";
    ASSERT_TRUE(link->GetNode()->SendINeed(std::vector<CKyrRpcArgs::CUsHash>{HashArg(*big.begin())}));
    ASSERT_TRUE(KyrTestSwarmWait([&] { return launcher.Logs().find(notSent) != std::string::npos; }, 120)) << launcher.Output();
    // The observer takes what it is offered until the launcher is done.
    bool sending = false;
    ASSERT_TRUE(KyrTestSwarmWait(
        [&] {
            link->CheckState(sending);
            return launcher.Output().find("The update finished.") != std::string::npos;
        },
        240))
        << launcher.Output();
    link->CheckState(sending);
    EndLaunchers();
    link->Disconnect();

    std::set<std::vector<char>> offered;
    {
        std::lock_guard<std::mutex> guard(observer.m_storage->m_mutex);
        offered = observer.m_storage->m_checkedHashes;
    }
    int offeredSmall = 0;
    for (const std::vector<char>& hash : offered) {
        EXPECT_EQ(big.count(hash), 0u) << "a block above a peer frame was offered";
        offeredSmall += small.count(hash) != 0 ? 1 : 0;
    }
    EXPECT_GT(offeredSmall, 0) << "the launcher offered its blocks";
    EXPECT_EQ(launcher.Logs().find("Huge packet"), std::string::npos);
    std::vector<std::string> differences;
    EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(launcher.m_folder, *build, {}, differences)) << differences.front();
}

} // namespace
