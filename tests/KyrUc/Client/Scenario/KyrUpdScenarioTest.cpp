// Whole updates against the test update server over loopback.

#include "tests/KyrUc/Client/Scenario/KyrUpdScenarioFixture.h"
#include "Utils/CKyrRegKey.h"
#include "tests/Support/CKyrTestClosingListener.h"
#include "tests/Support/KyrTestWait.h"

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
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetBuildInfo(4,3;hash 20)"), calls.end());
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

// A server that keeps the connection open but stops answering in the middle of the download (a
// stopped process, a stalled path): once it has been silent for the idle limit the connection
// counts as lost and is made again. A server that answers again then brings the run to its end; one
// that stays silent answers the new connection neither, and the run ends with CONNECTION_TIMEOUT.
TEST_F(KyrUpdGameScenarioTest, AServerThatStopsAnsweringIsLeftAndTriedAgain)
{
    AddBuildFile("Game/big.bin", Content(120 * 64, 5));
    PublishAndStart();
    for (const bool answersAgain : {false, true}) {
        SCOPED_TRACE(answersAgain ? "answers again" : "stays silent");
        KyrTestEnv().Capture().Clear();
        SKyrUpdClientEngineParams params = Params();
        params.m_reconnectOnDisconnect = true;
        params.m_serverIdleLimit = 60.0f;
        // The download starts, then the server goes silent with the requests unanswered.
        m_server.SetAnswerData(false);
        auto requests = [&] {
            const auto calls = m_server.Calls().Calls();
            return std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("GetData(", 0) == 0; });
        };
        const auto requestsBefore = requests();
        StartEngine(params);
        // The first request has reached the server: the silence counts from it.
        ASSERT_TRUE(KyrTestWaitUntil([&] { return requests() > requestsBefore; }, 60.0));
        ASSERT_EQ(m_engine->GetState(), E::DOWNLOADING_FILES_APPS);
        m_server.SetSilent(true);
        m_server.SetAnswerData(true);
        const int connections = m_server.Connections();
        // Nothing happens as long as the limit has not passed; then the connection is made again.
        KyrTestEnv().AdvanceTime(50.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(m_engine->GetState(), E::DOWNLOADING_FILES_APPS);
        if (answersAgain)
            m_server.SetSilent(false);
        KyrTestEnv().AdvanceTime(11.0);
        int state = -1;
        if (answersAgain) {
            state = WaitForState({E::UPDATE_FINISHED, E::REPORTING_ERROR});
        } else {
            // The new connection stands, its node request unanswered; the time-out counts from before
            // the connection was started.
            ASSERT_TRUE(KyrTestWaitUntil([&] { return Logged("silent, the node request is not answered") > 0; }, 60.0));
            EXPECT_EQ(m_engine->GetState(), E::CONNECTING_TO_US);
            KyrTestEnv().AdvanceTime(31.0);
            state = WaitForState({E::UPDATE_FINISHED, E::REPORTING_ERROR});
        }
        EXPECT_EQ(Logged("Connection counts as lost: the update server stopped answering: nothing arrived for"), 1);
        if (answersAgain) {
            EXPECT_EQ(state, E::UPDATE_FINISHED) << E::GetErrorName(Error()) << " " << m_engine->GetErrorCause();
            EXPECT_EQ(m_server.Connections(), connections + 1);
            ExpectFolderEqualsBuild();
        } else {
            EXPECT_EQ(state, E::REPORTING_ERROR);
            EXPECT_EQ(Error(), E::CONNECTION_TIMEOUT);
            EXPECT_EQ(m_engine->GetErrorCause(), "the update server at 127.0.0.1:" + std::to_string(m_server.GetPort()) +
                                                     " stopped answering: connected, but no answer within 30 s");
            EXPECT_EQ(m_server.Connections(), connections);
            m_server.SetSilent(false);
        }
        StopEngine();
    }
}

