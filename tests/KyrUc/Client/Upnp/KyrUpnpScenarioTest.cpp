// UPnP in a whole update against the test update server: the P2P thread maps the port on the test
// gateway, the update server hears the router's address, the crash-dump upload carries what the
// search learned about the router, and the engine's stop removes the mapping.

#include <algorithm>

#include "KyrUc/Client/P2P/CKyrUpdClientRouterControl.h"
#include "Platform/Upnp/KyrUpnp.h"
#include "tests/KyrUc/Client/P2P/KyrP2PDoubles.h"
#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"
#include "tests/KyrUc/Client/Upnp/KyrUpnpHomeRouter.h"
#include "tests/Support/CKyrTestUpnpGateway.h"

namespace {

using namespace KyrUpdScenario;
using KyrP2PTest::CP2PWorld;
using KyrP2PTest::WaitFor;

// Doubles for links and peer server; the production router control.
class CUpnpParts : public KyrP2PTest::CP2PParts<CKyrUpdClientEngineParts>
{
public:
    using KyrP2PTest::CP2PParts<CKyrUpdClientEngineParts>::CP2PParts;
    std::unique_ptr<IKyrUpdClientRouterControl> CreateRouterControl() override
    {
        return CKyrUpdClientEngineParts::CreateRouterControl();
    }
};

class KyrUpnpScenarioTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        m_cfg.m_updaterFiles.clear();
        PresetRedist();
        // 600 blocks of 64 bytes: about five seconds at the cap.
        AddBuildFile("Game/big.bin", Content(600 * 64, 5));
        PublishAndStart();
        m_server.SetDataRateCap(8000);
        KyrUpnpSetDescriptionUrls(
            {m_gateway.AddRoot(KyrUpnpTest::HomeRouter("urn:schemas-upnp-org:service:WANPPPConnection:1"))});
    }
    void TearDown() override
    {
        CKyrUpdScenarioTest::TearDown();
        KyrUpnpResetDescriptionUrls();
    }

    CKyrTestUpnpGateway m_gateway;
    // Outlives the engine, which the fixture's tear-down stops first.
    CP2PWorld m_world;
};

TEST_F(KyrUpnpScenarioTest, ThePortIsMappedAnnouncedReportedAndRemoved)
{
    WriteFile(m_root + "/!dmp/crash1.dmp", Content(3000, 11));
    SKyrUpdClientEngineParams params = Params();
    params.m_p2pEnabled = true;
    params.m_p2pAllowIncoming = true;
    params.m_upnpEnabled = true;
    params.m_p2pServerCfg.m_iListeningPort = 7000;
    params.m_checkDumps = true;
    params.m_maxNumDumps = 5;
    params.m_maxSumSize = 1 << 22;
    StopEngine();
    m_engine = new E(std::make_unique<CUpnpParts>(m_world));
    m_server.HoldPacedAnswers(true);
    ASSERT_TRUE(m_engine->StartUpdate(params));

    // A minute of slow download makes the estimate that starts the P2P thread.
    PassAMinuteOfSlowDownload();
    ASSERT_TRUE(WaitFor([&] {
        const auto calls = m_server.Calls().Calls();
        return std::count(calls.begin(), calls.end(), "SetMyMode(1,1,198.51.100.7,7000,1)") == 1;
    }));
    ASSERT_EQ(m_gateway.CallsOf("AddPortMapping").size(), 1u);

    ASSERT_EQ(WaitForEnd(), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ASSERT_EQ(m_server.UploadedDumps().size(), 1u);
    KyrUpnpTest::ExpectHomeRouterInfo(m_server.UploadedUpdaterInfo(), "WANPPPConnection:1");

    StopEngine();
    EXPECT_EQ(m_gateway.CallsOf("DeletePortMapping").size(), 1u);
}

} // namespace
