// The P2P side of whole updates against the test update server: the engine's DownloadFiles starts
// the P2P thread once its estimate finds three minutes or more (the server's answers are paced and
// the test clock moves a minute), and the thread talks to the server as a launcher does. Links,
// peer server and router control are doubles; blocks are not traded here.

#include <algorithm>

#include "KyrUc/Client/P2P/KyrUpdClientP2PStatValues.h"
#include "tests/KyrUc/Client/P2P/KyrP2PDoubles.h"
#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

namespace {

using namespace KyrUpdScenario;
using KyrP2PTest::CP2PWorld;
using KyrP2PTest::WaitFor;

class KyrUpdP2PScenarioTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        m_cfg.m_updaterFiles.clear();
        PresetRedist();
        // 600 blocks of 64 bytes: about five seconds at the cap.
        AddBuildFile("Game/big.bin", Content(600 * 64, 5));
        AddBuildFile("readme.txt", Content(5, 4));
        PublishAndStart();
        m_server.SetDataRateCap(8000);
    }
    SKyrUpdClientEngineParams P2PParams(bool allowIncoming)
    {
        SKyrUpdClientEngineParams params = Params();
        params.m_p2pEnabled = true;
        params.m_p2pAllowIncoming = allowIncoming;
        params.m_p2pServerCfg.m_iListeningPort = 7000;
        return params;
    }
    void StartP2PEngine(const SKyrUpdClientEngineParams& params)
    {
        StopEngine();
        m_engine = new E(std::make_unique<KyrP2PTest::CP2PParts<CKyrUpdClientEngineParts>>(m_world));
        m_server.HoldPacedAnswers(true);
        ASSERT_TRUE(m_engine->StartUpdate(params));
    }
    bool ServerGot(const std::string& call, int count = 1)
    {
        return WaitFor([&] {
            const auto calls = m_server.Calls().Calls();
            return std::count(calls.begin(), calls.end(), call) >= count;
        });
    }
    void WakeCore()
    {
        CKyrUpdClientP2PCore* core = m_world.m_core.load();
        if (core == nullptr)
            core = m_world.m_server.m_core.load();
        ASSERT_NE(core, nullptr);
        core->GetWakeEvent().Set();
    }

    // Outlives the engine, which the fixture's tear-down stops first.
    CP2PWorld m_world;
};