// The server is killed in the middle of the download and started again 10 s later. Meanwhile its
// port first takes connections and resets them (a dying process's listener), then refuses them:
// each connection lost while connecting is a failed attempt, tried again within the connection
// time-out, and the update finishes once the server is back.
TEST_F(KyrUpdGameScenarioTest, AServerKilledAndStartedAgainTenSecondsLaterFinishesTheUpdate)
{
    AddBuildFile("Game/big.bin", Content(120 * 64, 5));
    PublishAndStart();
    const int port = m_server.GetPort();
    SKyrUpdClientEngineParams params = Params();
    params.m_reconnectOnDisconnect = true;
    params.m_usCfg.m_fConnectionPause = 0.2f;
    m_server.SetAnswerData(false);
    StartEngine(params);
    ASSERT_TRUE(KyrTestWaitUntil([&] {
        const auto calls = m_server.Calls().Calls();
        return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.rfind("GetData(", 0) == 0; });
    }, 60.0));
    ASSERT_EQ(m_engine->GetState(), E::DOWNLOADING_FILES_APPS);
    m_server.Stop();
    std::string lastLoss;
    {
        CKyrTestClosingListener dying(CKyrTestClosingListener::RESET, port);
        ASSERT_TRUE(dying.IsListening());
        // The download's loss, then three attempts reset; each lost attempt is followed by a pause
        // (0.2 s of the launcher's clock from the loss, doubled with each loss) that the clock's
        // steps end.
        for (int losses = 2;; ++losses) {
            ASSERT_TRUE(KyrTestWaitUntil([&] { return m_engine->GetConnectionLosses(lastLoss) >= losses; }, 60.0))
                << losses;
            if (losses == 4)
                break;
            KyrTestEnv().AdvanceTime(1.0);
        }
        EXPECT_GE(dying.Connections(), 3);
    }
    EXPECT_EQ(m_engine->GetState(), E::CONNECTING_TO_US);
    EXPECT_EQ(lastLoss, "the update server at 127.0.0.1:" + std::to_string(port) + " closed the connection");
    // 10 s after the kill the server is back (the connection time-out is 30 s).
    KyrTestEnv().AdvanceTime(8.0);
    m_server.SetAnswerData(true);
    ASSERT_TRUE(m_server.Start(port));
    ASSERT_EQ(WaitForState({E::UPDATE_FINISHED, E::REPORTING_ERROR}), E::UPDATE_FINISHED)
        << E::GetErrorName(Error()) << " " << m_engine->GetErrorCause();
    ExpectFolderEqualsBuild();
    EXPECT_EQ(m_engine->GetConnectionLosses(lastLoss), 4);
}

// A build made for other application ids is refused at once, with a line that names both.
TEST_F(KyrUpdGameScenarioTest, ABuildOfOtherApplicationsIsRefusedNamingBoth)
{
    m_cfg.m_updaterAppId = 35;
    m_cfg.m_appIds = {4};
    PublishAndStart();
    SKyrUpdClientEngineParams params = Params();
    params.m_updaterAppId = KYR_UC_UPDATER_APP_ID;
    params.m_appIds = {KYR_UC_GAME_APP_ID};
    EXPECT_EQ(RunUpdate(params), E::SENDING_ERROR);
    EXPECT_EQ(m_endError, E::UNKNOWN_ERROR);
    EXPECT_EQ(m_endCause, "the build holds applications 35, 4, the launcher updates applications 4, 3");
    EXPECT_EQ(m_server.UnitsSent(), 0);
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
    // Enough other blocks for several requests, compressible so that zipped batches go out.
    AddBuildFile("Game/big.bin", Compressible(120 * 64, 5));
    PublishAndStart();
    // The units of equal blocks of one request arrive mixed.
    m_server.SetInterleaveUnits(true);
    UpdateToTheBuild(Params());
    // Single calls, a batch and a zipped batch all came.
    EXPECT_GE(m_server.DataCalls(), 3);
    EXPECT_GE(m_server.PlainBatches(), 1);
    EXPECT_GE(m_server.ZippedBatches(), 1);
}

// The server zips a batch only when that makes it smaller; the launcher ends with the same folder
// whichever form came.
TEST_F(KyrUpdGameScenarioTest, BatchesAreZippedOnlyWhenThatMakesThemSmaller)
{
    // Units large beside the hash and the call around each, so that random units make a batch
    // that does not shrink.
    m_cfg.m_blockSize = 4096;
    m_cfg.m_unitSize = 1024;
    const struct
    {
        const char* name;
        std::vector<char> content;
        bool zipped;
    } cases[] = {
        {"incompressible: sent plain", Content(200 * 4096, 6), false},
        {"compressible: sent zipped", Compressible(200 * 4096, 6), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AddBuildFile("Game/big.bin", c.content);
        const int zippedBefore = m_server.ZippedBatches();
        const int plainBefore = m_server.PlainBatches();
        const int callsBefore = m_server.DataCalls();
        PublishAndStart();
        UpdateToTheBuild(Params());
        // Enough GetData calls for a zipped turn (every third one).
        ASSERT_GE(m_server.DataCalls() - callsBefore, 3);
        EXPECT_EQ(m_server.ZippedBatches() > zippedBefore, c.zipped);
        EXPECT_GT(m_server.PlainBatches(), plainBefore);
    }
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
    EXPECT_EQ(RunUpdate(params), E::SENDING_ERROR);
    EXPECT_EQ(Error(), E::UNKNOWN_ERROR);
    EXPECT_EQ(m_endCause, "the build information's signature does not match the server's key");
    EXPECT_EQ(m_server.UnitsSent(), 0);
    EXPECT_EQ(Tree(m_root), before);
    // The error went to the server with the launcher's log.
    ASSERT_TRUE(m_server.Calls().WaitForCount(2));
    EXPECT_EQ(m_server.Calls().Calls()[1], "UpdateError(" + fs::path(m_log).filename().string() + ")");
}

} // namespace

