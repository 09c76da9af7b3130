// A launcher that accepts peers, run as a player runs it but with a limit of 1,024 descriptors (soft
// and hard, so that it cannot raise it), while other players' launchers crowd its peer server: node
// requests in bursts from one address and from twenty, connections that never ask, then 2,000 raw
// connections held open. It admits no more peers than its limits allow, closes the rest at once or
// when their time is up, keeps its memory, and its update still finishes with the folder equal to
// the build.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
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

class KyrUcPeerCrowdTest : public testing::Test
{
protected:
    void TearDown() override
    {
        std::vector<SKyrTestSwarmLauncher> launchers{m_launcher};
        KyrTestEndSwarmLaunchers(launchers);
        m_server.Stop();
    }

    CKyrTestUpdateServer m_server;
    SKyrTestSwarmLauncher m_launcher;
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
    SKyrTestPublishCfg cfg;
    ASSERT_TRUE(KyrTestPublishSwarmBuild(m_server, cfg, build));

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
    ASSERT_GT(opened, 0);
    ASSERT_TRUE(Settled(crowd, opened, 120)) << crowd.Admitted() << " admitted, " << crowd.ClosedByServer()
                                             << " closed of " << opened;
    printf("Node requests: %d admitted, %d closed by the launcher\n", crowd.Admitted(), crowd.ClosedByServer());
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

} // namespace