TEST_F(KyrUpdP2PScenarioTest, AClientModeLauncherAnnouncesItselfTakesPeersAndSaysGoodbye)
{
    m_server.SetExtraPeer("10.1.2.3", 7000);
    StartP2PEngine(P2PParams(false));
    PassAMinuteOfSlowDownload();

    // The launcher's IP without a port, the listening port, client mode.
    ASSERT_TRUE(ServerGot("SetMyMode(1,0,127.0.0.1,7000,0)"));
    // The server's Peers reach the database; a tick takes the address for the one outgoing link.
    ASSERT_TRUE(WaitFor([&] { return m_world.Connections().size() == 1; }));
    EXPECT_EQ(m_world.Connections()[0], "10.1.2.3:7000");
    EXPECT_EQ(Logged("New IP is received: 10.1.2.3:7000"), 1);

    // The link dies; the database ran out when it handed the address out, so a minute later the
    // launcher asks for more.
    CKyrSmartPtr<KyrP2PTest::CFakePeer> link = m_world.Peer(0);
    ASSERT_NE(link.Get(), nullptr);
    link->m_state = IKyrUpdClientP2PPeer::PEER_STATE_DISCONNECTED;
    KyrTestEnv().AdvanceTime(60.0);
    WakeCore();
    ASSERT_TRUE(ServerGot("GetMorePeers()"));
    EXPECT_TRUE(WaitFor([&] { return m_server.PeersSent().Calls().size() >= 2; }));

    ASSERT_EQ(WaitForEnd(), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
    // The goodbye reaches the server before the engine's connection closes.
    StopEngine();
    ASSERT_TRUE(ServerGot("SetMyMode(0,0,,0,0)"));
    const auto calls = m_server.Calls().Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetMyMode(0,0,,0,0)"), 1);
    EXPECT_EQ(Logged("p2p thread is started"), 1);
}

TEST_F(KyrUpdP2PScenarioTest, APeerServerReportsItsIncomingPeer)
{
    StartP2PEngine(P2PParams(true));
    PassAMinuteOfSlowDownload();
    ASSERT_TRUE(ServerGot("SetMyMode(1,1,127.0.0.1,7000,0)"));
    ASSERT_TRUE(WaitFor([&] { return m_world.m_server.m_core.load() != nullptr; }));

    // An incoming peer, admitted as the peer server would admit it.
    ++m_world.m_server.m_accepted;
    CKyrSmartPtr<IKyrUpdClientP2PPeer> incoming = m_world.m_server.m_core.load()->Accepted(nullptr);
    ASSERT_TRUE(incoming);
    auto* peer = static_cast<KyrP2PTest::CFakePeer*>(incoming.Get());
    WakeCore();
    // Counted by the tick: the host is known to be reachable.
    EXPECT_TRUE(WaitFor([&] {
        bool accessible = false;
        return KyrGetP2pStatMyHostIsAccessible(accessible) && accessible;
    }));
    // Once a second tick has begun, the first one has started the statistics clock.
    WakeCore();
    ASSERT_TRUE(WaitFor([&] { return peer->m_checks.load() >= 2; }));

    // A minute later the incoming peer is reported.
    KyrTestEnv().AdvanceTime(60.0);
    WakeCore();
    ASSERT_TRUE(ServerGot("Statistics(1,0)"));

    ASSERT_EQ(WaitForEnd(), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    StopEngine();
    EXPECT_TRUE(ServerGot("SetMyMode(0,0,,0,0)"));
}

TEST_F(KyrUpdP2PScenarioTest, AReconnectStopsTheP2PThreadAndALaterEstimateStartsANewOne)
{
    SKyrUpdClientEngineParams params = P2PParams(false);
    params.m_reconnectOnDisconnect = true;
    StartP2PEngine(params);
    PassAMinuteOfSlowDownload(false);
    ASSERT_TRUE(ServerGot("SetMyMode(1,0,127.0.0.1,7000,0)"));

    // The download stands while the P2P thread announces itself, however long that takes, so the
    // drop meets it with most of its blocks still to come.
    m_server.HoldPacedAnswersAtNextConnection();
    m_server.DropAfterUnits(40);
    LetTheDownloadGoOn();
    ASSERT_TRUE(WaitFor([&] { return m_server.Connections() == 2; }));
    EXPECT_EQ(Logged("Stop p2p system"), 1);
    EXPECT_EQ(Logged("p2p thread is started"), 1);

    PassAMinuteOfSlowDownload();
    ASSERT_TRUE(ServerGot("SetMyMode(1,0,127.0.0.1,7000,0)", 2));
    EXPECT_EQ(Logged("p2p thread is started"), 2);

    ASSERT_EQ(WaitForEnd(), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
}

TEST_F(KyrUpdP2PScenarioTest, TheServerHandsAPeerServerToClientModeLaunchersUntilTheyLeave)
{
    // Two launchers that only log in (fast login: the connection stays up), their P2P started as
    // DownloadFiles would start it: A serves peers on port 7000, B is in client mode.
    auto startLauncher = [&](CP2PWorld& world, bool allowIncoming, int port) {
        SKyrUpdClientEngineParams params = P2PParams(allowIncoming);
        params.m_fastLoginMode = true;
        params.m_p2pServerCfg.m_iListeningPort = port;
        CKyrSmartPtr<E> engine = new E(std::make_unique<KyrP2PTest::CP2PParts<CKyrUpdClientEngineParts>>(world));
        EXPECT_TRUE(engine->StartUpdate(params));
        EXPECT_TRUE(WaitFor([&] { return engine->GetState() == E::UPDATE_FINISHED; }));
        CKyrSmartPtr<IKyrUpdNodeUs> node = engine->GetNodeUs();
        EXPECT_TRUE(node);
        if (node)
            node->GetP2PSystem().Start();
        return engine;
    };
    m_engine = startLauncher(m_world, true, 7000);
    ASSERT_TRUE(ServerGot("SetMyMode(1,1,127.0.0.1,7000,0)"));

    CP2PWorld worldB;
    CKyrSmartPtr<E> engineB = startLauncher(worldB, false, 7001);
    ASSERT_TRUE(ServerGot("SetMyMode(1,0,127.0.0.1,7001,0)"));
    // B gets A at once and connects to it at its first tick.
    ASSERT_TRUE(WaitFor([&] { return worldB.Connections() == std::vector<std::string>{"127.0.0.1:7000"}; }));

    // A has nobody and asks for one peer a minute after its first tick: B is sent A's address.
    auto peersToB = [&] {
        int count = 0;
        for (const std::string& line : m_server.PeersSent().Calls())
            count += line.rfind("Peers(127.0.0.1:7000) to ", 0) == 0 ? 1 : 0;
        return count;
    };
    EXPECT_EQ(peersToB(), 1);
    // A tick of A's has ended (its last step asks the peer server), so its statistics clock runs.
    WakeCore();
    ASSERT_TRUE(WaitFor([&] { return m_world.m_server.m_acceptedReads.load() >= 1; }));
    KyrTestEnv().AdvanceTime(60.0);
    WakeCore();
    ASSERT_TRUE(ServerGot("Statistics(0,1)"));
    EXPECT_TRUE(WaitFor([&] { return peersToB() == 2; }));
    // B's database sees the address again (and keeps it out: it is handled).
    EXPECT_TRUE(WaitFor([&] { return Logged("New IP is received: 127.0.0.1:7000") == 2; }));

    // B leaves: A's next request reaches nobody.
    engineB->Shutdown();
    ASSERT_TRUE(ServerGot("SetMyMode(0,0,,0,0)"));
    KyrTestEnv().AdvanceTime(121.0);
    WakeCore();
    ASSERT_TRUE(ServerGot("Statistics(0,1)", 2));
    EXPECT_EQ(peersToB(), 2);
}

} // namespace