namespace {

using namespace KyrUpdScenario;

TEST_F(KyrUpdGameScenarioTest, CrashDumpsAndLogsAreDeletedOnlyAfterTheServersReply)
{
    PublishAndStart();
    WriteFile(m_root + "/!dmp/crash1.dmp", Content(3000, 11));
    WriteFile(m_root + "/LogBackups/old1.log", Content(500, 12));
    SKyrUpdClientEngineParams params = Params();
    params.m_checkDumps = true;
    params.m_maxNumDumps = 5;
    params.m_maxNumLogs = 5;
    params.m_logUploadLimit = 1 << 20;
    params.m_maxSumSize = 1 << 22;

    // No reply: the run waits in SENDING_DUMPS with the files on disk; a cancel leaves them there.
    m_server.SetAnswerUploads(false);
    StartEngine(params);
    ASSERT_EQ(WaitForState({E::SENDING_DUMPS}), E::SENDING_DUMPS);
    ASSERT_TRUE(m_server.Calls().WaitForCount(3)); // GetBuildInfo, GetData, UploadCrashDumps
    EXPECT_EQ(m_server.Calls().Calls().back(), "UploadCrashDumps(dumps 1, logs 1)");
    EXPECT_TRUE(fs::exists(m_root + "/!dmp/crash1.dmp"));
    EXPECT_TRUE(fs::exists(m_root + "/LogBackups/old1.log"));
    EXPECT_TRUE(m_engine->Cancel());
    EXPECT_EQ(WaitForEnd(), E::REPORTING_ERROR);
    StopEngine();
    EXPECT_TRUE(fs::exists(m_root + "/!dmp/crash1.dmp"));
    EXPECT_TRUE(fs::exists(m_root + "/LogBackups/old1.log"));

    // With the reply the uploaded files go.
    m_server.SetAnswerUploads(true);
    ASSERT_EQ(RunUpdate(params), E::UPDATE_FINISHED) << E::GetErrorName(Error());
    ExpectFolderEqualsBuild();
    EXPECT_FALSE(fs::exists(m_root + "/!dmp/crash1.dmp"));
    EXPECT_FALSE(fs::exists(m_root + "/LogBackups/old1.log"));
    ASSERT_EQ(m_server.UploadedDumps().size(), 1u);
    EXPECT_EQ(m_server.UploadedDumps()[0].m_fileName, "crash1.dmp");
    ASSERT_EQ(m_server.UploadedLogs().size(), 1u);
}

// A server that goes silent when the dumps are uploaded (its connection open, the reply never sent)
// holds the run no longer than the idle limit from the upload: the update is complete, so it
// finishes, and the files stay for a later run.
TEST_F(KyrUpdGameScenarioTest, AServerSilentAtTheUploadKeepsTheDumpsAndTheUpdateFinishes)
{
    PublishAndStart();
    WriteFile(m_root + "/!dmp/crash1.dmp", Content(3000, 11));
    SKyrUpdClientEngineParams params = Params();
    params.m_checkDumps = true;
    params.m_maxNumDumps = 5;
    params.m_logUploadLimit = 1 << 20;
    params.m_maxSumSize = 1 << 22;
    params.m_serverIdleLimit = 60.0f;
    m_server.SetSilentAt("UploadCrashDumps");
    KyrTestEnv().Capture().Clear();
    StartEngine(params);
    ASSERT_TRUE(KyrTestWaitUntil([&] { return Logged("The upload (1 dumps, 0 logs) has left") > 0; }, 60.0));
    EXPECT_EQ(m_server.Calls().Calls().back(), "UploadCrashDumps(dumps 1, logs 0)");
    // Within the limit the reply is still awaited; past it the run goes on.
    KyrTestEnv().AdvanceTime(50.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_engine->GetState(), E::SENDING_DUMPS);
    KyrTestEnv().AdvanceTime(11.0);
    ASSERT_EQ(WaitForState({E::UPDATE_FINISHED, E::REPORTING_ERROR}), E::UPDATE_FINISHED)
        << E::GetErrorName(Error()) << " " << m_engine->GetErrorCause();
    EXPECT_EQ(Error(), -1);
    EXPECT_EQ(Logged("Dumps and logs are kept for a later run: the update server did not answer their upload (1 "
                     "dumps, 0 logs) for 61 s (limit 60 s)"),
              1);
    EXPECT_TRUE(fs::exists(m_root + "/!dmp/crash1.dmp"));
    ExpectFolderEqualsBuild();
    m_server.SetSilent(false);
}

TEST_F(KyrUpdGameScenarioTest, TheRedistributableInstallerDecidesTheEndOfTheRun)
{
    fs::remove_all(m_registry);
    struct SCase
    {
        int exitCode;
        bool preset; // the registry already says the installer ran: it must not run again
        int state;
        int error;
    };
    // The preset case comes last: its registry value stays for the rest of the test.
    const SCase cases[] = {
        {0, false, E::UPDATE_FINISHED, -1},
        {2, false, E::SENDING_ERROR, E::INSTALL_UPDATES_ERROR},
        {3, false, E::SENDING_ERROR, E::INSTALL_UPDATES_NOTADMIN_ERROR},
        {2, true, E::UPDATE_FINISHED, -1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.exitCode << (c.preset ? " preset" : ""));
        if (c.preset) {
            CKyrRegKey key;
            const DWORD state = 1;
            ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Orvane Studio\\Emberfall"));
            ASSERT_TRUE(key.SetValue("UcInstallState", &state, sizeof(state), REG_DWORD));
        }
        const std::string script = "#!/bin/sh\nexit " + std::to_string(c.exitCode) + "\n";
        AddBuildFile("KyrTools/Bin32/KyrUcAdm.exe", std::vector<char>(script.begin(), script.end()));
        PublishAndStart();
        EXPECT_EQ(RunUpdate(Params()), c.state);
        EXPECT_EQ(Error(), c.error);
        ExpectFolderEqualsBuild();
    }
}

// The window's side of the game-master answer.
class CWindow : public IKyrUcDialog
{
public:
    void PostNetEvent(std::unique_ptr<CKyrUcNetEvent> event) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(std::move(event));
        m_posted.notify_all();
    }
    bool WaitForEvent()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_posted.wait_for(lock, std::chrono::seconds(30), [&] { return !m_events.empty(); });
    }
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::vector<std::unique_ptr<CKyrUcNetEvent>> m_events;
};

