// A launcher that accepts peers, run as a player runs it, while other players' launchers crowd its
// peer server:
//   - with a limit of 1,024 descriptors (soft and hard, so that it cannot raise it): node requests in
//     bursts from one address and from twenty, connections that never ask, then 2,000 raw
//     connections held open. It admits no more peers than its limits allow, closes the rest at once
//     or when their time is up, and keeps its memory;
//   - links that only send keep-alives, held by five addresses two each and opened again whenever
//     one ends, and eight addresses that connect without asking for a node every two seconds: an
//     honest launcher in client mode, first told of a peer server that answers only keep-alives,
//     leaves that one for the next peer once it has gone its grace without a new block, is admitted
//     by the crowded launcher on its first try, and gets blocks from it;
//   - 20,000 connections from one host that connect and reset: its log grows by a few KiB only.
// In each, its update finishes with the folder equal to the build.

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "KyrUc/Client/P2P/CKyrUpdClientP2PCore.h"
#include "KyrUc/Client/P2P/CKyrUpdClientPpsNetContainer.h"
#include "tests/Support/CKyrTestEnv.h"
#include "tests/Support/CKyrTestHostilePeer.h"
#include "tests/Support/KyrTestFreePort.h"
#include "tests/Support/KyrTestPeakMemory.h"
#include "tests/Support/KyrTestSwarmLauncher.h"

