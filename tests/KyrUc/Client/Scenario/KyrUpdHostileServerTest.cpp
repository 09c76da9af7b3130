// Whole updates against a test update server that misbehaves: each run ends, with the folder equal to
// the build or with an error the player can act on, and the launcher holds no more than it asked for.

#include "KyrUc/Client/Storage/CKyrUpdClientStorage.h"
#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"
#include "tests/Support/KyrTestWait.h"

namespace {

using namespace KyrUpdScenario;

class KyrUpdHostileServerTest : public CKyrUpdScenarioTest
{
protected:
    void SetUp() override
    {
        CKyrUpdScenarioTest::SetUp();
        m_cfg.m_updaterFiles.clear();
        PresetRedist();
    }
    // More blocks than one request holds (50), so that several GetData calls come.
    void ManyBlocks()
    {
        AddBuildFile("Game/data.pak", Content(2000, 2));
        AddBuildFile("Game/big.bin", Content(120 * 64, 5));
    }
    static constexpr int64_t kManyBlocksUnits = (2000 + 15) / 16 + 120 * 4;

    SKyrUpdClientEngineParams ReconnectingParams()
    {
        SKyrUpdClientEngineParams params = Params();
        params.m_reconnectOnDisconnect = true;
        return params;
    }
};

TEST_F(KyrUpdHostileServerTest, AZippedBatchThatDoesNotInflateIsAskedForAgainAfterTheReconnect)
{
    ManyBlocks();
    PublishAndStart();
    m_server.BreakNextZippedBatch();
    ASSERT_EQ(RunUpdate(ReconnectingParams()), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
    EXPECT_EQ(Logged("Failed to decompress data, res: -5"), 1);
    EXPECT_EQ(Logged("Zipped batch from server cannot be inflated, the connection is closed"), 1);
    EXPECT_EQ(Logged("error: DISCONNECTED_PROT"), 1);
    EXPECT_EQ(m_server.Connections(), 2);
}

TEST_F(KyrUpdHostileServerTest, ABuildInformationAboveThePacketLimitEndsTheRunAfterTheBoundedReconnects)
{
    // 65,536 blocks: 1.25 MiB of hashes, more than one frame holds.
    AddBuildFile("Game/data.pak", Content(64 << 16, 2));
    PublishAndStart();
    ASSERT_GT(m_server.GetImage().size(), 1u << 20);
    // The server's writer refuses the byte vector above its limit (its assertion), the call fails
    // and the server drops the launcher: at every GetBuildInfo.
    KyrTestEnv().ExpectKyrAssert("numElements <= m_maxItemsFundamental");
    SKyrUpdClientEngineParams params = ReconnectingParams();
    params.m_maxReconnectsWithoutProgress = 3;
    EXPECT_EQ(RunUpdate(params), E::REPORTING_ERROR);
    EXPECT_TRUE(Error() == E::DISCONNECTED || Error() == E::DISCONNECTED_PROT) << E::GetErrorName(Error());
    EXPECT_EQ(Logged("Connection is not made again: 3 reconnects in a row brought neither the build info nor a block"), 1);
    EXPECT_EQ(m_server.Connections(), 4);
    EXPECT_EQ(m_server.UnitsSent(), 0);
}

TEST_F(KyrUpdHostileServerTest, AUnitThatCannotPassTheConnectionRefusesTheBuildAtOnce)
{
    struct SCase
    {
        int unitSize;
        bool refused;
    };
    // A Data call with a unit of 1 MiB is a frame above the limit of 1 MiB; 1,048,000 bytes pass.
    const SCase cases[] = {{1048576, true}, {1048000, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.unitSize);
        KyrTestEnv().Capture().Clear();
        m_cfg.m_blockSize = c.unitSize;
        m_cfg.m_unitSize = c.unitSize;
        AddBuildFile("Game/data.pak", Content(4 << 20, static_cast<uint32_t>(c.unitSize)));
        PublishAndStart();
        const int64_t unitsBefore = m_server.UnitsSent();
        SKyrUpdClientEngineParams params = Params();
        if (!c.refused) {
            ASSERT_EQ(RunUpdate(params), E::UPDATE_FINISHED) << E::GetErrorName(Error());
            ExpectFolderEqualsBuild();
            continue;
        }
        EXPECT_EQ(RunUpdate(params), E::SENDING_ERROR);
        EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
        EXPECT_EQ(Logged("Build info is refused: transfer unit size 1048576 and the Data call's own 64 bytes exceed "
                         "the connection's packet limit of 1048576 bytes"),
                  1);
        EXPECT_EQ(m_server.UnitsSent(), unitsBefore);
    }
}

TEST_F(KyrUpdHostileServerTest, UnitsOfABlockNeverRequestedAreRefusedNotStored)
{
    ManyBlocks();
    PublishAndStart();
    m_server.SendUnrequestedBlockOnce();
    ASSERT_EQ(RunUpdate(Params()), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
    // The block was not completed by the units it was sent before its request: it was asked for and
    // sent again, whole.
    EXPECT_EQ(m_server.UnrequestedUnitsSent(), 4);
    EXPECT_EQ(Logged("Data block is received that was not requested"), 4);
    EXPECT_EQ(m_server.UnitsSent(), kManyBlocksUnits);
}

// Every unit of each block but its last, sent three times: the launcher keeps one copy of each, no
// more than the blocks it requested can hold, and the run waits for the last units until cancelled.
TEST_F(KyrUpdHostileServerTest, UnitsOfIncompleteBlocksStayWithinTheRequestedBlocks)
{
    const int blockSize = CKyrBuildInfo::MAX_HASHED_BLOCK_SIZE;
    const int unitSize = 64 << 10;
    const int unitsKept = blockSize / unitSize - 1;
    m_cfg.m_blockSize = blockSize;
    m_cfg.m_unitSize = unitSize;
    AddBuildFile("Game/data.pak", Content(3 * static_cast<size_t>(blockSize), 7));
    PublishAndStart();
    m_server.WithholdLastUnits(3);
    StartEngine(Params());
    ASSERT_EQ(WaitForState({E::DOWNLOADING_FILES_APPS}), E::DOWNLOADING_FILES_APPS);
    // The repeats come after the first copies; once they are refused, every copy has been handled.
    const int repeats = 2 * 3 * unitsKept;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Logged("Data unit is received that was not requested") < repeats && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m_server.UnitsSent(), 3 * 3 * unitsKept);
    ASSERT_EQ(Logged("Data unit is received that was not requested"), repeats);

    auto* storage = dynamic_cast<CKyrUpdClientStorage*>(&m_engine->GetStorage());
    ASSERT_NE(storage, nullptr);
    int64_t held = 0;
    storage->VisitBlocks([&](CKyrUpdClientStorage::EContainer, int, const CKyrSmartPtr<CKyrUpdClientMissingBlock>& block) {
        held += static_cast<int64_t>(block->GetNumUnits()) * unitSize;
    });
    EXPECT_EQ(held, 3 * static_cast<int64_t>(unitsKept) * unitSize);
    EXPECT_LE(held, 3 * static_cast<int64_t>(blockSize));

    EXPECT_TRUE(m_engine->Cancel());
    EXPECT_EQ(WaitForEnd(), E::REPORTING_ERROR);
    EXPECT_EQ(Error(), E::CANCELLED);
}

// A build answer that holds no build is refused with its cause; nothing in the launcher asserts on
// what the server sent.
TEST_F(KyrUpdHostileServerTest, ABuildAnswerWithoutABuildEndsTheRunWithItsCause)
{
    AddBuildFile("Game/data.pak", Content(100, 1));
    PublishAndStart();
    const std::vector<char> image = m_server.GetImage();
    struct SCase
    {
        const char* name;
        std::vector<char> answer;
        std::string cause;
    };
    const SCase cases[] = {
        {"nothing", {}, "the update server sent no build information"},
        {"one byte", {'K'}, "the build information cannot be read"},
        {"the build without its last byte", std::vector<char>(image.begin(), image.end() - 1),
         "the build information carries no readable signature"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        KyrTestEnv().Capture().Clear();
        m_server.SetBuildInfoAnswer(c.answer);
        EXPECT_EQ(RunUpdate(Params()), E::SENDING_ERROR);
        EXPECT_EQ(Error(), E::UNKNOWN_ERROR) << E::GetErrorName(Error());
        EXPECT_EQ(m_endCause, c.cause);
        EXPECT_EQ(Logged("Build info is refused: " + c.cause), 1);
        EXPECT_EQ(KyrTestEnv().UnexpectedAsserts(), std::vector<std::string>());
    }
}

// A server that restarts listens before it has published its build again. A launcher that
// reconnects and asks for the build in that moment gets it once it is published, and finishes.
TEST_F(KyrUpdHostileServerTest, ALauncherThatReconnectsToARestartedServerGetsTheBuildOnceItIsPublished)
{
    ManyBlocks();
    PublishAndStart();
    // The download stands until the server restarts.
    m_server.SetAnswerData(false);
    StartEngine(ReconnectingParams());
    ASSERT_EQ(WaitForState({E::DOWNLOADING_FILES_APPS}), E::DOWNLOADING_FILES_APPS);
    ASSERT_TRUE(m_server.Restart());
    m_server.SetAnswerData(true);
    const auto buildInfoCalls = [&] {
        int calls = 0;
        for (const std::string& call : m_server.Calls().Calls())
            calls += call.rfind("GetBuildInfo(", 0) == 0 ? 1 : 0;
        return calls;
    };
    // The launcher came back and asked while nothing was published: the answer waits.
    ASSERT_TRUE(KyrTestWaitUntil([&] { return buildInfoCalls() == 2; }, 60.0));
    ASSERT_TRUE(m_server.Publish(m_build, m_cfg));
    ASSERT_EQ(WaitForEnd(), E::UPDATE_FINISHED) << E::GetErrorName(Error()) << ": " << m_endCause;
    ExpectFolderEqualsBuild();
    EXPECT_EQ(buildInfoCalls(), 2);
    EXPECT_EQ(m_server.Connections(), 2);
    EXPECT_EQ(Logged("Build info is refused"), 0);
}

// A build with a block above the limit is not published by the server program's side either.
TEST_F(KyrUpdHostileServerTest, TheServerDoesNotPublishABlockAboveTheLimit)
{
    AddBuildFile("Game/data.pak", Content(100, 1));
    m_cfg.m_blockSize = CKyrBuildInfo::MAX_HASHED_BLOCK_SIZE + 1;
    EXPECT_FALSE(m_server.Publish(m_build, m_cfg));
    EXPECT_EQ(Logged("Hashed block size 4194305 is above the limit of 4194304 bytes"), 1);
}

} // namespace