TEST_F(KyrUpdGameScenarioTest, GetServersReachesTheGameMasterAndItsAnswerTheWindow)
{
    PublishAndStart();
    SKyrTestServers servers;
    servers.m_rcHost = "10.1.1.1";
    servers.m_csPort = 9003;
    servers.m_gamePipeText = "pipe";
    m_server.SetServers(servers);
    CWindow window;
    CKyrUcNetEvent::SetMainDialog(&window);
    struct SUnregister {
        ~SUnregister() { CKyrUcNetEvent::SetMainDialog(nullptr); }
    } unregister;
    CKyrSmartPtr<CKyrRpcGmUcImpl> gmImpl(new CKyrRpcGmUcImpl());
    SKyrUpdClientEngineParams params = Params();
    params.m_rpcImpls = {gmImpl.Get()};
    ASSERT_EQ(RunUpdate(params), E::UPDATE_FINISHED);

    // The game-master node is the parent of the update server's node.
    CKyrSmartPtr<IKyrUpdNodeUs> link = m_engine->GetNodeUs();
    auto* usLink = dynamic_cast<CKyrUpdNodeUs::CLink*>(link.Get());
    ASSERT_NE(usLink, nullptr);
    CKyrSmartPtr<CKyrUpdNodeUs> node = usLink->Lock();
    ASSERT_TRUE(node);
    CKyrSmartPtr<CKyrRouterNode> parent = node->GetParent();
    auto* gm = dynamic_cast<CKyrUpdNodeGm*>(parent.Get());
    ASSERT_NE(gm, nullptr);
    ASSERT_TRUE(gm->SendGetServers());

    ASSERT_TRUE(window.WaitForEvent());
    const CKyrUcNetEvent& event = *window.m_events[0];
    EXPECT_EQ(event.m_kind, 8);
    EXPECT_EQ(event.m_rcHost, "10.1.1.1");
    EXPECT_EQ(event.m_rcPort, servers.m_rcPort);
    EXPECT_EQ(event.m_ssHost, servers.m_ssHost);
    EXPECT_EQ(event.m_csPort, 9003);
    EXPECT_EQ(event.m_gamePipeNumber, servers.m_gamePipeNumber);
    EXPECT_EQ(event.m_gamePipeText, "pipe");
    const auto calls = m_server.Calls().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "GetServers()"), calls.end());
}

} // namespace