namespace {

const char kLauncherIp[] = "127.0.0.2";
// The server's rate here: at the swarm build's 200,000 bytes a second a launcher alone needs about
// 250 s of its clock, so that its first estimate (after 60 s) lies close to the 180 s that start its
// peer-to-peer side, and under load it may fall short; at this rate it needs over 400 s.
constexpr int64_t kServerRate = 120000;

// Polls the crowd until every connection is either answered or closed by the launcher.
bool Settled(CKyrTestPeerClients& crowd, int opened, int seconds)
{
    return KyrTestSwarmWait(
        [&] {
            crowd.Poll();
            return crowd.Admitted() + crowd.ClosedByServer() == opened;
        },
        seconds);
}

// How often a line occurs in a text.
int Occurrences(const std::string& text, const std::string& line)
{
    int count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// The crowd of the second test, on its own thread: five addresses hold two links each that send
// keep-alives and are opened again whenever the launcher ends one; eight addresses connect twice
// without asking for a node every two seconds.
class CKeepAliveCrowd
{
public:
    CKeepAliveCrowd(const std::string& ip, int port) : m_thread([this, ip, port] { Run(ip, port); }) {}
    ~CKeepAliveCrowd() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Links the launcher admitted, connections it closed; while running any thread may read them.
    std::atomic<int> m_admitted{0};
    std::atomic<int> m_linksEnded{0};
    std::atomic<int> m_reconnects{0};
    std::atomic<int> m_reconnectsClosed{0};

private:
    static std::string Holder(int i) { return "127.0.0." + std::to_string(100 + i); }
    static std::string Reconnecter(int i) { return "127.0.0." + std::to_string(110 + i); }
    void Run(const std::string& ip, int port)
    {
        CKyrTestPeerClients links;
        CKyrTestPeerClients reconnects;
        int opened = 0;
        for (int round = 0; !m_stop; ++round) {
            links.Poll();
            for (int i = 0; i < 5; ++i) {
                const int missing = 2 - links.CountOpen(Holder(i));
                if (missing > 0)
                    opened += links.Open(Holder(i), ip, port, missing, true);
            }
            if (round % 4 == 0)
                links.SendKeepAlives();
            reconnects.Poll();
            if (round % 8 == 0) {
                for (int i = 0; i < 8; ++i)
                    m_reconnects += reconnects.Open(Reconnecter(i), ip, port, 2, false);
            }
            m_admitted = std::max(m_admitted.load(), links.Admitted());
            m_linksEnded = links.ClosedByServer();
            m_reconnectsClosed = reconnects.ClosedByServer();
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class KyrUcPeerCrowdTest : public testing::Test
{
protected:
    void TearDown() override
    {
        std::vector<SKyrTestSwarmLauncher> launchers{m_launcher, m_honest};
        KyrTestEndSwarmLaunchers(launchers);
        m_server.Stop();
    }
    // Publishes the swarm build (into m_build), starts the launcher that accepts peers on a free
    // port (m_port) with its clock ten times faster, and waits until it has announced its peer server.
    void StartAccepting()
    {
        m_build = KyrTestEnv().RootFolderPath() + "/build";
        ASSERT_TRUE(KyrTestPublishSwarmBuild(m_server, m_cfg, m_build));
        m_server.SetDataRateCap(kServerRate);
        m_port = KyrTestFreePort();
        m_launcher.m_ip = kLauncherIp;
        m_launcher.m_folder = KyrTestEnv().RootFolderPath() + "/launcher";
        m_launcher.m_session = 5001;
        m_launcher.m_accepting = true;
        m_launcher.m_peerPort = m_port;
        m_launcher.m_clockScale = 10;
        ASSERT_TRUE(KyrTestStartSwarmLauncher(m_server, m_cfg, m_build, m_launcher));
        WaitAnnounced(m_launcher);
    }
    void WaitAnnounced(const SKyrTestSwarmLauncher& launcher)
    {
        const std::string announced = "SetMyMode(1," + std::string(launcher.m_accepting ? "1," : "0,") + launcher.m_ip +
                                      "," + std::to_string(launcher.m_peerPort) + ",0)";
        ASSERT_TRUE(KyrTestSwarmWait(
            [&] {
                const auto calls = m_server.Calls().Calls();
                return std::find(calls.begin(), calls.end(), announced) != calls.end();
            },
            180))
            << launcher.Output() << P2PLines(launcher);
    }
    // What the launcher's P2P side logged, for a failure's message.
    static std::string P2PLines(const SKyrTestSwarmLauncher& launcher)
    {
        std::string lines;
        std::istringstream in(launcher.Logs());
        for (std::string line; std::getline(in, line);) {
            if (line.find("P2P") != std::string::npos)
                lines += line + "\n";
        }
        return lines;
    }
    // The launcher's update ends and its folder equals the build.
    void ExpectFinished(const SKyrTestSwarmLauncher& launcher)
    {
        SCOPED_TRACE(launcher.m_ip);
        ASSERT_TRUE(KyrTestSwarmWait([&] { return launcher.Output().find("The update finished.") != std::string::npos; }, 240))
            << launcher.Output();
        std::vector<std::string> differences;
        CKyrSmartPtr<CKyrBuildInfo> built = m_server.GetBuild();
        ASSERT_TRUE(built);
        EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(launcher.m_folder, *built, {}, differences)) << differences.front();
        EXPECT_EQ(launcher.Logs().find("FILE_ERROR"), std::string::npos);
    }

    CKyrTestUpdateServer m_server;
    SKyrTestPublishCfg m_cfg;
    std::string m_build;
    int m_port = 0;
    SKyrTestSwarmLauncher m_launcher;
    SKyrTestSwarmLauncher m_honest;
};

TEST_F(KyrUcPeerCrowdTest, ACrowdOfHostilePeersNeitherExhaustsTheLauncherNorFailsItsUpdate)
{
    // The crowd needs more than 2,000 descriptors of this process.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 3000)
        GTEST_SKIP() << "this process may open only " << own.rlim_max << " descriptors";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

    // A build that takes the launcher long enough to ask for peers.
    const std::string root = KyrTestEnv().RootFolderPath();
    const std::string build = root + "/build";
    SKyrTestPublishCfg& cfg = m_cfg;
    ASSERT_TRUE(KyrTestPublishSwarmBuild(m_server, cfg, build));
    m_server.SetDataRateCap(kServerRate);

    const int port = KyrTestFreePort();
    m_launcher.m_ip = kLauncherIp;
    m_launcher.m_folder = root + "/launcher";
    m_launcher.m_session = 5001;
    m_launcher.m_accepting = true;
    m_launcher.m_peerPort = port;
    m_launcher.m_clockScale = 10;
    m_launcher.m_descriptorLimit = 1024;
    // Memory freed under the address sanitizer goes back at once rather than into its quarantine, so
    // that the launcher's peak is what it held, not what it freed on the way.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asanBefore = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    const bool started = KyrTestStartSwarmLauncher(m_server, cfg, build, m_launcher);
    if (asan != nullptr)
        setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started);
    const std::string announced = "SetMyMode(1,1," + std::string(kLauncherIp) + "," + std::to_string(port) + ",0)";
    ASSERT_TRUE(KyrTestSwarmWait(
        [&] {
            const auto calls = m_server.Calls().Calls();
            return std::find(calls.begin(), calls.end(), announced) != calls.end();
        },
        180))
        << m_launcher.Output();
    CKyrTestPeakMemory memory(m_launcher.m_pid);
    const bool measured = memory.Start();

    // Bursts of node requests: 200 from one address, 200 from twenty others.
    CKyrTestPeerClients crowd;
    int opened = crowd.Open("127.0.0.30", kLauncherIp, port, 200, true);
    for (int i = 0; i < 20; ++i)
        opened += crowd.Open("127.0.0." + std::to_string(40 + i), kLauncherIp, port, 10, true);
    // The port was announced once it listened: it takes every connection (and closes the excess).
    ASSERT_EQ(opened, 400) << "connections refused by the announced port";
    ASSERT_TRUE(Settled(crowd, opened, 120)) << crowd.Admitted() << " admitted, " << crowd.ClosedByServer()
                                             << " closed of " << opened;
    // A link that gave its slot to a newcomer is marked ended at once but its connection is closed at
    // the launcher's next tick: until then the crowd still sees it answered and open. Once those
    // closings are in, the links left open are the admitted ones.
    const int answered = crowd.Admitted();
    (void)KyrTestSwarmWait(
        [&] {
            crowd.Poll();
            return crowd.Admitted() <= CKyrUpdClientP2PCore::MAX_ACCEPT_LIMIT;
        },
        60);
    printf("Node requests: %d admitted (%d answered and open when all were answered or closed), %d closed by the "
           "launcher\n",
           crowd.Admitted(), answered, crowd.ClosedByServer());
    EXPECT_GT(crowd.Admitted(), 0) << "the peer server admits peers";
    EXPECT_LE(crowd.Admitted(), CKyrUpdClientP2PCore::MAX_ACCEPT_LIMIT);
    EXPECT_LE(crowd.Admitted("127.0.0.30"), CKyrUpdClientP2PCore::MAX_LINKS_PER_ADDRESS);
    for (int i = 0; i < 20; ++i)
        EXPECT_LE(crowd.Admitted("127.0.0." + std::to_string(40 + i)), CKyrUpdClientP2PCore::MAX_LINKS_PER_ADDRESS);

    // Connections that never ask for a node are closed when their time is up.
    CKyrTestPeerClients mute;
    const int muted = mute.Open("127.0.0.31", kLauncherIp, port, 5, false);
    EXPECT_TRUE(KyrTestSwarmWait(
        [&] {
            mute.Poll();
            return mute.ClosedByServer() == muted;
        },
        120));

    // 2,000 raw connections from twenty addresses, held open: all but a handful closed at once.
    CKyrTestPeerClients flood;
    int flooded = 0;
    for (int i = 0; i < 20; ++i)
        flooded += flood.Open("127.0.0." + std::to_string(70 + i), kLauncherIp, port, 100, false);
    EXPECT_EQ(flooded, 2000);
    EXPECT_TRUE(KyrTestSwarmWait(
        [&] {
            flood.Poll();
            return flood.ClosedByServer() == flooded;
        },
        120));

    // The update goes on and ends, the folder equal to the build.
    ASSERT_TRUE(KyrTestSwarmWait([&] { return m_launcher.Output().find("The update finished.") != std::string::npos; }, 240))
        << m_launcher.Output();
    const int64_t growth = measured ? memory.Growth() : -1;
    crowd.CloseAll();
    std::vector<std::string> differences;
    CKyrSmartPtr<CKyrBuildInfo> built = m_server.GetBuild();
    ASSERT_TRUE(built);
    EXPECT_TRUE(KyrUpdToolFolderEqualsBuild(m_launcher.m_folder, *built, {}, differences)) << differences.front();
    const std::string logs = m_launcher.Logs();
    EXPECT_EQ(logs.find("FILE_ERROR"), std::string::npos);
    EXPECT_NE(logs.find("Connection is closed at once"), std::string::npos);
    EXPECT_NE(logs.find("Client is rejected because limit of accepted peers is reached"), std::string::npos);
    if (measured) {
        printf("Peak memory of the launcher above its size before the crowd: %.1f MiB\n",
               static_cast<double>(growth) / 1048576.0);
        // Every connection it took held a full receive buffer of 256 KiB before: over 500 MB.
        EXPECT_LT(growth, int64_t(64) << 20);
    }
}

TEST_F(KyrUcPeerCrowdTest, LinksThatGiveNothingLoseTheirSlotsToAnHonestPeer)
{
    ASSERT_NO_FATAL_FAILURE(StartAccepting());
    const int port = m_port;
    CKeepAliveCrowd crowd(kLauncherIp, port);
    ASSERT_TRUE(KyrTestSwarmWait([&] { return crowd.m_admitted.load() == CKyrUpdClientP2PCore::MAX_ACCEPT_LIMIT; }, 60))
        << crowd.m_admitted.load() << " links of the crowd admitted";

    // The honest launcher hears of the peer server that sends only keep-alives first.
    const std::string hostileIp = "127.0.0.9";
    CKyrTestHostilePeer hostile(hostileIp, CKyrTestHostilePeer::KEEP_ALIVE, 1000);
    ASSERT_TRUE(hostile.IsListening());
    m_server.SetExtraPeer(hostileIp, hostile.GetPort(), true);
    m_honest.m_ip = "127.0.0.3";
    m_honest.m_folder = KyrTestEnv().RootFolderPath() + "/honest";
    m_honest.m_session = 5002;
    m_honest.m_peerPort = port;
    m_honest.m_clockScale = 10;
    ASSERT_TRUE(KyrTestStartSwarmLauncher(m_server, m_cfg, m_build, m_honest));

    // It leaves the peer that gives nothing once its grace is over, since another peer waits, and is
    // admitted by the crowded launcher on its first try.
    const std::string admitted = "IP is added to handled list: " + m_honest.m_ip;
    const auto started = std::chrono::steady_clock::now();
    const bool linked = KyrTestSwarmWait([&] { return m_launcher.Logs().find(admitted) != std::string::npos; }, 180);
    const double toAdmission = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_NO_FATAL_FAILURE(ExpectFinished(m_honest));
    crowd.Stop();
    ASSERT_NO_FATAL_FAILURE(ExpectFinished(m_launcher));
    const std::string honestLogs = m_honest.Logs();
    const std::string logs = m_launcher.Logs();
    std::smatch match;
    const std::string output = m_honest.Output();
    int fromPeers = -1;
    if (std::regex_search(output, match, std::regex("Blocks: ([0-9]+) from the server, ([0-9]+) from peers")))
        fromPeers = std::stoi(match[2]);
    printf("Honest peer: admitted under the crowd: %s (%.1f s of real time after its start, its clock ten times "
           "faster); blocks from peers: %d; the crowd's links: at most %d admitted at once, %d ended by the launcher; "
           "its reconnects: %d, closed %d\n",
           linked ? "yes" : "no", toAdmission, fromPeers, crowd.m_admitted.load(), crowd.m_linksEnded.load(),
           crowd.m_reconnects.load(), crowd.m_reconnectsClosed.load());
    EXPECT_TRUE(linked) << "the honest launcher was not admitted";
    EXPECT_GT(fromPeers, 0) << output;
    EXPECT_NE(honestLogs.find("a new peer takes its slot, the link is closed. IP: " + hostileIp), std::string::npos);
    EXPECT_GT(hostile.KeepAlivesSent(), 0);
    EXPECT_GE(Occurrences(logs, admitted), 1);
    // The crowd's links gave their slots to a new address, or ended as idle when the honest launcher
    // came after their idle time-out.
    EXPECT_TRUE(logs.find("a new peer takes its slot, the link is closed") != std::string::npos ||
                logs.find("the idle link is closed") != std::string::npos);
    EXPECT_NE(logs.find("Connection is closed at once"), std::string::npos);
}

// Connect-and-reset from one host, 20,000 times: the connections the acceptor closes at once are
// counted, not written one by one, and the address is refused while it keeps at it.
TEST_F(KyrUcPeerCrowdTest, AFloodOfConnectAndResetGrowsTheLogByAFewKibibytes)
{
    ASSERT_NO_FATAL_FAILURE(StartAccepting());
    const int port = m_port;
    const size_t before = m_launcher.Logs().size();

    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.30", &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kLauncherIp, &remote.sin_addr);
    auto connectAndReset = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        const bool connected = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
                               connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0;
        close(fd);
        return connected;
    };
    int flooded = 0;
    for (int i = 0; i < 20000; ++i)
        flooded += connectAndReset() ? 1 : 0;
    EXPECT_EQ(flooded, 20000);
    // A peer from another address is admitted behind them: the acceptor has taken them all.
    CKyrTestPeerClients sentinel;
    ASSERT_EQ(sentinel.Open("127.0.0.31", kLauncherIp, port, 1, true), 1);
    ASSERT_TRUE(KyrTestSwarmWait(
        [&] {
            sentinel.Poll();
            return sentinel.Admitted() == 1;
        },
        120));
    // The count of the minute comes with the next one closed at once after it.
    const std::string count = "Connections closed at once from addresses at their limit of connections without a node: ";
    ASSERT_TRUE(KyrTestSwarmWait(
        [&] {
            (void)connectAndReset();
            return m_launcher.Logs().find(count) != std::string::npos;
        },
        120));
    const size_t growth = m_launcher.Logs().size() - before;
    printf("Log growth for %d connect-and-reset: %zu bytes\n", flooded, growth);
    EXPECT_LT(growth, size_t(64) << 10) << "about 800 bytes a connection were written before";
    sentinel.CloseAll();
    ASSERT_NO_FATAL_FAILURE(ExpectFinished(m_launcher));
}

} // namespace
