// Whole updates against the test update server over loopback.

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"

namespace {

using namespace KyrUpdScenario;

class KyrUpdScenarioTest : public CKyrUpdScenarioTest
{
protected:
    // A launcher file, two game files (one of several blocks with a short last one) in folders.
    void SmallBuild()
    {
        AddBuildFile("KyrTools/Launcher.bin", Content(150, 1));
        AddBuildFile("Game/data.pak", Content(1000, 2));
        AddBuildFile("Game/Maps/one.map", Content(64, 3));
        AddBuildFile("readme.txt", Content(5, 4));
    }
};

TEST_F(KyrUpdScenarioTest, AFreshInstallBringsAnEmptyFolderToTheBuild)
{
    // The launcher's own part is empty: nothing to restart for.
    m_cfg.m_updaterFiles.clear();
    PresetRedist();
    SmallBuild();
    PublishAndStart();
    EXPECT_EQ(RunUpdate(Params()), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
}

} // namespace

namespace {

using namespace KyrUpdScenario;

class KyrUpdGameScenarioTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        // Only game files: no run ends in a restart.
        m_cfg.m_updaterFiles.clear();
        PresetRedist();
        AddBuildFile("Game/data.pak", Content(2000, 2));
        AddBuildFile("Game/Maps/one.map", Content(64, 3));
        AddBuildFile("readme.txt", Content(5, 4));
    }
    // A run that must end well, with the folder equal to the build.
    void UpdateToTheBuild(const SKyrUpdClientEngineParams& params)
    {
        ASSERT_EQ(RunUpdate(params), E::UPDATE_FINISHED) << E::GetErrorName(Error());
        ExpectFolderEqualsBuild();
    }
};

TEST_F(KyrUpdGameScenarioTest, AnIncrementalUpdateMovesOnlyTheChangedFiles)
{
    PublishAndStart();
    UpdateToTheBuild(Params());
    const int64_t firstBytes = m_server.UnitBytesSent();
    EXPECT_EQ(firstBytes, 2000 + 64 + 5);

    // Two blocks of the pack change (the first, which the check always samples, and one inside),
    // and a file goes. The check finds the pack changed and takes it again whole; the map stays.
    std::vector<char> pak = ReadFile(m_build + "/Game/data.pak");
    pak[7] ^= 0x5a;
    pak[20 * 64] ^= 0x5a;
    AddBuildFile("Game/data.pak", pak);
    fs::remove(m_build + "/readme.txt");
    ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
    UpdateToTheBuild(Params());
    EXPECT_EQ(m_server.UnitBytesSent() - firstBytes, 2000);

    // Nothing changed: the launcher's build information is current and no unit moves.
    UpdateToTheBuild(Params());
    EXPECT_EQ(m_server.UnitBytesSent() - firstBytes, 2000);
    const auto calls = m_server.Calls().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetBuildInfo(35,4;hash 20)"), calls.end());
}

TEST_F(KyrUpdGameScenarioTest, ADroppedConnectionIsMadeAgainAndTheWorkCopiesAreReused)
{
    // More blocks than one request holds (50), so that a second request comes.
    AddBuildFile("Game/big.bin", Content(120 * 64, 5));
    PublishAndStart();
    const int64_t needed = (2000 + 15) / 16 + 4 + 1 + 120 * 4;
    m_server.DropAfterUnits(100);
    SKyrUpdClientEngineParams params = Params();
    params.m_reconnectOnDisconnect = true;
    UpdateToTheBuild(params);
    EXPECT_EQ(m_server.Connections(), 2);
    // The blocks completed before the drop stay in the work copies and are not asked for again;
    // the units of blocks in flight at the drop are.
    const int64_t first = 200; // the first request's 50 blocks, all sent before the drop
    const int64_t second = m_server.UnitsSent() - first;
    EXPECT_EQ(second, needed - first);
}

TEST_F(KyrUpdGameScenarioTest, ADroppedConnectionWithoutReconnectEndsTheRun)
{
    AddBuildFile("Game/big.bin", Content(120 * 64, 5));
    PublishAndStart();
    m_server.DropAfterUnits(10);
    EXPECT_EQ(RunUpdate(Params()), E::REPORTING_ERROR);
    EXPECT_EQ(Error(), E::DISCONNECTED);
}

TEST_F(KyrUpdGameScenarioTest, ACorruptedUnitIsAskedForAgain)
{
    PublishAndStart();
    m_server.CorruptNextUnit(1);
    UpdateToTheBuild(Params());
    EXPECT_GT(m_server.UnitsSent(), (2000 + 15) / 16 + 4 + 1);
}

TEST_F(KyrUpdGameScenarioTest, ManyBlocksOfEqualContentAllArrive)
{
    // 200 equal blocks in one file and 30 more in another: many requests carry the same hash.
    AddBuildFile("Game/zeros.bin", std::vector<char>(200 * 64, 0));
    AddBuildFile("Game/more.bin", std::vector<char>(30 * 64 + 10, 0));
    PublishAndStart();
    // The units of equal blocks of one request arrive mixed.
    m_server.SetInterleaveUnits(true);
    UpdateToTheBuild(Params());
}

TEST_F(KyrUpdGameScenarioTest, ACancelledDownloadWaitsForTheServersReply)
{
    PublishAndStart();
    m_server.SetAnswerData(false);
    StartEngine(Params());
    ASSERT_EQ(WaitForState({E::DOWNLOADING_FILES_APPS}), E::DOWNLOADING_FILES_APPS);
    EXPECT_TRUE(m_engine->Cancel());
    EXPECT_EQ(WaitForEnd(), E::REPORTING_ERROR);
    EXPECT_EQ(Error(), E::CANCELLED);
    const auto calls = m_server.Calls().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "CancelDownload()"), calls.end());
    EXPECT_EQ(Logged("CancelDownloadReply()"), 1);
}

TEST_F(KyrUpdGameScenarioTest, BuildInformationSignedWithAnotherKeyIsRefusedAndTheFolderIsUntouched)
{
    WriteFile(m_root + "/Game/data.pak", Content(100, 9));
    WriteFile(m_root + "/mine.txt", Content(10, 9));
    const auto before = Tree(m_root);
    PublishAndStart();
    CKyrTestUpdateServer other;
    SKyrUpdClientEngineParams params = Params();
    params.m_buildInfoPublicKey = other.GetPublicKey();
    EXPECT_EQ(RunUpdate(params), E::REPORTING_ERROR);
    EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
    EXPECT_EQ(m_server.UnitsSent(), 0);
    EXPECT_EQ(Tree(m_root), before);
    // The error went to the server with the launcher's log.
    ASSERT_TRUE(m_server.Calls().WaitForCount(2));
    EXPECT_EQ(m_server.Calls().Calls()[1], "UpdateError(" + fs::path(m_log).filename().string() + ")");
}

} // namespace