namespace {

using namespace KyrUpdScenario;

// The launcher's own file changes: the launcher program replaces it and restarts, handing its
// login session over to the new copy, which skips the login and updates the game's files. The
// program runs in a child process (the restart ends it) and its restarted copy in a grandchild;
// their output is read until both have closed it. The update server's host name fills the
// hand-over record's field to its last byte (64 characters, this machine's address written long).
TEST_F(CKyrUpdScenarioTest, ASelfUpdateRestartsAndTheSecondRunUpdatesTheGameFiles)
{
    PresetRedist();
    ASSERT_TRUE(KyrUpdToolCopyLauncher(m_build));
    ASSERT_TRUE(KyrUpdToolWriteGameStandIn(m_build)); // played once the update has finished
    ASSERT_TRUE(KyrUpdToolCopyLauncher(m_root));
    AddBuildFile("KyrTools/Launcher.bin", Content(300, 1));
    AddBuildFile("Game/data.pak", Content(1000, 2));
    KyrUpdToolLauncherCfg(m_cfg);
    // The program is large: blocks of the usual size.
    m_cfg.m_blockSize = 1 << 16;
    m_cfg.m_unitSize = 1 << 14;
    m_ownFiles = {"USER"};
    PublishAndStart();

    constexpr int64_t sessionId = 424242;
    const std::string host = "127.0.0." + std::string(55, '0') + "1";
    ASSERT_EQ(host.size(), 64u);
    const std::string command = "cd '" + m_root + "' && KYR_UC_LOGIN_REPLY=" +
                                KyrUpdToolLoginReplyFor(host, std::to_string(m_server.GetPort()),
                                                        m_server.GetPublicKey(), sessionId) +
                                " ./start 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    const int status = pclose(pipe);
    std::string log;
    std::error_code error;
    for (fs::directory_iterator it(m_root + "/LogBackups", error), end; !error && it != end; it.increment(error)) {
        std::vector<char> bytes = ReadFile(it->path());
        log.append(bytes.begin(), bytes.end());
    }
    fs::remove_all(m_root + "/LogBackups", error);
    SCOPED_TRACE(output);

    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("Restarting Uc with command line: '"), std::string::npos) << log;
    EXPECT_NE(log.find("/start\" -old "), std::string::npos);
    const size_t restarted = output.find("Restarting: the new launcher takes the session.");
    ASSERT_NE(restarted, std::string::npos);
    // The first run's summary counts the launcher's one changed block (it is printed before the
    // restart shuts the engine down).
    const size_t firstSummary = output.find("Blocks: 1 from the server, 0 from peers\n");
    EXPECT_LT(firstSummary, restarted);
    // Before the restart only the launcher's part ran; after it the game's part, without a login.
    EXPECT_EQ(output.find("State: DOWNLOADING_FILES_APPS"), output.find("State: DOWNLOADING_FILES_APPS", restarted));
    EXPECT_NE(output.find("Session handed over; the login is skipped.", restarted), std::string::npos);
    EXPECT_NE(output.find("The update finished.", restarted), std::string::npos);
    EXPECT_NE(output.find("Starting the game.", restarted), std::string::npos);
    // The session id shows masked in the log: its last digits only.
    EXPECT_NE(log.find("Read pipe message: \nmsg.m_sessionId=***242\nmsg.m_usPort=" + std::to_string(m_server.GetPort()) +
                       "\nmsg.m_usHost=" + host + "\n"),
              std::string::npos);
    EXPECT_EQ(log.find("424242"), std::string::npos);
    EXPECT_NE(log.find("Session info correct, skip authorization step"), std::string::npos);
    EXPECT_EQ(log.find("KyrAssert: false"), std::string::npos);
    // Both connections carried the session of the one login.
    EXPECT_EQ(m_server.SessionIds(), (std::vector<int64_t>{sessionId, sessionId}));
    ExpectFolderEqualsBuild();
}

} // namespace
